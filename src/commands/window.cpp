#include "commands/window.h"

#include <gtk/gtk.h>

#include "base/io.h"
#include "crash/state/state.h"
#include "framework/main_thread.h"
#include "host/cef/gdk_input/last_press/last_press.h"
#include "opener/opener.h"
#include "x11/libx11.h"  // last: Xlib's macros

namespace commands {
namespace {

// Where the pointer is on `widget`'s screen, and which of its buttons are held; false without a
// pointer or before the widget is on the screen.
bool pointer_at(GtkWidget* widget, int& x, int& y, GdkModifierType& state) {
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(widget)),
                                   pointer, &x, &y, &state);
    return true;
}

bool holds(GdkModifierType state, std::uint32_t button) {
    return button >= 1 && button <= 5 && (state & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

// Whether pointer button `button` of the press is still held over `window`'s display.
bool still_held(GtkWindow* window, std::uint32_t button) {
    int x = 0, y = 0;
    GdkModifierType state{};
    return pointer_at(GTK_WIDGET(window), x, y, state) && holds(state, button);
}

// Without a window manager that moves windows (_NET_WM_MOVERESIZE), GDK moves the window itself,
// under a pointer grab that lasts until it has handled the release. Every press the server takes
// meanwhile goes to that grab, and is lost: on a loaded machine, the double click that follows a
// move. Here the window follows the pointer instead, once a frame while the button is held, under
// no grab but the press's own, which the release ends.
struct Follow {
    std::uint32_t button;
    int press_x = 0;  // the press, on the screen
    int press_y = 0;
    int window_x = 0;  // the window then
    int window_y = 0;
};

gboolean follow_pointer(GtkWidget* widget, GdkFrameClock*, gpointer data) noexcept {
    const auto* follow = static_cast<const Follow*>(data);
    int x = 0, y = 0;
    GdkModifierType state{};
    if (!pointer_at(widget, x, y, state) || !holds(state, follow->button)) return G_SOURCE_REMOVE;
    gtk_window_move(GTK_WINDOW(widget), follow->window_x + x - follow->press_x,
                    follow->window_y + y - follow->press_y);
    return G_SOURCE_CONTINUE;
}

bool window_manager_moves(GtkWindow* window) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (!GDK_IS_X11_SCREEN(screen)) return true;  // Wayland: the compositor always does
    return gdk_x11_screen_supports_net_wm_hint(
               screen, gdk_atom_intern_static_string("_NET_WM_MOVERESIZE")) != FALSE;
}

void move(GtkWindow* window, const host::cef::gdk_input::PressRecord& press) {
    if (window_manager_moves(window)) {
        gtk_window_begin_move_drag(window, static_cast<gint>(press.button), press.root_x,
                                   press.root_y, press.time);
        return;
    }
    auto* follow =
        new Follow{.button = press.button, .press_x = press.root_x, .press_y = press.root_y};
    gtk_window_get_position(window, &follow->window_x, &follow->window_y);
    gtk_widget_add_tick_callback(GTK_WIDGET(window), &follow_pointer, follow,
                                 [](gpointer data) { delete static_cast<Follow*>(data); });
}

}  // namespace

base::Result<void> window_set_fullscreen(const framework::Window& window, bool on) {
    bool recorded = (crash::STATE_BITS.load() & crash::STATE_MAIN_FULLSCREEN) != 0;
    if (on != recorded) {
        base::log_line("mirn: main window ", on ? "entering" : "leaving",
                       " fullscreen (page request)");
        crash::note_state(crash::STATE_MAIN_FULLSCREEN, on);
    }
    return window.set_fullscreen(on);
}

base::Result<bool> window_is_fullscreen(const framework::Window& window) {
    return window.is_fullscreen();
}

base::Result<void> window_minimize(const framework::Window& window) {
    return window.minimize();
}

base::Result<bool> window_toggle_maximize(const framework::Window& window) {
    auto maximized = window.is_maximized();
    if (!maximized) return std::move(maximized).take_error();
    auto requested = *maximized ? window.unmaximize() : window.maximize();
    if (!requested) return std::move(requested).take_error();
    return !*maximized;
}

base::Result<bool> window_is_maximized(const framework::Window& window) {
    return window.is_maximized();
}

base::Result<void> window_close(const framework::Window& window) {
    return window.close();
}

base::Result<void> window_start_drag(const framework::Window& window) {
    auto press = host::cef::gdk_input::last_press();
    if (!press) return base::err("no pointer press to drag from");
    // The press is read, not taken: a second call drags from the same press.
    auto drag = [window, press = *press]() -> base::Result<void> {
        GtkWindow* toplevel = window.gtk_window();
        if (!toplevel) return base::err("the window is gone");
        // A press already released was a click: a move begun from it would take the pointer
        // until the next press, and swallow that press (the second of a double click).
        if (!still_held(toplevel, press.button))
            return base::err("the press ended before the window could move");
        // Held again is a later press (the second of a double click, once this job came late):
        // that press is not this move's.
        auto latest = host::cef::gdk_input::last_press();
        if (!latest || latest->time != press.time)
            return base::err("the press ended before the window could move");
        move(toplevel, press);
        return {};
    };
    return framework::call_main(framework::Late::Drop, "window_start_drag", std::move(drag));
}

base::Result<void> window_open_external(const std::string& url) {
    auto child = spawn_system_opener(url);
    if (!child) return std::move(child).take_error();
    return {};  // the dropped child runs on by itself, reaped when it ends
}

Answer window_set_fullscreen_row(const framework::InvokeMessage& call) {
    auto window = call.calling_window();
    auto on = args_of(call).required<bool>("on", json::as_bool);
    if (!on) return std::move(on).take_error();
    return null_of(window_set_fullscreen(window, *on));
}

Answer window_is_fullscreen_row(const framework::InvokeMessage& call) {
    return value_of(window_is_fullscreen(call.calling_window()));
}

Answer window_minimize_row(const framework::InvokeMessage& call) {
    return null_of(window_minimize(call.calling_window()));
}

Answer window_toggle_maximize_row(const framework::InvokeMessage& call) {
    return value_of(window_toggle_maximize(call.calling_window()));
}

Answer window_is_maximized_row(const framework::InvokeMessage& call) {
    return value_of(window_is_maximized(call.calling_window()));
}

Answer window_close_row(const framework::InvokeMessage& call) {
    return null_of(window_close(call.calling_window()));
}

Answer window_start_drag_row(const framework::InvokeMessage& call) {
    return null_of(window_start_drag(call.calling_window()));
}

Answer window_open_external_row(const framework::InvokeMessage& call) {
    auto url = args_of(call).required<std::string>("url", json::as_string);
    if (!url) return std::move(url).take_error();
    return null_of(window_open_external(*url));
}

}  // namespace commands
