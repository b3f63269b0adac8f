#include "lib/app_config.h"

#include "base/panic.h"
#include "commands/commands.h"
#include "config/build_config.h"
#include "framework/names.h"

extern "C" {
#include "mirn_assets.h"  // generated C, without C++ guards
}

std::string app_csp() {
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
                        "mirn-app://localhost"};
    main.permissions = {"core:default"};
    for (auto name : commands::COMMAND_NAMES) {
        main.permissions.push_back(framework::allow_permission(name));
    }

    framework::Config config;
    config.product_name = build_config::PRODUCT_NAME;
    config.version = build_config::VERSION;
    config.identifier = build_config::APP_IDENTIFIER;
    config.csp = app_csp();
    config.updater.endpoints = {std::string("https://") + build_config::UPDATE_HOST +
                                "/desktop-beta/latest.json"};
    config.updater.pubkey = build_config::UPDATE_PUBKEY;
    config.capabilities = {std::move(main)};
    return config;
}

framework::Context app_context() {
    framework::Config config = app_config();
    framework::Assets assets(mirn_assets_get_resource(), "/app/page", config.csp);
    return framework::Context(std::move(config), std::move(assets));
}

std::string shell_resource(const char* path) {
    GBytes* bytes = g_resource_lookup_data(mirn_assets_get_resource(), path,
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) base::panic(std::string("the program's resource ") + path + " is missing");
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}
