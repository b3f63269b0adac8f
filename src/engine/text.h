#pragma once

// Conversions between the ABI's strings and the engine's own UTF-8 text.

#include <string>
#include <string_view>

#include "engine/engine.h"

namespace engine {

// The text of an ABI string as UTF-8 (invalid code units replaced); empty for NULL.
std::string to_utf8(const cef_string_t* text);
std::u16string to_utf16(std::string_view utf8);

// An ABI string owning a copy of `utf8`; clear it with cef_string_utf16_clear.
cef_string_t make_string(std::string_view utf8);
// A string for the caller of an engine method, freed with cef_string_userfree_utf16_free.
cef_string_userfree_t make_userfree(std::string_view utf8);

}  // namespace engine
