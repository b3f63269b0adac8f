/*
 * Starts GTK for tests that need X11 and builds the window they draw in. x11_missing has to come
 * first, because show creates widgets and GTK must be initialised by then.
 */
#include "area_window.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/main_loop.h"

// Last: GDK's X11 backend, with Xlib's macros.
#include <gdk/gdkx.h>

namespace area_window {

std::string x11_missing() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "needs an X server: DISPLAY is not set";
    if (!gtk_init_check(nullptr, nullptr)) {
        ADD_FAILURE() << "GTK could not open " << display;
        return "GTK could not open the display";
    }
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return "GDK is not on X11";
    return {};
}

void show(Shown& shown, int width, int height, GdkScreen* screen, int gl_major, int gl_minor) {
    shown.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (screen) gtk_window_set_screen(GTK_WINDOW(shown.window), screen);
    gtk_window_set_default_size(GTK_WINDOW(shown.window), width, height);
    shown.widget = gtk_gl_area_new();
    shown.area = GTK_GL_AREA(shown.widget);
    // The version has to be set before the area is realised, which showing the window does, since
    // the context is created then.
    if (gl_major) gtk_gl_area_set_required_version(shown.area, gl_major, gl_minor);
    gtk_gl_area_set_auto_render(shown.area, FALSE);
    gtk_container_add(GTK_CONTAINER(shown.window), shown.widget);
    gtk_widget_show_all(shown.window);
    GtkWidget* widget = shown.widget;
    // A failed ASSERT only returns from show, so a caller that must not go on has to check for the
    // fatal failure itself.
    ASSERT_TRUE(support::pump_until([&] {
        return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) == width &&
               gtk_widget_get_allocated_height(widget) == height;
    })) << "the area was never mapped at "
        << width << "x" << height;
}

}  // namespace area_window
