// The trailer window's rules: the embed URL of a video id, the URLs the window may show, its
// title, and the navigations it refuses without handing them to the system browser.
#include "trailer/trailer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/build_config.h"
#include "trailer/fake_opener.h"

namespace {

// Taken from the build configuration, so the expected URLs follow the host that the program was
// built with.
const std::string kHost = build_config::TRAILER_EMBED_HOST;
// Holds a colon and slashes, so the expected query shows that the origin gets percent-encoded.
constexpr char kOrigin[] = "https://dev.mirn.desktop";

TEST(EmbedUrl, AValidIdGivesThePrivacyEnhancedPlayerWithItsQuery) {
    auto url = trailer::embed_url("abcDEF12_-x", kOrigin);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url,
              "https://" + kHost +
                  "/embed/abcDEF12_-x?autoplay=1&rel=0&origin=https%3A%2F%2Fdev.mirn.desktop");
    // Ties the two functions together: a URL that `embed_url` builds must also pass the window's
    // own filter.
    EXPECT_TRUE(trailer::allowed_navigation(*url));
}

TEST(EmbedUrl, AnythingButElevenIdCharactersIsRefused) {
    // The first three ids have 0, 10 and 12 characters. The two with a two-byte letter have 11
    // characters in 12 bytes and 10 characters in 11 bytes, so neither way of counting lets them
    // through. The remaining ones have the right length but a character outside the set, including
    // a path that climbs out of the embed directory.
    for (const char* id : {"", "abcDEF12_-", "abcDEF12_-xy", "abcDEF12.-x", "abcDEF12_-\xc3\xa9",
                           "abcDEF12_\xc3\xa9", "abc DEF12_-", "abcDEF12_-/", "../embed/xx"}) {
        auto url = trailer::embed_url(id, kOrigin);
        ASSERT_FALSE(url) << id << " gave " << *url;
        EXPECT_EQ(url.error(), "Invalid YouTube video ID") << id;
    }
}

TEST(AllowedNavigation, OnlyBlankAndTheEmbedPlayerOfAnId) {
    const std::string embed = "https://" + kHost + "/embed/abcDEF12_-x";
    struct Case {
        std::string url;
        bool allowed;
    };
    // The refused URLs mostly differ from an allowed one in a single part: scheme, port, user
    // info, path or host. Port 443 passes as the default of https. In the backslash case a URL
    // parser that reads "\" as "/" sees evil.example as the host, although the text after "@"
    // looks right.
    const Case cases[] = {
        {"about:blank", true},
        {embed, true},
        {embed + "?autoplay=1&anything=else#t=3", true},
        {"https://" + kHost + ":443/embed/abcDEF12_-x", true},
        {"HTTPS://" + kHost + "/embed/abcDEF12_-x", true},  // the scheme parses to lower case
        {"about:blank#x", false},
        {"about:srcdoc", false},
        {"https://" + kHost + ":8443/embed/abcDEF12_-x", false},
        {"http://" + kHost + "/embed/abcDEF12_-x", false},
        {"https://user@" + kHost + "/embed/abcDEF12_-x", false},
        {"https://user:pw@" + kHost + "/embed/abcDEF12_-x", false},
        {embed + "/", false},
        {"https://" + kHost + "/embed/abcDEF12_-", false},
        {"https://" + kHost + "/embed/", false},
        {"https://" + kHost + "/watch?v=abcDEF12_-x", false},
        {"https://" + kHost + "/embed/../embed/abcDEF12_-x/x", false},
        {"https://other.example/embed/abcDEF12_-x", false},
        {"https://" + kHost + ".evil.example/embed/abcDEF12_-x", false},
        {"https://evil.example\\@" + kHost + "/embed/abcDEF12_-x", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(trailer::allowed_navigation(c.url), c.allowed) << c.url;
}

TEST(WindowTitle, TheFirst160CharactersAndTheSuffix) {
    // An empty title still gets the suffix, with its leading space.
    EXPECT_EQ(trailer::window_title(""), " \u00b7 Trailer");
    EXPECT_EQ(trailer::window_title("Arrival"), "Arrival \u00b7 Trailer");
    const std::string ascii(200, 'a');
    EXPECT_EQ(trailer::window_title(ascii), std::string(160, 'a') + " \u00b7 Trailer");
    // Characters, not bytes: 200 two-byte letters keep 160 of them whole.
    std::string wide;
    // 200 letters take 400 bytes and the expected part 320; a cut at 160 bytes would keep just 80
    // letters.
    for (int i = 0; i < 200; ++i) wide += "\u00e9";
    std::string kept;
    for (int i = 0; i < 160; ++i) kept += "\u00e9";
    EXPECT_EQ(trailer::window_title(wide), kept + " \u00b7 Trailer");
    // Exactly 160 four-byte characters stay as they are.
    std::string emoji;
    // These take 640 bytes, and two UTF-16 units each, so counting in either unit would shorten a
    // title that is exactly at the limit.
    for (int i = 0; i < 160; ++i) emoji += "\U0001F3AC";
    EXPECT_EQ(trailer::window_title(emoji), emoji + " \u00b7 Trailer");
}

TEST(TrailerNavigation, OnlyWhatTheUserAskedForGoesToTheSystemBrowser) {
    // Must come first and must be an ASSERT: it ends the test before a request below could start a
    // real browser.
    ASSERT_TRUE(trailer_test::fake_opener_first()) << "run through ctest: no real xdg-open here";
    using framework::NavigationDecision;
    EXPECT_EQ(trailer::on_navigation({"about:blank", false, ""}), NavigationDecision::Allow);
    // An allowed address stays in the window even with a user gesture and is not handed to the
    // opener.
    EXPECT_EQ(trailer::on_navigation({"https://" + kHost + "/embed/abcDEF12_-x?x=1", true, ""}),
              NavigationDecision::Allow);
    // No gesture: refused, and no opener starts.
    EXPECT_EQ(trailer::on_navigation({"https://elsewhere.test/", false, ""}),
              NavigationDecision::Refuse);
    EXPECT_EQ(trailer::on_navigation({"https://elsewhere.test/", false, "_top"}),
              NavigationDecision::Refuse);
    // There is no result to check here; the list compared at the end shows that nothing was
    // opened.
    trailer::on_new_window({"https://elsewhere.test/popup", false, "_blank"});
    // Not http(s): refused whatever the user did.
    EXPECT_EQ(trailer::on_navigation({"mailto:someone@example.com", true, ""}),
              NavigationDecision::Refuse);
    trailer::on_new_window({"file:///etc/passwd", true, "_blank"});
    // The user asked: refused here, opened outside.
    EXPECT_TRUE(trailer_test::opened_on_asking("https://elsewhere.test/asked", [] {
        EXPECT_EQ(trailer::on_navigation({"https://elsewhere.test/asked", true, ""}),
                  NavigationDecision::Refuse);
    }));
    EXPECT_TRUE(trailer_test::opened_on_asking("http://elsewhere.test/new", [] {
        trailer::on_new_window({"http://elsewhere.test/new", true, "_blank"});
    }));
    // Comparing the whole list shows that each address was opened once, in this order, and that
    // none of the refused requests above reached the opener.
    EXPECT_EQ(trailer_test::opened(), (std::vector<std::string>{"https://elsewhere.test/asked",
                                                                "http://elsewhere.test/new"}));
}

}  // namespace
