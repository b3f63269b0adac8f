#include "commands/window.h"

#include <gtk/gtk.h>

#include "base/io.h"
#include "crash/state/state.h"
#include "framework/main_thread.h"
#include "host/cef/gdk_input/last_press/last_press.h"
#include "opener/opener.h"

namespace commands {
namespace {

// Whether pointer button `button` of the press is still held over `window`'s display.
bool still_held(GtkWindow* window, std::uint32_t button) {
    if (button < 1 || button > 5) return false;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    GdkModifierType state{};
    gdk_device_get_state(pointer, surface, nullptr, &state);
    return (state & (GDK_BUTTON1_MASK << (button - 1))) != 0;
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
        gtk_window_begin_move_drag(toplevel, static_cast<gint>(press.button), press.root_x,
                                   press.root_y, press.time);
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
