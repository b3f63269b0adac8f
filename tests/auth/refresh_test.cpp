// The session refresh through the page's commands against a loopback cloud: what each answer does
// to the two files, refreshes one after another with the rotated token, the rotated token kept
// when it cannot be written, and the generation races, held at the network step by a latch.
#include "auth/refresh.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "auth/auth.h"
#include "auth/store.h"
#include "fixture.h"

namespace auth_test {
namespace {

const auth::Identity kAda{"u1", "ada@example.org", "Ada"};
const auth::StoredAuth kStored{"r1", kAda};

class Refresh : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(auth::auth_file(t_.app)); }
    std::string get_state() { return outcome_of(on_runtime(auth::auth_get_state(t_.app))); }
    void store(const auth::StoredAuth& stored) {
        ASSERT_TRUE(auth::write_stored(t_.auth_json, stored));
    }

    Cloud cloud_;
    TestApp t_ = make_test_app();
};

TEST_F(Refresh, NothingStoredSendsNothing) {
    EXPECT_EQ(get_state(), "null");
    write_file(t_.auth_json, R"({"refresh_token":"","identity":{"id":"u","email":""}})");
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_refresh_token(t_.app))), "null");
    EXPECT_TRUE(cloud_.server().requests().empty());
}

TEST_F(Refresh, EachAnswerAndWhatItLeaves) {
    const std::string file = [] {
        auth::StoredAuth s = kStored;
        return json::to_pretty(s.to_json()).value();
    }();
    const std::string new_token = jwt({{"sub", "u1"}, {"email", "ada@new.example"}});
    support::HttpServer elsewhere;
    struct Case {
        const char* what;
        Answer answer;
        std::string result;
        std::optional<auth::StoredAuth> stored;  // none: auth.json is gone
        std::optional<std::string> ended;        // auth-ended.json
    };
    const std::vector<Case> cases = {
        {"rotated",
         json_answer(200,
                     {{"access_token", new_token}, {"refresh_token", "r2"}, {"expires_in", -1}}),
         Value{{"access_token", new_token},
               {"expires_in", -1},
               {"identity", {{"id", "u1"}, {"email", "ada@new.example"}}}}
             .dump(),
         auth::StoredAuth{"r2", {"u1", "ada@new.example", std::nullopt}}, std::nullopt},
        {"an access token that is no JWT keeps the identity",
         json_answer(200,
                     {{"access_token", "opaque"}, {"refresh_token", "r2"}, {"expires_in", 60}}),
         Value{{"access_token", "opaque"}, {"expires_in", 60}, {"identity", kAda.to_json()}}.dump(),
         auth::StoredAuth{"r2", kAda}, std::nullopt},
        {"401",
         {.status = 401},
         "null",
         std::nullopt,
         R"({"id":"u1","email":"ada@example.org","name":"Ada"})"},
        {"403",
         {.status = 403, .body = "{}"},
         "null",
         std::nullopt,
         R"({"id":"u1","email":"ada@example.org","name":"Ada"})"},
        {"500", {.status = 500}, "null", kStored, std::nullopt},
        {"reset", {.reset = true}, "null", kStored, std::nullopt},
        {"200 without a refresh token",
         json_answer(200, {{"access_token", "a"}, {"expires_in", 60}}), "null", kStored,
         std::nullopt},
        {"a redirect is not followed",
         {.status = 307, .headers = {{"Location", elsewhere.url("/auth/token/refresh")}}},
         "null",
         kStored,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(t_.ended_json, ec);
        store(kStored);
        cloud_.script("/auth/token/refresh", {c.answer});
        auto before = cloud_.requests("/auth/token/refresh").size();
        EXPECT_EQ(get_state(), c.result);
        auto sent = cloud_.requests("/auth/token/refresh");
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().body, R"({"refresh_token":"r1"})");
        EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
        EXPECT_EQ(auth::read_stored(t_.auth_json), c.stored);
        if (c.stored == kStored) {
            EXPECT_EQ(read_file(t_.auth_json), file);
        }
        EXPECT_EQ(
            fs::exists(t_.ended_json) ? std::optional(read_file(t_.ended_json)) : std::nullopt,
            c.ended);
    }
    EXPECT_TRUE(elsewhere.requests().empty());

    // After the cloud ended it, the page can ask whose session that was, until a sign-out.
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_session_ended(t_.app))), "null");
    store(kStored);
    cloud_.script("/auth/token/refresh", {{.status = 401}});
    EXPECT_EQ(get_state(), "null");
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_session_ended(t_.app))), kAda.to_json().dump());
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_stored_identity(t_.app))), "null");
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_session_ended(t_.app))), "null");
}

// The cloud's side of rotation: each refresh token is good once and yields the next.
Answer rotate(const support::RecordedRequest& request) {
    auto body = json::parse_object(request.body);
    if (!body) return {.status = 400};
    std::string token = (*body)["refresh_token"];
    std::string next = "r" + std::to_string(std::stoi(token.substr(1)) + 1);
    return json_answer(
        200, {{"access_token", "a-" + token}, {"refresh_token", next}, {"expires_in", 60}});
}

TEST_F(Refresh, ConcurrentRefreshesGoOneAfterTheOtherWithTheRotatedToken) {
    store(kStored);
    auto gate = std::make_shared<support::Gate>();
    std::atomic<int> calls{0};
    cloud_.handle("/auth/token/refresh", [&](const support::RecordedRequest& request) {
        Answer answer = rotate(request);
        if (calls++ == 0) answer.hold = gate;  // the first waits until the second is under way
        return answer;
    });
    auto first = start(auth::auth_get_state(t_.app));
    ASSERT_TRUE(cloud_.server().wait_for_requests(1));
    auto second = start(auth::auth_refresh_token(t_.app));
    gate->open();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    std::multiset<std::string> tokens = {(*a)["access_token"], (*b)["access_token"]};
    EXPECT_EQ(tokens, (std::multiset<std::string>{"a-r1", "a-r2"}));
    auto sent = cloud_.requests("/auth/token/refresh");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(sent[1].body, R"({"refresh_token":"r2"})");
    EXPECT_EQ(auth::read_stored(t_.auth_json)->refresh_token, "r3");
}

TEST_F(Refresh, ARotatedTokenThatCannotBeWrittenIsNotLost) {
    store(kStored);
    cloud_.handle("/auth/token/refresh", rotate);
    cloud_.script("/auth/logout", {{.status = 204}});
    const fs::path twin = t_.dir / "auth.json.tmp";
    fs::create_directory(twin);
    const std::string write_error =
        "error: could not write " + twin.string() + ": File exists (os error 17)";

    // The cloud has retired r1 now; the file still holds it, and the command says why.
    EXPECT_EQ(get_state(), write_error);
    EXPECT_EQ(auth::read_stored(t_.auth_json), kStored);
    // The next refresh sends r2, not the retired r1, and fails to write again.
    EXPECT_EQ(get_state(), write_error);
    // Once the file can be written, it catches up and rotation goes on from there.
    fs::remove(twin);
    EXPECT_EQ(Value::parse(get_state())["access_token"], "a-r3");
    EXPECT_EQ(auth::read_stored(t_.auth_json)->refresh_token, "r4");

    // A sign-out right after a failed write logs out the session the cloud knows.
    fs::create_directory(twin);
    EXPECT_EQ(get_state(), write_error);
    EXPECT_EQ(outcome_of(on_runtime(auth::auth_sign_out(t_.app))), "null");
    fs::remove(twin);

    std::vector<std::string> bodies;
    for (const auto& r : cloud_.server().requests()) bodies.push_back(r.path() + " " + r.body);
    EXPECT_EQ(bodies, (std::vector<std::string>{
                          R"(/auth/token/refresh {"refresh_token":"r1"})",
                          R"(/auth/token/refresh {"refresh_token":"r2"})",
                          R"(/auth/token/refresh {"refresh_token":"r3"})",
                          R"(/auth/token/refresh {"refresh_token":"r4"})",
                          R"(/auth/logout {"refresh_token":"r5"})",
                      }));
    EXPECT_FALSE(fs::exists(t_.auth_json));
    // And the next sign-in starts afresh: nothing of the old session comes back.
    EXPECT_EQ(get_state(), "null");
}

// Holds a refresh at its network step until the test lets it go with an outcome.
struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<auth::StoredAuth> sent;         // guarded by mutex
    std::optional<auth::RefreshOutcome> outcome;  // guarded by mutex

    void release(auth::RefreshOutcome o) {
        std::lock_guard lock(mutex);
        outcome = std::move(o);
        changed.notify_all();
    }
    bool entered() {
        std::lock_guard lock(mutex);
        return sent.has_value();
    }
};

asio::awaitable<auth::RefreshOutcome> latched(std::shared_ptr<Latch> latch,
                                              auth::StoredAuth stored) {
    {
        std::lock_guard lock(latch->mutex);
        latch->sent = std::move(stored);
        latch->changed.notify_all();
    }
    auto wait = [latch] {
        std::unique_lock lock(latch->mutex);
        // A test that failed before letting go: the refresh ends, and nothing waits for ever.
        if (!latch->changed.wait_for(lock, kPatience, [&] { return latch->outcome.has_value(); }))
            return auth::RefreshOutcome{auth::RefreshOutcome::Ended{}};
        return *latch->outcome;
    };
    co_return co_await runtime::blocking(std::move(wait));
}

TEST_F(Refresh, ASignInOrSignOutMeanwhileWins) {
    const auth::StoredAuth fresh{"s1", {"u2", "bo@example.org", std::nullopt}};
    const auth::RefreshOutcome rotated{
        auth::RefreshOutcome::Rotated{{"a", 60, kAda}, {"r2", kAda}}};
    const auth::RefreshOutcome ended{auth::RefreshOutcome::Ended{}};
    struct Case {
        const char* what;
        bool sign_in;  // else a sign-out
        auth::RefreshOutcome outcome;
    };
    const Case cases[] = {
        {"sign-out, then the cloud refuses", false, ended},
        {"sign-out, then the cloud rotates", false, rotated},
        {"sign-in, then the cloud refuses", true, ended},
        {"sign-in, then the cloud rotates", true, rotated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store(kStored);
        auto latch = std::make_shared<Latch>();
        auth::RefreshStep step = [latch](auth::StoredAuth s) {
            return latched(latch, std::move(s));
        };
        auto refresh = start(auth::refresh_stored_with(t_.auth_json, step));
        ASSERT_TRUE(eventually([&] { return latch->entered(); }));
        EXPECT_EQ(latch->sent, kStored);
        if (c.sign_in)
            ASSERT_TRUE(auth::install_signed_in(t_.auth_json, fresh));
        else
            EXPECT_EQ(auth::relinquish_stored(t_.auth_json).stored, kStored);
        latch->release(c.outcome);
        auto result = refresh.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_EQ(auth::read_stored(t_.auth_json), c.sign_in ? std::optional(fresh) : std::nullopt);
        EXPECT_FALSE(fs::exists(t_.ended_json));
        fs::remove(t_.auth_json);
    }

    // With nothing in between the outcome applies.
    store(kStored);
    auto latch = std::make_shared<Latch>();
    auth::RefreshStep step = [latch](auth::StoredAuth s) { return latched(latch, std::move(s)); };
    auto refresh = start(auth::refresh_stored_with(t_.auth_json, step));
    ASSERT_TRUE(eventually([&] { return latch->entered(); }));
    latch->release(rotated);
    auto result = refresh.get();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->access_token, "a");
    EXPECT_EQ(auth::read_stored(t_.auth_json), (auth::StoredAuth{"r2", kAda}));
}

}  // namespace
}  // namespace auth_test
