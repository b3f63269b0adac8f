#pragma once

// GDK key values (X11 keysym numbering) to the Windows virtual-key codes the engine's key events
// carry. Free of GTK: the key values are plain numbers.

#include <cstdint>
#include <optional>

namespace host::cef::keymap {

// The virtual-key code of `keyval`; none for a key the table does not list.
std::optional<std::uint16_t> vkey_from_keyval(std::uint32_t keyval);

}  // namespace host::cef::keymap
