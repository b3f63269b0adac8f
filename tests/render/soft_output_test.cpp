// The CPU path's X child window in a real GTK window on an X server (Xvfb with MIT-SHM): images
// put through shared memory show upright, a part put alone changes only that part, and a new
// size makes a new image.
#include "render/linux/soft_output.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/main_loop.h"
#include "support/x11.h"

// Last: GDK's X11 backend, with Xlib's macros.
#include <gdk/gdkx.h>

namespace {

using support::x11::Rgb;

constexpr int kWidth = 320;
constexpr int kHeight = 200;

void paint(render::linux::SoftImage& image, int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            std::uint8_t* p = image.pixels + y * image.stride + x * 4;
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0;
        }
    }
}

TEST(SoftOutput, ImagesReachTheWindowUprightAndAPartPutAloneChangesOnlyThatPart) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open " << display;
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "GDK is not on X11";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GtkWidget* widget = gtk_gl_area_new();
    GtkGLArea* area = GTK_GL_AREA(widget);
    gtk_gl_area_set_auto_render(area, FALSE);
    gtk_container_add(GTK_CONTAINER(window), widget);
    gtk_widget_show_all(window);
    ASSERT_TRUE(support::pump_until([&] {
        return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) == kWidth &&
               gtk_widget_get_allocated_height(widget) == kHeight;
    })) << "the area was never mapped at its size";

    auto output = render::linux::SoftOutput::create(area);
    ASSERT_TRUE(output) << "no child window under X11";
    EXPECT_TRUE(output->shared()) << "Xvfb offers MIT-SHM";
    auto x = support::x11::Connection::open();
    ASSERT_TRUE(x) << x.error();
    const support::x11::WindowId top = gdk_x11_window_get_xid(gtk_widget_get_window(window));

    // Red over blue, the top rows first.
    render::linux::SoftImage image = output->image(kWidth, kHeight);
    ASSERT_NE(image.pixels, nullptr);
    ASSERT_GE(image.stride, kWidth * 4);
    paint(image, 0, 0, kWidth, kHeight / 2, {255, 0, 0});
    paint(image, 0, kHeight / 2, kWidth, kHeight / 2, {0, 0, 255});
    output->put({0, 0, kWidth, kHeight});
    EXPECT_TRUE(output->busy()) << "the server has not answered a put it was just sent";

    struct Spot {
        int x, y;
        Rgb colour;
    };
    auto shows = [&](std::initializer_list<Spot> spots, std::string& seen) {
        if (output->busy()) return false;
        auto captured = x->capture(top);
        if (!captured) {
            seen = captured.error();
            return false;
        }
        seen.clear();
        for (const Spot& s : spots) {
            const Rgb got = captured->at(s.x, s.y);
            if (got != s.colour) {
                seen += " (" + std::to_string(s.x) + ", " + std::to_string(s.y) + ") is " +
                        support::x11::describe(got);
            }
        }
        return seen.empty();
    };
    std::string seen;
    EXPECT_TRUE(support::pump_until([&] {
        return shows({{10, 10, {255, 0, 0}},
                      {300, 90, {255, 0, 0}},
                      {10, 110, {0, 0, 255}},
                      {300, 190, {0, 0, 255}}},
                     seen);
    })) << "waited for red over blue; saw"
        << seen;

    // A green square put alone; the rest of the image, changed too, stays as it was shown.
    paint(image, 0, 0, 32, 32, {0, 255, 0});
    paint(image, 100, 150, 32, 32, {0, 255, 0});
    output->put({0, 0, 32, 32});
    EXPECT_TRUE(support::pump_until([&] {
        return shows({{10, 10, {0, 255, 0}}, {40, 10, {255, 0, 0}}, {110, 160, {0, 0, 255}}}, seen);
    })) << "waited for the square alone; saw"
        << seen;

    // Another size: another image, of that size.
    render::linux::SoftImage smaller = output->image(kWidth / 2, kHeight / 2);
    ASSERT_NE(smaller.pixels, nullptr);
    EXPECT_EQ(smaller.width, kWidth / 2);
    EXPECT_EQ(smaller.height, kHeight / 2);
    EXPECT_GE(smaller.stride, kWidth / 2 * 4);

    output.reset();
    gtk_widget_destroy(window);
    support::drain();
}

}  // namespace
