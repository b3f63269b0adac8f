/*
 * Runs tables of inputs through the server URL helpers and compares each result with a fixed
 * expectation. One table picks and trims the URL text from arguments or an environment value, the
 * next turns such text into a page URL or an exact error message. The last two take URLs that are
 * already parsed and decide whether a target shares the server's origin and how a navigation of
 * the bundled page is classed. The tables share no state, so rows can be added or reordered
 * freely, and a trace in each loop names the failing row.
 */
#include "server_url/server_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Text that does not parse is recorded as a failure and yields an empty Url, so the comparison
// still runs and the remaining rows are still checked.
url::Url parsed(const std::string& text) {
    auto u = url::parse(text);
    if (!u) ADD_FAILURE() << text << ": " << u.error();
    return u ? *u : url::Url{};
}

TEST(ServerUrl, CommandLineThenVariable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* env;  // null: unset
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"nothing", {}, nullptr, std::nullopt},
        {"separate value", {"--url", "http://a:8096"}, nullptr, "http://a:8096"},
        {"joined value", {"--url=http://b"}, nullptr, "http://b"},
        {"first match wins", {"--url", "http://a", "--url=http://b"}, nullptr, "http://a"},
        {"joined first", {"--url=http://b", "--url", "http://a"}, nullptr, "http://b"},
        {"other args skipped", {"--verbose", "x", "--url=http://b"}, nullptr, "http://b"},
        {"value trimmed", {"--url", " \thttp://a \n"}, "http://env", "http://a"},
        {"command line beats variable", {"--url=http://b"}, "http://env", "http://b"},
        {"--url last", {"--url"}, "  http://env  ", "http://env"},
        {"--url last, no variable", {"x", "--url"}, nullptr, std::nullopt},
        {"blank joined value", {"--url=   "}, "http://env", std::nullopt},
        {"empty joined value", {"--url="}, "http://env", std::nullopt},
        {"empty separate value", {"--url", ""}, "http://env", std::nullopt},
        {"value is an option", {"--url", "--other"}, nullptr, "--other"},
        {"upper case ignored", {"--URL", "http://a", "--URL=http://b"}, "http://env", "http://env"},
        {"prefix only", {"--urls=http://a", "--url-x"}, nullptr, std::nullopt},
        {"variable empty", {}, "", std::nullopt},
        {"variable blank", {}, " \t\r\n ", std::nullopt},
        {"variable not UTF-8", {}, "http://a/\xFF", std::nullopt},
        {"variable Unicode blanks", {}, "\u00A0\u3000http://env\u2028\u00A0", "http://env"},
        {"argument Unicode blanks", {"--url=\u3000http://b\u0085"}, nullptr, "http://b"},
        {"inner blanks kept", {}, " http://a b ", "http://a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps an unset variable apart from an empty one: null becomes nullopt and "" an empty
        // view. Building a string_view straight from a null pointer would be undefined.
        auto env = c.env ? std::optional<std::string_view>(c.env) : std::nullopt;
        EXPECT_EQ(server_url_from(c.args, env), c.expected);
    }
}

// Only http and https pages: any other scheme would make the page origin opaque ("null", the
// origin of every sandboxed frame) or a local one, and the command bridge trusts that origin.
TEST(ServerUrl, OnlyHttpAndHttpsPages) {
    struct Case {
        const char* text;
        const char* href;   // accepted: the page URL
        const char* error;  // refused: the whole error text
    };
    // The href is the normalised form, so scheme and host come back in lower case and a bare host
    // gains a slash. A blob: URL is refused although its inner part is https, because the outer
    // scheme decides.
    const Case cases[] = {
        {"http://media.example:8096", "http://media.example:8096/", nullptr},
        {"HTTPS://Media.Example/web/", "https://media.example/web/", nullptr},
        {"not a url", nullptr, R"("not a url" is not a URL: relative URL without a base)"},
        {"data:text/html,<b>x</b>", nullptr,
         R"("data:text/html,<b>x</b>" is not an http or https URL)"},
        {"javascript:alert(1)", nullptr, R"x("javascript:alert(1)" is not an http or https URL)x"},
        {"file:///etc/passwd", nullptr, R"("file:///etc/passwd" is not an http or https URL)"},
        {"mirn-app://localhost/", nullptr,
         R"("mirn-app://localhost/" is not an http or https URL)"},
        {"ws://media.example/", nullptr, R"("ws://media.example/" is not an http or https URL)"},
        {"blob:https://media.example/x", nullptr,
         R"("blob:https://media.example/x" is not an http or https URL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto page = parse_server_url(c.text);
        if (c.href) {
            // This has to be fatal, since a refused page holds no URL for the next two lines to
            // read.
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->href(), c.href);
            EXPECT_NE(page->origin(), "null");
        } else {
            ASSERT_FALSE(page) << page->href();
            EXPECT_EQ(page.error(), c.error);
        }
    }
}

TEST(ServerUrl, SameOrigin) {
    struct Case {
        const char* target;
        const char* server;
        bool expected;
    };
    const Case cases[] = {
        {"https://h:8920/web", "http://h:8096/", true},  // upgrade to https on any port
        {"http://h:8096/", "https://h:8920/", false},    // never down to http
        {"http://h:8096/", "https://h:8096/", false},
        {"https://h/", "http://h/", true},
        {"http://h:80/a", "http://h/", true},
        {"http://h/", "http://h:8080/", false},
        {"http://h:8096/", "http://h:8097/", false},
        {"https://h:443/", "https://h/", true},
        {"http://Media.EXAMPLE/x", "http://media.example/", true},
        {"mirn-app://localhost/index.html", "mirn-app://localhost/", true},
        {"mirn-app://localhost:1/", "mirn-app://localhost/", false},
        {"http://a.example/", "http://b.example/", false},
        {"https://a.example/", "http://b.example/", false},
        {"http://h.example/", "http://h.example.evil/", false},
        {"ws://h/", "http://h/", false},
        {"about:blank", "http://h/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " vs " + c.server);
        EXPECT_EQ(same_origin(parsed(c.target), parsed(c.server)), c.expected);
    }
}

TEST(ServerUrl, BundledNavigation) {
    using N = BundledNavigation;
    struct Case {
        const char* target;
        N expected;
    };
    // For http and https the whole host decides, ignoring case and port, so a name before or after
    // it makes the target Web. The deskapp scheme is an Asset only with the host localhost.
    const Case cases[] = {
        {"http://deskapp.localhost/index.html", N::Asset},
        {"https://deskapp.localhost/", N::Asset},
        {"http://DESKAPP.localhost:8080/", N::Asset},
        {"http://deskapp.localhost.evil/", N::Web},
        {"http://evil.deskapp.localhost/", N::Web},
        {"https://media.example/", N::Web},
        {"http://localhost/", N::Web},
        {"deskapp://localhost/index.html", N::Asset},
        {"deskapp://other/", N::Other},
        {"deskapp:/no-host", N::Other},
        {"mirn-app://localhost/", N::Other},
        {"about:blank", N::Other},
        {"data:text/html,x", N::Other},
        {"file:///index.html", N::Other},
        {"ws://deskapp.localhost/", N::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(bundled_navigation(parsed(c.target)), c.expected);
    }
}

}  // namespace
