// The "mirn-app" scheme over a small bundle of its own, through the installed bridge: which file
// each URL serves, the fallback to "index.html", traversal attempts, the policy on HTML only, the
// cache header and reads in pieces.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cef_objects.h"
#include "framework/testing/testing.h"
#include "host/cef/assets/assets.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/schemes/schemes.h"
extern "C" {
#include "test_assets.h"
}

namespace {

constexpr char kIndex[] = "<!doctype html><title>test bundle</title><p>index</p>\n";
constexpr char kPolicy[] = "default-src 'self'; connect-src 'self' https://api.test";
constexpr char kAdmitted[] = "default-src 'self'; connect-src 'self' https://api.test mirn-ipc:";

struct Installed : ::testing::Environment {
    void SetUp() override {
        host::cef::ipc::register_schemes(nullptr);
        framework::Config config;
        config.csp = kPolicy;
        framework::Assets assets(test_assets_get_resource(), "/test/page", config.csp);
        app.emplace(framework::testing::headless_app(
            framework::Context(std::move(config), std::move(assets))));
        auto installed = host::cef::ipc::install(
            *app, framework::testing::headless_window(*app, "main"), "mirn-app://localhost", "");
        // Without a running engine the registrations are refused; the configuration stays.
        ASSERT_FALSE(installed);
    }
    std::optional<framework::AppHandle> app;
};

cef_objects::Exchange get(std::optional<std::string> url, int chunk = 4096) {
    auto* factory = host::cef::assets::new_app_scheme_factory();
    std::optional<cef_objects::Request> request;
    if (url) {
        request.emplace();
        request->url = *url;
        request->method = "GET";
    }
    auto e = cef_objects::exchange(factory, std::move(request), std::nullopt, chunk);
    host::cef::abi::release(factory);
    return e;
}

TEST(AppAssets, ServesEachUrlItsFile) {
    struct Row {
        std::optional<std::string> url;
        int status;
        std::string mime;
        std::string body;  // "index" for the index page
    };
    const std::string js = "console.log(\"app\");\n";
    const Row rows[] = {
        {"mirn-app://localhost/", 200, "text/html", "index"},
        {"mirn-app://localhost", 200, "text/html", "index"},
        {"mirn-app://localhost/index.html", 200, "text/html", "index"},
        {"mirn-app://localhost///app.js", 200, "text/javascript", js},
        {"mirn-app://localhost/style.css", 200, "text/css", "body { margin: 0; }\n"},
        {"mirn-app://localhost/docs/guide.html", 200, "text/html", "<!doctype html><p>guide</p>\n"},
        // Client-side routes of the page: no extension, no asset.
        {"mirn-app://localhost/library/123", 200, "text/html", "index"},
        {"mirn-app://localhost/docs", 200, "text/html", "index"},
        {"mirn-app://localhost/v1.2/settings", 200, "text/html", "index"},
        // Query and fragment are not part of the path.
        {"mirn-app://localhost/app.js?v=2#top", 200, "text/javascript", js},
        {"mirn-app://localhost/?/../x#..", 200, "text/html", "index"},
        {"mirn-app://localhost/missing.js?x", 404, "text/plain", "not found"},
        {"mirn-app://localhost/docs/missing.html", 404, "text/plain", "not found"},
        {"mirn-app://localhost/library/cover.png", 404, "text/plain", "not found"},
        // Traversal attempts serve the index page.
        {"mirn-app://localhost/../app.js", 200, "text/html", "index"},
        {"mirn-app://localhost/docs/../../etc/passwd", 200, "text/html", "index"},
        {"mirn-app://localhost/%2E%2e/app.js", 200, "text/html", "index"},
        {"mirn-app://localhost/%2e%2E/missing.js", 200, "text/html", "index"},
        {"mirn-app://localhost/docs\\..\\app.js", 200, "text/html", "index"},
        {"mirn-app://localhost/a\\%2e%2e\\b.js", 200, "text/html", "index"},
        // Dots that are no ".." piece are plain names.
        {"mirn-app://localhost/...js", 404, "text/plain", "not found"},
        // No request, or a URL that does not parse: the index page.
        {std::nullopt, 200, "text/html", "index"},
        {"not a url", 200, "text/html", "index"},
    };
    for (const Row& row : rows) {
        const std::string name = row.url.value_or("(no request)");
        auto e = get(row.url);
        EXPECT_FALSE(e.deferred) << name;
        EXPECT_EQ(e.status, row.status) << name;
        EXPECT_EQ(e.mime, row.mime) << name;
        EXPECT_EQ(e.body, row.body == "index" ? std::string(kIndex) : row.body) << name;
        EXPECT_EQ(e.length, static_cast<int64_t>(e.body.size())) << name;
        EXPECT_EQ(e.headers.at("Cache-Control"), "no-cache") << name;
        if (row.mime == "text/html") {
            EXPECT_EQ(e.headers.at("Content-Security-Policy"), kAdmitted) << name;
        } else {
            EXPECT_FALSE(e.headers.count("Content-Security-Policy")) << name;
        }
    }
}

TEST(AppAssets, ReadsInPiecesUntilTheEnd) {
    for (int chunk : {1, 5, 53, 54, 1000}) {
        auto e = get("mirn-app://localhost/", chunk);
        EXPECT_EQ(e.body, kIndex) << chunk;
        const int size = static_cast<int>(std::string(kIndex).size());
        EXPECT_EQ(e.reads, (size + chunk - 1) / chunk) << chunk;
    }
    // A read of nothing (or of a negative count) ends the response.
    EXPECT_EQ(get("mirn-app://localhost/", 0).reads, 0);
    EXPECT_EQ(get("mirn-app://localhost/", -3).reads, 0);
}

TEST(AppAssets, AssetPathsAsTheUrlNamesThem) {
    using host::cef::assets::asset_path;
    EXPECT_EQ(asset_path("mirn-app://localhost/a/b.js?x"), "a/b.js");
    EXPECT_EQ(asset_path("mirn-app://localhost/a%20b.js"), "a%20b.js");
    EXPECT_EQ(asset_path("MIRN-APP://localhost/App.js"), "App.js");
    EXPECT_EQ(asset_path(""), "index.html");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Installed);  // owned by gtest
    return RUN_ALL_TESTS();
}
