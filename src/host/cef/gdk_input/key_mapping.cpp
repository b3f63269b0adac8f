#include "host/cef/gdk_input/key_mapping.h"

#include <deque>
#include <mutex>
#include <string>

#include "base/immortal.h"
#include "base/io.h"
#include "base/thread.h"

// Last: Xlib's headers, with their macros.
#include "x11/libx11.h"

namespace host::cef::gdk_input {
namespace {

// Enough for the presses a late main loop has not read yet.
constexpr std::size_t kKept = 64;
constexpr unsigned kMapParts = XkbKeySymsMask | XkbKeyTypesMask;

// The mapping from server time `since` on (the first one: from the start).
struct Snapshot {
    std::optional<guint32> since;
    XkbDescPtr desc = nullptr;
    // Fetched before any later change reached the server: it is the mapping of its time.
    bool certain = true;
};

struct History {
    std::mutex mutex;
    std::deque<Snapshot> snapshots;  // guarded by mutex; oldest first
    bool started = false;            // main thread only
};

History& history() {
    static base::Immortal<History> HISTORY;
    return HISTORY.get();
}

// Server times wrap after 49 days.
bool not_after(guint32 a, guint32 b) {
    return static_cast<std::int32_t>(a - b) <= 0;
}

KeySym translate(const Snapshot& snapshot, std::uint16_t keycode, guint state, guint8 group) {
    KeySym keysym = NoSymbol;
    unsigned int consumed = 0;
    const unsigned int mods = XkbBuildCoreState(state & 0xFF, group);
    if (!XkbTranslateKeyCode(snapshot.desc, static_cast<KeyCode>(keycode), mods, &consumed,
                             &keysym))
        return NoSymbol;
    return keysym;
}

guint32 time_of(XEvent& event) {
    return static_cast<guint32>(reinterpret_cast<XkbEvent*>(&event)->any.time);
}

void record(Snapshot snapshot) {
    std::deque<Snapshot> dropped;
    History& h = history();
    {
        std::lock_guard lock(h.mutex);
        h.snapshots.push_back(snapshot);
        while (h.snapshots.size() > kKept) {
            dropped.push_back(h.snapshots.front());
            h.snapshots.pop_front();
        }
    }
    for (Snapshot& old : dropped) XkbFreeKeyboard(old.desc, 0, True);
}

[[noreturn]] void watch(Display* display, int xkb_event) {
    if (XkbDescPtr desc = XkbGetMap(display, kMapParts, XkbUseCoreKbd)) record({{}, desc, true});
    std::optional<guint32> change;  // the newest change not fetched yet
    for (;;) {
        XEvent event;
        if (!change) {
            XNextEvent(display, &event);
            if (event.type != xkb_event) continue;
            change = time_of(event);
        }
        // Changes that came together need one fetch, stamped with the last of them.
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == xkb_event && !not_after(time_of(event), *change))
                change = time_of(event);
        }
        XkbDescPtr desc = XkbGetMap(display, kMapParts, XkbUseCoreKbd);
        // The server sends its events before the reply: a later change read meanwhile may be in
        // the fetched mapping already, which then is not the mapping of its stamp for sure.
        std::optional<guint32> later;
        while (XEventsQueued(display, QueuedAlready) > 0) {
            XNextEvent(display, &event);
            if (event.type == xkb_event && !not_after(time_of(event), later.value_or(*change)))
                later = time_of(event);
        }
        if (desc) record({change, desc, !later});
        change = later;
    }
}

}  // namespace

void watch_key_mapping(GdkDisplay* display) {
    History& h = history();
    if (h.started || !display || !GDK_IS_X11_DISPLAY(display)) return;
    h.started = true;
    const char* name = DisplayString(gdk_x11_display_get_xdisplay(display));
    int event = 0, error = 0;
    int major = XkbMajorVersion, minor = XkbMinorVersion;
    int reason = 0;
    Display* own = XkbOpenDisplay(const_cast<char*>(name), &event, &error, &major, &minor, &reason);
    if (!own) {
        base::log_line("mirn: no second connection to the X server (", std::to_string(reason),
                       "); keys typed through a temporary key mapping may arrive without their "
                       "character");
        return;
    }
    XkbSelectEventDetails(own, XkbUseCoreKbd, XkbMapNotify, kMapParts, kMapParts);
    XkbSelectEventDetails(own, XkbUseCoreKbd, XkbNewKeyboardNotify, XkbNKN_KeycodesMask,
                          XkbNKN_KeycodesMask);
    // The connection is this thread's alone for the rest of the run.
    base::spawn_detached({"mirn-keymap"}, [own, event] { watch(own, event); });
}

std::optional<guint> keyval_when_pressed(std::uint16_t keycode, guint state, guint8 group,
                                         guint32 time, guint gdk_keyval) {
    History& h = history();
    std::lock_guard lock(h.mutex);
    const std::deque<Snapshot>& s = h.snapshots;
    // The mapping of the press: the newest one from a time not after it.
    std::size_t at = s.size();
    for (std::size_t i = s.size(); i-- > 0;) {
        if (!s[i].since || not_after(*s[i].since, time)) {
            at = i;
            break;
        }
    }
    if (at == s.size()) return std::nullopt;  // older than what is kept
    // With no change recorded since the press, GDK read the same mapping, unless it found no
    // key value: then it read one that this thread has not recorded yet.
    if (at + 1 == s.size() && gdk_keyval != 0 && gdk_keyval != GDK_KEY_VoidSymbol)
        return std::nullopt;
    auto value = [&](std::size_t i) -> KeySym {
        const KeySym keysym = translate(s[i], keycode, state, group);
        // One that may hold a later change still tells this key's value when the later
        // mapping gives the key another one.
        if (s[i].certain ||
            (i + 1 < s.size() && translate(s[i + 1], keycode, state, group) != keysym))
            return keysym;
        return NoSymbol;
    };
    KeySym keysym = value(at);
    // A binding undone within the press's millisecond: the press came between the two.
    if (keysym == NoSymbol && at > 0 && s[at].since == time) keysym = value(at - 1);
    if (keysym == NoSymbol || keysym == gdk_keyval) return std::nullopt;
    return static_cast<guint>(keysym);
}

}  // namespace host::cef::gdk_input
