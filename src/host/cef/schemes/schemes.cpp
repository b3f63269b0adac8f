#include "host/cef/schemes/schemes.h"

#include "engine/engine.h"
#include "url/url.h"

namespace host::cef::ipc {
namespace {

// The bridge is fetched by the page's scripts across origins and must not be held back by the
// page's own Content-Security-Policy; the bundle is a standard, secure origin of its own.
constexpr int kIpcOptions = CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                            CEF_SCHEME_OPTION_CORS_ENABLED | CEF_SCHEME_OPTION_CSP_BYPASSING |
                            CEF_SCHEME_OPTION_FETCH_ENABLED;
constexpr int kAppOptions =
    CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE | CEF_SCHEME_OPTION_CORS_ENABLED;
static_assert(kIpcOptions == 121 && kAppOptions == 25);

void add(cef_scheme_registrar_t* registrar, std::string_view name, int options) {
    cef_string_t text{};
    cef_string_utf8_to_utf16(name.data(), name.size(), &text);
    // A refusal (already registered, in a second call) changes nothing the program relies on.
    (void)registrar->add_custom_scheme(registrar, &text, options);
    cef_string_utf16_clear(&text);
}

}  // namespace

void register_schemes(cef_scheme_registrar_t* registrar) {
    if (registrar) {
        add(registrar, IPC_SCHEME, kIpcOptions);
        add(registrar, APP_SCHEME, kAppOptions);
    }
    url::register_tuple_origin_scheme(APP_SCHEME);
    url::register_tuple_origin_scheme(IPC_SCHEME);
}

}  // namespace host::cef::ipc
