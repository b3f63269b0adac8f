/*
 * Feeds the host's input events into a WebKit view one at a time, waiting after each until the web
 * process confirms it or a timeout passes. `push` queues an event, `pump` takes events while none
 * is outstanding, and `deliver` merges what can be merged and builds a GDK event or a text commit.
 * That starts a wait, which `acknowledged` or `on_timeout` ends before calling `pump` again. In
 * the other direction, script messages, the input-method context and the window's cursor are
 * turned into reports for the host. `waiting_`, `serial_` and `timeout_` describe the single
 * outstanding event.
 */
#include "engine/input.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/im_context.h"
#include "engine/log.h"
#include "engine/main_queue.h"

namespace engine {
namespace {

constexpr char kWorld[] = "mirn-engine-input";
// The script below and the signal name connected in the constructor spell this channel out again,
// so all three must change together.
constexpr char kChannel[] = "mirnEngineInput";
// Answered by the web extension at once: the confirmation that the event before it was handled.
constexpr char kFenceMessage[] = "mirn-engine-fence";

// In the layer's own world, so the page neither sees nor changes it: the page's trusted wheel
// events (the confirmation of a wheel event) and its text selection, once per change.
constexpr char kInputScript[] = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.mirnEngineInput;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  window.addEventListener('wheel', function (e) {
    if (e.isTrusted) post(['wheel']);
  }, { capture: true, passive: true });
  if (window !== window.top) return;
  var last = null;
  var report = function () {
    var text = '', from = 0, to = 0;
    var field = document.activeElement;
    var inField = false;
    try {
      inField = !!field && (field instanceof HTMLInputElement ||
                            field instanceof HTMLTextAreaElement) &&
                typeof field.selectionStart === 'number' && field.selectionStart !== null;
    } catch (_) { inField = false; }
    if (inField) {
      from = field.selectionStart;
      to = field.selectionEnd;
      text = String(field.value).substring(from, to);
    } else {
      var selection = window.getSelection();
      text = selection ? selection.toString() : '';
      to = text.length;
    }
    var key = text + '\u0000' + from + ',' + to;
    if (key === last) return;
    last = key;
    post(['selection', text, from, to]);
  };
  document.addEventListener('selectionchange', report, true);
  document.addEventListener('select', report, true);
  report();
})();)JS";

// GDK's state bits for the engine's flags.
GdkModifierType gdk_state(cef_event_flags_t flags) {
    unsigned state = 0;
    if (flags & EVENTFLAG_SHIFT_DOWN) state |= GDK_SHIFT_MASK;
    if (flags & EVENTFLAG_CAPS_LOCK_ON) state |= GDK_LOCK_MASK;
    if (flags & EVENTFLAG_CONTROL_DOWN) state |= GDK_CONTROL_MASK;
    if (flags & EVENTFLAG_ALT_DOWN) state |= GDK_MOD1_MASK;
    if (flags & EVENTFLAG_NUM_LOCK_ON) state |= GDK_MOD2_MASK;
    // Sets both GDK's virtual Super bit and Mod4, the real modifier that Super usually sits on, so
    // a test for either one succeeds.
    if (flags & EVENTFLAG_COMMAND_DOWN) state |= GDK_SUPER_MASK | GDK_MOD4_MASK;
    if (flags & EVENTFLAG_ALTGR_DOWN) state |= GDK_MOD5_MASK;
    if (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) state |= GDK_BUTTON1_MASK;
    if (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) state |= GDK_BUTTON2_MASK;
    if (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) state |= GDK_BUTTON3_MASK;
    return static_cast<GdkModifierType>(state);
}

// The key value of a key without a character of its own, by its Windows key code.
guint special_keyval(int code) {
    // Function keys and keypad digits are consecutive in both numberings, so an offset is enough:
    // 0x74 is 4 past 0x70 and gives F5, and 0x65 gives keypad 5.
    if (code >= 0x70 && code <= 0x87) return GDK_KEY_F1 + static_cast<guint>(code - 0x70);
    if (code >= 0x60 && code <= 0x69) return GDK_KEY_KP_0 + static_cast<guint>(code - 0x60);
    switch (code) {
        case 0x03:
            return GDK_KEY_Cancel;
        case 0x08:
            return GDK_KEY_BackSpace;
        case 0x09:
            return GDK_KEY_Tab;
        case 0x0C:
            return GDK_KEY_Clear;
        case 0x0D:
            return GDK_KEY_Return;
        case 0x10:
            return GDK_KEY_Shift_L;
        case 0x11:
            return GDK_KEY_Control_L;
        case 0x12:
            return GDK_KEY_Alt_L;
        case 0x13:
            return GDK_KEY_Pause;
        case 0x14:
            return GDK_KEY_Caps_Lock;
        case 0x1B:
            return GDK_KEY_Escape;
        case 0x21:
            return GDK_KEY_Page_Up;
        case 0x22:
            return GDK_KEY_Page_Down;
        case 0x23:
            return GDK_KEY_End;
        case 0x24:
            return GDK_KEY_Home;
        case 0x25:
            return GDK_KEY_Left;
        case 0x26:
            return GDK_KEY_Up;
        case 0x27:
            return GDK_KEY_Right;
        case 0x28:
            return GDK_KEY_Down;
        case 0x29:
            return GDK_KEY_Select;
        case 0x2B:
            return GDK_KEY_Execute;
        case 0x2C:
            return GDK_KEY_Print;
        case 0x2D:
            return GDK_KEY_Insert;
        case 0x2E:
            return GDK_KEY_Delete;
        case 0x2F:
            return GDK_KEY_Help;
        case 0x5B:
            return GDK_KEY_Super_L;
        case 0x5C:
            return GDK_KEY_Super_R;
        case 0x5D:
            return GDK_KEY_Menu;
        case 0x5F:
            return GDK_KEY_Sleep;
        case 0x6A:
            return GDK_KEY_KP_Multiply;
        case 0x6B:
            return GDK_KEY_KP_Add;
        case 0x6C:
            return GDK_KEY_KP_Separator;
        case 0x6D:
            return GDK_KEY_KP_Subtract;
        case 0x6E:
            return GDK_KEY_KP_Decimal;
        case 0x6F:
            return GDK_KEY_KP_Divide;
        case 0x90:
            return GDK_KEY_Num_Lock;
        case 0x91:
            return GDK_KEY_Scroll_Lock;
        case 0xA6:
            return GDK_KEY_Back;
        case 0xA7:
            return GDK_KEY_Forward;
        case 0xA8:
            return GDK_KEY_Refresh;
        case 0xA9:
            return GDK_KEY_Stop;
        case 0xAA:
            return GDK_KEY_Search;
        case 0xAB:
            return GDK_KEY_Favorites;
        case 0xAC:
            return GDK_KEY_HomePage;
        case 0xAD:
            return GDK_KEY_AudioMute;
        case 0xAE:
            return GDK_KEY_AudioLowerVolume;
        case 0xAF:
            return GDK_KEY_AudioRaiseVolume;
        case 0xB0:
            return GDK_KEY_AudioNext;
        case 0xB1:
            return GDK_KEY_AudioPrev;
        case 0xB2:
            return GDK_KEY_AudioStop;
        case 0xB3:
            return GDK_KEY_AudioPlay;
        case 0xB4:
            return GDK_KEY_Mail;
        case 0xB5:
            return GDK_KEY_AudioMedia;
        case 0xB6:
            return GDK_KEY_MyComputer;
        case 0xB7:
            return GDK_KEY_Calculator;
        default:
            // Zero sends `keyval_for` on to the event's character and then to letters and digits.
            return 0;
    }
}

// The key value of a key event: its Windows key code for keys without a character, else its
// character, else the letter or digit of its key code. 0: none. Never the keyboard's mapping of
// its hardware key code: that mapping may have changed since the key was pressed (a temporary
// mapping of a typing tool or an on-screen keyboard), so it would type another character.
guint keyval_for(int code, char16_t character, GdkModifierType state) {
    // Comes before the character, so Return stays the Return key although it carries a control
    // character, and a keypad digit stays a keypad key.
    if (guint special = special_keyval(code)) return special;
    if (character >= 0x20 && !(character >= 0x7F && character < 0xA0) &&
        !(character >= 0xD800 && character < 0xE000))
        return gdk_unicode_to_keyval(character);
    // Reached when the character is missing, a control character or half a surrogate pair. Ctrl+A,
    // for example, can arrive as character 0x01 with code 0x41: without Shift that gives 0x61, the
    // key value of "a", and with Shift 0x41, "A".
    if (code >= 0x41 && code <= 0x5A)
        return (state & GDK_SHIFT_MASK) ? static_cast<guint>(code)
                                        : static_cast<guint>(code + 0x20);
    if (code >= 0x30 && code <= 0x39) return static_cast<guint>(code);
    // `deliver_key` drops an event whose key value is 0.
    return 0;
}

bool is_modifier(guint keyval) {
    // The range from Shift_L to Hyper_R is contiguous in GDK's key values and also covers Control,
    // Caps Lock, Meta, Alt and Super. The other two lie outside it.
    return (keyval >= GDK_KEY_Shift_L && keyval <= GDK_KEY_Hyper_R) ||
           keyval == GDK_KEY_ISO_Level3_Shift || keyval == GDK_KEY_Num_Lock;
}

// The hardware key code that types `keyval` on this keyboard; 0 when none does.
guint16 hardware_code(guint keyval) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    guint16 code = 0;
    // Several keys may produce the value; the first one is used and its group and level are
    // ignored. On failure `keys` is still null, which `g_free` accepts.
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    return code;
}

// WebKit's cursors are GDK's named cursors, which GDK keeps one of per name and display.
struct NamedCursor {
    const char* name;
    cef_cursor_type_t type;
};
constexpr NamedCursor kCursors[] = {
    {"pointer", CT_HAND},
    {"text", CT_IBEAM},
    {"default", CT_POINTER},
    {"crosshair", CT_CROSS},
    {"wait", CT_WAIT},
    {"help", CT_HELP},
    {"e-resize", CT_EASTRESIZE},
    {"n-resize", CT_NORTHRESIZE},
    {"ne-resize", CT_NORTHEASTRESIZE},
    {"nw-resize", CT_NORTHWESTRESIZE},
    {"s-resize", CT_SOUTHRESIZE},
    {"se-resize", CT_SOUTHEASTRESIZE},
    {"sw-resize", CT_SOUTHWESTRESIZE},
    {"w-resize", CT_WESTRESIZE},
    {"ns-resize", CT_NORTHSOUTHRESIZE},
    {"ew-resize", CT_EASTWESTRESIZE},
    {"nesw-resize", CT_NORTHEASTSOUTHWESTRESIZE},
    {"nwse-resize", CT_NORTHWESTSOUTHEASTRESIZE},
    {"col-resize", CT_COLUMNRESIZE},
    {"row-resize", CT_ROWRESIZE},
    {"all-scroll", CT_MIDDLEPANNING},
    {"move", CT_MOVE},
    {"vertical-text", CT_VERTICALTEXT},
    {"cell", CT_CELL},
    {"context-menu", CT_CONTEXTMENU},
    {"alias", CT_ALIAS},
    {"progress", CT_PROGRESS},
    {"no-drop", CT_NODROP},
    {"copy", CT_COPY},
    {"none", CT_NONE},
    {"not-allowed", CT_NOTALLOWED},
    {"zoom-in", CT_ZOOMIN},
    {"zoom-out", CT_ZOOMOUT},
    {"grab", CT_GRAB},
    {"grabbing", CT_GRABBING},
};

// Finds the type by identity: each name is looked up again on the cursor's own display and the
// pointers are compared. This works only as long as GDK returns the same object for the same name.
cef_cursor_type_t cursor_type(GdkCursor* cursor) {
    if (!cursor) return CT_POINTER;  // the window's default
    GdkDisplay* display = gdk_cursor_get_display(cursor);
    for (const NamedCursor& named : kCursors) {
        GdkCursor* candidate = gdk_cursor_new_from_name(display, named.name);
        const bool same = candidate == cursor;
        // The lookup returned a reference of its own, and only the comparison result is needed
        // after this.
        if (candidate) g_object_unref(candidate);
        if (same) return named.type;
    }
    if (gdk_cursor_get_cursor_type(cursor) == GDK_BLANK_CURSOR) return CT_NONE;
    return CT_CUSTOM;  // an image of the page's
}

// GdkEvent is a union whose members keep their time in different places, so the field has to be
// chosen by type. An event type newly passed to `new_event` needs a case here, or its time is
// silently left unset.
void set_time(GdkEvent* event, std::uint32_t time) {
    switch (event->type) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
            event->key.time = time;
            break;
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
            event->button.time = time;
            break;
        case GDK_MOTION_NOTIFY:
            event->motion.time = time;
            break;
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
            event->crossing.time = time;
            break;
        case GDK_SCROLL:
            event->scroll.time = time;
            break;
        default:
            break;  // no time of its own
    }
}

}  // namespace

InputTime input_time_now() {
    InputTime time;
    time.monotonic_us = g_get_monotonic_time();
    // GTK's current event may be asked for on the main thread only. Elsewhere the monotonic time
    // alone is recorded, and `event_time` works from that.
    if (on_main_thread()) time.event_ms = gtk_get_current_event_time();
    return time;
}

// One confirmation being waited for, owned by its WebKit callback.
struct Input::Ack {
    // Tells whether the Input still exists. `input` is a plain pointer and may be used only after
    // this has been locked successfully.
    std::weak_ptr<bool> alive;
    Input* input;
    std::uint64_t serial;
};

Input::Input(WebKitWebView* view, WebKitUserContentManager* content, std::function<double()> to_gdk,
             InputReports reports)
    : view_(view),
      content_(content),
      to_gdk_(std::move(to_gdk)),
      reports_(std::move(reports)),
      alive_(std::make_shared<bool>(true)) {
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content_, "script-message-received::mirnEngineInput",
                     G_CALLBACK(&Input::on_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content_, kChannel,
                                                                         kWorld);
    // All frames get the script because the pointer may be over a sub-frame when the wheel turns;
    // the script itself limits selection reports to the top frame. Injection at document start
    // puts the wheel listener in place before the page's own scripts run.
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kInputScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    // The content manager holds its own reference, so this one is given up.
    webkit_user_script_unref(script);

    // The host smooths wheel scrolling itself; WebKit's own animation on top would lag it.
    webkit_settings_set_enable_smooth_scrolling(webkit_web_view_get_settings(view_), FALSE);

    // The reference returned here is kept until the destructor, beside the one the view takes.
    im_context_ = new_im_context(&Input::on_editable, this);
    webkit_web_view_set_input_method_context(view_, WEBKIT_INPUT_METHOD_CONTEXT(im_context_));

    g_signal_connect(view_, "realize", G_CALLBACK(&Input::on_realize), this);
    // A view that is already realized will not emit "realize" for its present window, so the
    // handler is called directly.
    if (gtk_widget_get_realized(GTK_WIDGET(view_))) on_realize(GTK_WIDGET(view_), this);
}

Input::~Input() {
    // Fence replies may still be on their way. Their callbacks hold only a weak pointer to this
    // flag, so once it is gone they free their Ack and leave the Input alone.
    alive_.reset();
    if (timeout_) g_source_remove(timeout_);
    // The handlers on all three objects carry `this` as their data, and those objects may outlive
    // the Input.
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    if (window_) g_signal_handlers_disconnect_by_data(window_, this);
    // The view lets go of the context before our own reference is dropped, since the context's
    // callback also carries `this`.
    webkit_web_view_set_input_method_context(view_, nullptr);
    g_object_unref(im_context_);
}

// The time travels with the event, because the event may sit in the queue for a while before it is
// delivered.
void Input::push(InputEvent event, InputTime time) {
    queue_.push_back({std::move(event), time});
    pump();
}

void Input::set_interceptor(std::function<bool(const InputEvent&)> take) {
    intercept_ = std::move(take);
}

void Input::pump() {
    // Some events start no wait, such as one the interceptor takes, a key without a key value, or
    // a pointer event before the view has a window. The loop then goes straight on to the next, so
    // those events cannot stall the queue.
    while (waiting_ == Wait::None && !queue_.empty()) {
        Pending next = std::move(queue_.front());
        // Removed before delivery because `deliver` looks at the new front of the queue for events
        // to merge.
        queue_.pop_front();
        if (intercept_ && intercept_(next.event)) continue;
        now_ = next.time;
        deliver(next.event);
    }
}

void Input::deliver(InputEvent& event) {
    if (auto* key = std::get_if<KeyInput>(&event)) {
        switch (key->type) {
            case KEYEVENT_RAWKEYDOWN:
            case KEYEVENT_KEYDOWN: {
                char16_t character = key->character;
                // Marks that the char event of this press may still follow. The native and Windows
                // key codes identify it, and when it comes later it must be swallowed, or the
                // character would be typed twice.
                press_open_ = true;
                press_native_ = key->native_key_code;
                press_code_ = key->windows_key_code;
                // Its char event, when already here, decides the character.
                if (!queue_.empty()) {
                    auto* next = std::get_if<KeyInput>(&queue_.front().event);
                    if (next && next->type == KEYEVENT_CHAR &&
                        next->native_key_code == press_native_ &&
                        next->windows_key_code == press_code_) {
                        // A char event without a character leaves the one from the press in force.
                        if (next->character) character = next->character;
                        queue_.pop_front();
                        press_open_ = false;
                    }
                }
                deliver_key(*key, character);
                return;
            }
            case KEYEVENT_KEYUP:
                // After the release, a char event with the same codes is text in its own right and
                // is committed.
                press_open_ = false;
                deliver_key(*key, key->character);
                return;
            case KEYEVENT_CHAR: {
                if (press_open_ && key->native_key_code == press_native_ &&
                    key->windows_key_code == press_code_) {
                    press_open_ = false;  // typed by its key press already
                    return;
                }
                press_open_ = false;
                // Text without a key press of its own goes in through the input method, gathered
                // into one commit so that the page is waited for once and not per character.
                std::u16string text;
                take_text(key->character, text);
                // The char events right behind it are the rest of the same text.
                while (!queue_.empty()) {
                    auto* next = std::get_if<KeyInput>(&queue_.front().event);
                    // Stops at the first event of another kind, so text never overtakes a key,
                    // click or focus change queued behind it.
                    if (!next || next->type != KEYEVENT_CHAR) break;
                    take_text(next->character, text);
                    queue_.pop_front();
                }
                if (!text.empty()) commit(text);
                return;
            }
        }
        return;
    }
    if (auto* click = std::get_if<ClickInput>(&event)) return deliver_click(*click);
    if (auto* move = std::get_if<MoveInput>(&event)) {
        // Only the last of the moves waiting matters.
        while (!move->leave && !queue_.empty()) {
            auto* next = std::get_if<MoveInput>(&queue_.front().event);
            // A leave is not merged, as it becomes a different GDK event. With moves to (10,10),
            // (12,11) and (15,13) waiting ahead of a click, the page gets one motion to (15,13)
            // and then the click.
            if (!next || next->leave) break;
            *move = *next;
            now_ = queue_.front().time;
            queue_.pop_front();
        }
        return deliver_move(*move);
    }
    if (auto* wheel = std::get_if<WheelInput>(&event)) {
        // Wheel events waiting together scroll as one.
        while (!queue_.empty()) {
            auto* next = std::get_if<WheelInput>(&queue_.front().event);
            // Events with other modifiers stay separate, since a page may treat Ctrl and wheel as
            // something other than scrolling.
            if (!next || next->modifiers != wheel->modifiers) break;
            wheel->x = next->x;
            wheel->y = next->y;
            // Deltas add up while position and time come from the latest event: two notches of 120
            // make 240. Opposite ones can cancel to zero, and `deliver_wheel` then sends nothing.
            wheel->delta_x += next->delta_x;
            wheel->delta_y += next->delta_y;
            now_ = queue_.front().time;
            queue_.pop_front();
        }
        return deliver_wheel(*wheel);
    }
    if (auto* focus = std::get_if<FocusInput>(&event)) return deliver_focus(focus->focus);
}

// Appends one UTF-16 unit, but only whole surrogate pairs reach `text`. For U+1F600 the unit
// 0xD83D is held in `pending_high_`, and 0xDE00 then appends both. The held unit is a member, so a
// pair may be split over two deliveries. A low surrogate without its partner and a zero unit are
// skipped.
void Input::take_text(char16_t unit, std::u16string& text) {
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    const bool low = unit >= 0xDC00 && unit < 0xE000;
    if (low) {
        if (pending_high_) {
            text.push_back(pending_high_);
            text.push_back(unit);
        }
        pending_high_ = 0;
        return;
    }
    pending_high_ = 0;  // a high surrogate without its pair is dropped
    if (high) {
        pending_high_ = unit;
        return;
    }
    if (unit) text.push_back(unit);
}

// Gives GDK event times that do not run backwards, though events may come with or without a GTK
// time. The check uses a signed 32-bit difference: after 1000, a time of 990 differs by -10 and is
// raised to 1000, while 0x10 after 0xFFFFFFF0 differs by +32 and is kept as a wrap. Each call
// moves `last_time_`, so it is meant to run once per event.
std::uint32_t Input::event_time() {
    std::uint32_t ms = 0;
    if (now_.event_ms != GDK_CURRENT_TIME) {
        ms = now_.event_ms;
        // Becomes the reference from which times are worked out for later events that have no GTK
        // time.
        last_event_ = now_;
    } else if (last_event_) {
        const std::int64_t since =
            std::max<std::int64_t>(0, now_.monotonic_us - last_event_->monotonic_us);
        // With a reference of 5000 ms taken at 1,000,000 us, an event at 1,250,000 us gets 5250
        // ms.
        ms = last_event_->event_ms + static_cast<std::uint32_t>(since / 1000);
    } else {
        // No GTK time has been seen yet, so the monotonic clock stands in, cut to 32 bits.
        ms = static_cast<std::uint32_t>(now_.monotonic_us / 1000);
    }
    // GDK's clock wraps after 49 days: "earlier" is by the wrapping difference.
    if (last_time_ && static_cast<std::int32_t>(ms - *last_time_) < 0) ms = *last_time_;
    if (ms == GDK_CURRENT_TIME) ms = 1;  // would read as "no time" to GTK and WebKit
    last_time_ = ms;
    return ms;
}

// Builds the common part of an event; the caller fills in the rest and frees it with
// `gdk_event_free`. `window_` must be set, which the callers check first.
GdkEvent* Input::new_event(GdkEventType type) {
    GdkEvent* event = gdk_event_new(type);
    set_time(event, event_time());
    // The event owns a reference to its window, and `gdk_event_free` releases it.
    event->any.window = GDK_WINDOW(g_object_ref(window_));
    event->any.send_event = TRUE;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window_));
    GdkDevice* device = nullptr;
    if (seat)
        device = (type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE) ? gdk_seat_get_keyboard(seat)
                                                                    : gdk_seat_get_pointer(seat);
    if (device) {
        // GTK and WebKit ask an event for its device. An event from `gdk_event_new` has none, so
        // the seat's keyboard or pointer is filled in according to the type.
        gdk_event_set_device(event, device);
        gdk_event_set_source_device(event, device);
    }
    return event;
}

void Input::deliver_key(const KeyInput& key, char16_t character) {
    // Without a realized window there is nothing to send to. Returning before `fence` means that
    // no wait begins.
    if (!window_) return;
    const GdkModifierType state = gdk_state(key.modifiers);
    const guint keyval = keyval_for(key.windows_key_code, character, state);
    if (!keyval) return;  // nothing on this keyboard or in the key tables types it
    const bool press = key.type != KEYEVENT_KEYUP;
    GdkEvent* event = new_event(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    event->key.state = state;
    event->key.keyval = keyval;
    // The host's own key code is preferred; only when it is zero or negative is one looked up on
    // the current keyboard.
    event->key.hardware_keycode =
        key.native_key_code > 0 ? static_cast<guint16>(key.native_key_code) : hardware_code(keyval);
    event->key.is_modifier = is_modifier(keyval) ? 1 : 0;
    gunichar unicode = gdk_keyval_to_unicode(keyval);
    char utf8[8] = {};
    // `g_unichar_to_utf8` writes no terminator, so the zeroed buffer provides it. Control
    // characters and keys without a character leave the string empty.
    if (unicode >= 0x20 && unicode != 0x7F) g_unichar_to_utf8(unicode, utf8);
    // Must be allocated, because `gdk_event_free` frees the string along with the event.
    event->key.string = g_strdup(utf8);
    event->key.length = static_cast<gint>(std::char_traits<char>::length(utf8));
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    fence();
}

void Input::commit(const std::u16string& text) {
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()),
                                  static_cast<glong>(text.size()), nullptr, nullptr, nullptr);
    // The conversion returns null for malformed UTF-16. Nothing is committed then and no wait
    // starts.
    if (!utf8) return;
    im_context_commit(im_context_, utf8);
    g_free(utf8);
    fence();
}

void Input::deliver_click(const ClickInput& click) {
    if (!window_) return;
    // A release has this one type whatever its click count, while a press takes the single, double
    // or triple type by count.
    GdkEventType type = GDK_BUTTON_RELEASE;
    if (!click.up)
        type = click.count >= 3   ? GDK_3BUTTON_PRESS
               : click.count == 2 ? GDK_2BUTTON_PRESS
                                  : GDK_BUTTON_PRESS;
    // The factor turns the host's view coordinates into GDK's; it is asked for at each event, so a
    // change of scale takes effect at once.
    const double f = to_gdk_();
    GdkEvent* event = new_event(type);
    event->button.x = click.x * f;
    event->button.y = click.y * f;
    event->button.x_root = event->button.x;
    event->button.y_root = event->button.y;
    event->button.state = gdk_state(click.modifiers);
    // GDK numbers the buttons 1 left, 2 middle and 3 right. Anything other than middle or right is
    // sent as left.
    event->button.button = click.button == MBT_MIDDLE ? 2 : click.button == MBT_RIGHT ? 3 : 1;
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    fence();
}

void Input::deliver_move(const MoveInput& move) {
    if (!window_) return;
    const double f = to_gdk_();
    double x = move.x * f;
    double y = move.y * f;
    GdkEvent* event = nullptr;
    if (move.leave) {
        // WebKit takes the pointer as gone only when the point is outside the view.
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
        // In a view of 800 by 600, a leave reported at (50,40) is moved to (-1,-1), while one at
        // (-3,40) is outside already and keeps its position.
        if (x >= 0 && y >= 0 && x < width && y < height) x = y = -1;
        event = new_event(GDK_LEAVE_NOTIFY);
        event->crossing.x = event->crossing.x_root = x;
        event->crossing.y = event->crossing.y_root = y;
        event->crossing.mode = GDK_CROSSING_NORMAL;
        event->crossing.detail = GDK_NOTIFY_NONLINEAR;
        event->crossing.state = gdk_state(move.modifiers);
    } else {
        event = new_event(GDK_MOTION_NOTIFY);
        event->motion.x = event->motion.x_root = x;
        event->motion.y = event->motion.y_root = y;
        event->motion.state = gdk_state(move.modifiers);
    }
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    fence();
}

void Input::deliver_wheel(const WheelInput& wheel) {
    // A wheel event without movement is dropped before a wait could begin.
    if (!window_ || (wheel.delta_x == 0 && wheel.delta_y == 0)) return;
    const double f = to_gdk_();
    GdkEvent* event = new_event(GDK_SCROLL);
    event->scroll.x = event->scroll.x_root = wheel.x * f;
    event->scroll.y = event->scroll.y_root = wheel.y * f;
    event->scroll.state = gdk_state(wheel.modifiers);
    // Smooth is the direction for which GDK uses the two delta fields. One notch up, a `delta_y`
    // of 120, becomes -1.0.
    event->scroll.direction = GDK_SCROLL_SMOOTH;
    // 120 units a notch, positive up and left; GDK's smooth deltas are notches, positive down
    // and right.
    event->scroll.delta_x = -wheel.delta_x / 120.0;
    event->scroll.delta_y = -wheel.delta_y / 120.0;
    gtk_widget_event(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    // A new serial even though no fence is sent: a late reply to an earlier fence then no longer
    // matches and cannot end this wait. The confirmation is the script's "wheel" message, and the
    // timer covers a page that sends none.
    ++serial_;
    waiting_ = Wait::Wheel;
    timeout_ = g_timeout_add(static_cast<guint>(ACK_WAIT.count()), &Input::on_timeout, this);
}

void Input::deliver_focus(bool focus) {
    // Repeating the present state is ignored, so the page does not see a second focus or blur.
    // Before the window exists `focused_` is not updated either, so the same request can succeed
    // later.
    if (!window_ || focus == focused_) return;
    focused_ = focus;
    if (focus) gtk_widget_grab_focus(GTK_WIDGET(view_));
    // To the view itself: a focus change of the offscreen toplevel would reach the X server.
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    // Filled in by hand and not through `new_event`, as a focus change has no time field.
    event->focus_change.window = GDK_WINDOW(g_object_ref(window_));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = focus ? TRUE : FALSE;
    gtk_widget_send_focus_change(GTK_WIDGET(view_), event);
    gdk_event_free(event);
    fence();
}

// Starts the wait for the event just sent by posting a message behind it to the web process. The
// reply comes back with this serial, and either it or the timer lets the queue go on.
void Input::fence() {
    const std::uint64_t serial = ++serial_;
    waiting_ = Wait::Fence;
    timeout_ = g_timeout_add(static_cast<guint>(ACK_WAIT.count()), &Input::on_timeout, this);
    auto* ack = new Ack{alive_, this, serial};
    // Any answer will do, an error for a page without the layer's extension included: it comes
    // from the web process once the event before it was handled.
    webkit_web_view_send_message_to_page(
        view_, webkit_user_message_new(kFenceMessage, nullptr), nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) noexcept {
            // Takes ownership at once, so the Ack is freed whichever way the callback ends.
            std::unique_ptr<Ack> ack(static_cast<Ack*>(data));
            GError* error = nullptr;
            WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(
                WEBKIT_WEB_VIEW(object), result, &error);
            if (reply) g_object_unref(reply);
            if (error) g_error_free(error);
            // The Input may have been destroyed while the message was under way, so its pointer is
            // touched only after this check.
            if (ack->alive.lock()) ack->input->acknowledged(ack->serial);
        },
        ack);
}

void Input::acknowledged(std::uint64_t serial) {
    // Ignores late answers. If event 7 timed out and event 8 is now outstanding, the reply with
    // serial 7 does not match 8; if nothing is outstanding, there is no wait to end.
    if (waiting_ == Wait::None || serial != serial_) return;
    waiting_ = Wait::None;
    // The id is cleared before `pump` runs, because `pump` may deliver the next event and store a
    // new timer there.
    if (timeout_) g_source_remove(std::exchange(timeout_, 0));
    pump();
}

gboolean Input::on_timeout(gpointer data) noexcept {
    auto* self = static_cast<Input*>(data);
    // GLib removes this source through the return value below, so the id must be forgotten first.
    // Clearing it after `pump` would instead lose the timer of the next event.
    self->timeout_ = 0;
    // Logged once per Input, so a page that hangs does not fill the log.
    if (!self->timed_out_logged_) {
        self->timed_out_logged_ = true;
        log("input: the page did not confirm an event within ", std::to_string(ACK_WAIT.count()),
            " ms; the next goes without it");
    }
    self->waiting_ = Wait::None;
    self->pump();
    return G_SOURCE_REMOVE;
}

void Input::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                       Input* self) noexcept {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Messages are arrays whose first element names their kind; anything else is ignored.
    if (!jsc_value_is_array(value)) return;
    JSCValue* kind = jsc_value_object_get_property_at_index(value, 0);
    char* name = jsc_value_to_string(kind);
    g_object_unref(kind);
    const std::string what = name ? name : "";
    g_free(name);
    if (what == "wheel") {
        // The message carries no serial, so the first one to arrive during a wheel wait is taken
        // as the confirmation. Outside such a wait it has no effect.
        if (self->waiting_ == Wait::Wheel) self->acknowledged(self->serial_);
        return;
    }
    if (what == "selection" && self->reports_.selection) {
        JSCValue* text = jsc_value_object_get_property_at_index(value, 1);
        JSCValue* from = jsc_value_object_get_property_at_index(value, 2);
        JSCValue* to = jsc_value_object_get_property_at_index(value, 3);
        char* selected = jsc_value_to_string(text);
        self->reports_.selection(selected ? selected : "",
                                 static_cast<uint32_t>(std::max(0, jsc_value_to_int32(from))),
                                 static_cast<uint32_t>(std::max(0, jsc_value_to_int32(to))));
        g_free(selected);
        for (JSCValue* v : {text, from, to}) g_object_unref(v);
    }
}

void Input::on_editable(bool editable, gpointer data) noexcept {
    auto* self = static_cast<Input*>(data);
    // WebKit may announce the same state repeatedly; the host hears only of changes.
    if (editable == self->editable_) return;
    self->editable_ = editable;
    if (self->reports_.editable) self->reports_.editable(editable);
}

void Input::on_realize(GtkWidget* widget, Input* self) noexcept {
    GdkWindow* window = gtk_widget_get_window(widget);
    // Both the constructor and the signal lead here, and the comparison keeps one window from
    // being connected twice. A view that is realized anew has a new window, and the cursor handler
    // moves over to it.
    if (!window || window == self->window_) return;
    if (self->window_) g_signal_handlers_disconnect_by_data(self->window_, self);
    self->window_ = window;
    g_signal_connect(window, "notify::cursor", G_CALLBACK(&Input::on_cursor), self);
}

void Input::on_cursor(GObject*, GParamSpec*, Input* self) noexcept {
    cef_cursor_type_t type = cursor_type(gdk_window_get_cursor(self->window_));
    // Compares types and not cursors, so changing from one custom image to another, both
    // CT_CUSTOM, produces no new report.
    if (type == self->cursor_) return;
    self->cursor_ = type;
    if (self->reports_.cursor) self->reports_.cursor(type);
}

}  // namespace engine
