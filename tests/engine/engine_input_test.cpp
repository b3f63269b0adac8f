// The engine layer's input on real pages in WebKitGTK under a display: keys and text as the host
// sends them (a raw key-down with its char event, lone char events for committed text), clicks
// with their counts and the user activation they give, wheel scrolling, focus, the order of events
// of different kinds, and what the page reports back: editable focus, the text selection and the
// cursor; the developer tools.

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "render_support.h"

namespace engine_test {
namespace {

// Sends input through the browser host to one test page and judges it by what comes back. The
// page's script logs its DOM events with console.log; the recorder keeps them as "console 2 ..."
// events beside the keyboard, selection and cursor reports. The helpers below build one host event
// or a short run of them, and the tests pump the main loop until the last expected event shows up,
// then compare whole lists. open() has to come first in a test: it ends when the page has logged
// its window focus, so later keys have somewhere to go.
class Gtk : public testing::Environment {
  public:
    // gtk_init_check reports a missing display by returning false, where gtk_init would end the
    // process. The fatal failure here keeps googletest from running the tests at all.
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// Registered during static initialization, before RUN_ALL_TESTS. googletest takes ownership of the
// object, so nothing here deletes it.
const testing::Environment* const kGtk = testing::AddGlobalTestEnvironment(new Gtk);

// The elements sit at fixed positions so that tests can aim by number: (20,20) is in input a,
// (150,60) in input b, (220,20) and (240,25) on the button, (230,70) on the link. Moving one means
// changing the coordinates in the tests. #space makes the page larger than the view in both
// directions, without which the wheel test would have nothing to scroll.
const char kPage[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; }
input { position: absolute; left: 10px; width: 150px; height: 24px; }
#a { top: 10px; } #b { top: 50px; }
#button { position: absolute; left: 200px; top: 10px; width: 80px; height: 30px; }
#link { position: absolute; left: 200px; top: 60px; width: 80px; height: 20px; display: block; }
#para { position: absolute; left: 10px; top: 100px; margin: 0; font-size: 20px; }
#space { width: 3000px; height: 3000px; }
</style></head><body>
<input id="a"><input id="b">
<button id="button">Go</button>
<a id="link" href="#nowhere">link</a>
<p id="para">Hello world</p>
<div id="space"></div>
<script>
var log = function (s) { console.log(s); };
['a', 'b'].forEach(function (id) {
  var el = document.getElementById(id);
  el.addEventListener('input', function (e) {
    log('input ' + id + ' ' + JSON.stringify(el.value) + ' ' + JSON.stringify(e.data));
  });
  el.addEventListener('keydown', function (e) { log('keydown ' + id + ' ' + e.key + ' ' + e.shiftKey); });
  el.addEventListener('keyup', function (e) { log('keyup ' + id + ' ' + e.key); });
});
var button = document.getElementById('button');
button.addEventListener('mousedown', function (e) {
  log('mousedown ' + e.button + ' ' + e.detail + ' at ' + e.clientX + ',' + e.clientY);
});
button.addEventListener('mouseup', function (e) { log('mouseup ' + e.button + ' ' + e.detail); });
button.addEventListener('click', function (e) { log('click ' + e.detail); });
button.addEventListener('dblclick', function () { log('dblclick'); });
button.addEventListener('mouseup', function () {
  log('activation ' + navigator.userActivation.isActive);
});
addEventListener('scroll', function () { log('scroll ' + scrollX + ',' + scrollY); });
addEventListener('focus', function () { log('window focus'); });
addEventListener('blur', function () { log('window blur'); });
</script></body></html>)html";

// Windows key codes of the keys the tests press.
int vkey(guint keyval) {
    // Letters share the code of their capital: 'a' (0x61) gives 0x41. Case reaches the page
    // through the character and the shift modifier instead.
    if (keyval >= 'a' && keyval <= 'z') return static_cast<int>(keyval - 'a' + 'A');
    if ((keyval >= 'A' && keyval <= 'Z') || (keyval >= '0' && keyval <= '9'))
        return static_cast<int>(keyval);
    switch (keyval) {
        case GDK_KEY_Return:
            return 0x0D;
        case GDK_KEY_Tab:
            return 0x09;
        case GDK_KEY_F5:
            return 0x74;
        case GDK_KEY_Shift_L:
            return 0x10;
        // A key outside this list goes out with code 0 and is then known only by its native code
        // and character.
        default:
            return 0;
    }
}

// Looks the key up in the display's current keymap, since hardware codes depend on the keyboard
// layout. The first of several entries is taken; a key the layout lacks gives 0.
int hardware_code(guint keyval) {
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    int code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          keyval, &keys, &count) &&
        count > 0)
        code = static_cast<int>(keys[0].keycode);
    // g_free accepts null, so a failed lookup needs no branch of its own.
    g_free(keys);
    return code;
}

// Both character fields get the same value, so shift shows only in `modifiers` and in the
// character the caller chose.
void send_key(cef_key_event_type_t type, int code, int native, char16_t character,
              cef_event_flags_t modifiers = 0) {
    cef_key_event_t event{};
    event.type = type;
    event.modifiers = modifiers;
    event.windows_key_code = code;
    event.native_key_code = native;
    event.character = character;
    event.unmodified_character = character;
    with_host([&](cef_browser_host_t* h) { h->send_key_event(h, &event); });
}

// One key press and release as the host sends it: a raw key-down, the char event of a key with
// a printable character, a key-up.
void press(guint keyval, cef_event_flags_t modifiers = 0) {
    const int code = vkey(keyval);
    const int native = hardware_code(keyval);
    gunichar unicode = gdk_keyval_to_unicode(keyval);
    // A character from 0x10000 up needs two UTF-16 units and cannot fit this field. It becomes 0,
    // and the test below then sends no char event for it.
    const char16_t character = unicode < 0x10000 ? static_cast<char16_t>(unicode) : 0;
    send_key(KEYEVENT_RAWKEYDOWN, code, native, character, modifiers);
    // Return (13), space and printable characters get a char event. Other control codes, 0x7F to
    // 0x9F, and the 0 of a key without a character such as F5 match no range and send only the
    // down and the up.
    if (unicode == 13 || unicode == 32 || (unicode >= 0x21 && unicode <= 0x7E) ||
        (unicode >= 0xA0 && unicode <= 0xFFFF))
        send_key(KEYEVENT_CHAR, code, native, character, modifiers);
    send_key(KEYEVENT_KEYUP, code, native, character, modifiers);
}

// Works byte by byte and so takes ASCII only; other text goes through commit(). "Hi" becomes eight
// events: shift down, three for H, shift up, three for i.
void type_text(const std::string& text) {
    for (char c : text) {
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper) {
            // The shift key's own events already carry the shift modifier, which is why the page
            // is expected to log "keydown a Shift true". Its character is 0 and it has no char
            // event.
            send_key(KEYEVENT_RAWKEYDOWN, 0x10, hardware_code(GDK_KEY_Shift_L), 0,
                     EVENTFLAG_SHIFT_DOWN);
            press(static_cast<guint>(c), EVENTFLAG_SHIFT_DOWN);
            send_key(KEYEVENT_KEYUP, 0x10, hardware_code(GDK_KEY_Shift_L), 0, EVENTFLAG_SHIFT_DOWN);
        } else {
            press(static_cast<guint>(c));
        }
    }
}

// Char events of their own, as for text an input method committed.
void commit(const std::u16string& text) {
    // One event per UTF-16 unit, with no key-down or key-up around it. U+1F600 goes out as two
    // events, 0xD83D and 0xDE00, which the engine has to join again.
    for (char16_t unit : text) send_key(KEYEVENT_CHAR, unit, 0, unit);
}

// A press (0) and its release (1) with the same count. A count of 2 sends only the second click of
// a double click; the first is up to the caller.
void click(int x, int y, int count = 1, cef_mouse_button_type_t button = MBT_LEFT) {
    cef_mouse_event_t event{x, y, 0};
    with_host([&](cef_browser_host_t* h) {
        h->send_mouse_click_event(h, &event, button, 0, count);
        h->send_mouse_click_event(h, &event, button, 1, count);
    });
}

// The trailing 0 says that the pointer is not leaving the view.
void move(int x, int y) {
    cef_mouse_event_t event{x, y, 0};
    with_host([&](cef_browser_host_t* h) { h->send_mouse_move_event(h, &event, 0); });
}

// Negative dy scrolls down and negative dx scrolls right, in steps of 120 per notch.
void wheel(int x, int y, int dx, int dy) {
    cef_mouse_event_t event{x, y, 0};
    with_host([&](cef_browser_host_t* h) { h->send_mouse_wheel_event(h, &event, dx, dy); });
}

void focus(bool on) {
    with_host([&](cef_browser_host_t* h) { h->set_focus(h, on ? 1 : 0); });
}

class EngineInput : public EngineTest {
  protected:
    void SetUp() override { start({{"/page", {200, "text/html", kPage}}}); }

    void open() {
        // An ASSERT inside open_page only returns from open_page, so the wrapper is what stops
        // open() after a failed load.
        ASSERT_NO_FATAL_FAILURE(open_page("/page"));
        ASSERT_TRUE(pump_until([] { return recorder().paint_count() > 0; }, kDeadline));
        focus(true);
        // The page logs this from its own listener, which proves both that the script has run and
        // that the focus arrived.
        ASSERT_TRUE(wait_for("console 2 window focus"));
    }

    // The page's console lines that start with `prefix`, in order.
    std::vector<std::string> lines(const std::string& prefix) {
        // rfind with position 0 can match only at the start, so this is a prefix test. substr(10)
        // cuts "console 2 ", which is ten characters long, and leaves the page's own text.
        std::vector<std::string> out;
        for (const auto& e : recorder().events())
            if (e.rfind("console 2 " + prefix, 0) == 0) out.push_back(e.substr(10));
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST_F(EngineInput, KeysTypeIntoTheFocusedInputOnceAndInOrder) {
    open();
    click(20, 20);
    type_text("Hi");
    press(GDK_KEY_Return);
    // Tab moves the focus from a to b. Its keydown is still logged by a, and the x that follows
    // has to land in b.
    press(GDK_KEY_Tab);
    type_text("x");
    press(GDK_KEY_F5);
    // The last event sent, so once it is logged all the earlier lines are in and the lists can be
    // compared.
    ASSERT_TRUE(wait_for("console 2 keyup b F5"));
    // Each line holds the whole value and the text just added, so a character typed twice or out
    // of order would show. Return and Tab add no line.
    EXPECT_EQ(lines("input "),
              (Lines{"input a \"H\" \"H\"", "input a \"Hi\" \"i\"", "input b \"x\" \"x\""}));
    EXPECT_EQ(lines("keydown "),
              (Lines{"keydown a Shift true", "keydown a H true", "keydown a i false",
                     "keydown a Enter false", "keydown a Tab false", "keydown b x false",
                     "keydown b F5 false"}));
    EXPECT_EQ(lines("keyup a Shift").size(), 1u);
}

TEST_F(EngineInput, ClicksAndKeysArriveInTheOrderSent) {
    open();
    // All at once: each key must reach the input the click before it focused, though WebKit
    // would send it while the click still waits behind the move.
    for (int i = 0; i < 6; ++i) {
        // Even steps aim at a (y 20) and odd ones at b (y 60), so a should end up with 024 and b
        // with 135.
        move(150, i % 2 ? 60 : 20);
        click(150, i % 2 ? 60 : 20);  // at the end of the text
        type_text(std::to_string(i));
    }
    // All six characters must be in before the script reads the values.
    ASSERT_TRUE(pump_until([&] { return lines("input ").size() == 6; }, kDeadline));
    ASSERT_TRUE(
        execute("console.log('values ' + document.getElementById('a').value + ' ' +"
                " document.getElementById('b').value)"));
    EXPECT_TRUE(wait_for("console 2 values 024 135"));
}

TEST_F(EngineInput, CommittedEmojiArrivesOnceAndWholeBetweenTypedKeys) {
    open();
    commit(u"z");  // nothing takes text yet: dropped
    click(20, 20);
    type_text("a");
    // The two surrogate halves must give a single input event holding the whole emoji; an event
    // per half would add a line to the list.
    commit(u"\U0001F600");
    type_text("b");
    commit(u"é");
    ASSERT_TRUE(pump_until([&] { return lines("input ").size() == 4; }, kDeadline));
    EXPECT_EQ(lines("input "), (Lines{"input a \"a\" \"a\"", "input a \"a😀\" \"😀\"",
                                      "input a \"a😀b\" \"b\"", "input a \"a😀bé\" \"é\""}));
}

TEST_F(EngineInput, ClickCountsReachThePageAtTheViewsCoordinates) {
    // Set after SetUp has reset the recorder and before open() creates the browser.
    recorder().scale = 2.0f;  // the page's pixels are the view's, whatever the device scale
    open();
    // Counts 1, 2 and 3 are sent one after another, as in a triple click, and must come back as
    // the DOM's `detail`.
    for (int count = 1; count <= 3; ++count) click(220, 20, count);
    click(220, 20, 1, MBT_MIDDLE);
    ASSERT_TRUE(wait_for("console 2 mouseup 1 1"));
    EXPECT_EQ(lines("mousedown "), (Lines{"mousedown 0 1 at 220,20", "mousedown 0 2 at 220,20",
                                          "mousedown 0 3 at 220,20", "mousedown 1 1 at 220,20"}));
    // The middle button gives mousedown and mouseup but no click, so only the three left clicks
    // are listed.
    EXPECT_EQ(lines("click "), (Lines{"click 1", "click 2", "click 3"}));
    // Only the click with count 2 makes a dblclick; the third adds none.
    EXPECT_EQ(lines("dblclick").size(), 1u);
}

TEST_F(EngineInput, AClickLeavesThePageTheUserActivationItGave) {
    open();
    // The button's second mouseup listener logs navigator.userActivation.isActive, so the value is
    // read during the release itself.
    click(240, 25);
    // What a click may ask for (a window, fullscreen, the clipboard) runs on its release.
    EXPECT_TRUE(wait_for("console 2 activation true")) << "lost between the press and its release";
}

TEST_F(EngineInput, WheelScrollsThePageBothWays) {
    open();
    auto scrolled = [&] {
        Lines l = lines("scroll ");
        // Until the first scroll event both values are -1, which the waits for more than 0 do not
        // mistake for a position.
        int x = -1, y = -1;
        if (!l.empty()) std::sscanf(l.back().c_str(), "scroll %d,%d", &x, &y);
        return std::pair{x, y};
    };
    wheel(100, 200, 0, -120);  // a notch down
    ASSERT_TRUE(pump_until([&] { return scrolled().second > 0; }, kDeadline));
    // Kept to check that the sideways wheel leaves the vertical position alone.
    const int notch = scrolled().second;
    wheel(100, 200, -120, 0);  // right
    ASSERT_TRUE(pump_until([&] { return scrolled().first > 0; }, kDeadline));
    EXPECT_EQ(scrolled().second, notch);
    // 240 is two notches up against the one down. The page stops at its top edge, so the expected
    // end is 0.
    wheel(100, 200, 120, 240);  // back up and left
    EXPECT_TRUE(pump_until([&] { return scrolled() == std::pair{0, 0}; }, kDeadline));
}

TEST_F(EngineInput, EditableFocusRequestsTheKeyboardBothWays) {
    open();
    click(20, 20);
    // "keyboard 0" is reported when something editable has the focus, "keyboard 1" when nothing
    // has.
    ASSERT_TRUE(wait_for("keyboard 0"));
    click(240, 25);  // the button takes no text
    ASSERT_TRUE(wait_for("keyboard 1"));
    ASSERT_TRUE(execute("document.getElementById('b').focus()"));
    // Focus given by script counts like a click. The events are counted because the first
    // "keyboard 0" is still in the record and would satisfy wait_for at once.
    ASSERT_TRUE(pump_until([] { return recorder().count_starting("keyboard 0") == 2; }, kDeadline));
    focus(false);
    ASSERT_TRUE(wait_for("console 2 window blur"));
    // A view that loses the focus withdraws the request too, although b is still the page's active
    // element.
    EXPECT_TRUE(pump_until([] { return recorder().count_starting("keyboard 1") == 2; }, kDeadline));
}

TEST_F(EngineInput, SelectionChangesReachTheProgram) {
    open();
    ASSERT_TRUE(execute("getSelection().selectAllChildren(document.getElementById('para'))"));
    // The range covers the 11 characters of "Hello world", with the end exclusive.
    ASSERT_TRUE(wait_for("selection Hello world 0-11"));
    ASSERT_TRUE(
        execute("var a = document.getElementById('a'); a.value = 'abcdef'; a.focus();"
                " a.setSelectionRange(1, 4);"));
    // Offsets count within the input's value: 1 to 4 of "abcdef" is "bcd".
    ASSERT_TRUE(wait_for("selection bcd 1-4"));
    ASSERT_TRUE(execute("a.setSelectionRange(2, 2)"));
    // A collapsed selection has no text, but its caret position is still reported.
    EXPECT_TRUE(wait_for("selection <null> 2-2"));
}

TEST_F(EngineInput, CursorFollowsWhatIsUnderThePointer) {
    open();
    move(230, 70);  // the link
    ASSERT_TRUE(wait_for("cursor " + std::to_string(CT_HAND)));
    move(30, 112);  // the paragraph's text
    ASSERT_TRUE(wait_for("cursor " + std::to_string(CT_IBEAM)));
    // Right of the button and link and below the paragraph, where only the empty #space lies.
    move(350, 250);
    EXPECT_TRUE(wait_for("cursor " + std::to_string(CT_POINTER)));
}

TEST_F(EngineInput, DevToolsOpenInAWindowOfTheirOwn) {
    open();
    cef_window_info_t window{};
    window.size = sizeof window;
    window.bounds = {0, 0, 1200, 800};
    Text name("mirn devtools");
    // Copies the struct, not the characters, so `name` has to live until show_dev_tools has
    // returned.
    window.window_name = *name.get();
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    with_host(
        [&](cef_browser_host_t* h) { h->show_dev_tools(h, &window, nullptr, &settings, nullptr); });
    EXPECT_TRUE(wait_for("before_dev_tools mirn devtools 1200x800"));
    // Looks for a window that is mapped as well as titled, since one that was created but not yet
    // shown is also in the list. An untitled window has a null title.
    auto titled = [] {
        GList* windows = gtk_window_list_toplevels();
        bool found = false;
        for (GList* w = windows; w; w = w->next) {
            GtkWindow* win = GTK_WINDOW(w->data);
            const char* title = gtk_window_get_title(win);
            if (title && std::string(title) == "mirn devtools" &&
                gtk_widget_get_mapped(GTK_WIDGET(win)))
                found = true;
        }
        // The list belongs to the caller, the windows in it do not.
        g_list_free(windows);
        return found;
    };
    ASSERT_TRUE(pump_until(titled, kDeadline));
    // The developer tools are the only window on the display; the page's browser has none.
    EXPECT_EQ(shown_windows(), 1);
    // The page itself stays off-screen and keeps painting at its size.
    EXPECT_EQ(recorder().layer(PET_VIEW).width, 400);
}

}  // namespace
}  // namespace engine_test
