/*
 * Builds one WebKit context from the options and hands it to the caller. Storage comes first,
 * because the context is created around its data manager; the switches, sandbox posture, download
 * handler and custom schemes are then set on it before it is returned, so no view can use it half
 * configured. The rest reports the outcome in the log, where the environment can overrule the
 * sandbox setting.
 */
#include "engine/web_context.h"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string_view>

#include "engine/cpu_paint.h"
#include "engine/log.h"
#include "engine/route.h"
#include "engine/test_control.h"

namespace engine {
namespace {

// WebKit's own switch: present with any value but "0", it runs web content unsandboxed
// whatever the context asks.
constexpr char kWebKitOverride[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

bool webkit_overrides_sandbox() {
    const char* value = std::getenv(kWebKitOverride);
    // The null test must come first: a string_view cannot be built from a null pointer. Unset and
    // "0" give false, "1" or "false" give true.
    return value && std::string_view(value) != "0";
}

// Both branches return a new reference that the caller must release. With profile "/p", caches go
// under "/p/Cache" and cookies into "/p/Cookies".
WebKitWebsiteDataManager* data_manager(const std::string& profile) {
    if (profile.empty()) return webkit_website_data_manager_new_ephemeral();
    std::string cache = profile + "/Cache";
    // The directories are construct-only properties, so they must be given here and cannot be set
    // later.
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", profile.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    std::string cookies = profile + "/Cookies";
    // WebKit keeps cookies in memory until it is given a file, even when the manager has a base
    // directory. The cookie manager belongs to the data manager, so it is not released here.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

// Whatever starts one (a link's download attribute among them): the engine has no downloads, so
// nothing is ever written.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    log("not downloading ", uri ? uri : "", ": this engine has no downloads");
    webkit_download_cancel(download);
}

}  // namespace

WebKitWebContext* make_web_context(const ContextOptions& options) {
    WebKitWebsiteDataManager* manager = data_manager(options.profile_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference, through which the manager is fetched again below.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    if (options.switches.spell_checking_off)
        webkit_web_context_set_spell_checking_enabled(context, FALSE);
    if (options.switches.credential_storage_off)
        webkit_website_data_manager_set_persistent_credential_storage_enabled(
            webkit_web_context_get_website_data_manager(context), FALSE);
    // Before the first web process starts: WebKit fixes the posture then.
    webkit_web_context_set_sandbox_enabled(context, options.sandbox ? TRUE : FALSE);
    g_signal_connect(context, "download-started", G_CALLBACK(&on_download), nullptr);
    attach_schemes(context, options.schemes, options.switches.refuse_pings);
    if (auto path = test_control::text(test_control::TLS_CERT)) {
        GError* error = nullptr;
        // A null result means error was set, so only the else branch reads and frees it.
        if (GTlsCertificate* cert = g_tls_certificate_new_from_file(path->c_str(), &error)) {
            webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
            g_object_unref(cert);
            log("accepting the certificate in ", *path, " for 127.0.0.1, as ",
                test_control::TLS_CERT, " asks");
        } else {
            log("ignoring ", test_control::TLS_CERT, ": ", error->message);
            g_error_free(error);
        }
    }
    if (compositing_off())
        log("WebKit composites nothing with GL in this process "
            "(WEBKIT_DISABLE_COMPOSITING_MODE=1): "
            "pages are painted on the CPU");
    if (std::string off = describe(options.switches); !off.empty())
        log("as the command line asks, web content runs without: ", off);
    // The first match wins: with the sandbox asked for, the override set to "1" and a helper path
    // given, only the override is reported.
    if (!options.sandbox) {
        log("web content runs without a sandbox, as the settings ask");
    } else if (webkit_overrides_sandbox()) {
        log("web content runs WITHOUT a sandbox although the settings ask for one: ",
            kWebKitOverride, " is set in this environment and WebKit obeys it");
    } else if (!options.sandbox_helper_path.empty()) {
        log("web content runs in WebKit's bubblewrap sandbox; it does not use the setuid helper ",
            options.sandbox_helper_path,
            " and needs unprivileged user namespaces or a setuid bubblewrap");
    } else {
        log("web content runs in WebKit's bubblewrap sandbox");
    }
    return context;
}

}  // namespace engine
