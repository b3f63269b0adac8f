/*
 * Checks URL parsing, serialising, origins, default ports and form encoding against fixed
 * expectations. The widest test replays a JSON table of recorded readings: it parses each input,
 * compares the components one by one, then parses the normalised text again to show that it is
 * stable. The other tests pin single rules with small tables of input and expected result. Scheme
 * registration is shared by the whole process and is not undone here, so a scheme that a test
 * expects to be unregistered must not be registered by another.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/wait.h"

namespace {

// Tests whether a port is present, not its value, so port 0 gives "0" and only a missing port
// gives "".
std::string node_port(const url::Url& u) {
    return u.port ? std::to_string(*u.port) : "";
}

// Node reports an empty query or fragment just like an absent one, so both give "". A query of
// "q=1" with the prefix '?' gives "?q=1".
std::string node_prefixed(char prefix, const std::optional<std::string>& part) {
    return part && !part->empty() ? prefix + *part : "";
}

// Expectations recorded from Node's URL by generate_cases.mjs; see there for the two places
// where the recorded reading is not Node's (tuple origins of our schemes, and hosts where Node
// lags the current UTS #46).
TEST(Url, MatchesTheRecordedBrowserReadings) {
    std::ifstream file(MIRN_TEST_DATA_DIR "/url_cases.json");
    ASSERT_TRUE(file) << MIRN_TEST_DATA_DIR "/url_cases.json";
    auto cases = nlohmann::json::parse(file);
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(cases.empty());
    // Has to come before the loop, because the recorded origins of these schemes are tuples and
    // not "null".
    for (auto scheme : {"mirn-app", "mirn-ipc", "deskapp"})
        url::register_tuple_origin_scheme(scheme);

    for (const auto& c : cases) {
        const auto input = c.at("input").get<std::string>();
        // Dumping the input as JSON quotes it and escapes control characters, so that blanks and
        // tabs show in the failure text.
        SCOPED_TRACE("input: " + nlohmann::json(input).dump());
        auto parsed = url::parse(input);
        if (c.contains("failure")) {
            EXPECT_FALSE(parsed.ok()) << "parsed as " << parsed->href();
            continue;
        }
        // Records the failure and moves on, so one bad case does not hide the rest; reading the
        // components needs a parsed URL.
        if (!parsed.ok()) {
            ADD_FAILURE() << parsed.error();
            continue;
        }
        const url::Url& u = *parsed;
        EXPECT_EQ(u.href(), c.at("href"));
        // The parsed scheme is stored without its colon, while the recorded protocol includes it.
        EXPECT_EQ(u.scheme + ':', c.at("protocol"));
        EXPECT_EQ(u.username, c.at("username"));
        EXPECT_EQ(u.password, c.at("password"));
        // An absent host and an empty one both compare as "" here, so this line does not tell them
        // apart.
        EXPECT_EQ(u.host.value_or(""), c.at("hostname"));
        EXPECT_EQ(node_port(u), c.at("port"));
        EXPECT_EQ(u.path, c.at("pathname"));
        EXPECT_EQ(node_prefixed('?', u.query), c.at("search"));
        EXPECT_EQ(node_prefixed('#', u.fragment), c.at("hash"));
        EXPECT_EQ(u.origin(), c.at("origin"));

        // The normalised text must read back as the same URL.
        auto again = url::parse(u.href());
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again->href(), u.href());
    }
}

TEST(Url, RegisteredSchemesHaveTupleOriginsOthersNull) {
    url::register_tuple_origin_scheme("mirn-app");
    url::register_tuple_origin_scheme("mirn-app");  // twice is harmless
    url::register_tuple_origin_scheme("deskapp");
    for (std::string s : {"mirn-app", "deskapp"}) {
        auto u = url::parse(s + "://localhost/index.html");
        ASSERT_TRUE(u.ok()) << u.error();
        EXPECT_EQ(u->origin(), s + "://localhost");
        auto with_port = url::parse(s + "://localhost:5173/");
        ASSERT_TRUE(with_port.ok());
        EXPECT_EQ(with_port->origin(), s + "://localhost:5173");
    }
    // The scheme must match as a whole: "mirn-appx" gains nothing from the registered "mirn-app".
    // The last two rows show that an origin leaves out credentials, path, query and fragment, is
    // lower-cased, and drops the scheme's default port, so wss with 443 has none.
    const std::pair<const char*, const char*> others[] = {
        {"mirn-app:index.html", "null"},  // no host, nothing to make a tuple of
        {"mirn-app:///x", "null"},        // empty host
        {"mirn-appx://localhost/", "null"},
        {"mirn-unregistered://localhost/", "null"},
        {"foo://localhost/", "null"},
        {"file:///tmp/x", "null"},
        {"HTTPS://User:Pw@Example.COM:8443/p?q#f", "https://example.com:8443"},
        {"wss://a:443/", "wss://a"},
    };
    for (auto [input, origin] : others) {
        auto u = url::parse(input);
        ASSERT_TRUE(u.ok()) << input << ": " << u.error();
        EXPECT_EQ(u->origin(), origin) << input;
    }
}

TEST(Url, PortOrDefaultFallsBackToTheSchemesPort) {
    // An empty optional means that neither the URL nor its scheme gives a port. An explicit 0 is
    // kept and not taken for a missing port.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"http://a/", 80}, {"http://a:80/", 80}, {"https://a/", 443}, {"https://a:8443/", 8443},
        {"ws://a/", 80},   {"wss://a/", 443},    {"ftp://a/", 21},    {"foo://a/", {}},
        {"foo://a:5/", 5}, {"file:///x", {}},    {"http://a:0/", 0},
    };
    for (auto [input, expected] : cases) {
        auto u = url::parse(input);
        ASSERT_TRUE(u.ok()) << input << ": " << u.error();
        EXPECT_EQ(u->port_or_default(), expected) << input;
    }
    // A port equal to the scheme's default is dropped while parsing, so the field is empty
    // although the text named 443.
    auto explicit_default = url::parse("https://a:443/");
    ASSERT_TRUE(explicit_default.ok());
    EXPECT_EQ(explicit_default->port, std::nullopt);
    EXPECT_EQ(url::default_port("file"), std::nullopt);
    EXPECT_EQ(url::default_port("mirn-app"), std::nullopt);
}

TEST(Url, ErrorTextsNameTheProblem) {
    // Several rows sit just past a limit: 65536 is one more than a 16-bit port holds, and
    // 0x100000000 is one more than a 32-bit IPv4 address holds. U+200B alone maps to nothing,
    // which leaves an empty host. The fullwidth characters in the last row map to "%41", which is
    // not percent-decoded again, so the percent sign is refused.
    const std::pair<const char*, const char*> cases[] = {
        {"not a url", "relative URL without a base"},
        {"/path/only", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"http:///", "empty host"},
        {"http://user@/", "empty host"},
        {"http://:80/", "empty host"},
        {"http://a:65536/", "invalid port number"},
        {"http://a:8a/", "invalid port number"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1", "invalid IPv6 address"},
        {"http://a b/", "invalid domain character"},
        {"http://a%2fb/", "invalid domain character"},
        {"foo://a b/", "invalid host character"},
        {"http://xn--a/", "invalid international domain name: invalid punycode label"},
        {"http://XN--ab-.com/", "invalid international domain name: invalid punycode label"},
        {"http://a\u200Cb/", "invalid international domain name: misplaced zero-width joiner"},
        {"http://a\u05D0.com/", "invalid international domain name: label breaks the bidi rule"},
        {"http://\u0301a/",
         "invalid international domain name: label starts with a combining mark"},
        {"http://%C3.com/", "invalid international domain name: disallowed character"},
        {"http://\u200B/", "empty host"},
        {"http://\uFF05\uFF14\uFF11.com/", "invalid domain character"},
    };
    for (auto [input, text] : cases) {
        auto u = url::parse(input);
        ASSERT_FALSE(u.ok()) << input << " parsed as " << u->href();
        EXPECT_EQ(u.error(), text) << input;
    }
    // ICU's punycode takes at most 1000 code points in a label.
    std::string label;
    // Builds 1000 code points, which take 2000 bytes in UTF-8, so a limit counted in bytes would
    // show up here.
    for (int i = 0; i < 1000; ++i) label += "\u00E9";
    EXPECT_TRUE(url::parse("http://" + label + ".example/").ok());
    EXPECT_EQ(url::parse("http://" + label + "\u00E9.example/").error(),
              "invalid international domain name: label too long");
}

// The IDNA processor is shared by every thread that parses URLs.
TEST(Url, InternationalHostsParseOnManyThreadsAtOnce) {
    // The threads only count mismatches; the one assertion runs on the test's own thread after
    // they have ended.
    std::atomic<int> wrong{0};
    std::vector<support::Pending<void>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(support::on_thread([&wrong] {
            for (int i = 0; i < 200; ++i) {
                auto u = url::parse("https://B\u00FCcher.example/");
                if (!u.ok() || u->host != "xn--bcher-kva.example") ++wrong;
            }
        }));
    }
    // Waits for each thread before the counter is read, and before it goes out of scope while a
    // thread still refers to it.
    for (auto& thread : threads) thread.get();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Url, BytesThatAreNotUtf8AreEncodedNotLost) {
    // Each stray byte is percent-encoded by itself. Replacing it with U+FFFD would give %EF%BF%BD
    // and lose the original value.
    auto u = url::parse("http://a/\xff?\xfe#\x80");
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->href(), "http://a/%FF?%FE#%80");
}

TEST(FormUrlencode, EncodesLikeAFormSubmission) {
    EXPECT_EQ(url::form_urlencode(
                  {{"autoplay", "1"}, {"rel", "0"}, {"origin", "https://mirn.example:8080"}}),
              "autoplay=1&rel=0&origin=https%3A%2F%2Fmirn.example%3A8080");
    // A space becomes '+', so a literal '+' must become %2B. '*' stays as it is, '~' is encoded,
    // and the two bytes of é are encoded one at a time. A pair with empty name and value still
    // gives "=".
    EXPECT_EQ(url::form_urlencode({{"q a", "b&c=d+e~*'()!\xc3\xa9"}, {"", ""}}),
              "q+a=b%26c%3Dd%2Be%7E*%27%28%29%21%C3%A9&=");
    EXPECT_EQ(url::form_urlencode({}), "");
}

}  // namespace
