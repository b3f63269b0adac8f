// mirn_test's ENVIRONMENT reaches the tests whole: every variable, however many, with values
// that hold spaces, colons and equals signs, and in the sanitizer build the ASAN_OPTIONS prefix
// every test gets beside them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(MirnTest, EveryEnvironmentVariableReachesTheTest) {
    struct Case {
        const char* name;
        const char* value;
    };
    for (const Case& c : {Case{"MIRN_TEST_FIRST", "1"}, Case{"MIRN_TEST_SECOND", "two words"},
                          Case{"MIRN_TEST_THIRD", "unix:path=/x=y"}}) {
        EXPECT_STREQ(std::getenv(c.name), c.value) << c.name;
    }
#ifdef MIRN_TEST_SANITIZED
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_NE(asan, nullptr);
    EXPECT_NE(std::string(asan).find("intercept_tls_get_addr=0:"), std::string::npos) << asan;
#endif
}

}  // namespace
