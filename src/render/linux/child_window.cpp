/*
 * Lays an X child window exactly over a GL area, turning the area's place within its toplevel into
 * device pixels.
 */
#include "render/linux/child_window.h"

#include <gtk/gtk.h>

#include "render/linux/surface_stack.h"

// Last: Xlib's headers, with their macros.
#include "x11/libx11.h"

namespace render::linux {

void place_over(GtkGLArea* area, unsigned long window) {
    GtkWidget* widget = GTK_WIDGET(area);
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    gint x = 0, y = 0;
    if (toplevel) gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &x, &y);
    const DeviceSize size = device_size(area);
    GdkDisplay* display = gtk_widget_get_display(widget);
    gdk_x11_display_error_trap_push(display);
    // Only the position needs scaling, since device_size already answers in device pixels: at
    // scale 2, (10, 20) becomes (20, 40).
    XMoveResizeWindow(gdk_x11_display_get_xdisplay(display), window, x * size.scale, y * size.scale,
                      static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace render::linux
