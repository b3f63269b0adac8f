// The scheme registration both programs share, on its own target (the engine layer, url and base
// only).
#include "host/cef/schemes/schemes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "url/url.h"

namespace {

// The origin must come out as scheme and host, not as an opaque one, for pages of these schemes to
// count as same-origin with each other.
TEST(Schemes, BothCustomSchemesGetTupleOrigins) {
    host::cef::ipc::register_schemes(nullptr);
    for (const char* href :
         {"mirn-app://localhost/index.html", "mirn-ipc://localhost/desktop_info"}) {
        auto parsed = url::parse(href);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->origin(), parsed->scheme + "://localhost") << href;
    }
    // `APP_ORIGIN` has no trailing slash, so it has to survive parsing unchanged.
    EXPECT_EQ(url::parse(std::string(host::cef::ipc::APP_ORIGIN) + "/")->origin(),
              host::cef::ipc::APP_ORIGIN);
}

// What the engine is asked to register, in order.
std::vector<std::pair<std::string, int>> g_added;

// A plain C callback with no room for user data, so what it sees goes to `g_added`. The converted
// string belongs to this function, which copies it before clearing it.
int add_custom_scheme(cef_scheme_registrar_t*, const cef_string_t* name, int options) noexcept {
    cef_string_utf8_t utf8{};
    cef_string_utf16_to_utf8(name->str, name->length, &utf8);
    g_added.emplace_back(std::string(utf8.str, utf8.length), options);
    cef_string_utf8_clear(&utf8);
    return 1;
}

TEST(Schemes, AddedToTheEngineWithTheirOptions) {
    cef_scheme_registrar_t registrar{};
    // The engine's structs carry their own size, by which a reader knows which members exist.
    registrar.base.size = sizeof registrar;
    registrar.add_custom_scheme = &add_custom_scheme;
    g_added.clear();
    host::cef::ipc::register_schemes(&registrar);
    // Compares the whole list, so an extra scheme or another order fails too.
    EXPECT_EQ(g_added,
              (std::vector<std::pair<std::string, int>>{{"mirn-ipc", 121}, {"mirn-app", 25}}));
}

}  // namespace
