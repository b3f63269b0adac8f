/*
 * Looks at and drives the windows of programs under test through one Xlib connection, doing by
 * hand what a window manager, an input device or a settings manager would do. Requests that can
 * fail because a window went away sit between `begin`, which clears a process-wide error code, and
 * `failed`, which waits for the server and reads that code. Because the code is shared by the
 * whole process, two connections used from different threads would mix up their errors. Lookups
 * return values or an error text, input goes through XTEST, and the connection's lifetime also
 * bounds the settings it publishes.
 */
#include "support/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "support/wait.h"

namespace support::x11 {
namespace {

// The error code of the last failed request; Xlib reports errors through one process-wide hook.
int g_last_error = 0;

// Xlib calls this while it reads from the server, possibly long after the failing request was
// issued. Returning lets the program go on, where Xlib's default handler would end the process.
// Just the latest code is kept, which is enough because callers only ask whether it is zero.
int record_error(Display*, XErrorEvent* event) noexcept {
    g_last_error = event->error_code;
    return 0;
}

// Without this bit in the first item of the hints, the decorations item carries no meaning and
// must be ignored.
constexpr long kMotifDecorationsFlag = 1L << 1;  // MWM_HINTS_DECORATIONS

}  // namespace

// Holds the Xlib state behind a pointer, so the header can name the type without including Xlib.
struct Connection::Impl {
    Display* display = nullptr;
    ::Window settings_owner = 0;  // once this connection is the settings manager
    // Raised before each publication, so the first settings go out with serial 1 and clients can
    // tell a newer set from an older one.
    unsigned long settings_serial = 0;
    ~Impl() {
        // The display is null when opening it failed. Closing makes the server destroy the
        // settings window too, which gives up the manager's selection.
        if (display) XCloseDisplay(display);
    }

    // False means the atom is created when nobody has used the name yet, so callers need no check
    // for a missing atom.
    Atom atom(const char* name) { return XInternAtom(display, name, False); }

    // Starts a group of requests whose errors `failed` then reports.
    void begin() { g_last_error = 0; }
    bool failed() {
        // Requests are buffered and most have no reply, so their errors arrive late. The sync
        // sends them and waits until the server has handled them; without it an error would show
        // up in a later group. The code is not cleared here, so asking twice gives the same answer
        // until the next `begin`.
        XSync(display, False);
        return g_last_error != 0;
    }

    // The 32-bit items of `property`; empty when absent.
    std::vector<long> cardinals(WindowId window, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        // The length counts 32-bit units, so at most 64 items are read and a longer property is
        // cut there. A property of another format yields the same empty list as an absent one.
        if (XGetWindowProperty(display, window, property, 0, 64, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib hands 32-bit items over as longs.
            auto* items = reinterpret_cast<long*>(data);
            values.assign(items, items + count);
        }
        // Xlib may hand over a buffer even when the format was not the wanted one, so it is freed
        // outside the check above.
        if (data) XFree(data);
        return values;
    }

    base::Result<void> need_xtest() {
        int event = 0, error = 0, major = 0, minor = 0;
        // XTEST is an optional extension, so each input method asks for it before sending anything
        // and can report its absence as a plain error.
        if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
            return base::err("the X server lacks the XTEST extension");
        }
        return {};
    }

    std::string text(WindowId window, Atom property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string value;
        // 1024 units of 32 bits are 4096 bytes at most. The type is left open, so UTF8_STRING and
        // STRING properties are both taken, as raw bytes without conversion.
        if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 8) {
            value.assign(reinterpret_cast<char*>(data), count);
        }
        if (data) XFree(data);
        return value;
    }
};

std::string describe(const Rgb& colour) {
    return "rgb(" + std::to_string(colour.r) + ", " + std::to_string(colour.g) + ", " +
           std::to_string(colour.b) + ")";
}

std::string describe(const Rect& rect) {
    // A window of 800 by 600 at (10, 20) reads "800x600+10+20"; the plus is fixed, so an x of -10
    // reads "+-10".
    return std::to_string(rect.width) + "x" + std::to_string(rect.height) + "+" +
           std::to_string(rect.x) + "+" + std::to_string(rect.y);
}

base::Result<Connection> Connection::open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return base::err("DISPLAY is not set");
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(name);
    if (!impl->display) return base::err(std::string("cannot open the X display ") + name);
    // The handler belongs to the process, not to this display, and stays installed after the
    // connection closes. A failed open needs no handler, since it is reported by a null display.
    XSetErrorHandler(record_error);
    return Connection(std::move(impl));
}

// The constructor, move and destructor are defined here because destroying the `unique_ptr` needs
// the complete `Impl`. A moved-from connection holds no `Impl` and can only be destroyed.
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::vector<TopLevel> Connection::top_levels() {
    Display* d = impl_->display;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::vector<TopLevel> out;
    impl_->begin();
    // A failed query gives an empty list, the same answer as a root window without children.
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
    Atom pid_atom = impl_->atom("_NET_WM_PID");
    Atom net_name = impl_->atom("_NET_WM_NAME");
    for (unsigned int i = 0; i < count; ++i) {
        TopLevel top;
        top.id = children[i];
        // Each window gets its own error group; otherwise one that vanished would make the windows
        // after it look gone as well.
        impl_->begin();
        XWindowAttributes attributes{};
        bool alive = XGetWindowAttributes(d, children[i], &attributes) != 0;
        auto pid = impl_->cardinals(children[i], pid_atom);
        std::string name = impl_->text(children[i], net_name);
        // Older programs set only WM_NAME, so it stands in when the first name is absent or empty.
        if (name.empty()) name = impl_->text(children[i], XA_WM_NAME);
        // A window destroyed while it was looked at is no longer a top-level.
        if (impl_->failed() || !alive) continue;
        // Without the property `pid` stays empty, which compares unequal to every process id in
        // `wait_for_window`.
        if (!pid.empty()) top.pid = static_cast<pid_t>(pid[0]);
        top.name = std::move(name);
        top.viewable = attributes.map_state == IsViewable;
        out.push_back(std::move(top));
    }
    // The server's list is null when there are no children, and XFree must not be called on that.
    if (children) XFree(children);
    return out;
}

std::optional<WindowId> Connection::wait_for_window(pid_t pid, std::string_view name,
                                                    std::chrono::milliseconds timeout,
                                                    std::source_location where) {
    std::optional<WindowId> found;
    eventually(
        [&] {
            // The loop does not stop at a match, so when several windows qualify the last one,
            // highest in the stacking order, is returned. Looks are 20 ms apart.
            for (const auto& top : top_levels()) {
                if (top.viewable && top.pid == pid && top.name == name) found = top.id;
            }
            return found.has_value();
        },
        timeout, std::chrono::milliseconds(20), where);
    return found;
}

base::Result<Rect> Connection::geometry(WindowId window) {
    Display* d = impl_->display;
    impl_->begin();
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    ::Window child = 0;
    // The position in the attributes is relative to the parent, which need not be the root.
    // Translating the window's own (0, 0) gives root coordinates in either case.
    bool ok = XGetWindowAttributes(d, window, &attributes) != 0 &&
              XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (impl_->failed() || !ok) return base::err("the window is gone");
    return Rect{x, y, attributes.width, attributes.height};
}

base::Result<std::optional<Size>> Connection::min_size(WindowId window) {
    impl_->begin();
    XSizeHints hints{};
    long supplied = 0;
    bool ok = XGetWMNormalHints(impl_->display, window, &hints, &supplied) != 0;
    // The error is checked before `ok`, because the hints call returns 0 both for a dead window
    // and for a live one that has no hints. Only the first is an error; the second means no
    // minimum.
    if (impl_->failed()) return base::err("the window is gone");
    if (!ok || !(hints.flags & PMinSize)) return std::optional<Size>();
    return std::optional<Size>(Size{hints.min_width, hints.min_height});
}

base::Result<bool> Connection::undecorated(WindowId window) {
    impl_->begin();
    // flags, functions, decorations, input mode, status
    auto hints = impl_->cardinals(window, impl_->atom("_MOTIF_WM_HINTS"));
    if (impl_->failed()) return base::err("the window is gone");
    // The items 2, 0, 0, 0, 0 mean undecorated. With 2, 0, 1 some decoration is wanted, and with
    // 0, 0, 0 the flag is missing, so both give false, as does a property with fewer than three
    // items.
    return hints.size() >= 3 && (hints[0] & kMotifDecorationsFlag) && hints[2] == 0;
}

base::Result<Image> Connection::capture(WindowId window) {
    Display* d = impl_->display;
    impl_->begin();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes) || impl_->failed()) {
        return base::err("the window is gone");
    }
    // Only what lies on the screen can be read: a window larger than the screen (one at scale 2)
    // is read from its top left corner to the screen's edge.
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d, window, attributes.root, 0, 0, &root_x, &root_y, &child);
    // On a screen 1440 wide, a window 2000 wide at x = 100 is read for min(2000, 1440 - 100) =
    // 1340 columns. A negative position counts as 0, so the limit never exceeds the screen's own
    // size.
    const int width =
        std::min(attributes.width, WidthOfScreen(attributes.screen) - std::max(root_x, 0));
    const int height =
        std::min(attributes.height, HeightOfScreen(attributes.screen) - std::max(root_y, 0));
    // A window that starts at or beyond the right or bottom edge leaves 0 or less here, which
    // would turn into a huge number in the unsigned casts below.
    if (width <= 0 || height <= 0) return base::err("the window is off the screen");
    impl_->begin();
    XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (impl_->failed() || !image) {
        if (image) XDestroyImage(image);
        return base::err("the window's pixels could not be read");
    }
    // The channel of `pixel` under `mask`, scaled to 8 bits.
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        // With an empty mask the search for its lowest set bit would never end.
        if (!mask) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long max = mask >> shift;
        // Dividing by the channel's largest value makes full intensity 255 at each depth. For mask
        // 0xF800 the shift is 11 and the maximum 31, so a raw 16 becomes 16 * 255 / 31 = 131; an
        // 8-bit channel comes out unchanged.
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    Image out;
    out.width = width;
    out.height = height;
    out.pixels.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // XGetPixel hides the image's byte order and bits per pixel. Going row by row gives
            // the order that `Image::at` indexes.
            const unsigned long pixel = XGetPixel(image, x, y);
            out.pixels.push_back({channel(pixel, image->red_mask),
                                  channel(pixel, image->green_mask),
                                  channel(pixel, image->blue_mask)});
        }
    }
    XDestroyImage(image);
    return out;
}

base::Result<void> Connection::resize(WindowId window, int width, int height) {
    impl_->begin();
    // A width or height of 0 is refused by the server and comes back as the error below. Success
    // means that the server took the request, not that the client has redrawn.
    XResizeWindow(impl_->display, window, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
    if (impl_->failed()) return base::err("the window could not be resized");
    return {};
}

base::Result<Size> Connection::fullscreen(WindowId window) {
    Display* d = impl_->display;
    XWindowAttributes attributes{};
    impl_->begin();
    if (!XGetWindowAttributes(d, window, &attributes) || impl_->failed()) {
        return base::err("the window is gone");
    }
    const Size screen{WidthOfScreen(attributes.screen), HeightOfScreen(attributes.screen)};
    const Atom state = impl_->atom("_NET_WM_STATE");
    // Xlib reads properties of format 32 from an array of longs, whatever their size on the
    // machine, so the atom has to sit in a long.
    const auto on = static_cast<long>(impl_->atom("_NET_WM_STATE_FULLSCREEN"));
    impl_->begin();
    XMoveResizeWindow(d, window, 0, 0, static_cast<unsigned>(screen.width),
                      static_cast<unsigned>(screen.height));
    // Replacing leaves fullscreen as the only state; others the window had are dropped.
    XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&on), 1);
    if (impl_->failed()) return base::err("the window could not be put in fullscreen");
    return screen;
}

base::Result<void> Connection::send_delete(WindowId window) {
    Display* d = impl_->display;
    // Zeroing the whole event leaves the data items that are not set below at 0.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(impl_->atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    impl_->begin();
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
    if (impl_->failed() || !sent) return base::err("WM_DELETE_WINDOW could not be sent");
    return {};
}

base::Result<void> Connection::focus(WindowId window) {
    impl_->begin();
    // The server refuses a window that is not viewable, so it must be mapped first. If it is
    // unmapped later, the focus falls back to its parent.
    XSetInputFocus(impl_->display, window, RevertToParent, CurrentTime);
    if (impl_->failed()) return base::err("the window could not be given the focus");
    return {};
}

base::Result<void> Connection::move_pointer(WindowId window, int x, int y) {
    if (auto ok = impl_->need_xtest(); !ok) return std::move(ok).take_error();
    Display* d = impl_->display;
    ::Window child = 0;
    int root_x = 0, root_y = 0;
    impl_->begin();
    // XTEST takes root coordinates, so the point is translated first. The call returns False when
    // the window is on another screen than the default one.
    bool same_screen =
        XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &root_x, &root_y, &child) != 0;
    if (impl_->failed() || !same_screen) return base::err("the window is not on the screen");
    // The last argument of the XTest calls is a delay in milliseconds, not a timestamp;
    // CurrentTime is 0, so the event happens at once.
    XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
    if (impl_->failed()) return base::err("the pointer could not be moved");
    return {};
}

base::Result<void> Connection::click(unsigned button) {
    if (auto ok = impl_->need_xtest(); !ok) return std::move(ok).take_error();
    impl_->begin();
    XTestFakeButtonEvent(impl_->display, button, True, CurrentTime);
    XTestFakeButtonEvent(impl_->display, button, False, CurrentTime);
    if (impl_->failed()) return base::err("button " + std::to_string(button) + " failed");
    return {};
}

base::Result<void> Connection::button(unsigned button, bool pressed) {
    if (auto ok = impl_->need_xtest(); !ok) return std::move(ok).take_error();
    impl_->begin();
    // A button pressed here stays down in the server until a second call releases it.
    XTestFakeButtonEvent(impl_->display, button, pressed ? True : False, CurrentTime);
    if (impl_->failed()) return base::err("button " + std::to_string(button) + " failed");
    return {};
}

base::Result<void> Connection::key(std::string_view keysym, bool pressed) {
    if (auto ok = impl_->need_xtest(); !ok) return std::move(ok).take_error();
    // Xlib needs a terminated string, which a `string_view` does not promise.
    const std::string name(keysym);
    const KeySym sym = XStringToKeysym(name.c_str());
    // Both an unknown name and a keysym that no key carries end as code 0. Only the key itself is
    // sent: "A" and "a" usually share one, so the caller presses Shift_L separately for the
    // capital.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(impl_->display, sym);
    if (code == 0) return base::err("no key types \"" + name + "\"");
    impl_->begin();
    XTestFakeKeyEvent(impl_->display, code, pressed ? True : False, CurrentTime);
    if (impl_->failed()) return base::err("the key \"" + name + "\" failed");
    return {};
}

namespace {

// The code points of UTF-8 `text`; none when it is not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the sequence's length: 0xC3 >> 5 is 6, so two bytes.
        // A continuation byte such as 0xA9 in this place matches no case and gives 0, which
        // refuses the text.
        const int length = lead < 0x80       ? 1
                           : lead >> 5 == 6  ? 2
                           : lead >> 4 == 14 ? 3
                           : lead >> 3 == 30 ? 4
                                             : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
        // The shifted mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two,
        // three or four bytes. The bytes C3 A9 give 3, then 3 << 6 | 0x29 = 0xE9.
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// X's keysym of a character: Latin-1 by itself, the rest in the Unicode range.
KeySym keysym_of(char32_t cp) {
    if (cp == '\n') return XK_Return;
    // In these ranges keysym and code point are the same number; the control characters between
    // them are left out. Past them U+20AC, for example, becomes 0x010020AC.
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

// A key the keyboard leaves without keysyms; 0 when there is none.
KeyCode spare_key(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    KeyCode found = 0;
    // Searches from the highest keycode down and stops at the first free one; a null map skips the
    // loop and gives 0.
    for (int code = max; map && code >= min && !found; --code) {
        bool empty = true;
        // The map is one flat array with `per` keysyms for each keycode, starting at `min`. With
        // min 8 and per 7, keycode 200 starts at index 192 * 7 = 1344. A single keysym is enough
        // to count the key as used.
        for (int k = 0; k < per; ++k) empty = empty && map[(code - min) * per + k] == NoSymbol;
        if (empty) found = static_cast<KeyCode>(code);
    }
    if (map) XFree(map);
    return found;
}

void append32(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), 4);  // in this machine's byte order
}

// The XSETTINGS property: integer settings only.
std::string settings_data(unsigned long serial,
                          const std::vector<std::pair<std::string, std::int32_t>>& settings) {
    std::string out;
    // The first byte in memory of the number 1 shows the machine's byte order. It is announced in
    // the data's first byte, so the numbers can follow in native order.
    const std::uint32_t probe = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    out.push_back(first == 1 ? LSBFirst : MSBFirst);
    out.append(3, '\0');
    append32(out, static_cast<std::uint32_t>(serial));
    append32(out, static_cast<std::uint32_t>(settings.size()));
    for (const auto& [name, value] : settings) {
        out.push_back(0);  // an integer
        out.push_back(0);
        const auto length = static_cast<std::uint16_t>(name.size());
        out.append(reinterpret_cast<const char*>(&length), 2);
        out.append(name);
        // Names are padded to a multiple of 4: "Xft/DPI" has 7 bytes and gets 1 more. The outer
        // remainder keeps a name that already fits from getting 4. The length written before it
        // excludes the padding.
        out.append((4 - name.size() % 4) % 4, '\0');
        // Each setting carries the serial of its last change; using the current one marks them all
        // as changed with every publication.
        append32(out, static_cast<std::uint32_t>(serial));
        append32(out, static_cast<std::uint32_t>(value));
    }
    return out;
}

}  // namespace

base::Result<void> Connection::type_text(std::string_view text, std::chrono::milliseconds pace) {
    if (auto ok = impl_->need_xtest(); !ok) return std::move(ok).take_error();
    // The whole text is decoded first, so a malformed sequence found there is refused before a
    // single key is sent.
    auto points = code_points(text);
    if (!points) return base::err("the text to type is not UTF-8");
    Display* d = impl_->display;
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char32_t cp : *points) {
        KeySym sym = keysym_of(cp);
        // This finds a key that carries the keysym in whatever position, including ones that need
        // another modifier or layout, so the position is checked next.
        KeyCode code = XKeysymToKeycode(d, sym);
        bool shifted = false;
        if (code != 0) {
            // Plain position: the key is pressed as it is.
            if (XkbKeycodeToKeysym(d, code, 0, 0) == sym) {
            } else if (XkbKeycodeToKeysym(d, code, 0, 1) == sym && shift != 0) {
                shifted = true;
            } else {
                // The keysym is out of reach with Shift alone, so the character is treated like
                // one the keyboard lacks.
                code = 0;
            }
        }
        const bool bound = code == 0;
        impl_->begin();
        if (bound) {
            code = spare_key(d);
            if (code == 0) return base::err("the keyboard has no spare key to bind a character to");
            // Gives the spare key one keysym, so it types the character without a modifier. The
            // server announces the changed mapping to its clients.
            XChangeKeyboardMapping(d, code, 1, &sym, 1);
            XSync(d, False);
        }
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XSync(d, False);
        // The pause comes before the binding is undone because clients look up the keysym when
        // they handle the press; one that read the map after the removal would find nothing on the
        // key.
        std::this_thread::sleep_for(pace);  // paced on purpose: the caller chose it
        if (bound) {
            KeySym none = NoSymbol;
            // Emptying the key makes it spare again for the next character that needs binding.
            XChangeKeyboardMapping(d, code, 1, &none, 1);
        }
        if (impl_->failed()) return base::err("typing U+" + std::to_string(cp) + " failed");
    }
    return {};
}

base::Result<void> Connection::publish_window_scale(int scale) {
    Display* d = impl_->display;
    const int screen = DefaultScreen(d);
    impl_->begin();
    // Later calls skip the selection and just replace the property on the same window.
    if (!impl_->settings_owner) {
        const std::string name = "_XSETTINGS_S" + std::to_string(screen);
        const Atom selection = impl_->atom(name.c_str());
        if (XGetSelectionOwner(d, selection) != 0)
            return base::err("another settings manager runs on this screen");
        // The window is never mapped; it exists to own the selection and to carry the settings
        // property.
        impl_->settings_owner =
            XCreateSimpleWindow(d, RootWindow(d, screen), -10, -10, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d, selection, impl_->settings_owner, CurrentTime);
        // Taking a selection has no reply, so reading the owner back is how success is known.
        if (XGetSelectionOwner(d, selection) != impl_->settings_owner)
            return base::err("the settings manager's selection could not be taken");
        XClientMessageEvent announce{};
        announce.type = ClientMessage;
        announce.window = RootWindow(d, screen);
        announce.message_type = impl_->atom("MANAGER");
        announce.format = 32;
        announce.data.l[0] = CurrentTime;
        announce.data.l[1] = static_cast<long>(selection);
        announce.data.l[2] = static_cast<long>(impl_->settings_owner);
        // Sent to the root window for clients that listen there, so programs already running learn
        // of the new manager.
        XSendEvent(d, RootWindow(d, screen), False, StructureNotifyMask,
                   reinterpret_cast<XEvent*>(&announce));
    }
    // DPI settings are in 1024ths: 96 is written as 98304. At scale 2 "Xft/DPI" becomes 196608
    // while the unscaled value stays.
    const std::int32_t dpi = 96 * 1024;
    const std::string data = settings_data(
        ++impl_->settings_serial,
        {{"Gdk/WindowScalingFactor", scale}, {"Gdk/UnscaledDPI", dpi}, {"Xft/DPI", dpi * scale}});
    const Atom settings = impl_->atom("_XSETTINGS_SETTINGS");
    // Clients watching the owner window are told of the property's change, which is how a new
    // scale reaches running programs.
    XChangeProperty(d, impl_->settings_owner, settings, settings, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    if (impl_->failed()) return base::err("the settings could not be published");
    return {};
}

}  // namespace support::x11
