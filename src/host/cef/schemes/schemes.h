#pragma once

// The two custom schemes of the page, registered in every engine process of both programs. Free
// of GTK and of the framework: the helper program links it.

// The engine's scheme registrar (defined by the engine layer's header).
struct _cef_scheme_registrar_t;

namespace host::cef::ipc {

// The embedded page bundle and the page-command bridge.
inline constexpr char APP_SCHEME[] = "mirn-app";
inline constexpr char IPC_SCHEME[] = "mirn-ipc";
// The origin of the embedded bundle, which is served at APP_ORIGIN + "/".
inline constexpr char APP_ORIGIN[] = "mirn-app://localhost";

// The engine app object's scheme callback: adds both schemes to the engine's registrar (none:
// nothing to add), and tells the URL module that both are standard schemes with tuple origins.
void register_schemes(_cef_scheme_registrar_t* registrar);

}  // namespace host::cef::ipc
