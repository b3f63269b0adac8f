// The cloud API as the sign-in uses it, against a loopback server: where the base comes from,
// the device-code request, the approval-link check, the code shown, and the poll loop with its
// waits counted on runtime::Clock.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/api.h"
#include "auth/sign_in.h"
#include "config/build_config.h"
#include "fixture.h"

namespace auth_test {
namespace {

using support::HeaderList;

// Throws instead of asserting, because gtest's fatal assertions return without a value and so
// compile only in functions that return void.
http::Client client() {
    auto built = auth::http_client();
    if (!built) throw std::runtime_error(built.error());
    return std::move(built).value();
}

// Folds success and failure into one string, so a table can hold the expected outcome in a single
// column; "ok" stands for any success, whatever its value.
std::string error_of(const auto& result) {
    return result ? "ok" : result.error();
}

// The base is the variable with blanks cut from both ends and then its trailing slashes; if
// nothing is left, the built-in base applies. The override host exists only when the variable
// supplied the base and that base parses as a URL with a host.
TEST(CloudBase, TrimsTheVariableAndFallsBackToTheBuiltInBase) {
    struct Case {
        std::optional<std::string> value;
        std::string base;
        std::optional<std::string> host;
    };
    const std::string fallback = build_config::CLOUD_API_DEFAULT;
    // Traced: "  //  " loses its blanks, then both slashes, and the empty rest selects the
    // fallback. A blank inside the path stays. The base keeps the letter case as typed, while the
    // host is lower-cased and loses its port. "not a url" is still taken as the base, so the
    // failure shows up only when a request is built; a value that is not valid UTF-8 counts as
    // unset.
    const Case cases[] = {
        {std::nullopt, fallback, std::nullopt},
        {" \t http://127.0.0.1:8080/api/// \n", "http://127.0.0.1:8080/api", "127.0.0.1"},
        {"http://LocalHost.Example:9", "http://LocalHost.Example:9", "localhost.example"},
        {"\xe2\x80\x83https://a.example/\xc2\xa0", "https://a.example", "a.example"},  // Unicode
        {"https://a.example/ x//", "https://a.example/ x", "a.example"},
        {"   ", fallback, std::nullopt},
        {"///", fallback, std::nullopt},
        {"  //  ", fallback, std::nullopt},
        {"", fallback, std::nullopt},
        {"not a url", "not a url", std::nullopt},
        {"mailto:someone", "mailto:someone", std::nullopt},
        {"http://bad\xff.example/", fallback, std::nullopt},
    };
    for (const auto& c : cases) {
        // Unset and set-but-empty are separate rows, as getenv tells them apart; both must end at
        // the fallback.
        if (c.value)
            setenv(auth::CLOUD_API_VARIABLE, c.value->c_str(), 1);
        else
            unsetenv(auth::CLOUD_API_VARIABLE);
        EXPECT_EQ(auth::cloud_base(), c.base) << c.value.value_or("(unset)");
        EXPECT_EQ(auth::override_host(), c.host) << c.value.value_or("(unset)");
    }
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run after this one.
    unsetenv(auth::CLOUD_API_VARIABLE);
}

TEST(DeviceCode, SendsExactlyTheRequestAndReadsTheGrant) {
    // Must exist before cloud_base() is called: its constructor points the variable at the
    // loopback server, and its destructor clears it again.
    Cloud cloud;
    cloud.script("/device/code", {json_answer(200, {{"device_code", "d1"},
                                                    {"verification_uri_complete", "https://x/"},
                                                    {"interval", 2}})});
    auto grant = on_runtime(auth::request_device_code(client(), auth::cloud_base()));
    ASSERT_TRUE(grant) << grant.error();
    EXPECT_EQ(grant->device_code, "d1");
    EXPECT_EQ(grant->interval, 2);

    auto requests = cloud.server().requests();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/device/code");
    EXPECT_EQ(requests[0].body, R"({"client_name":"mirn Desktop","client_type":"desktop"})");
    // The whole list is compared, so a header the HTTP library adds by itself, such as a user
    // agent, fails the test. 54 is the byte length of the JSON body above and changes with it.
    EXPECT_EQ(requests[0].headers,
              (HeaderList{{"Content-Length", "54"},
                          {"Content-Type", "application/json"},
                          {"Host", "127.0.0.1:" + std::to_string(cloud.server().port())}}));
}

// The opening words tell the stage that failed: "refused to start" for an error status,
// "unreadable" for a bad body, "could not reach" when no answer came at all.
TEST(DeviceCode, EachFailureHasItsText) {
    Cloud cloud;
    const std::string url = cloud.server().url("/device/code");
    // A second server that should hear nothing; the redirect row names it as the target.
    support::HttpServer elsewhere;
    struct Case {
        Answer answer;
        std::string error;
    };
    // The 503 row carries a usable grant and still fails, so the status is judged before the body.
    // The 200 rows cover an empty body, a missing link and a repeated key, all with the same text.
    // The 307 row succeeds because its own body is read as the grant.
    const Case cases[] = {
        {{.status = 404},
         "the mirn cloud refused to start sign-in: HTTP status client error (404 Not Found) for "
         "url (" +
             url + ")"},
        {{.status = 503, .body = R"({"device_code":"d","verification_uri_complete":"u"})"},
         "the mirn cloud refused to start sign-in: HTTP status server error (503 Service "
         "Unavailable) for url (" +
             url + ")"},
        {{.status = 200},
         "the mirn cloud sent an unreadable device code: error decoding response body for url (" +
             url + ")"},
        {json_answer(200, {{"device_code", "d"}}),
         "the mirn cloud sent an unreadable device code: error decoding response body for url (" +
             url + ")"},
        {{.status = 200,
          .body = R"({"device_code":"d","device_code":"e","verification_uri_complete":"u"})"},
         "the mirn cloud sent an unreadable device code: error decoding response body for url (" +
             url + ")"},
        // A redirect is not followed: the answer is its own, and no other host hears of it.
        {{.status = 307,
          .headers = {{"Location", elsewhere.url("/device/code")}},
          .body = R"({"device_code":"d","verification_uri_complete":"u"})"},
         "ok"},
    };
    for (const auto& c : cases) {
        // Replaces the previous row's answer for this path, so each row sees only its own.
        cloud.script("/device/code", {c.answer});
        auto grant = on_runtime(auth::request_device_code(client(), auth::cloud_base()));
        EXPECT_EQ(error_of(grant), c.error) << c.answer.status;
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    // A body far larger than any answer is cut off, not kept in memory.
    cloud.script("/device/code", {{.status = 200, .body = std::string(2 << 20, ' ')}});
    // The body is 2 << 20 = 2,097,152 spaces. JSON allows leading spaces, so a reader without a
    // limit would get to the end and report a decoding error; the "body error" text shows that the
    // size stopped it first.
    auto huge = on_runtime(auth::request_device_code(client(), auth::cloud_base()));
    EXPECT_TRUE(error_of(huge).starts_with(
        "the mirn cloud sent an unreadable device code: request or response body error for url (" +
        url + ")"))
        << error_of(huge);

    // Overrides the address the Cloud had set. Nothing has to be put back here, since the Cloud's
    // destructor unsets the variable when the test ends.
    setenv(auth::CLOUD_API_VARIABLE,
           ("http://127.0.0.1:" + std::to_string(support::closed_port())).c_str(), 1);
    auto refused = on_runtime(auth::request_device_code(client(), auth::cloud_base()));
    ASSERT_FALSE(refused);
    // Only the start is compared: the port differs from run to run, and the text after it is left
    // open.
    EXPECT_TRUE(
        refused.error().starts_with("could not reach the mirn cloud: error sending request "
                                    "for url (http://127.0.0.1:"))
        << refused.error();
    // cloud_base() passes this value through unchanged, so the path is appended to it and the
    // request fails while being built, before any connection.
    setenv(auth::CLOUD_API_VARIABLE, "not a url", 1);
    auto unusable = on_runtime(auth::request_device_code(client(), auth::cloud_base()));
    ASSERT_FALSE(unusable);
    EXPECT_TRUE(unusable.error().starts_with(
        "could not reach the mirn cloud: builder error for url (not a url/device/code)"))
        << unusable.error();
}

// Two errors are kept apart: "unusable" for text that does not parse as a URL with a host, "not a
// mirn address" for a URL that parses but points elsewhere. The service domain and its subdomains
// need https; the override host, when there is one, may also use http. The port does not matter in
// either case.
TEST(ApprovalLink, OnlyLinksIntoTheServiceOrTheOverrideHost) {
    const std::string d = build_config::SERVICE_DOMAIN;
    const std::string not_ours = "the approval link is not a mirn address";
    const std::string unusable = "the mirn cloud sent an unusable approval link";
    const std::optional<std::string> test_host = "127.0.0.1";
    struct Case {
        std::string link;
        std::optional<std::string> override_host;
        std::string outcome;  // the normalised link, or the error
    };
    // A subdomain needs the dot: "Sub." before the domain passes, "evil" glued to it does not. The
    // domain counts only as the end of the host, not in the middle of it or in the query. In the
    // backslash row the host is evil.example if the backslash is read as a slash, and otherwise
    // the link has user information; it is refused both ways. Accepted links come back normalised,
    // with scheme and host in lower case and "/a/../device" reduced to "/device".
    const Case cases[] = {
        {"https://" + d + "/device?user_code=AB#x", std::nullopt,
         "https://" + d + "/device?user_code=AB#x"},
        {"HTTPS://Sub." + d + "/a/../device", std::nullopt, "https://sub." + d + "/device"},
        {"https://" + d + ":8443/device", std::nullopt, "https://" + d + ":8443/device"},
        {"http://" + d + "/device", std::nullopt, not_ours},
        {"https://evil" + d + "/device", std::nullopt, not_ours},
        {"https://" + d + ".evil.example/", std::nullopt, not_ours},
        {"https://evil.example\\@" + d + "/", std::nullopt, not_ours},
        {"https://evil.example/?" + d, std::nullopt, not_ours},
        // User information is no part of the host, but would be shown as if it were.
        {"https://user@" + d + "/", std::nullopt, not_ours},
        {"https://:secret@" + d + "/", std::nullopt, not_ours},
        {"http://127.0.0.1:9999/device?c=1", test_host, "http://127.0.0.1:9999/device?c=1"},
        {"https://127.0.0.1/device", test_host, "https://127.0.0.1/device"},
        {"http://127.0.0.1/device", std::nullopt, not_ours},
        {"ftp://127.0.0.1/device", test_host, not_ours},
        {"http://user@127.0.0.1/device", test_host, not_ours},
        {"not a url", test_host, unusable},
        {"", std::nullopt, unusable},
        {"https://", std::nullopt, unusable},
    };
    for (const auto& c : cases) {
        auto checked = auth::verified_approval_url(c.link, c.override_host);
        EXPECT_EQ(checked ? *checked : checked.error(), c.outcome) << c.link;
    }
}

// A code is trimmed and upper-cased, and shown only if it then has 1 to 32 ASCII letters, digits
// or hyphens. The address is the server's verification_uri when that passes the same check as the
// approval link, and otherwise the approval link without its query and fragment.
TEST(ApprovalLink, TheCodeShownAndWhereToTypeIt) {
    const std::string d = build_config::SERVICE_DOMAIN;
    const std::string link = "https://" + d + "/device?user_code=AB#go";
    struct Case {
        std::optional<std::string> user_code;
        std::optional<std::string> verification_uri;
        std::optional<std::string> code;  // none: nothing shown
        // Rows without a code leave this out; the loop skips them before comparing it.
        std::string address = {};
    };
    // Parentheses matter: braces would make a string of two characters. 32 is the longest code
    // accepted, and the row with one more "b" shows that 33 gives none rather than a shortened
    // code.
    const std::string c32(32, 'a');
    const Case cases[] = {
        {" \tab-12cd\xe2\x80\x83", std::nullopt, "AB-12CD", "https://" + d + "/device"},
        {"WDJB", "https://" + d + "/enter", "WDJB", "https://" + d + "/enter"},
        {"WDJB", "https://evil.example/enter", "WDJB", "https://" + d + "/device"},
        {"WDJB", "no url", "WDJB", "https://" + d + "/device"},
        {c32, std::nullopt, std::string(32, 'A'), "https://" + d + "/device"},
        {c32 + "b", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"ab cd", std::nullopt, std::nullopt},
        {"ab_cd", std::nullopt, std::nullopt},
        {"abé", std::nullopt, std::nullopt},
        {std::nullopt, "https://" + d + "/enter", std::nullopt},
    };
    for (const auto& c : cases) {
        // Filled by position: device code, user code, verification_uri, the complete link,
        // lifetime, interval. Reordering the fields of the struct would silently change what these
        // tests send.
        auth::DeviceCodeGrant grant{"d", c.user_code, c.verification_uri, link, {}, {}};
        auto code = auth::sign_in_code(grant, link, std::nullopt);
        // Fatal, so that the expected code is dereferenced below only when it is there.
        ASSERT_EQ(code.has_value(), c.code.has_value()) << c.user_code.value_or("(none)");
        if (!code) continue;
        EXPECT_EQ(code->user_code, *c.code);
        EXPECT_EQ(code->verification_uri, c.address);
        EXPECT_TRUE(code->browser_opened);
        // Compares the exact text, so the names and order of the members are fixed too.
        EXPECT_EQ(*json::to_compact(code->to_json()), R"({"user_code":")" + *c.code +
                                                          R"(","verification_uri":")" + c.address +
                                                          R"(","browser_opened":true})");
    }
}

// What a poll loop did: its waits, in order, and its result.
struct Polled {
    // The durations the loop asked for, not time measured.
    std::vector<runtime::Clock::duration> waits;
    std::string outcome;  // "granted <access token>" or the error
};

// Runs one whole poll loop against the current cloud base. The list of waits is shared because the
// wait function moves into the loop while this function still has to read the list afterwards.
Polled poll(auth::DeviceCodeGrant grant) {
    auto waits = std::make_shared<std::vector<runtime::Clock::duration>>();
    // Each wait moves runtime::Clock forward instead of sleeping, so a 600 s lifetime passes in no
    // real time.
    auth::PollWait wait = clock_wait(waits);
    auto token = on_runtime(
        auth::poll_for_token(client(), auth::cloud_base(), std::move(grant), std::move(wait)));
    return {*waits, token ? "granted " + token->access_token : token.error()};
}

// The clock's duration may be finer than a second; converting here lets the tables state plain
// whole seconds.
std::vector<runtime::Clock::duration> seconds(std::initializer_list<int> list) {
    std::vector<runtime::Clock::duration> out;
    for (int s : list) out.push_back(std::chrono::seconds(s));
    return out;
}

// One wait of 3 s and one request together show that the loop waits before its first request, not
// after it.
TEST(Poll, SendsTheFormBodyAndWaitsFirst) {
    Cloud cloud;
    cloud.script(
        "/device/token",
        {json_answer(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 60}})});
    // The device code holds what form encoding must change: a space becomes "+", "+" becomes %2B,
    // "&" becomes %26, and "é" becomes its two UTF-8 bytes, %C3%A9.
    auth::DeviceCodeGrant grant{"a b+c&dé", {}, {}, "u", {}, 3};
    auto polled = poll(grant);
    EXPECT_EQ(polled.outcome, "granted a");
    EXPECT_EQ(polled.waits, seconds({3}));
    auto requests = cloud.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/device/token");
    EXPECT_EQ(requests[0].body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code="
              "a+b%2Bc%26d%C3%A9");
    EXPECT_EQ(requests[0].headers,
              (HeaderList{{"Content-Length", std::to_string(requests[0].body.size())},
                          {"content-type", "application/x-www-form-urlencoded"},
                          {"Host", "127.0.0.1:" + std::to_string(cloud.server().port())}}));
}

// Each row runs one poll loop to its end. The interval falls back to 5 s when missing, zero or
// negative, and the lifetime to 600 s.
TEST(Poll, IntervalsLifetimesAndAnswers) {
    Cloud cloud;
    const std::string url = cloud.server().url("/device/token");
    // The negative expires_in is deliberate: the token is still handed over, and its lifetime is
    // not judged here.
    const Answer granted =
        json_answer(200, {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", -1}});
    // The fixture repeats the last answer of a script, so this one alone keeps the loop pending
    // until the code expires.
    const Answer pending = json_answer(400, {{"error", "authorization_pending"}});
    const Answer slow = json_answer(400, {{"error", "slow_down"}});
    const std::string expired = "the sign-in code expired before it was approved";
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::optional<std::int64_t> interval, expires_in;
        std::vector<Answer> answers;
        std::string outcome;
        // Empty means "not compared", not "no waits": rows that end at the deadline have a last
        // wait that depends on the real time spent.
        std::vector<runtime::Clock::duration> waits;
        std::size_t requests;
    };
    // Traced: slow_down adds 5 s each time, so 2 becomes 7, then 12. With interval 4 and lifetime
    // 10, requests go out at 4 and 8, and the wait cut off at 10 ends in expiry without a third.
    // 250 s against 600 s likewise gives two. "authorization_pending" keeps the loop going even
    // with status 500, but other error codes are passed on only with 400; the 502 row reports its
    // status instead. A line feed in a description is shown as a backslash and an n.
    const std::vector<Case> cases = {
        {"no interval", {}, {}, {granted}, "granted a", seconds({5}), 1},
        {"interval 0", 0, {}, {granted}, "granted a", seconds({5}), 1},
        {"interval -3", -3, {}, {granted}, "granted a", seconds({5}), 1},
        {"slow_down adds up", 2, {}, {slow, slow, granted}, "granted a", seconds({2, 7, 12}), 3},
        {"pending with 500",
         1,
         {},
         {json_answer(500, {{"error", "authorization_pending"}}), granted},
         "granted a",
         seconds({1, 1}),
         2},
        {"pending is case-sensitive",
         1,
         {},
         {json_answer(400, {{"error", "Authorization_Pending"}})},
         "Authorization_Pending",
         seconds({1}),
         1},
        // The one wait ends at the deadline, a little under 3 s after polling began.
        {"lifetime shorter than the interval", 5, 3, {granted}, expired, {}, 0},
        {"the last wait ends at the deadline", 4, 10, {pending}, expired, {}, 2},
        {"no lifetime: 600 s", 250, {}, {pending}, expired, {}, 2},
        {"lifetime -1: 600 s", 250, -1, {pending}, expired, {}, 2},
        {"figures too large to add", kMax, kMax, {granted}, expired, {}, 0},
        {"400 access_denied",
         1,
         {},
         {json_answer(400, {{"error", "access_denied"}})},
         "access_denied",
         seconds({1}),
         1},
        {"400 unreadable",
         1,
         {},
         {{.status = 400, .body = "<html>"}},
         "sign-in failed",
         seconds({1}),
         1},
        {"400 with a description",
         1,
         {},
         {json_answer(400, {{"error", "expired_token"}, {"error_description", "Too late."}})},
         "Too late.",
         seconds({1}),
         1},
        {"400 with a description of two lines",
         1,
         {},
         {json_answer(400, {{"error", "x"}, {"error_description", "No.\nReally."}})},
         "No.\\nReally.",
         seconds({1}),
         1},
        {"500 empty",
         1,
         {},
         {{.status = 500}},
         "the mirn cloud rejected sign-in (500 Internal Server Error)",
         seconds({1}),
         1},
        {"502 with an error code",
         1,
         {},
         {json_answer(502, {{"error", "access_denied"}})},
         "the mirn cloud rejected sign-in (502 Bad Gateway)",
         seconds({1}),
         1},
        {"a status without a phrase",
         1,
         {},
         {{.status = 599}},
         "the mirn cloud rejected sign-in (599 <unknown status code>)",
         seconds({1}),
         1},
        {"200 without a member",
         1,
         {},
         {json_answer(200, {{"access_token", "a"}, {"expires_in", 1}})},
         "the mirn cloud sent an unreadable token: error decoding response body for url (" + url +
             ")",
         seconds({1}),
         1},
    };
    // One server serves the whole table and its record keeps growing, so each row counts only what
    // was added since the row before.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also discards answers the previous row never fetched, such as the grant in a row that
        // expired first.
        cloud.script("/device/token", c.answers);
        auto polled = poll(auth::DeviceCodeGrant{"d", {}, {}, "u", c.expires_in, c.interval});
        EXPECT_EQ(polled.outcome, c.outcome);
        if (!c.waits.empty()) {
            EXPECT_EQ(polled.waits, c.waits);
        }
        auto all = cloud.server().requests().size();
        EXPECT_EQ(all - seen, c.requests);
        seen = all;
        // The waits together never outlast the code.
        runtime::Clock::duration total{};
        for (auto w : polled.waits) total += w;
        // The upper bound for the waits: a positive lifetime is capped at 24 h, so the largest
        // 64-bit figure gives 86,400 s; a missing, zero or negative one gives 600 s.
        const auto lifetime = std::chrono::seconds(
            c.expires_in && *c.expires_in > 0 ? std::min<std::int64_t>(*c.expires_in, 24 * 3600)
                                              : 600);
        EXPECT_LE(total, lifetime);
    }

    setenv(auth::CLOUD_API_VARIABLE,
           ("http://127.0.0.1:" + std::to_string(support::closed_port())).c_str(), 1);
    // The outcome is the connection error itself, not the text for an expired code.
    auto unreachable = poll(auth::DeviceCodeGrant{"d", {}, {}, "u", {}, 1});
    EXPECT_TRUE(
        unreachable.outcome.starts_with("could not reach the mirn cloud: error sending "
                                        "request for url (http://127.0.0.1:"))
        << unreachable.outcome;
}

}  // namespace
}  // namespace auth_test
