#pragma once

// The X keyboard mapping as it was when a key was pressed. Typing tools and on-screen keyboards
// type a character the layout lacks by binding it to a spare key for one press and undoing the
// binding right after; GDK looks the key up when it reads the event, so when the main loop reads
// it late (a frame in flight on its connection), the binding is gone and the key types nothing,
// or the next character. A thread on a connection of its own records each mapping as it changes;
// the key handlers take the key value from the mapping of the press's time when the mapping has
// changed since.

#include <gdk/gdk.h>

#include <cstdint>
#include <optional>

namespace host::cef::gdk_input {

// Starts the recording once, on the X server of `display`; nothing on other displays. Main
// thread.
void watch_key_mapping(GdkDisplay* display);

// The key value of hardware key `keycode` with `state` and `group` under the mapping of server
// time `time`, when the mapping changed after that time and then gave something other than
// `gdk_keyval`; none when GDK's key value stands. Any thread.
std::optional<guint> keyval_when_pressed(std::uint16_t keycode, guint state, guint8 group,
                                         guint32 time, guint gdk_keyval);

}  // namespace host::cef::gdk_input
