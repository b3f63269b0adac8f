// The page's GTK input on a real event box in a real window (Xvfb), with events synthesized
// through GTK's own dispatch, against a recording browser held as the page's browser: what the
// browser host is sent for keys, input-method text, clipboard shortcuts, focus, clicks, the back
// button, motion, wheels and cursors. Switches fixed once per process run in a child process
// of this program with the environment they need.
#include "host/cef/gdk_input/gdk_input.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "host/cef/abi/abi.h"
#include "host/cef/browser/browser.h"
#include "host/cef/gdk_input/last_press/last_press.h"
#include "render/page_frames/frame_store.h"
#include "support/child.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;
namespace abi = host::cef::abi;
namespace gdk_input = host::cef::gdk_input;

// A wait ends as soon as its condition holds, so this long limit costs time only when a test is
// about to fail anyway.
constexpr auto kDeadline = 10s;

// ---- The recording browser

struct Sent {
    // One record type serves all the recorded calls. A callback sets `kind` and the fields it has
    // arguments for; the rest keep the defaults below, so a field means something only for its own
    // kind.
    enum Kind { Key, Click, Move, Wheel, Focus, DevTools, Script } kind = Key;
    cef_key_event_t key{};
    cef_mouse_event_t mouse{};
    int button = 0;  // Click: button type; Move: leave flag; Focus: the flag
    // Click only: 1 for a release, 0 for a press, as CEF passes it.
    int up = 0;
    int count = 0;
    int dx = 0, dy = 0;
    std::string text;  // Script: the code; DevTools: the window name
    cef_rect_t bounds{};
    // Starts at -1 so that a record which never received the value cannot pass for the 0 that the
    // developer tools test expects.
    int windowless = -1;
    // Of the two pointers in the developer tools call only their presence is kept, since the
    // objects behind them belong to the caller.
    bool client = false;
    bool inspect = false;
};

// The log shared by callbacks and tests, in call order. The callbacks are plain C function
// pointers with no room for state of their own, so the log has to be reachable without an object.
// It outlives a single test: TearDown empties it, and tests clear it midway to look at one step
// alone.
std::vector<Sent>& sent() {
    static std::vector<Sent> all;
    return all;
}

void on_set_focus(cef_browser_host_t*, int focus) noexcept {
    Sent s;
    s.kind = Sent::Focus;
    s.button = focus;
    sent().push_back(s);
}
// Copies the event whole, because the pointer is the caller's and the tests read the log after the
// call has returned.
void on_key(cef_browser_host_t*, const cef_key_event_t* event) noexcept {
    Sent s;
    s.kind = Sent::Key;
    s.key = *event;
    sent().push_back(s);
}
void on_click(cef_browser_host_t*, const cef_mouse_event_t* event, cef_mouse_button_type_t type,
              int mouse_up, int count) noexcept {
    Sent s;
    s.kind = Sent::Click;
    s.mouse = *event;
    s.button = type;
    s.up = mouse_up;
    s.count = count;
    sent().push_back(s);
}
void on_move(cef_browser_host_t*, const cef_mouse_event_t* event, int leave) noexcept {
    Sent s;
    s.kind = Sent::Move;
    s.mouse = *event;
    s.button = leave;
    sent().push_back(s);
}
void on_wheel(cef_browser_host_t*, const cef_mouse_event_t* event, int dx, int dy) noexcept {
    Sent s;
    s.kind = Sent::Wheel;
    s.mouse = *event;
    s.dx = dx;
    s.dy = dy;
    sent().push_back(s);
}
void on_dev_tools(cef_browser_host_t*, const cef_window_info_t* info, cef_client_t* client,
                  const cef_browser_settings_t* settings, const cef_point_t* inspect) noexcept {
    Sent s;
    s.kind = Sent::DevTools;
    s.text = abi::utf8(&info->window_name);
    s.bounds = info->bounds;
    s.windowless = info->windowless_rendering_enabled;
    s.client = client != nullptr;
    s.inspect = inspect != nullptr;
    // CEF structures carry their own size in `size`, so a wrong value here means the caller did
    // not set the structure up. A failure counts against the running test although the check sits
    // in a callback.
    EXPECT_TRUE(settings && settings->size == sizeof(cef_browser_settings_t));
    sent().push_back(s);
}
void on_script(cef_frame_t*, const cef_string_t* code, const cef_string_t* url, int line) noexcept {
    Sent s;
    s.kind = Sent::Script;
    s.text = abi::utf8(code);
    EXPECT_EQ(abi::utf8(url), "");
    EXPECT_EQ(line, 0);
    sent().push_back(s);
}
// For host entries whose calls the tests do not look at. They are still filled in, because a call
// through an unset function pointer would bring the test program down.
void ignore(cef_browser_host_t*) noexcept {}
void ignore_int(cef_browser_host_t*, int) noexcept {}

// Stored inside the browser object, so that the host and the frame stay reachable from the browser
// pointer alone.
struct Parts {
    abi::Ref<cef_browser_host_t> host;
    abi::Ref<cef_frame_t> frame;
};

// `value_of` gets from the C structure to the Parts stored with it, and `share` hands out a
// reference for the caller, which CEF's C interface expects a getter to do.
cef_browser_host_t* get_host(cef_browser_t* self) noexcept {
    return abi::Counted<cef_browser_t, Parts>::value_of(self).host.share();
}
cef_frame_t* get_main_frame(cef_browser_t* self) noexcept {
    return abi::Counted<cef_browser_t, Parts>::value_of(self).frame.share();
}

// A browser whose host and main frame record what they are sent, held as the page's browser.
void hold_recording_browser() {
    cef_browser_host_t* host = abi::Counted<cef_browser_host_t>::create();
    host->close_browser = &ignore_int;
    host->set_focus = &on_set_focus;
    host->was_resized = &ignore;
    host->notify_screen_info_changed = &ignore;
    host->send_key_event = &on_key;
    host->send_mouse_click_event = &on_click;
    host->send_mouse_move_event = &on_move;
    host->send_mouse_wheel_event = &on_wheel;
    host->send_external_begin_frame = &ignore;
    host->set_windowless_frame_rate = &ignore_int;
    host->show_dev_tools = &on_dev_tools;
    cef_frame_t* frame = abi::Counted<cef_frame_t>::create();
    frame->execute_java_script = &on_script;
    // `adopt` takes over the references that the two `create` calls returned, so host and frame
    // are not released separately here.
    cef_browser_t* browser = abi::Counted<cef_browser_t, Parts>::create(
        Parts{abi::Ref<cef_browser_host_t>::adopt(host), abi::Ref<cef_frame_t>::adopt(frame)});
    browser->get_host = &get_host;
    browser->get_main_frame = &get_main_frame;
    // The order matters: the surface has to hold the browser before this function gives up the
    // reference it got from `create`.
    host::cef::surface::hold_browser(browser);
    abi::release(browser);
}

// Returns copies in their original order. A result taken before `sent().clear()` therefore stays
// valid, and calls recorded later do not show up in it.
std::vector<Sent> of_kind(Sent::Kind kind) {
    std::vector<Sent> out;
    for (const Sent& s : sent()) {
        if (s.kind == kind) out.push_back(s);
    }
    return out;
}

// ---- GTK

bool gtk_ready() {
    // Runs once per process and remembers the answer. An unset or empty DISPLAY is sorted out
    // first, so `gtk_init_check` is tried only where a display is named.
    static const bool ready = [] {
        const char* display = std::getenv("DISPLAY");
        return display && *display && gtk_init_check(nullptr, nullptr);
    }();
    return ready;
}

using support::pump_for;

// Turns the main loop until `done` or the deadline.
bool pump_until(const std::function<bool()>& done,
                std::source_location where = std::source_location::current()) {
    // The default argument is evaluated at the call, so `where` names the test line that waited
    // and not this wrapper.
    return support::pump_until(done, kDeadline, where);
}

// The main window with the event box over its view, wired by `connect`.
struct Page {
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;

    Page() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // The tests count on this size: a press at x 797 is 3 pixels from the right edge, one at y
        // 598 is 2 pixels from the bottom.
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        box = gtk_event_box_new();
        gtk_event_box_set_above_child(GTK_EVENT_BOX(box), TRUE);
        gtk_container_add(GTK_CONTAINER(window), box);
        // Showing comes before `connect`, so the box already has its GdkWindow when the input is
        // wired to it.
        gtk_widget_show_all(window);
        gdk_input::connect(box, GTK_WINDOW(window));
        // The final size arrives through the main loop. Without this wait an early press could be
        // measured against a smaller box and be taken for one on an edge. EXPECT is used because
        // ASSERT returns from the function, which a constructor does not allow.
        EXPECT_TRUE(pump_until([this] {
            return gtk_widget_get_mapped(box) && gtk_widget_get_allocated_width(box) == 800 &&
                   gtk_widget_get_allocated_height(box) == 600;
        })) << "the window did not show";
    }
    // Turning the loop briefly lets work left over from the destroyed window run now and not in
    // the middle of the next test.
    ~Page() {
        gtk_widget_destroy(window);
        pump_for(20ms);
    }

    GdkDisplay* display() const { return gtk_widget_get_display(box); }
    GdkSeat* seat() const { return gdk_display_get_default_seat(display()); }

    // Takes ownership of the event. GTK handles it before `gtk_main_do_event` returns and does not
    // free it, so the caller must not touch it afterwards.
    void dispatch(GdkEvent* ev) {
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    }

    // Keys are addressed to the main window, not to the box: GTK passes them from the toplevel to
    // whichever widget has the focus, and that path is part of what is tested. `state` holds the
    // modifiers from before this key took effect, as in a real GDK event.
    void key(GdkEventType type, guint keyval, guint16 hw, guint state) {
        GdkEvent* ev = gdk_event_new(type);
        // `gdk_event_free` drops a reference on the event's window, so the event needs one of its
        // own. Without it each event would take away one of the window's references.
        ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        ev->key.send_event = TRUE;
        ev->key.time = GDK_CURRENT_TIME;
        ev->key.keyval = keyval;
        ev->key.hardware_keycode = hw;
        ev->key.state = state;
        // A new event has no device, and GTK's dispatch asks for one.
        gdk_event_set_device(ev, gdk_seat_get_keyboard(seat()));
        dispatch(ev);
    }
    void press(guint keyval, guint16 hw = 0, guint state = 0) {
        key(GDK_KEY_PRESS, keyval, hw, state);
    }
    void release(guint keyval, guint16 hw = 0, guint state = 0) {
        key(GDK_KEY_RELEASE, keyval, hw, state);
    }
    // Both halves carry the same state. For a key with a character the browser gets three events:
    // raw key down, char and key up.
    void tap(guint keyval, guint16 hw = 0, guint state = 0) {
        press(keyval, hw, state);
        release(keyval, hw, state);
    }

    // Starts an event aimed at the event box itself. The caller fills in the fields of its type
    // and passes it to `dispatch`, which frees it.
    GdkEvent* pointer_event(GdkEventType type) {
        GdkEvent* ev = gdk_event_new(type);
        ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(box)));
        ev->any.send_event = TRUE;
        gdk_event_set_device(ev, gdk_seat_get_pointer(seat()));
        return ev;
    }
    void button(GdkEventType type, guint number, double x, double y, guint32 time,
                guint state = 0) {
        GdkEvent* ev = pointer_event(type);
        ev->button.button = number;
        ev->button.x = x;
        ev->button.y = y;
        // The root offsets are far from the box coordinates and have fractions, so a mix-up or
        // rounding upwards shows: x 101 gives 1101.7, which has to be reported as 1101.
        ev->button.x_root = x + 1000.7;
        ev->button.y_root = y + 2000.2;
        ev->button.time = time;
        ev->button.state = state;
        dispatch(ev);
    }
    void scroll(GdkScrollDirection direction, double x, double y, double dx = 0, double dy = 0,
                GdkDevice* source = nullptr, bool stop = false) {
        GdkEvent* ev = pointer_event(GDK_SCROLL);
        ev->scroll.direction = direction;
        ev->scroll.x = x;
        ev->scroll.y = y;
        ev->scroll.delta_x = dx;
        ev->scroll.delta_y = dy;
        ev->scroll.is_stop = stop;
        // Control is set on each scroll, which is why the wheel expectations carry modifier 4.
        ev->scroll.state = GDK_CONTROL_MASK;
        // The source device is what tells a touchpad from a mouse. Without one GDK falls back to
        // the event's own device, the seat's pointer.
        if (source) gdk_event_set_source_device(ev, source);
        dispatch(ev);
    }
};

class Input : public testing::Test {
  protected:
    void SetUp() override {
        if (!gtk_ready()) GTEST_SKIP() << "needs a display";
        // Held before a test creates its Page, so the focus call made by `connect` already reaches
        // the recording browser.
        hold_recording_browser();
        host::cef::surface::EDITABLE = false;
        // The click tests rely on GTK's defaults, made explicit.
        g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 400,
                     "gtk-double-click-distance", 5, nullptr);
    }
    void TearDown() override {
        // This also runs after tests that dropped the browser themselves and after skipped ones
        // that never held it.
        host::cef::surface::drop_browser();
        host::cef::surface::EDITABLE = false;
        // Emptied last, so that nothing recorded while the browser is dropped leaks into the next
        // test.
        sent().clear();
    }
};

// ---- Keys

struct Key {
    // CEF's event types: 0 is raw key down, 2 is key up and 3 is char.
    int type;
    // CEF's flags, not GDK's: 2 is Shift, 4 is Control, 8 is Alt.
    std::uint32_t modifiers;
    int vkey;
    int native;
    int system;
    int character;
    int editable;
    // Lets a test compare whole vectors, so a missing, extra or reordered event fails as well as a
    // wrong field.
    bool operator==(const Key&) const = default;
};

// GoogleTest prints a Key through this when a comparison fails. The virtual key is in hex to match
// the tables, and the stream is set back to decimal after it.
std::ostream& operator<<(std::ostream& out, const Key& k) {
    return out << "{type " << k.type << " mods " << k.modifiers << " vkey 0x" << std::hex << k.vkey
               << std::dec << " native " << k.native << " system " << k.system << " char "
               << k.character << " editable " << k.editable << "}";
}

std::vector<Key> keys_sent() {
    std::vector<Key> out;
    for (const Sent& s : of_kind(Sent::Key)) {
        // CEF has two character fields and the host has to fill them alike. Checking it here
        // covers the callers of `keys_sent` and lets Key carry one field.
        EXPECT_EQ(s.key.character, s.key.unmodified_character);
        out.push_back({s.key.type, s.key.modifiers, s.key.windows_key_code, s.key.native_key_code,
                       s.key.is_system_key, s.key.character, s.key.focus_on_editable_field});
    }
    return out;
}

TEST_F(Input, KeysReachTheBrowserAsRawKeyDownCharAndKeyUp) {
    Page page;
    struct Case {
        const char* what;
        std::function<void(Page&)> act;
        std::vector<Key> keys;
    };
    // The rows follow Key's field order. A tap of 'a' gives types 0, 3, 2, all with key 0x41 and
    // character 97. Tab carries character 9 but gets no char event, while Return gets one with 13.
    // The last key value stands for U+1F600, which does not fit one 16-bit unit, so its character
    // is 0.
    const Case cases[] = {
        {"a",
         [](Page& p) { p.tap('a', 38); },
         {{0, 0, 0x41, 38, 0, 'a', 0}, {3, 0, 0x41, 38, 0, 'a', 0}, {2, 0, 0x41, 38, 0, 'a', 0}}},
        {"Return",
         [](Page& p) { p.press(GDK_KEY_Return, 36); },
         {{0, 0, 0x0D, 36, 0, 13, 0}, {3, 0, 0x0D, 36, 0, 13, 0}}},
        {"Tab", [](Page& p) { p.press(GDK_KEY_Tab, 23); }, {{0, 0, 0x09, 23, 0, 9, 0}}},
        {"F5", [](Page& p) { p.press(GDK_KEY_F5, 71); }, {{0, 0, 0x74, 71, 0, 0, 0}}},
        {"left Shift down and up",
         [](Page& p) {
             // A press counts its own modifier: with state 0 it still sends flag 2. A release goes
             // by the state alone, so with Shift in the state it sends 2 and with state 0 it sends
             // 0.
             p.press(GDK_KEY_Shift_L, 50, 0);
             p.release(GDK_KEY_Shift_L, 50, GDK_SHIFT_MASK);
             p.press(GDK_KEY_Shift_L, 50, 0);
             p.release(GDK_KEY_Shift_L, 50, 0);
         },
         {{0, 2, 0x10, 50, 0, 0, 0},
          {2, 2, 0x10, 50, 0, 0, 0},
          {0, 2, 0x10, 50, 0, 0, 0},
          {2, 0, 0x10, 50, 0, 0, 0}}},
        {"Alt+x is a system key",
         [](Page& p) { p.press('x', 53, GDK_MOD1_MASK); },
         {{0, 8, 0x58, 53, 1, 'x', 0}, {3, 8, 0x58, 53, 1, 'x', 0}}},
        {"Control+Shift+I without the developer tools switch",
         [](Page& p) { p.press('I', 31, GDK_CONTROL_MASK | GDK_SHIFT_MASK); },
         {{0, 6, 0x49, 31, 0, 'I', 0}, {3, 6, 0x49, 31, 0, 'I', 0}}},
        {"a key outside the basic plane has no fallback character",
         [](Page& p) { p.press(0x101F600, 0); },
         {{0, 0, 0, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        // The cases share one page, so the log is emptied to keep out the previous case and, for
        // the first one, the focus call from `connect`.
        sent().clear();
        c.act(page);
        EXPECT_EQ(keys_sent(), c.keys) << c.what;
        // Matters for Control+Shift+I, which opens the developer tools only when their switch is
        // on.
        EXPECT_TRUE(of_kind(Sent::DevTools).empty()) << c.what;
    }
}

TEST_F(Input, InputMethodTextInAnEditableField) {
    Page page;
    // From here on keys go through GTK's input method first, and the last field of each expected
    // key turns to 1.
    host::cef::surface::EDITABLE = true;

    // A plain key the input method commits as its own character goes as the key.
    page.press('a', 38);
    EXPECT_EQ(keys_sent(),
              (std::vector<Key>{{0, 0, 0x41, 38, 0, 'a', 1}, {3, 0, 0x41, 38, 0, 'a', 1}}));

    // Unicode entry (Control+Shift+U, hex digits, space): the keys of the sequence go nowhere,
    // the emoji arrives as its two surrogates.
    sent().clear();
    // GTK's simple input method starts a code point entry on this chord. The modifiers are
    // released before the digits, as a user would do it.
    page.press('U', 30, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    page.release('U', 30, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    page.release(GDK_KEY_Shift_L, 50, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    page.release(GDK_KEY_Control_L, 37, GDK_CONTROL_MASK);
    // What the chord and its releases sent is not judged; the check below is about the digits
    // alone.
    sent().clear();
    for (guint k : {'1', 'f', '6', '0', '0'}) page.press(k, 10);
    EXPECT_TRUE(keys_sent().empty());
    // The space ends the entry and commits U+1F600. Less 0x10000 that is 0xF600: the upper ten
    // bits 0x3D give 0xD83D and the lower ten bits 0x200 give 0xDE00. They come as char events
    // alone, without a raw key down or a hardware code.
    page.press(' ', 65);
    EXPECT_EQ(keys_sent(),
              (std::vector<Key>{{3, 0, 0xD83D, 0, 0, 0xD83D, 1}, {3, 0, 0xDE00, 0, 0, 0xDE00, 1}}));

    // Outside an editable field keys bypass the input method.
    sent().clear();
    host::cef::surface::EDITABLE = false;
    page.press('U', 30, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    page.press('1', 10);
    // Two presses, each as raw key down and char. Had the input method seen the chord, the '1'
    // would have been kept back as a digit.
    EXPECT_EQ(keys_sent().size(), 4u);
}

TEST_F(Input, ClipboardShortcuts) {
    Page page;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const guint ctrl = GDK_CONTROL_MASK;

    // On X11 the shortcuts are ordinary keys for the page, editable or not.
    gdk_input::testing::decide_wayland(false);
    host::cef::surface::EDITABLE = true;
    page.tap('v', 55, ctrl);
    EXPECT_EQ(keys_sent().size(), 3u) << "Control+V on X11";

    // On Wayland, in an editable field, the program pastes: neither the press nor the release
    // of the key goes to the page, the text does.
    gdk_input::testing::decide_wayland(true);
    // Four UTF-8 bytes for the emoji after one for 'p', which become three UTF-16 units and so
    // three char events.
    gtk_clipboard_set_text(clipboard, "p\xF0\x9F\x98\x80", -1);
    sent().clear();
    page.press('v', 55, ctrl);
    // The clipboard answers through the main loop, so the text is not there yet when `press`
    // returns.
    ASSERT_TRUE(pump_until([] { return keys_sent().size() >= 3; })) << "no pasted text";
    // The pasted characters carry no modifiers although Control was down for the shortcut; with it
    // the page could take them for commands.
    EXPECT_EQ(keys_sent(), (std::vector<Key>{{3, 0, 'p', 0, 0, 'p', 1},
                                             {3, 0, 0xD83D, 0, 0, 0xD83D, 1},
                                             {3, 0, 0xDE00, 0, 0, 0xDE00, 1}}));
    sent().clear();
    page.release('x', 53, ctrl);  // another key's release leaves the swallowed one waiting
    page.release('v', 55, ctrl);
    page.release('v', 55, ctrl);  // only the first release of the paste key goes nowhere
    EXPECT_EQ(keys_sent(),
              (std::vector<Key>{{2, 4, 0x58, 53, 0, 'x', 1}, {2, 4, 0x56, 55, 0, 'v', 1}}));

    // Shift+Insert pastes too; an empty clipboard sends nothing, and the key is still taken.
    gtk_clipboard_set_text(clipboard, "", -1);
    sent().clear();
    page.tap(GDK_KEY_Insert, 118, GDK_SHIFT_MASK);
    // There is no event to wait for when nothing should come, so the loop runs for a fixed time to
    // give a late paste the chance to show.
    pump_for(200ms);
    EXPECT_TRUE(keys_sent().empty());

    // With Alt held there is no shortcut: the keys go to the page.
    sent().clear();
    // Counts three events again, which means that neither the press nor the release was held back.
    page.tap('v', 55, ctrl | GDK_MOD1_MASK);
    EXPECT_EQ(keys_sent().size(), 3u) << "Alt+Control+V";

    // Outside an editable field Control+V is keys even on Wayland.
    host::cef::surface::EDITABLE = false;
    sent().clear();
    page.tap('v', 55, ctrl);
    EXPECT_EQ(keys_sent().size(), 3u) << "Control+V outside a field";

    // Copy puts the selection on the clipboard and the page still gets the shortcut; an empty
    // selection leaves the clipboard as it was.
    *host::cef::surface::SELECTION->lock() = "chosen words";
    // The guard from `lock` lived only until the end of the statement above, so the selection is
    // unlocked before the key handler runs.
    sent().clear();
    page.press('c', 54, ctrl);
    EXPECT_EQ(keys_sent().size(), 2u);
    // Turns the main loop until the clipboard answers. The string belongs to the caller, hence the
    // `g_free`.
    gchar* copied = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(copied, "chosen words");
    g_free(copied);
    *host::cef::surface::SELECTION->lock() = "";
    // Control+Insert is the other copy shortcut. Finding the old words afterwards shows that the
    // empty selection was not copied over them.
    page.press(GDK_KEY_Insert, 118, ctrl);
    copied = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_STREQ(copied, "chosen words");
    g_free(copied);
}

TEST_F(Input, FocusFollowsTheEventBox) {
    Page page;
    // `connect` gives the browser focus.
    ASSERT_FALSE(of_kind(Sent::Focus).empty());
    EXPECT_EQ(of_kind(Sent::Focus).back().button, 1);
    EXPECT_TRUE(gtk_widget_is_focus(page.box));

    for (bool in : {true, false}) {
        sent().clear();
        GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
        ev->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(page.box)));
        ev->focus_change.in = in;
        // Used in place of `dispatch` because it also updates the widget's own focus state along
        // with delivering the event.
        gtk_widget_send_focus_change(page.box, ev);
        gdk_event_free(ev);
        auto focus = of_kind(Sent::Focus);
        // Exactly one call per change: a repeated focus message would fail here too.
        ASSERT_EQ(focus.size(), 1u);
        EXPECT_EQ(focus[0].button, in ? 1 : 0);
    }
    // The main window coming into focus hands the keyboard focus back to the event box.
    gtk_window_set_focus(GTK_WINDOW(page.window), nullptr);
    // Makes sure the focus is really gone, as otherwise the last check would pass without the
    // handler doing anything.
    ASSERT_FALSE(gtk_widget_is_focus(page.box));
    GdkEvent* ev = gdk_event_new(GDK_FOCUS_CHANGE);
    ev->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(page.window)));
    ev->focus_change.in = TRUE;
    // Goes to the main window this time, so the box gets its focus back only if the handler on the
    // window gives it.
    gtk_widget_send_focus_change(page.window, ev);
    gdk_event_free(ev);
    EXPECT_TRUE(gtk_widget_is_focus(page.box));
}

// ---- Pointer

struct Click {
    // CEF numbers the buttons 0 left, 1 middle, 2 right, where GDK has 1, 2, 3.
    int button;
    int up;
    int count;
    int x, y;
    std::uint32_t modifiers;
    bool operator==(const Click&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Click& c) {
    return out << "{button " << c.button << " up " << c.up << " count " << c.count << " at " << c.x
               << "," << c.y << " mods " << c.modifiers << "}";
}

std::vector<Click> clicks_sent() {
    std::vector<Click> out;
    for (const Sent& s : of_kind(Sent::Click)) {
        out.push_back({s.button, s.up, s.count, s.mouse.x, s.mouse.y, s.mouse.modifiers});
    }
    return out;
}

TEST_F(Input, ClickCountsAndReleases) {
    Page page;
    // Drops the focus call from `connect`, which would otherwise be counted with those of the
    // presses below.
    sent().clear();
    // The left presses at 1000, 1100 and 1200 lie within 400 ms and 5 pixels of one another and
    // count 1, 2, 3; the one at 1300 stays at 3. The right press starts over at 1, and so do the
    // middle and left ones after it. Position 100.9 is cut to 100, Shift becomes flag 2 and the
    // held left button flag 16.
    page.button(GDK_BUTTON_PRESS, 1, 100.9, 200.2, 1000, GDK_SHIFT_MASK);
    page.button(GDK_BUTTON_RELEASE, 1, 100.9, 200.2, 1050, GDK_BUTTON1_MASK);
    page.button(GDK_BUTTON_PRESS, 1, 101, 200, 1100);
    // GTK sends this in addition to the ordinary press, so passing it on would give the page one
    // press too many.
    page.button(GDK_2BUTTON_PRESS, 1, 101, 200, 1100);  // GTK's own: swallowed
    page.button(GDK_BUTTON_PRESS, 1, 101, 201, 1200);
    page.button(GDK_3BUTTON_PRESS, 1, 101, 201, 1200);
    page.button(GDK_BUTTON_RELEASE, 1, 101, 201, 1250);
    page.button(GDK_BUTTON_PRESS, 1, 101, 201, 1300);
    page.button(GDK_BUTTON_PRESS, 3, 101, 201, 1350);
    page.button(GDK_BUTTON_RELEASE, 1, 101, 201, 1360);
    page.button(GDK_BUTTON_PRESS, 2, 101, 201, 1370);
    page.button(GDK_BUTTON_PRESS, 1, 101, 201, 1380);
    EXPECT_EQ(clicks_sent(), (std::vector<Click>{
                                 {0, 0, 1, 100, 200, 2},
                                 {0, 1, 1, 100, 200, 16},
                                 {0, 0, 2, 101, 200, 0},
                                 {0, 0, 3, 101, 201, 0},
                                 {0, 1, 3, 101, 201, 0},
                                 {0, 0, 3, 101, 201, 0},
                                 {2, 0, 1, 101, 201, 0},
                                 {0, 1, 1, 101, 201, 0},  // the right press came between
                                 {1, 0, 1, 101, 201, 0},
                                 {0, 0, 1, 101, 201, 0},
                             }));
    // Every press gave the browser focus.
    EXPECT_EQ(of_kind(Sent::Focus).size(), 7u);
    // Holds the newest press of whichever button, here the left one at 1380, with root coordinates
    // 1101.7 and 2201.2 cut to whole numbers.
    auto press = gdk_input::last_press();
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, 1u);
    EXPECT_EQ(press->root_x, 1101);
    EXPECT_EQ(press->root_y, 2201);
    EXPECT_EQ(press->time, 1380u);
}

TEST_F(Input, EdgesResizeTheWindowInsteadOfClicking) {
    Page page;
    // A press well inside the window gives `last_press` a known value, time 500, to compare with.
    page.button(GDK_BUTTON_PRESS, 1, 20, 20, 500);
    auto before = gdk_input::last_press();
    ASSERT_TRUE(before);
    sent().clear();
    // Left presses within 5 pixels of an edge start a resize: no click, no recorded press.
    for (auto [x, y] : {std::pair{3.0, 3.0}, {400.0, 598.0}, {797.0, 300.0}}) {
        // These are the top left corner, the bottom edge (2 pixels from 600) and the right edge (3
        // pixels from 800).
        page.button(GDK_BUTTON_PRESS, 1, x, y, 600);
    }
    EXPECT_TRUE(clicks_sent().empty());
    // The recorded time is still 500, so none of the presses at 600 replaced it.
    EXPECT_EQ(gdk_input::last_press()->time, before->time);
    // A right press there and a left one 10 pixels in are clicks.
    page.button(GDK_BUTTON_PRESS, 3, 3, 3, 700);
    page.button(GDK_BUTTON_PRESS, 1, 10, 10, 800);
    EXPECT_EQ(clicks_sent(), (std::vector<Click>{{2, 0, 1, 3, 3, 0}, {0, 0, 1, 10, 10, 0}}));
    EXPECT_EQ(gdk_input::last_press()->time, 800u);
}

TEST_F(Input, BackButtonRunsTheBackScript) {
    Page page;
    sent().clear();
    // X11 mice use 8 for back and 9 for forward. Of these four events just the press of 8 has an
    // effect.
    page.button(GDK_BUTTON_PRESS, 8, 50, 50, 100);
    page.button(GDK_BUTTON_RELEASE, 8, 50, 50, 150);
    page.button(GDK_BUTTON_PRESS, 9, 50, 50, 200);
    page.button(GDK_BUTTON_RELEASE, 9, 50, 50, 250);
    // Counts records of all kinds, so a click or a focus call for these buttons would fail here as
    // well.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].kind, Sent::Script);
    EXPECT_EQ(sent()[0].text, host::cef::surface::BACK_SCRIPT);
}

TEST_F(Input, MotionAndLeave) {
    Page page;
    sent().clear();
    GdkEvent* motion = page.pointer_event(GDK_MOTION_NOTIFY);
    // Fractions are cut towards zero: 12.7 becomes 12 here, and -3.5 in the leave event below
    // becomes -3, not -4.
    motion->motion.x = 12.7;
    motion->motion.y = 30.2;
    motion->motion.state = GDK_BUTTON1_MASK | GDK_CONTROL_MASK;
    page.dispatch(motion);
    GdkEvent* leave = page.pointer_event(GDK_LEAVE_NOTIFY);
    leave->crossing.x = -3.5;
    // Below the 600 pixel box. A leave is passed on with its outside position and not pulled back
    // to the edge.
    leave->crossing.y = 900;
    page.dispatch(leave);
    auto moves = of_kind(Sent::Move);
    ASSERT_EQ(moves.size(), 2u);
    // For a move `button` holds the leave flag, 0 for the motion and 1 for the leave.
    EXPECT_EQ((std::vector<int>{moves[0].mouse.x, moves[0].mouse.y, moves[0].button}),
              (std::vector<int>{12, 30, 0}));
    EXPECT_EQ(moves[0].mouse.modifiers, 16u | 4u);
    EXPECT_EQ((std::vector<int>{moves[1].mouse.x, moves[1].mouse.y, moves[1].button}),
              (std::vector<int>{-3, 900, 1}));
}

struct Wheel {
    // CEF's direction is the opposite of GDK's: scrolling down or right is negative.
    int dx, dy;
    std::uint32_t modifiers;
    bool operator==(const Wheel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Wheel& w) {
    return out << "{" << w.dx << "," << w.dy << " mods " << w.modifiers << "}";
}

std::vector<Wheel> wheels_sent() {
    std::vector<Wheel> out;
    for (const Sent& s : of_kind(Sent::Wheel)) out.push_back({s.dx, s.dy, s.mouse.modifiers});
    return out;
}

TEST_F(Input, WheelNotchesWithTheDefaultStep) {
    Page page;
    sent().clear();
    // With no step set a notch is worth 70 units. The position 50.5 is cut to 50.
    page.scroll(GDK_SCROLL_DOWN, 50.5, 60);
    page.scroll(GDK_SCROLL_UP, 50, 60);
    page.scroll(GDK_SCROLL_LEFT, 50, 60);
    page.scroll(GDK_SCROLL_RIGHT, 50, 60);
    // A mouse that scrolls smoothly: one notch's delta of 1 is a notch too.
    page.scroll(GDK_SCROLL_SMOOTH, 50, 60, 0, 1);
    EXPECT_EQ(wheels_sent(),
              (std::vector<Wheel>{{0, -70, 4}, {0, 70, 4}, {70, 0, 4}, {-70, 0, 4}, {0, -70, 4}}));
    EXPECT_EQ(of_kind(Sent::Wheel)[0].mouse.x, 50);
    EXPECT_EQ(of_kind(Sent::Wheel)[0].mouse.y, 60);
}

TEST_F(Input, TouchpadScrollsInPreciseUnits) {
    Page page;
    // GDK has no public way to make a device, so the object is built from the type's registered
    // name. That name exists only once GDK's X11 backend uses XInput 2, which ties this test to an
    // X display.
    GObject* touchpad = G_OBJECT(g_object_new(
        g_type_from_name("GdkX11DeviceXI2"), "display", page.display(), "name", "test touchpad",
        "type", GDK_DEVICE_TYPE_SLAVE, "input-source", GDK_SOURCE_TOUCHPAD, "input-mode",
        GDK_MODE_SCREEN, "has-cursor", FALSE, "device-id", 4242, nullptr));
    auto* device = GDK_DEVICE(touchpad);
    sent().clear();
    // One unit of delta is 120 for a touchpad: 0.5 gives -60 at once, while 0.004 is 0.48, and two
    // of those make 0.96, still short of a whole unit.
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0.5, device);
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0.004, device);
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0.004, device);
    EXPECT_EQ(wheels_sent(), (std::vector<Wheel>{{0, -60, 4}}));
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0.004, device);  // -1.44 units by now
    // The third 0.004 brought the sum to -1.44, sent as -1 with -0.44 kept. This one is sideways:
    // -0.1 gives 12.
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, -0.1, 0, device);
    // A stop drops the remainders: the next 0.004 starts from nothing again.
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0, device, true);
    // 0.006 is 0.72 units and sends nothing. With the 0.44 from before the stop it would have made
    // 1.16 and sent another -1.
    page.scroll(GDK_SCROLL_SMOOTH, 10, 10, 0, 0.006, device);
    // Once a precise scroll was seen, discrete notches (the same motion again) are ignored.
    page.scroll(GDK_SCROLL_DOWN, 10, 10);
    // No -70 at the end: the discrete notch was dropped.
    EXPECT_EQ(wheels_sent(), (std::vector<Wheel>{{0, -60, 4}, {0, -1, 4}, {12, 0, 4}}));
    g_object_unref(touchpad);
}

TEST_F(Input, CursorGoesToTheEventBoxWindowOncePerName) {
    Page page;
    GdkWindow* window = gtk_widget_get_window(page.box);
    gdk_input::set_cursor(CT_IBEAM);
    // Repeated before the main loop has run, so the name has to be remembered at the call and not
    // when the cursor is set.
    gdk_input::set_cursor(CT_IBEAM);
    ASSERT_TRUE(pump_until([&] { return gdk_window_get_cursor(window) != nullptr; }));
    // The same name again is not posted: a cursor taken off meanwhile stays off.
    gdk_window_set_cursor(window, nullptr);
    gdk_input::set_cursor(CT_IBEAM);
    // A fixed wait again, as the test is that nothing arrives.
    pump_for(100ms);
    EXPECT_EQ(gdk_window_get_cursor(window), nullptr);
    // Another type's name is, and the pointer type's "default" after it.
    gdk_input::set_cursor(CT_HAND);
    ASSERT_TRUE(pump_until([&] { return gdk_window_get_cursor(window) != nullptr; }));
    // Taken off once more so that the wait below can only be ended by a new cursor.
    gdk_window_set_cursor(window, nullptr);
    // 60 lies outside the named cursor types and therefore falls back to "default", a different
    // name from the hand's.
    gdk_input::set_cursor(60);
    ASSERT_TRUE(pump_until([&] { return gdk_window_get_cursor(window) != nullptr; }));
}

TEST_F(Input, WithoutABrowserNothingIsSentAndDevtoolsSaySo) {
    Page page;
    // Dropped after the page is wired, so the handlers are connected and have to cope with the
    // browser being gone.
    host::cef::surface::drop_browser();
    sent().clear();
    page.tap('a', 38);
    page.button(GDK_BUTTON_PRESS, 1, 100, 100, 10);
    page.scroll(GDK_SCROLL_DOWN, 50, 60);
    gdk_input::open_devtools();
    // The recording browser could still fill this log if a handler had kept hold of its host.
    EXPECT_TRUE(sent().empty());
}

// ---- Switches fixed per process: this program again, in a child, with its environment

std::string self_path() {
    char path[PATH_MAX];
    // `readlink` does not end the text with a zero, so the string is built from the returned
    // length. An error or an empty result gives an empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Runs the disabled test `name` of this program in a child with `env`; its standard error.
std::string run_child(const std::string& name, std::vector<support::EnvVar> env) {
    auto scratch = support::ScratchDir::create();
    EXPECT_TRUE(scratch) << scratch.error();
    // EXPECT only notes a failure and carries on, and ASSERT cannot be used in a function that
    // returns a value, hence the separate return.
    if (!scratch) return {};
    // GTK's built-in input method, so that the child behaves the same whatever input method the
    // desktop has configured.
    env.emplace_back("GTK_IM_MODULE", "gtk-im-context-simple");
    // The filter picks a single test of InputChild. Its DISABLED_ name keeps it out of ordinary
    // runs, and the first flag lets it run here.
    auto child = support::Child::spawn(
        {self_path(),
         {"--gtest_also_run_disabled_tests", "--gtest_filter=InputChild.DISABLED_" + name},
         env},
        scratch->path());
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    // Well above the 10 s a single wait inside the child may take, so a stuck child reports its
    // own failure first.
    auto status = child->wait(60s);
    // GoogleTest exits with 0 when the tests passed, so any failed check in the child fails the
    // parent too. Its output is attached because it would be lost otherwise.
    EXPECT_TRUE(status && *status == 0)
        << name << ": " << (status ? std::to_string(*status) : status.error()) << "\nstdout:\n"
        << child->out() << "\nstderr:\n"
        << child->err();
    return child->err();
}

TEST_F(Input, WheelStepSettings) {
    // The step is fixed once per process, so three values need three children. 1000 is limited to
    // 400 and 10 is raised to 20, while 120 is taken as it is; down makes them negative.
    run_child("Notch", {{"MIRN_DESKTOP_WHEEL_STEP", "1000"}, {"INPUT_TEST_NOTCH", "-400"}});
    run_child("Notch", {{"MIRN_DESKTOP_WHEEL_STEP", "10"}, {"INPUT_TEST_NOTCH", "-20"}});
    run_child("Notch", {{"MIRN_DESKTOP_WHEEL_STEP", "120"}, {"INPUT_TEST_NOTCH", "-120"}});
}

TEST_F(Input, DevtoolsSmoothingAndTrace) {
    const std::string err =
        run_child("DevtoolsSmoothingAndTrace", {{"MIRN_DESKTOP_DEVTOOLS", "1"},
                                                {"MIRN_DESKTOP_WHEEL_SMOOTH", "default"},
                                                {"MIRN_DESKTOP_TRACE_INPUT", ""}});
    // The order of the lines is not checked. The wheel line shows the notch as it came in, -120 at
    // 50.5, while the child checks that the browser gets -70 in total at 50.
    for (const char* line : {
             "[input] key press keyval 0x49 hw 31\n",
             "[input] key press keyval 0x61 hw 38\n",
             "[input] ime commit \"a\"\n",
             "[input] press button 1 count 1\n",
             "[input] press button 1 count 2\n",
             "[input] wheel 0,-120 at 50.5,60\n",
             "mirn: no CEF browser to open devtools for\n",
         }) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
    }
}

// The children's tests, run by the tests above; a plain run leaves them out.
class InputChild : public Input {};

TEST_F(InputChild, DISABLED_Notch) {
    // The parent passes the expected value along with the setting. Started by hand without it, the
    // test fails here and does not compare with a made-up number.
    const char* notch = std::getenv("INPUT_TEST_NOTCH");
    ASSERT_TRUE(notch);
    Page page;
    sent().clear();
    page.scroll(GDK_SCROLL_DOWN, 50, 60);
    EXPECT_EQ(wheels_sent(), (std::vector<Wheel>{{0, std::atoi(notch), 4}}));
}

TEST_F(InputChild, DISABLED_DevtoolsSmoothingAndTrace) {
    Page page;
    sent().clear();
    // Control+Shift+I opens the developer tools and goes no further.
    page.press('I', 31, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    // A small letter and Alt on top make no difference: this opens the tools a second time, hence
    // two records below.
    page.press('i', 31, GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
    auto devtools = of_kind(Sent::DevTools);
    ASSERT_EQ(devtools.size(), 2u);
    EXPECT_EQ(devtools[0].text, "mirn devtools");
    EXPECT_EQ((std::vector<int>{devtools[0].bounds.x, devtools[0].bounds.y,
                                devtools[0].bounds.width, devtools[0].bounds.height}),
              (std::vector<int>{0, 0, 1200, 800}));
    // The tools get an ordinary window of their own with no client and no point to inspect, unlike
    // a page drawn without a window.
    EXPECT_EQ(devtools[0].windowless, 0);
    EXPECT_FALSE(devtools[0].client);
    EXPECT_FALSE(devtools[0].inspect);
    EXPECT_TRUE(keys_sent().empty());
    // Without Shift it is a key.
    page.press('i', 31, GDK_CONTROL_MASK);
    EXPECT_EQ(keys_sent().size(), 2u);

    // One smoothed notch arrives over several ticks that add up to it exactly, each flagged as
    // precise.
    sent().clear();
    page.scroll(GDK_SCROLL_DOWN, 50.5, 60);
    // Nothing is sent during the dispatch itself. The steps come from the main loop, which has not
    // run since.
    EXPECT_TRUE(wheels_sent().empty());
    auto sum = [] {
        int total = 0;
        for (const Wheel& w : wheels_sent()) total += w.dy;
        return total;
    };
    // The sum is read from the log again on each turn, as the steps keep arriving while the loop
    // runs.
    ASSERT_TRUE(pump_until([&] { return sum() == -70; })) << "sum " << sum();
    // Runs on past the goal, so that a step too many would spoil the sum checked next.
    pump_for(200ms);
    const auto wheels = wheels_sent();
    EXPECT_EQ(sum(), -70);
    EXPECT_GT(wheels.size(), 2u);
    for (const Wheel& w : wheels) {
        EXPECT_EQ(w.modifiers, 4u | EVENTFLAG_PRECISION_SCROLLING_DELTA);
        EXPECT_EQ(w.dx, 0);
        // No step may go backwards. Zero is allowed, since a tick can be too short to release a
        // whole unit.
        EXPECT_LE(w.dy, 0);
    }
    EXPECT_EQ(of_kind(Sent::Wheel)[0].mouse.x, 50);

    // Lines for the trace.
    host::cef::surface::EDITABLE = true;
    // In an editable field this key writes two trace lines, the key press and the input method's
    // commit.
    page.press('a', 38);
    host::cef::surface::EDITABLE = false;
    page.button(GDK_BUTTON_PRESS, 1, 100, 100, 10);
    // 10 ms after the first press at the same place, so it is traced with count 2.
    page.button(GDK_BUTTON_PRESS, 1, 100, 100, 20);
    // Comes last, because the message about the missing browser is written only once there is
    // none.
    host::cef::surface::drop_browser();
    gdk_input::open_devtools();
}

}  // namespace
