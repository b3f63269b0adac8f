// The scheme registration both programs share, on its own target (url and base only).
#include "host/cef/ipc/schemes.h"

#include <gtest/gtest.h>

#include "url/url.h"

namespace {

TEST(Schemes, BothCustomSchemesGetTupleOrigins) {
    host::cef::ipc::register_schemes(nullptr);
    for (const char* href :
         {"mirn-app://localhost/index.html", "mirn-ipc://localhost/desktop_info"}) {
        auto parsed = url::parse(href);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->origin(), parsed->scheme + "://localhost") << href;
    }
    EXPECT_EQ(url::parse(std::string(host::cef::ipc::APP_ORIGIN) + "/")->origin(),
              host::cef::ipc::APP_ORIGIN);
}

}  // namespace
