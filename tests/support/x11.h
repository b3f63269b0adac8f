#pragma once

// What a window manager would see of a program's windows, read straight from the X server, and
// the close request a window manager sends. Xlib stays out of this header (its macros clash with
// ordinary names).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace support::x11 {

using WindowId = unsigned long;  // an X window (XID)

struct Rect {
    int x = 0;  // of the window's top-left corner in root coordinates
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct TopLevel {
    WindowId id = 0;
    std::optional<pid_t> pid;  // _NET_WM_PID
    std::string name;          // _NET_WM_NAME, else WM_NAME
    bool viewable = false;
};

std::string describe(const Rect& rect);

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
std::string describe(const Rgb& colour);

// What a window shows, row by row from its top left.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

class Connection {
  public:
    // The server $DISPLAY names. X errors (a window that went away meanwhile) fail the request
    // that caused them instead of ending the test process.
    static base::Result<Connection> open();
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    // The children of the root window, stacking order bottom to top.
    std::vector<TopLevel> top_levels();
    // Viewable top-levels of `pid`, polled until one named `name` shows up; none at the deadline,
    // after saying where it waited (support/wait.h).
    std::optional<WindowId> wait_for_window(
        pid_t pid, std::string_view name, std::chrono::milliseconds timeout,
        std::source_location where = std::source_location::current());

    base::Result<Rect> geometry(WindowId window);
    // PMinSize of WM_NORMAL_HINTS; none without it (GTK always sets it, 0 x 0 for no minimum).
    base::Result<std::optional<Size>> min_size(WindowId window);
    // _MOTIF_WM_HINTS asks for no decorations at all.
    base::Result<bool> undecorated(WindowId window);
    // The window's pixels as the X server holds them (a screenshot of the window alone), as far
    // as it lies on the screen.
    base::Result<Image> capture(WindowId window);
    // Resizes a top-level as a window manager would without one running: the client sees the
    // new size in its ConfigureNotify.
    base::Result<void> resize(WindowId window, int width, int height);
    // Puts a top-level in fullscreen as a window manager would without one running: over the
    // whole screen from its top left, with _NET_WM_STATE_FULLSCREEN in its _NET_WM_STATE. The
    // screen's size.
    base::Result<Size> fullscreen(WindowId window);
    // The WM_DELETE_WINDOW message of WM_PROTOCOLS, as a window manager sends it on a user close.
    base::Result<void> send_delete(WindowId window);

    // Real input through the XTest extension, as the devices send it: the server routes it to
    // the window under the pointer or with the keyboard focus. Each call returns once the server
    // has taken the events.

    // Gives `window` the keyboard focus, as a window manager would.
    base::Result<void> focus(WindowId window);
    // Moves the pointer to (x, y) of `window`.
    base::Result<void> move_pointer(WindowId window, int x, int y);
    // Presses and releases pointer button `button` (4 and 5: a wheel notch up and down, 8: back).
    base::Result<void> click(unsigned button);
    // Presses or releases pointer button `button` alone (a drag between the two).
    base::Result<void> button(unsigned button, bool pressed);
    // Presses or releases the key of `keysym`, an X keysym name ("a", "Return", "Shift_L").
    base::Result<void> key(std::string_view keysym, bool pressed);
    // Types UTF-8 `text` as typing tools and on-screen keyboards do: a character the keyboard has
    // is typed on its key (with Shift when it needs it); any other is bound to a spare key for
    // its one press, and the binding is undone `pace` after it. `pace` also follows each
    // character, as a tool's typing delay.
    base::Result<void> type_text(std::string_view text, std::chrono::milliseconds pace);

    // Acts as the desktop's settings manager (XSETTINGS) for the screen and announces
    // "Gdk/WindowScalingFactor" = `scale`, with the DPI that goes with it: GTK programs without
    // GDK_SCALE take their window scale from there, also while they run. The first call takes
    // the manager's selection, for as long as this connection is open.
    base::Result<void> publish_window_scale(int scale);

    struct Impl;

  private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace support::x11
