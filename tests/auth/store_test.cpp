// The stored session on disk: the data directory, the two files byte for byte with their modes,
// what reads as no session, the atomic replacement's failures and the generation guard.
#include "auth/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/panic.h"
#include "fixture.h"
#include "framework/testing/testing.h"

namespace auth_test {
namespace {

// The session most tests here write. Its file is compared byte for byte with kAdaAuthJson, so the
// two have to change together.
const auth::StoredAuth kStoredAda{"r1", {"u1", "ada@example.org", "Ada"}};

// Each test gets its own fixture object and so its own TestApp. The auth_file call in SetUp also
// creates the data directory, which the tests then write into directly.
class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        auto path = auth::auth_file(t_.app);
        ASSERT_TRUE(path) << path.error();
        ASSERT_EQ(*path, t_.auth_json);
    }
    TestApp t_ = make_test_app();
};

TEST_F(Store, TheDirectoryIsTheUsersAloneWhateverTheUmask) {
    // With this umask a directory asked for with 0777 would end as 0755, so finding 0700 shows
    // that the mode does not come from the umask. SetUp has already made the directory, hence the
    // removal before the call.
    mode_t previous = umask(022);
    std::error_code ec;
    fs::remove_all(t_.dir, ec);
    auto made = auth::auth_file(t_.app);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(t_.dir), 0700u);
    // A directory that exists with wider rights is narrowed again by the next auth_file call, not
    // only at creation.
    ASSERT_EQ(chmod(t_.dir.c_str(), 0755), 0);
    ASSERT_TRUE(auth::auth_file(t_.app));
    EXPECT_EQ(mode_of(t_.dir), 0700u);

    // Under the same umask a file created with 0666 would be 0644; both records must come out as
    // 0600.
    ASSERT_TRUE(auth::write_stored(t_.auth_json, kStoredAda));
    EXPECT_EQ(mode_of(t_.auth_json), 0600u);
    ASSERT_TRUE(auth::write_ended(t_.ended_json, kStoredAda.identity));
    EXPECT_EQ(mode_of(t_.ended_json), 0600u);
    // The umask belongs to the whole process, so the old one goes back for the tests that follow.
    umask(previous);
}

TEST_F(Store, DataDirectoryFailures) {
    framework::Config config;
    config.product_name = "mirn-desktop";
    // The config has a product name but no identifier, and the name is not taken in its place: the
    // path cannot be formed.
    auto unnamed =
        framework::testing::headless_app(framework::Context(config, framework::Assets()));
    auto none = auth::auth_file(unnamed);
    EXPECT_EQ(none ? "ok" : none.error(),
              "no app data directory: the application has no identifier");

    // A file where a parent directory should be.
    write_file(t_.dir / "file", "x");
    // The identifier is joined to the data home, so a relative path from there to the fixture's
    // directory steers the result below a regular file. Creating "app" under "file" then fails
    // with ENOTDIR, which is error 20.
    config.identifier = (t_.dir / "file" / "app").lexically_relative(getenv("XDG_DATA_HOME"));
    auto blocked = auth::auth_file(
        framework::testing::headless_app(framework::Context(config, framework::Assets())));
    EXPECT_EQ(blocked ? "ok" : blocked.error(), "could not create " +
                                                    (t_.dir / "file" / "app").string() +
                                                    ": Not a directory (os error 20)");
}

TEST_F(Store, FilesAreWrittenExactlyAndReplacedWhole) {
    ASSERT_TRUE(auth::write_stored(t_.auth_json, kStoredAda));
    EXPECT_EQ(read_file(t_.auth_json), kAdaAuthJson);
    // The least an identity can hold: the empty email is still written as "", while the missing
    // name leaves no key at all.
    auth::StoredAuth unnamed{"r2", {"u2", "", std::nullopt}};
    // A twin left by a crash does not stop the next write.
    write_file(t_.dir / "auth.json.tmp", "half");
    ASSERT_TRUE(auth::write_stored(t_.auth_json, unnamed));
    // The session file is indented by two spaces and the ended marker below is compact. Neither
    // ends with a newline.
    EXPECT_EQ(read_file(t_.auth_json),
              "{\n  \"refresh_token\": \"r2\",\n  \"identity\": {\n    \"id\": \"u2\",\n    "
              "\"email\": \"\"\n  }\n}");
    EXPECT_FALSE(fs::exists(t_.dir / "auth.json.tmp"));
    ASSERT_TRUE(auth::write_ended(t_.ended_json, unnamed.identity));
    EXPECT_EQ(read_file(t_.ended_json), R"({"id":"u2","email":""})");
    // The round trip has to give back a missing name as nullopt, not as an empty string.
    EXPECT_EQ(auth::read_stored(t_.auth_json), unnamed);
    EXPECT_EQ(auth::read_ended(t_.ended_json), unnamed.identity);

    // A directory under the twin's name does.
    fs::create_directory(t_.dir / "auth.json.tmp");
    // The write fails while making the twin, before the target is touched, so the session from the
    // previous write still reads back.
    auto failed = auth::write_stored(t_.auth_json, kStoredAda);
    EXPECT_EQ(
        failed ? "ok" : failed.error(),
        "could not write " + (t_.dir / "auth.json.tmp").string() + ": File exists (os error 17)");
    EXPECT_EQ(auth::read_stored(t_.auth_json), unnamed);
    fs::remove(t_.dir / "auth.json.tmp");

    // Nothing but UTF-8 is written.
    auto bad = auth::write_stored(t_.auth_json, {"r\xff", kStoredAda.identity});
    // The byte 0xff occurs nowhere in UTF-8. The failure comes from serializing, and the file
    // keeps the earlier session.
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("could not serialize the session: ")) << bad.error();
    EXPECT_EQ(auth::read_stored(t_.auth_json), unnamed);

    // The target a directory: the rename fails.
    fs::remove(t_.auth_json);
    // Here the twin can be written and only the last step fails: a regular file cannot be renamed
    // onto a directory, which gives EISDIR, error 21.
    fs::create_directory(t_.auth_json);
    write_file(t_.auth_json / "x", "");
    auto replaced = auth::write_stored(t_.auth_json, kStoredAda);
    EXPECT_EQ(replaced ? "ok" : replaced.error(),
              "could not replace " + t_.auth_json.string() + ": Is a directory (os error 21)");
}

TEST_F(Store, WhatReadsAsNoSession) {
    const std::string identity = R"("identity":{"id":"u","email":"e"})";
    // The flag says whether the text reads as a session. Unknown fields are passed over, but an
    // empty refresh token, a missing identity, a missing email or a repeated field each make the
    // whole record count as none.
    const std::pair<std::string, bool> cases[] = {
        {R"({"refresh_token":"r",)" + identity + "}", true},
        {R"({"refresh_token":"r",)" + identity + R"(,"later":{"x":1}})", true},
        {R"({"refresh_token":"",)" + identity + "}", false},
        {R"({"refresh_token":"r"})", false},
        {R"({"refresh_token":"r","identity":{"id":"u"}})", false},
        {R"({"refresh_token":"r","refresh_token":"s",)" + identity + "}", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& [text, session] : cases) {
        write_file(t_.auth_json, text);
        EXPECT_EQ(auth::read_stored(t_.auth_json).has_value(), session) << text;
    }
    // Frees the name for the missing-file check and for mkfifo, which fails when the name is
    // taken.
    fs::remove(t_.auth_json);
    EXPECT_EQ(auth::read_stored(t_.auth_json), std::nullopt);
    // Someone else's FIFO under the name is no session, and does not hang the read.
    ASSERT_EQ(mkfifo(t_.auth_json.c_str(), 0600), 0);
    // A plain blocking open of a FIFO waits for a writer, and there is none here, so a regression
    // would show as a test that never ends.
    EXPECT_EQ(auth::read_stored(t_.auth_json), std::nullopt);
    write_file(t_.ended_json, R"({"id":"u","email":"e","name":null})");
    EXPECT_EQ(auth::read_ended(t_.ended_json), (auth::Identity{"u", "e", std::nullopt}));
    EXPECT_TRUE(fs::exists(t_.ended_json));  // reading leaves it
}

TEST_F(Store, SignInAndSignOutMoveTheGeneration) {
    // Reads the counter under the family's guard. It is looked up by path, and with_family hands
    // back what the callable returns.
    auto generation = [](const fs::path& path) {
        return auth::with_family(path, [](auth::Family& f) { return f.generation; });
    };
    const fs::path other = t_.dir / "other" / "auth.json";
    EXPECT_EQ(generation(t_.auth_json), 0u);

    write_file(t_.ended_json, R"({"id":"u0","email":""})");
    // Signing in stores the session, raises the counter from 0 to 1 and removes the marker left
    // for u0.
    ASSERT_TRUE(auth::install_signed_in(t_.auth_json, kStoredAda));
    EXPECT_EQ(generation(t_.auth_json), 1u);
    EXPECT_FALSE(fs::exists(t_.ended_json));
    EXPECT_EQ(auth::read_stored(t_.auth_json), kStoredAda);

    // A failed install still moves the generation and drops the ended marker.
    write_file(t_.ended_json, R"({"id":"u0","email":""})");
    // Blocks the twin's name, so the write inside the install fails. The earlier session stays in
    // place although the counter goes from 1 to 2.
    fs::create_directory(t_.dir / "auth.json.tmp");
    EXPECT_FALSE(auth::install_signed_in(t_.auth_json, {"r9", kStoredAda.identity}));
    fs::remove(t_.dir / "auth.json.tmp");
    EXPECT_EQ(generation(t_.auth_json), 2u);
    EXPECT_FALSE(fs::exists(t_.ended_json));
    EXPECT_EQ(auth::read_stored(t_.auth_json), kStoredAda);

    write_file(t_.ended_json, R"({"id":"u0","email":""})");
    // Hands back the session it removes, and both files go.
    EXPECT_EQ(auth::relinquish_stored(t_.auth_json).stored, kStoredAda);
    EXPECT_EQ(generation(t_.auth_json), 3u);
    EXPECT_FALSE(fs::exists(t_.auth_json));
    EXPECT_FALSE(fs::exists(t_.ended_json));

    write_file(t_.ended_json, R"({"id":"u0","email":""})");
    // With no session left to hand back, the counter still moves from 3 to 4 and the marker is
    // still dropped.
    EXPECT_EQ(auth::relinquish_stored(t_.auth_json).stored, std::nullopt);
    EXPECT_EQ(generation(t_.auth_json), 4u);
    EXPECT_FALSE(fs::exists(t_.ended_json));

    EXPECT_EQ(generation(other), 0u);  // every path counts on its own

    // A panic inside the guard leaves it usable.
    auto quiet = base::set_panic_hook([](const base::PanicInfo&) {});
    try {
        auth::with_family(t_.auth_json, [](auth::Family&) -> int { base::panic("midway"); });
    } catch (const base::Panic&) {
    }
    // Despite its name, the variable holds the hook that was in place before the silent one.
    base::set_panic_hook(quiet);
    // The panic passed through with_family as an exception. Unlike a base::Slot, the family can be
    // entered again, and the counter is unchanged because the callable never touched it.
    EXPECT_EQ(generation(t_.auth_json), 4u);
}

}  // namespace
}  // namespace auth_test
