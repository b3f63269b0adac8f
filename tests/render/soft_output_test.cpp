// The CPU path's X child window in a real GTK window on an X server (Xvfb with MIT-SHM): images
// put through shared memory show upright, a part put alone changes only that part, and a new
// size makes a new image; on a server without MIT-SHM the images go by plain puts.
#include "render/linux/soft_output.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "area_window.h"
#include "support/child.h"
#include "support/main_loop.h"
#include "support/wait.h"
#include "support/x11.h"

// Last: GDK's X11 backend, with Xlib's macros.
#include <gdk/gdkx.h>

namespace {

using support::x11::Rgb;

// Both sizes split evenly: the test image is red in rows 0 to 99 and blue in rows 100 to 199, and
// the later smaller image is 160 by 100.
constexpr int kWidth = 320;
constexpr int kHeight = 200;

// Writes only the image's memory; nothing reaches the window until put is called. The rectangle is
// not clipped, so the caller must keep it inside the image.
void paint(render::linux::SoftImage& image, int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            // The stride counts bytes and may be larger than width * 4, so rows are stepped by it:
            // with a stride of 1280, pixel (10, 2) starts at byte 2 * 1280 + 10 * 4 = 2600.
            std::uint8_t* p = image.pixels + y * image.stride + x * 4;
            // Bytes run blue, green, red, then a zero, so red {255, 0, 0} is stored as 0, 0, 255,
            // 0.
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 0;
        }
    }
}

TEST(SoftOutput, ImagesReachTheWindowUprightAndAPartPutAloneChangesOnlyThatPart) {
    const std::string missing = area_window::x11_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;

    area_window::Shown shown;
    // A fatal assertion inside a helper only leaves the helper; the wrapper ends this test too,
    // before an unset window is used.
    ASSERT_NO_FATAL_FAILURE(area_window::show(shown, kWidth, kHeight));
    GtkWidget* window = shown.window;

    auto output = render::linux::SoftOutput::create(shown.area);
    ASSERT_TRUE(output) << "no child window under X11";
    EXPECT_TRUE(output->shared()) << "Xvfb offers MIT-SHM";
    auto x = support::x11::Connection::open();
    ASSERT_TRUE(x) << x.error();
    // Pixels are read back from the toplevel's X window, not from the image's memory, so the
    // checks see what the server really shows.
    const support::x11::WindowId top = gdk_x11_window_get_xid(gtk_widget_get_window(window));

    // Red over blue, the top rows first.
    render::linux::SoftImage image = output->image(kWidth, kHeight);
    ASSERT_NE(image.pixels, nullptr);
    ASSERT_GE(image.stride, kWidth * 4);
    paint(image, 0, 0, kWidth, kHeight / 2, {255, 0, 0});
    paint(image, 0, kHeight / 2, kWidth, kHeight / 2, {0, 0, 255});
    output->put({0, 0, kWidth, kHeight});
    // Checked before the main loop runs again.
    EXPECT_TRUE(output->busy()) << "the server has not answered a put it was just sent";

    struct Spot {
        int x, y;
        Rgb colour;
    };
    // While the image is busy this returns false and leaves `seen` alone, so a time-out message
    // may come from an earlier try or be empty.
    auto shows = [&](std::initializer_list<Spot> spots, std::string& seen) {
        if (output->busy()) return false;
        auto captured = x->capture(top);
        if (!captured) {
            seen = captured.error();
            return false;
        }
        // Without this, a mismatch from an earlier try would keep every later one failing.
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
        // Rows 90 and 110 lie on either side of the edge at row 100; an upside-down image would
        // swap the colours.
        return shows({{10, 10, {255, 0, 0}},
                      {300, 90, {255, 0, 0}},
                      {10, 110, {0, 0, 255}},
                      {300, 190, {0, 0, 255}}},
                     seen);
    })) << "waited for red over blue; saw"
        << seen;

    // A green square put alone; the rest of the image, changed too, stays as it was shown.
    paint(image, 0, 0, 32, 32, {0, 255, 0});
    // The wait above succeeds only once busy() is false, so the image is not rewritten while the
    // server may still be reading it.
    paint(image, 100, 150, 32, 32, {0, 255, 0});
    output->put({0, 0, 32, 32});
    EXPECT_TRUE(support::pump_until([&] {
        // (40, 10) is just right of the square's last column, 31. (110, 160) lies in the second
        // square, green in memory but outside the put rectangle, so the window must still show
        // blue there.
        return shows({{10, 10, {0, 255, 0}}, {40, 10, {255, 0, 0}}, {110, 160, {0, 0, 255}}}, seen);
    })) << "waited for the square alone; saw"
        << seen;

    // Another size: another image, of that size.
    render::linux::SoftImage smaller = output->image(kWidth / 2, kHeight / 2);
    ASSERT_NE(smaller.pixels, nullptr);
    EXPECT_EQ(smaller.width, kWidth / 2);
    EXPECT_EQ(smaller.height, kHeight / 2);
    EXPECT_GE(smaller.stride, kWidth / 2 * 4);

    // The output goes before the window that holds the area it was created on.
    output.reset();
    gtk_widget_destroy(window);
    support::drain();
}

// A display without MIT-SHM (as a remote one is): a private X server started without it, the
// window on it beside the test's own display.
TEST(SoftOutput, WithoutSharedMemoryImagesGoByPlainPuts) {
    const std::string missing = area_window::x11_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Declared before the server, so it is destroyed after it: the child's error file lives in
    // this directory.
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    // With -displayfd 1 the server picks a free display number itself and writes it to standard
    // output, so it cannot clash with the test's own display.
    auto server = support::Child::spawn({"/usr/bin/Xvfb",
                                         {"-displayfd", "1", "-screen", "0", "640x480x24",
                                          "-extension", "MIT-SHM", "-nolisten", "tcp", "-noreset"},
                                         {},
                                         support::ErrTo::File},
                                        scratch->path());
    ASSERT_TRUE(server) << server.error();
    std::string number;
    auto started = support::wait_until(
        "the private X server to say its display number",
        [&] {
            number = server->out();
            // The newline marks the number as complete; without it, a read of "1" could be the
            // start of "12".
            return !number.empty() && number.back() == '\n';
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(started) << started.error() << "\n" << server->err();
    number.pop_back();
    GdkDisplay* other = gdk_display_open((":" + number).c_str());
    ASSERT_NE(other, nullptr) << "could not open :" << number;

    area_window::Shown shown;
    ASSERT_NO_FATAL_FAILURE(
        area_window::show(shown, kWidth, kHeight, gdk_display_get_default_screen(other)));
    GtkWidget* window = shown.window;

    auto output = render::linux::SoftOutput::create(shown.area);
    ASSERT_TRUE(output) << "no child window under X11";
    EXPECT_FALSE(output->shared()) << "the server was started without MIT-SHM";
    render::linux::SoftImage image = output->image(kWidth, kHeight);
    ASSERT_NE(image.pixels, nullptr);
    paint(image, 0, 0, kWidth, kHeight / 2, {255, 0, 0});
    paint(image, 0, kHeight / 2, kWidth, kHeight / 2, {0, 0, 255});
    output->put({0, 0, kWidth, kHeight});
    // XPutImage copies the pixels into the request, so there is no completion to wait for, and the
    // poll below does not look at busy().
    EXPECT_FALSE(output->busy()) << "a plain put leaves the image free at once";

    // GDK reads through the window's own display, which here is the private server.
    GdkWindow* top = gtk_widget_get_window(window);
    std::string seen;
    EXPECT_TRUE(support::pump_until([&] {
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(top, 0, 0, kWidth, kHeight);
        if (!shot) return false;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot);
        // Three or four bytes per pixel, depending on whether the pixbuf has alpha.
        const int channels = gdk_pixbuf_get_n_channels(shot);
        auto at = [&](int x, int y) {
            const guchar* p = px + y * stride + x * channels;
            return Rgb{p[0], p[1], p[2]};
        };
        // The colours are copied out before the unref, since `px` points into the pixbuf's memory.
        const Rgb top_colour = at(10, 10), bottom_colour = at(300, 190);
        g_object_unref(shot);
        seen =
            support::x11::describe(top_colour) + " over " + support::x11::describe(bottom_colour);
        return top_colour == Rgb{255, 0, 0} && bottom_colour == Rgb{0, 0, 255};
    })) << "waited for red over blue; saw "
        << seen;

    output.reset();
    gtk_widget_destroy(window);
    support::drain();
    // Closed last, once the output and window that live on it are gone and pending events have
    // been handled.
    gdk_display_close(other);
}

}  // namespace
