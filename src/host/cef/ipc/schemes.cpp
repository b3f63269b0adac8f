#include "host/cef/ipc/schemes.h"

#include "url/url.h"

namespace host::cef::ipc {

void register_schemes(cef_scheme_registrar_t*) {
    // The engine's half (options 121 for "mirn-ipc", 25 for "mirn-app") arrives with the engine;
    // until then the registrar is not there to use.
    url::register_tuple_origin_scheme(APP_SCHEME);
    url::register_tuple_origin_scheme(IPC_SCHEME);
}

}  // namespace host::cef::ipc
