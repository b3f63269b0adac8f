/*
 * Assembles the compiled-in application configuration from build constants, window icons, the
 * command table and a content security policy. app_context() calls app_config(), which calls
 * app_csp(), and the resulting policy text serves both the configuration and the embedded assets.
 * Each call builds its result afresh, with no state kept here.
 */
#include "lib/app_config.h"

#include "assets/assets.h"
#include "commands/table.h"
#include "config/build_config.h"
#include "framework/names.h"
#include "host/cef/schemes/schemes.h"

namespace shell {

std::string app_csp() {
    // The leading space separates these sources from the connect-src list they are appended to,
    // and the colon turns the bare scheme name into a scheme source.
    const std::string ipc_sources =
        std::string(" ") + framework::IPC_SCHEME + ": " + framework::IPC_HOST;
    const std::string directives[] = {
        "default-src 'self'",
        "script-src 'self' 'wasm-unsafe-eval'",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob: https: http://127.0.0.1:* http://localhost:*",
        "font-src 'self' data:",
        "connect-src 'self' https: wss: http://127.0.0.1:* http://localhost:* "
        "ws://127.0.0.1:* ws://localhost:*" +
            ipc_sources,
        "media-src 'self' blob: https: http://127.0.0.1:* http://localhost:*",
        "worker-src 'self' blob:",
        "frame-src 'self'",
        "frame-ancestors 'none'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    std::string csp;
    for (const auto& d : directives) {
        // Separators go only between directives, so the policy neither starts nor ends with one.
        if (!csp.empty()) csp += "; ";
        csp += d;
    }
    return csp;
}

framework::Config app_config() {
    framework::Capability main;
    main.identifier = "main-capability";
    main.windows = {"main"};
    main.local = true;
    main.remote_urls = {"http://*", "http://*:*", "https://*", "https://*:*",
                        host::cef::ipc::APP_ORIGIN};
    main.permissions = {"core:default"};
    // Permissions follow the table, so a command added there is admitted here with no further
    // edit.
    for (const auto& command : commands::command_table()) {
        main.permissions.push_back(framework::allow_permission(command.name));
    }

    framework::Config config;
    config.product_name = build_config::PRODUCT_NAME;
    config.version = build_config::VERSION;
    config.identifier = build_config::APP_IDENTIFIER;
    config.icons.assign(assets::WINDOW_ICONS.begin(), assets::WINDOW_ICONS.end());
    config.csp = app_csp();
    config.updater.endpoints = {std::string("https://") + build_config::UPDATE_HOST +
                                "/desktop-beta/latest.json"};
    config.updater.pubkey = build_config::UPDATE_PUBKEY;
    config.capabilities = {std::move(main)};
    return config;
}

framework::Context app_context() {
    framework::Config config = app_config();
    // Must come before the return: it reads config.csp, which the move below may empty.
    framework::Assets assets(assets::bundle(), assets::PAGE_PREFIX, config.csp);
    return framework::Context(std::move(config), std::move(assets));
}

}  // namespace shell
