#pragma once

// The engine app object both programs build: the switch policy for every engine process, the
// custom schemes, and the browser-process handler that answers a second launch. Free of GTK and
// of the framework: the helper program links it.

#include <string_view>

// Engine tables (defined by the engine layer's header).
struct _cef_app_t;
struct _cef_command_line_t;

namespace host::cef::bootstrap {

// A new app object with one reference, the caller's.
_cef_app_t* new_app();

// Merges the comma-separated `items` (trimmed; empty pieces and pieces already listed skipped)
// after the pieces `name` already holds on `line` (kept as they are, empty ones dropped), and
// sets the switch to the joined list, even when nothing was added.
void merge_switch(_cef_command_line_t* line, std::string_view name, std::string_view items);

}  // namespace host::cef::bootstrap
