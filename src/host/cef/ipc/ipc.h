#pragma once

// The "mirn-ipc" bridge between the page and the framework's command entry, as start-up
// installs it: the page's internals script, the bridge's configuration and both scheme
// factories.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

struct _cef_scheme_handler_factory_t;

namespace host::cef::ipc {

// The largest command body the bridge reads; a larger one is answered 413 with BODY_TOO_LARGE,
// and no more of it than this is ever held.
inline constexpr std::size_t MAX_REQUEST_BODY = std::size_t{16} << 20;
inline constexpr char BODY_TOO_LARGE[] = "the request body is larger than 16 MiB";

// Installs the bridge once, for the main window's webview and the page origin, with the bridge
// script behind the page's internals: stores DOCUMENT_START and the configuration, then
// registers the "mirn-ipc" and "mirn-app" factories for "localhost". A second call fails with
// "the CEF IPC bridge was installed twice"; nothing is rolled back on a failure.
base::Result<void> install(const framework::AppHandle& app, const framework::Window& window,
                           const std::string& origin, const std::string& bridge_script);

// The page's internals global with `invoke`, which POSTs to "mirn-ipc://localhost/{command}"
// with `invoke_key`. It does nothing in a document whose own origin is not `origin` (a sandboxed
// one, whose origin is opaque), so the key never reaches one.
std::string internals_script(std::string_view invoke_key, std::string_view origin);

// DOCUMENT_START (the internals script, a line feed, the bridge script): set once by `install`,
// null until then.
const std::string* document_start();

// What a main-frame document at `main_frame_url` gets at its start: DOCUMENT_START when the URL is
// on the configured origin; the bridge script alone anywhere else (the invoke key stays with the
// page's own origin, and the bridge's methods reject there); null before `install`.
const std::string* document_start_for(std::string_view main_frame_url);

// IpcSchemeFactory: a new factory with one reference, the caller's.
_cef_scheme_handler_factory_t* new_ipc_scheme_factory();

// The command name of a request path: "%" and two hex digits become that byte, every other byte
// stays, and the result is read as UTF-8 (invalid sequences become U+FFFD).
std::string command_name(std::string_view path);

}  // namespace host::cef::ipc
