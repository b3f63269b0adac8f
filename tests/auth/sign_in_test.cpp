// The page's sign-in and sign-out commands against a loopback cloud and the fake xdg-open: a whole
// device-code sign-in that a later run still finds, the code announced before and after a
// browser that failed, one sign-in at a time, the failures that leave the stored session alone,
// a sign-out that forgets the session before it tells the cloud, and no secret on standard error.
#include "auth/sign_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/api.h"
#include "auth/auth.h"
#include "auth/store.h"
#include "config/build_config.h"
#include "fixture.h"
#include "framework/testing/testing.h"

namespace auth_test {
namespace {

class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(auth::SIGN_IN_IN_FLIGHT.load());
        opener::reset();
    }

    // An approval link on the test server itself, which MIRN_DESKTOP_CLOUD_API names.
    std::string link() const { return cloud_.server().url("/device?user_code=WDJB-MJHT"); }
    Answer grant(Value extra = Value::object()) const {
        Value body = {{"device_code", "dev code+&é"},
                      {"user_code", " wdjb-mjht "},
                      {"verification_uri_complete", link()},
                      {"interval", 1}};
        body.update(extra);
        return json_answer(200, body);
    }
    Answer token(const Value& claims, const std::string& refresh = "r1") const {
        return json_answer(
            200, {{"access_token", jwt(claims)}, {"refresh_token", refresh}, {"expires_in", 3600}});
    }
    // The command's sign-in, its polls waiting on the moved clock.
    static asio::awaitable<base::Result<Value>> signing_in(framework::AppHandle app,
                                                           bool show_code) {
        auth::PollWait wait = clock_wait();  // named first: see the g++ 12 note in runtime.h
        auto done = co_await auth::sign_in(std::move(app), show_code, std::move(wait));
        if (!done) co_return std::move(done).take_error();
        co_return done->to_json();
    }
    base::Result<Value> run(std::optional<bool> show_code) {
        return on_runtime(signing_in(t_.app, show_code.value_or(false)));
    }

    Cloud cloud_;
    TestApp t_ = make_test_app();
};

const Value kAdaClaims = {{"sub", "u1"}, {"email", "ada@example.org"}, {"name", "Ada"}, {"exp", 1}};

TEST_F(SignIn, AWholeSignInStoresASessionALaterRunFinds) {
    write_file(t_.ended_json, R"({"id":"u0","email":"old@example.org"})");
    ASSERT_EQ(chmod(t_.dir.c_str(), 0755), 0);
    cloud_.script("/device/code", {grant()});
    cloud_.script("/device/token",
                  {json_answer(400, {{"error", "authorization_pending"}}), token(kAdaClaims)});

    auto answer = run(true);
    ASSERT_TRUE(answer) << answer.error();
    const Value ada = {{"id", "u1"}, {"email", "ada@example.org"}, {"name", "Ada"}};
    EXPECT_EQ(*answer,
              (Value{{"access_token", jwt(kAdaClaims)}, {"expires_in", 3600}, {"identity", ada}}));

    EXPECT_EQ(read_file(t_.auth_json), kAdaAuthJson);
    EXPECT_EQ(mode_of(t_.auth_json), 0600u);
    EXPECT_EQ(mode_of(t_.dir), 0700u);
    EXPECT_FALSE(fs::exists(t_.ended_json));

    std::vector<std::string> targets;
    for (const auto& r : cloud_.server().requests()) targets.push_back(r.method + " " + r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /device/code", "POST /device/token",
                                                 "POST /device/token"}));
    EXPECT_EQ(cloud_.requests("/device/token")[1].body,
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code="
              "dev+code%2B%26%C3%A9");
    EXPECT_EQ(opener::opened(), std::vector<std::string>{link()});
    auto events = drain_shell(*t_.pump);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth-sign-in-code");
    EXPECT_EQ(events[0].second, (Value{{"user_code", "WDJB-MJHT"},
                                       {"verification_uri", cloud_.server().url("/device")},
                                       {"browser_opened", true}}));

    // A later run of the program: a new app on the same directory.
    auto later = app_on(t_);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_stored_identity(later))), ada.dump());
    cloud_.script("/auth/token/refresh", {token(kAdaClaims, "r2")});
    auto state = on_runtime(auth::auth_get_state(later));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["identity"], ada);
    EXPECT_EQ(cloud_.requests("/auth/token/refresh").at(0).body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(auth::read_stored(t_.auth_json)->refresh_token, "r2");
}

TEST_F(SignIn, TheCodeIsAnnouncedAgainWhenTheBrowserFailsAndOneSignInRunsAtATime) {
    cloud_.script("/device/code", {grant()});
    cloud_.script("/device/token", {json_answer(400, {{"error", "access_denied"}})});
    opener::set_status(1);
    opener::hold();
    auto first = start(signing_in(t_.app, true));
    ASSERT_TRUE(opener::wait_for_starts(1));
    // While the opener runs: the code is out with browser_opened true, and a second sign-in is
    // refused at once without reaching the cloud.
    auto events = drain_shell(*t_.pump);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["browser_opened"], true);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_in(t_.app, false))),
              "error: a sign-in is already in progress");
    EXPECT_EQ(cloud_.requests("/device/code").size(), 1u);

    opener::release();
    // The pump keeps only the latest value of a name: each announcement is taken as it comes.
    std::vector<std::pair<std::string, Value>> again;
    ASSERT_TRUE(eventually([&] {
        auto more = drain_shell(*t_.pump);
        again.insert(again.end(), more.begin(), more.end());
        return !again.empty();
    }));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].first, "auth-sign-in-code");
    EXPECT_EQ(again[0].second, (Value{{"user_code", "WDJB-MJHT"},
                                      {"verification_uri", cloud_.server().url("/device")},
                                      {"browser_opened", false}}));
    // Polling went on; the user said no.
    EXPECT_EQ(outcome_of(first.get()), "error: access_denied");
    EXPECT_FALSE(auth::SIGN_IN_IN_FLIGHT.load());

    // The flag went with it: a new sign-in gets to the cloud.
    cloud_.script("/device/code", {{.status = 503}});
    EXPECT_EQ(outcome_of(run(std::nullopt)),
              "error: the mirn cloud refused to start sign-in: HTTP status server error (503 "
              "Service Unavailable) for url (" +
                  cloud_.server().url("/device/code") + ")");
}

TEST_F(SignIn, WithoutTheCodeABrowserThatFailsEndsTheSignIn) {
    cloud_.script("/device/code", {grant()});
    opener::set_status(4);
    EXPECT_EQ(
        outcome_of(run(std::nullopt)),
        "error: the system browser handler exited with exit status: 4 before opening the link");
    EXPECT_TRUE(drain_shell(*t_.pump).empty());
    EXPECT_TRUE(cloud_.requests("/device/token").empty());
}

TEST_F(SignIn, FailuresLeaveTheStoredSessionAsItWas) {
    const std::string stored = R"({"refresh_token":"r0","identity":{"id":"u0","email":""}})";
    const std::string ended = R"({"id":"u9","email":""})";
    const std::string d = build_config::SERVICE_DOMAIN;
    struct Case {
        const char* what;
        Answer grant;
        std::vector<Answer> tokens;
        std::string error;
        bool announced;  // the code was shown (the sign-in got past the link)
    };
    const std::vector<Case> cases = {
        {"a link elsewhere",
         grant({{"verification_uri_complete", "https://evil.example/" + d}}),
         {},
         "the approval link is not a mirn address",
         false},
        {"a link with a user",
         grant({{"verification_uri_complete", "https://me@" + d + "/"}}),
         {},
         "the approval link is not a mirn address",
         false},
        {"no link",
         grant({{"verification_uri_complete", "device"}}),
         {},
         "the mirn cloud sent an unusable approval link",
         false},
        {"expired",
         grant({{"expires_in", 2}, {"interval", 5}}),
         {},
         "the sign-in code expired before it was approved",
         true},
        {"a token that is no JWT",
         grant(),
         {json_answer(200,
                      {{"access_token", "opaque"}, {"refresh_token", "r"}, {"expires_in", 1}})},
         "the access token is not a JWT",
         true},
        {"claims without a subject",
         grant(),
         {token({{"email", "x@example.org"}})},
         "the access token has no readable claims: missing field `sub`",
         true},
    };
    // With the code shown, a browser that does not open (the program refuses starts less than a
    // second apart) does not end the sign-in: these run back to back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(t_.auth_json, stored);
        write_file(t_.ended_json, ended);
        cloud_.script("/device/code", {c.grant});
        cloud_.script("/device/token", c.tokens);
        auto starts = opener::opened().size();
        EXPECT_EQ(outcome_of(run(true)), "error: " + c.error);
        EXPECT_EQ(read_file(t_.auth_json), stored);
        EXPECT_EQ(read_file(t_.ended_json), ended);
        EXPECT_EQ(!drain_shell(*t_.pump).empty(), c.announced);
        if (!c.announced) {
            EXPECT_EQ(opener::opened().size(), starts);
        }
    }

    // The store itself failing: the ended marker is gone, auth.json keeps its content.
    fs::create_directory(t_.dir / "auth.json.tmp");
    cloud_.script("/device/code", {grant()});
    cloud_.script("/device/token", {token(kAdaClaims)});
    EXPECT_EQ(outcome_of(run(true)), "error: could not write " +
                                         (t_.dir / "auth.json.tmp").string() +
                                         ": File exists (os error 17)");
    EXPECT_EQ(read_file(t_.auth_json), stored);
    EXPECT_FALSE(fs::exists(t_.ended_json));
}

TEST_F(SignIn, SignOutForgetsTheSessionBeforeItTellsTheCloud) {
    // Nothing stored: nothing sent.
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    EXPECT_TRUE(cloud_.server().requests().empty());

    auto gate = std::make_shared<support::Gate>();
    cloud_.script("/auth/logout", {{.status = 500, .hold = gate}});
    ASSERT_TRUE(auth::auth_file(t_.app));
    ASSERT_TRUE(auth::write_stored(t_.auth_json, {"r1", {"u1", "", std::nullopt}}));
    write_file(t_.ended_json, R"({"id":"u0","email":""})");
    auto out = start(auth::auth_sign_out(t_.app));
    ASSERT_TRUE(cloud_.server().wait_for_requests(1));
    EXPECT_FALSE(fs::exists(t_.auth_json));
    EXPECT_FALSE(fs::exists(t_.ended_json));
    EXPECT_FALSE(out.ready());  // the call settles after the cloud's answer
    gate->open();
    EXPECT_EQ(outcome_of(out.get()), "null");
    auto sent = cloud_.requests("/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // An unreachable cloud: still signed out here.
    ASSERT_TRUE(auth::write_stored(t_.auth_json, {"r2", {"u1", "", std::nullopt}}));
    setenv(auth::CLOUD_API_VARIABLE, "http://127.0.0.1:9", 1);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    EXPECT_FALSE(fs::exists(t_.auth_json));
}

TEST_F(SignIn, ASignOutThatCannotRemoveTheSessionSaysSo) {
    ASSERT_TRUE(auth::auth_file(t_.app));
    ASSERT_TRUE(auth::write_stored(t_.auth_json, {"r1", {"u1", "", std::nullopt}}));
    cloud_.script("/auth/logout", {{.status = 204}});
    {
        ReadOnlyDir read_only(t_.dir);
        if (!read_only.made) GTEST_SKIP() << "no read-only mount: " << read_only.made.error();
        const std::string outcome = outcome_of(on_runtime(auth::auth_sign_out(t_.app)));
        const std::string expected = "error: could not remove " + t_.auth_json.string() + ": ";
        EXPECT_EQ(outcome.substr(0, expected.size()), expected) << outcome;
        EXPECT_NE(outcome.find("(os error 30)"), std::string::npos) << outcome;  // EROFS
        EXPECT_EQ(outcome.find('\n'), std::string::npos) << outcome;
    }
    // The token left behind is of no use any more: the cloud was told all the same.
    auto sent = cloud_.requests("/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r1"})");
    ASSERT_TRUE(fs::exists(t_.auth_json));

    // Writable again: the next sign-out forgets it.
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    EXPECT_FALSE(fs::exists(t_.auth_json));
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_stored_identity(app_on(t_)))), "null");
}

// Standard error of the whole process (its threads and children) while `body` runs.
std::string stderr_during(const std::function<void()>& body) {
    const fs::path file =
        fs::temp_directory_path() / ("mirn-auth-stderr-" + std::to_string(getpid()));
    int capture = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int saved = dup(2);
    dup2(capture, 2);
    close(capture);
    body();
    dup2(saved, 2);
    close(saved);
    std::string text = read_file(file);
    fs::remove(file);
    return text;
}

TEST_F(SignIn, NoTokenCodeOrRecordReachesStandardError) {
    const std::string access = jwt(kAdaClaims);
    const std::vector<std::string> secrets = {"dev code",      "WDJB",           "wdjb",
                                              access,          "refresh-one",    "refresh-two",
                                              "refresh-three", "ada@example.org"};
    const std::string text = stderr_during([&] {
        cloud_.script("/device/code", {grant()});
        cloud_.script("/device/token", {json_answer(400, {{"error", "slow_down"}}),
                                        token(kAdaClaims, "refresh-one")});
        // The browser fails after the code is shown: the sign-in goes on.
        opener::set_status(1);
        EXPECT_TRUE(run(true));
        cloud_.script("/auth/token/refresh", {token(kAdaClaims, "refresh-two")});
        EXPECT_TRUE(on_runtime(auth::auth_get_state(t_.app)));
        // A rotated token that cannot be stored, then the cloud ending the session.
        fs::create_directory(t_.dir / "auth.json.tmp");
        cloud_.script("/auth/token/refresh", {token(kAdaClaims, "refresh-three")});
        EXPECT_FALSE(on_runtime(auth::auth_get_state(t_.app)));
        fs::remove(t_.dir / "auth.json.tmp");
        cloud_.script("/auth/token/refresh", {{.status = 401}});
        EXPECT_EQ(outcome_of(on_runtime(auth::auth_get_state(t_.app))), "null");
        EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    });
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SignIn, EveryCommandNeedsTheDataDirectory) {
    framework::Config config;
    config.product_name = "mirn-desktop";
    auto unnamed =
        framework::testing::headless_app(framework::Context(config, framework::Assets()));
    const std::string error = "error: no app data directory: the application has no identifier";
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_get_state(unnamed))), error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_refresh_token(unnamed))), error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_stored_identity(unnamed))), error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_session_ended(unnamed))), error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(unnamed))), error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_in(unnamed, true))), error);
    EXPECT_FALSE(auth::SIGN_IN_IN_FLIGHT.load());
    EXPECT_TRUE(cloud_.server().requests().empty());
}

}  // namespace
}  // namespace auth_test
