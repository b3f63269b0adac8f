// The update manager and the checks, downloads ahead, schedule and installs it drives, against a
// loopback HTTPS update host, with keys and signatures made by the real minisign, on a virtual
// clock. The "mirn-update: " lines and the JSON the page reads are compared byte for byte.
#include "update/update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "events/events.h"
#include "state/desktop_state.h"
#include "support/child.h"
#include "update/commands.h"
#include "update/rig.h"

namespace {

using namespace update_test;
using update::UpdateState;
namespace fs = std::filesystem;

// A fixed body of slightly over 200000 bytes: the loop appends "0,", "7919,", "15838," and so on
// until the size is reached. Being the same on each run, it can be signed and compared, and it is
// long enough to be sent in halves.
const std::string kPackage = [] {
    std::string bytes = "mirn-desktop 0.1.20 package\n";
    for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i * 7919) + ",";
    return bytes;
}();

// A value that cannot be written becomes a text that matches no expected JSON, so the comparison
// fails and shows the reason.
std::string compact(const json::Value& value) {
    auto text = json::to_compact(value);
    return text ? *text : "(not writable: " + text.error() + ")";
}

std::string line(const std::string& summary) {
    return "mirn-update: " + summary;
}

// Pins both forms of each state. The JSON carries everything, notes included, with null for a
// missing value. The summary leaves the notes out and writes optional values as None or Some(...).
TEST(UpdateState, JsonAndSummaryOfEveryVariant) {
    struct Case {
        UpdateState state;
        std::string json;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {UpdateState::Idle{}, R"j({"state":"idle","last_checked_ms":null})j",
         "state=idle last_checked_ms=None"},
        {UpdateState::Idle{1750000000123}, R"j({"state":"idle","last_checked_ms":1750000000123})j",
         "state=idle last_checked_ms=Some(1750000000123)"},
        {UpdateState::Checking{}, R"j({"state":"checking"})j", "state=checking"},
        {UpdateState::Available{"0.1.20", "Faster start-up.", false},
         R"j({"state":"available","version":"0.1.20","notes":"Faster start-up.","needs_authorization":false})j",
         "state=available version=0.1.20 needs_authorization=false"},
        {UpdateState::Available{"0.1.20-rc.1", std::nullopt, false},
         R"j({"state":"available","version":"0.1.20-rc.1","notes":null,"needs_authorization":false})j",
         "state=available version=0.1.20-rc.1 needs_authorization=false"},
        {UpdateState::Downloading{"0.1.20", 0, std::nullopt},
         R"j({"state":"downloading","version":"0.1.20","received":0,"total":null})j",
         "state=downloading version=0.1.20 received=0 total=None"},
        {UpdateState::Downloading{"0.1.20", 65536, 200000},
         R"j({"state":"downloading","version":"0.1.20","received":65536,"total":200000})j",
         "state=downloading version=0.1.20 received=65536 total=Some(200000)"},
        {UpdateState::Ready{"0.1.20", "n"}, R"j({"state":"ready","version":"0.1.20","notes":"n"})j",
         "state=ready version=0.1.20"},
        {UpdateState::Error{std::string("a \"b\" c\\d\ne\tf\rg\0h\x7f i\u2028j\u00e9", 26), true},
         "{\"state\":\"error\",\"message\":\"a \\\"b\\\" c\\\\d\\ne\\tf\\rg\\u0000h\x7f "
         "i\u2028j\u00e9\","
         "\"user_initiated\":true,\"unreachable\":false}",
         "state=error user_initiated=true message=\"a \\\"b\\\" c\\\\d\\ne\\tf\\rg\\0h\\u{7f} "
         "i\\u{2028}j\u00e9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.state.to_json()), c.json);
        EXPECT_EQ(update::stderr_summary(c.state), c.summary);
    }
}

// The key pairs belong to the suite and are made once, while host, clock and app belong to one
// test. SetUp may be called again within a test: it replaces clock and app, and so the manager,
// but keeps the host and the install tree.
class Updates : public WithKeys {
  public:
    void SetUp() override {
        clock_ = std::make_shared<VirtualClock>();
        // The clock has to exist by now, because the manager gets it at construction and both must
        // see the same time.
        app_ = make_app(host_, *signer_, clock_, tree_program());
    }

    update::UpdateManager& manager() { return *app_->state->updates; }
    const framework::AppHandle& app() { return app_->app; }
    UpdateState current() { return manager().current(); }

    // An install tree for installs to replace: <scratch>/mirn/bin/mirn-desktop.
    fs::path tree_program() {
        // Built on the first call only, so a second SetUp finds the same tree in whatever
        // condition the test has left it.
        if (!scratch_) {
            auto made = support::ScratchDir::create();
            EXPECT_TRUE(made);
            scratch_.emplace(std::move(made).value());
            fs::create_directories(scratch_->path() / "mirn/bin");
            fs::create_directories(scratch_->path() / "mirn/lib/mirn-desktop");
            std::ofstream(scratch_->path() / "mirn/bin/mirn-desktop") << "old";
        }
        return scratch_->path() / "mirn/bin/mirn-desktop";
    }

    // Serves `offer` (signed for its version and platform unless it has a signature), with
    // `bytes` as its package unless it has a URL.
    Offer offer(Offer offer, const std::string& bytes = kPackage) {
        // Fields the caller filled in are kept, which is how a test makes one of them wrong. With
        // a stream's URL the caller must still pass the bytes it will push, because size and
        // signature are worked out from `bytes`.
        if (offer.url.empty()) offer.url = host_.serve_package("mirn.tar.gz", bytes);
        if (offer.size == 0) offer.size = bytes.size();
        if (offer.signature.empty()) {
            // Signed for the version and platform in the offer, so an offer of an old version is
            // still consistent and can only be turned down for its version.
            auto signature = signer_->sign(bytes, comment_for(offer.version, offer.platform));
            EXPECT_TRUE(signature) << signature.error();
            offer.signature = signature.value_or("");
        }
        host_.serve_manifest(manifest(offer));
        return offer;
    }

    // Returns once the check has answered. A download ahead may still be running then, so most
    // tests call settle next.
    json::Value check() { return on_runtime(update::check(app())); }

    // Until no check or download runs.
    void settle() {
        // Both the flag and the state have to be at rest. Looking at just one of them could let a
        // test go on while the other is still about to change.
        auto settled = eventually(
            [&] {
                auto s = current();
                return !manager().busy.load() && !s.as<UpdateState::Checking>() &&
                       !s.as<UpdateState::Downloading>();
            },
            "the check and its download to end");
        ASSERT_TRUE(settled) << settled.error() << "; the state is "
                             << update::stderr_summary(current());
    }

    json::Value diagnostics() { return update::updates_get_diagnostics(app()); }

    std::optional<support::ScratchDir> scratch_;
    Host host_;
    std::shared_ptr<VirtualClock> clock_;
    std::optional<App> app_;
};

// Compares whole texts, so the order of the keys and the nulls for missing values are fixed too.
// Both times equal the virtual clock's start, since no time has passed.
TEST_F(Updates, AFreshManagerIsIdleWithAnEmptyHistory) {
    EXPECT_EQ(compact(update::updates_get_state(app())),
              R"j({"state":"idle","last_checked_ms":null})j");
    EXPECT_EQ(compact(diagnostics()),
              R"j({"launched_at_ms":1750000000000,"captured_at_ms":1750000000000,)j"
              R"j("state":{"state":"idle","last_checked_ms":null},"checks":0,"first_check":null,)j"
              R"j("last_check":null,"version_found":null,"staged_version":null,)j"
              R"j("download_ahead_in_flight":false,"download":null,"transitions":[]})j");
}

// Follows each change to three places with different rules: the event pump for the page, standard
// error, and the list of transitions in the diagnostics.
TEST_F(Updates, SetStateAnnouncesRecordsAndPrintsEachChangeOnce) {
    StderrCapture err;
    auto& pump = *app_->state->pump;
    // Each drain a second after the one before: the pump lets a name through every 250 ms.
    auto drained_at = std::chrono::steady_clock::now();
    // Hands the pump a made-up time one second later on each call, so the test need not wait for
    // its interval. Null means that nothing was due.
    auto latest = [&]() -> json::Value {
        drained_at += 1s;
        auto due = pump.drain_shell(drained_at);
        if (due.empty()) return nullptr;
        EXPECT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0].first, "update-state");
        return due[0].second;
    };
    // The first change goes to all three places.
    update::set_state(app(), UpdateState::Checking{});
    EXPECT_EQ(compact(latest()), R"j({"state":"checking"})j");
    update::set_state(app(), UpdateState::Checking{});  // equal: nothing at all
    EXPECT_EQ(latest(), nullptr);
    clock_->advance(1s);
    update::set_state(app(), UpdateState::Idle{5});
    clock_->advance(1s);
    update::set_state(app(), UpdateState::Idle{6});  // same variant: printed, no transition
    // Two idle states were set since the last drain, yet one event comes out, holding the later
    // value.
    EXPECT_EQ(compact(latest()), R"j({"state":"idle","last_checked_ms":6})j");

    // Opens the download record, which the following downloading states fill in as long as they
    // name the same version.
    manager().note_download_started("0.1.20", false);
    update::set_state(app(), UpdateState::Downloading{"0.1.20", 0, std::nullopt});
    update::set_state(app(), UpdateState::Downloading{"0.1.20", 5, 10});  // progress: not printed
    EXPECT_EQ(compact(latest()),
              R"j({"state":"downloading","version":"0.1.20","received":5,"total":10})j");
    // The state says 0.1.21 while the record is for 0.1.20, so the record keeps 5 of 10. Its start
    // time is two seconds after the clock's start, from the two advances above.
    update::set_state(app(), UpdateState::Downloading{"0.1.21", 7, 9});  // another version's record
    EXPECT_EQ(compact(diagnostics()["download"]),
              R"j({"version":"0.1.20","user_initiated":false,"started_ms":1750000002000,)j"
              R"j("finished_ms":null,"received":5,"total":10,"error":null})j");

    // Seven calls changed or repeated the state and four lines came out: the repeated check, the
    // progress and the change of version printed nothing.
    EXPECT_EQ(err.update_lines(),
              (std::vector<std::string>{
                  line("state=checking"), line("state=idle last_checked_ms=Some(5)"),
                  line("state=idle last_checked_ms=Some(6)"),
                  line("state=downloading version=0.1.20 received=0 total=None")}));
    // Three entries, one less than the printed lines, because going from one idle state to another
    // is not a transition.
    EXPECT_EQ(
        compact(diagnostics()["transitions"]),
        R"j([{"at_ms":1750000000000,"state":"state=checking"},)j"
        R"j({"at_ms":1750000001000,"state":"state=idle last_checked_ms=Some(5)"},)j"
        R"j({"at_ms":1750000002000,"state":"state=downloading version=0.1.20 received=0 total=None"}])j");

    // Ten transitions are kept, the oldest dropped first.
    for (int i = 0; i < 8; ++i) {
        // Each round adds two transitions, so 3 + 16 = 19 have happened and the first nine are
        // gone: the three from above and the rounds 0 to 2. The oldest one left is therefore
        // "failed 3".
        update::set_state(app(), UpdateState::Error{"failed " + std::to_string(i), i % 2 == 0});
        update::set_state(app(), UpdateState::Checking{});
    }
    auto ring = diagnostics()["transitions"];
    ASSERT_EQ(ring.size(), 10u);
    EXPECT_EQ(ring[0]["state"], "state=error user_initiated=false message=\"failed 3\"");
    EXPECT_EQ(ring[1]["state"], "state=checking");
    EXPECT_EQ(ring[8]["state"], "state=error user_initiated=false message=\"failed 7\"");
    EXPECT_EQ(ring[9]["state"], "state=checking");
}

// Covers two pieces of bookkeeping without any network: the records of the first and the last
// check, and the handing out of staged bytes.
TEST_F(Updates, TheFirstCheckKeepsItsRecordAndStagedPackagesMatchExactly) {
    manager().note_check_started(update::CheckTrigger::Startup);
    EXPECT_EQ(compact(diagnostics()["first_check"]),
              R"j({"trigger":"startup","started_ms":1750000000000,"finished_ms":null,)j"
              R"j("result":"pending","version":null,"error":null})j");
    // Moves time between start and end, so the record shows 1750000000000 and 1750000002000 and a
    // mix-up of the two would be noticed.
    clock_->advance(2s);
    manager().note_check_finished(update::CheckResult::Error, std::nullopt, "offline");
    clock_->advance(1s);
    manager().note_check_started(update::CheckTrigger::Manual);
    manager().note_check_finished(update::CheckResult::Found, "0.1.20", std::nullopt);
    auto d = diagnostics();
    // The second check replaces the last record only. The first one keeps its trigger, times and
    // error.
    EXPECT_EQ(d["checks"], 2);
    EXPECT_EQ(compact(d["first_check"]),
              R"j({"trigger":"startup","started_ms":1750000000000,"finished_ms":1750000002000,)j"
              R"j("result":"error","version":null,"error":"offline"})j");
    EXPECT_EQ(compact(d["last_check"]),
              R"j({"trigger":"manual","started_ms":1750000003000,"finished_ms":1750000003000,)j"
              R"j("result":"found","version":"0.1.20","error":null})j");
    EXPECT_EQ(d["version_found"], "0.1.20");

    // Versions are compared as plain text: a leading "v" or added build metadata is a different
    // package. A refused take leaves the bytes staged, while a matching one hands them out and
    // empties the place, so they can be used once.
    manager().set_staged({"0.1.20", "bytes"});
    EXPECT_EQ(manager().take_staged_for("v0.1.20"), std::nullopt);
    EXPECT_EQ(manager().take_staged_for("0.1.20+1"), std::nullopt);
    EXPECT_EQ(manager().staged_version(), "0.1.20");
    EXPECT_EQ(manager().take_staged_for("0.1.20"), "bytes");
    EXPECT_EQ(manager().staged_version(), std::nullopt);
}

// The test feeds the package by hand, which holds the download at its half and makes the state in
// between observable.
TEST_F(Updates, ACheckDownloadsAheadWithProgressThenOffersTheStagedPackage) {
    StderrCapture err;
    auto stream = std::make_shared<support::BodyStream>();
    const std::size_t half = kPackage.size() / 2;
    // The URL is given but `bytes` is left at its default, so size and signature belong to the
    // same kPackage that is pushed below.
    Offer served = offer({.url = host_.serve_stream("mirn.tar.gz", stream, kPackage.size())});
    stream->push(kPackage.substr(0, half));

    // The check answers as soon as the download begins, before any progress is recorded, although
    // half of the body is already waiting.
    EXPECT_EQ(compact(check()),
              R"j({"state":"downloading","version":"0.1.20","received":0,"total":null})j");
    // Waits for an exact state: half of the bytes received, and the total known by now.
    auto progressed = eventually(
        [&] {
            return current() == UpdateState::Downloading{kNext, half, kPackage.size()};
        },
        "the first half to arrive");
    ASSERT_TRUE(progressed) << progressed.error() << "; " << update::stderr_summary(current());
    // A download ahead holds both flags. The install test further down depends on telling it apart
    // from a check that only sets busy.
    EXPECT_TRUE(manager().download_ahead_in_flight.load());
    EXPECT_TRUE(manager().busy.load());
    stream->push(kPackage.substr(half));
    stream->end();
    settle();

    EXPECT_EQ(current(), (UpdateState::Available{kNext, "Faster start-up.", false}));
    EXPECT_EQ(manager().staged_version(), kNext);
    EXPECT_FALSE(manager().download_ahead_in_flight.load());
    // Progress is left out of the log, so the whole course takes three lines.
    EXPECT_EQ(
        err.update_lines(),
        (std::vector<std::string>{
            line("state=checking"), line("state=downloading version=0.1.20 received=0 total=None"),
            line("state=available version=0.1.20 needs_authorization=false")}));
    const std::string size = std::to_string(kPackage.size());
    // The clock has not moved, so every time here is the clock's start. The download record ends
    // with received equal to total and no error.
    EXPECT_EQ(
        compact(diagnostics()),
        R"j({"launched_at_ms":1750000000000,"captured_at_ms":1750000000000,)j"
        R"j("state":{"state":"available","version":"0.1.20","notes":"Faster start-up.","needs_authorization":false},)j"
        R"j("checks":1,)j"
        R"j("first_check":{"trigger":"manual","started_ms":1750000000000,"finished_ms":1750000000000,"result":"found","version":"0.1.20","error":null},)j"
        R"j("last_check":{"trigger":"manual","started_ms":1750000000000,"finished_ms":1750000000000,"result":"found","version":"0.1.20","error":null},)j"
        R"j("version_found":"0.1.20","staged_version":"0.1.20","download_ahead_in_flight":false,)j"
        R"j("download":{"version":"0.1.20","user_initiated":false,"started_ms":1750000000000,"finished_ms":1750000000000,"received":)j" +
            size + R"j(,"total":)j" + size +
            R"j(,"error":null},)j"
            R"j("transitions":[{"at_ms":1750000000000,"state":"state=checking"},)j"
            R"j({"at_ms":1750000000000,"state":"state=downloading version=0.1.20 received=0 total=None"},)j"
            R"j({"at_ms":1750000000000,"state":"state=available version=0.1.20 needs_authorization=false"}]})j");

    // Checked again: the staged version is offered at once, nothing is downloaded.
    clock_->advance(10s);
    // The ten seconds added just before let a second manual check through. It reads the manifest
    // again but finds the version staged, so it answers "available" and the package count stays at
    // one.
    EXPECT_EQ(
        compact(check()),
        R"j({"state":"available","version":"0.1.20","notes":"Faster start-up.","needs_authorization":false})j");
    EXPECT_EQ(host_.requests_for("/packages/mirn.tar.gz"), 1u);
    EXPECT_EQ(host_.requests_for("/desktop-beta/latest.json"), 2u);
}

// Every offer the package's signature does not vouch for ends as the Parts say, and nothing
// unverified is staged.
TEST_F(Updates, OffersThatAreNotTrustedOrNotNewerAreRefused) {
    // The function gets the fixture and prepares the host for its case. The remaining fields say
    // what has to be true once everything has settled.
    struct Case {
        std::string name;
        std::function<Offer(Updates&)> serve;
        std::string state;  // summary of the end state
        bool staged;
        std::string download_error;  // of the download ahead; empty: none or no failure
    };
    const std::string not_trusted = "the update package is not trusted: ";
    const std::string p = platform();
    const std::string available = "state=available version=0.1.20 needs_authorization=false";
    // Three kinds of ending: a newer version whose package fails verification is still offered but
    // not staged, an offer that is not newer ends idle, and an unusable manifest ends in an error
    // before any download.
    const std::vector<Case> cases = {
        {"legacy signature",
         [](Updates& t) {
             // The older signature format is accepted like the current one, so this package is
             // staged.
             auto signature = signer_->sign(kPackage, comment_for(kNext, platform()), true);
             return t.offer({.signature = signature.value_or("")});
         },
         available, true, ""},
        {"tampered byte",
         [](Updates& t) {
             std::string tampered = kPackage;
             // One bit is changed after signing and the length stays the same, so only the
             // signature can reveal it.
             tampered[1000] ^= 1;
             auto signature = signer_->sign(kPackage, comment_for(kNext, platform()));
             return t.offer({.signature = signature.value_or("")}, tampered);
         },
         available, false, not_trusted + "its signature does not match its content"},
        {"another key",
         [](Updates& t) {
             // The expected text stops before the key's identifier, which differs with each
             // generated pair.
             auto signature = other_signer_->sign(kPackage, comment_for(kNext, platform()));
             return t.offer({.signature = signature.value_or("")});
         },
         available, false, not_trusted + "it is signed with the key "},
        {"edited trusted comment",
         [](Updates& t) {
             // Signs for 0.1.18, then rewrites the third line of the signature file to name
             // 0.1.20. The fourth line, which signs the trusted comment, is left alone and no
             // longer fits.
             auto signature = signer_->sign(kPackage, comment_for("0.1.18", platform()));
             auto file = support::split_lines(update_test::base64_decode(signature.value_or("")));
             file[2] = "trusted comment: " + comment_for(kNext, platform());
             return t.offer({.signature = base64(file[0] + "\n" + file[1] + "\n" + file[2] + "\n" +
                                                 file[3] + "\n")});
         },
         available, false, not_trusted + "the signature of its trusted comment does not match"},
        {"an old package offered as new",
         [](Updates& t) {
             // Signature, key and content all fit here. Only the version in the trusted comment
             // gives away that this is an older package offered under a new number.
             auto signature = signer_->sign(kPackage, comment_for("0.1.18", platform()));
             return t.offer({.signature = signature.value_or("")});
         },
         available, false,
         not_trusted + "it is signed for \"mirn-desktop 0.1.18 " + p +
             "\", not for \"mirn-desktop 0.1.20 " + p + "\""},
        {"another platform's package",
         [](Updates& t) {
             // The same with the platform: a properly signed package for another machine type must
             // not pass as one for this machine.
             auto signature = signer_->sign(kPackage, comment_for(kNext, "linux-riscv64"));
             return t.offer({.signature = signature.value_or("")});
         },
         available, false,
         not_trusted +
             "it is signed for \"mirn-desktop 0.1.20 linux-riscv64\", not for "
             "\"mirn-desktop 0.1.20 " +
             p + "\""},
        {"shorter than announced",
         [](Updates& t) { return t.offer({.size = kPackage.size() + 1}); }, available, false,
         "the update package has " + std::to_string(kPackage.size()) + " bytes, not the " +
             std::to_string(kPackage.size() + 1) + " the manifest announced"},
        {"older version", [](Updates& t) { return t.offer({.version = "0.1.18"}); },
         "state=idle last_checked_ms=Some(1750000000000)", false, ""},
        {"same version", [](Updates& t) { return t.offer({.version = kRunning}); },
         "state=idle last_checked_ms=Some(1750000000000)", false, ""},
        {"same version with build metadata",
         [](Updates& t) { return t.offer({.version = "0.1.19+build.7"}); },
         "state=idle last_checked_ms=Some(1750000000000)", false, ""},
        {"no package for this platform",
         [](Updates& t) { return t.offer({.platform = "linux-riscv64"}); },
         "state=error user_initiated=true message=\"version 0.1.20 offers no package for " + p +
             "\"",
         false, ""},
        {"package over http",
         [](Updates& t) { return t.offer({.url = "http://127.0.0.1:9/mirn.tar.gz"}); },
         "state=error user_initiated=true message=\"the update manifest is not valid: the package "
         "for " +
             p + " is not at an https URL: \\\"http://127.0.0.1:9/mirn.tar.gz\\\"\"",
         false, ""},
        {"manifest not found",
         [](Updates& t) {
             // The offer returned is not used. The host's address is known only at run time, so
             // the expected text holds "{endpoint}" and the loop below fills it in.
             t.host_.serve_manifest(support::Answer{.status = 404});
             return Offer{};
         },
         "state=error user_initiated=true message=\"could not read the update manifest: HTTP "
         "status "
         "client error (404 Not Found) for url (" +
             std::string("{endpoint}") + ")\"",
         false, ""},
    };
    // All cases share one host, whose request counts keep growing. That is why the count before
    // each case is remembered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager also means that no earlier manual check holds this one off, and a new
        // clock makes 1750000000000 the expected time in each idle case.
        SetUp();  // a fresh manager each time
        StderrCapture err;
        const std::size_t downloads_before = host_.requests_for("/packages/mirn.tar.gz");
        // A staged package of another version and an older offer are cleared by "no update".
        manager().set_staged({"0.0.1", "old"});
        c.serve(*this);
        (void)check();
        settle();
        std::string expected = c.state;
        // Only one case has the mark, whose length is the 10 given to replace.
        if (auto at = expected.find("{endpoint}"); at != std::string::npos)
            expected.replace(at, 10, host_.endpoint());
        EXPECT_EQ(update::stderr_summary(current()), expected);
        EXPECT_EQ(manager().staged_version() == kNext, c.staged);
        auto d = diagnostics();
        if (!c.download_error.empty()) {
            // Converting a null would fail, so a download without an error is reported here and
            // the loop moves on to the next case.
            if (!d["download"]["error"].is_string()) {
                ADD_FAILURE() << "the download did not fail: " << d["download"];
                continue;
            }
            std::string error = d["download"]["error"];
            // rfind from position 0 tests for a prefix, which leaves room for the parts of a
            // message that vary.
            EXPECT_EQ(error.rfind(c.download_error, 0), 0u) << error;
            auto lines = err.update_lines();
            // The four lines are checking, downloading, the note about the failed download and the
            // offer, so the note stands at index 2.
            EXPECT_EQ(lines.size(), 4u);
            if (lines.size() == 4) {
                EXPECT_EQ(lines[2],
                          "mirn-update: download-ahead failed, offering anyway: " + error);
            }
            // Also shows that the 0.0.1 package staged beforehand is gone, although the new
            // download brought nothing to put in its place.
            EXPECT_EQ(manager().staged_version(), std::nullopt)
                << "nothing unverified stays staged";
        } else if (current().as<UpdateState::Idle>()) {
            EXPECT_EQ(manager().staged_version(), std::nullopt);
            // No package was requested, so the version was judged from the manifest alone.
            EXPECT_EQ(host_.requests_for("/packages/mirn.tar.gz"), downloads_before);
        } else if (current().as<UpdateState::Error>()) {
            // An error leaves what was staged.
            EXPECT_EQ(manager().staged_version(), "0.0.1");
            EXPECT_EQ(d["last_check"]["result"], "error");
        }
    }
}

// Covers two time limits that run on the virtual clock: one for a download that has stopped making
// progress, one for a manifest request that gets no answer.
TEST_F(Updates, AStalledDownloadAndASilentHostAreGivenUpOn) {
    StderrCapture err;
    auto stream = std::make_shared<support::BodyStream>();
    // The full length is announced but just 1000 bytes follow and the stream stays open, so the
    // client sees a slow host and not a finished or broken transfer.
    offer({.url = host_.serve_stream("mirn.tar.gz", stream, kPackage.size())});
    stream->push(kPackage.substr(0, 1000));
    (void)check();
    ASSERT_TRUE(eventually(
        [&] {
            return current() == UpdateState::Downloading{kNext, 1000, kPackage.size()};
        },
        "the first piece"));
    // The watch looks every 10 s; the sixth look finds 60 s without progress.
    for (int tick = 0; tick < 6; ++tick) {
        // The watch must be asleep before time is moved, or the ten seconds would pass unnoticed
        // by it. The state is tested at 0, 10 and up to 50 s, and the last advance makes it 60.
        ASSERT_TRUE(clock_->wait_for_sleep(10s));
        EXPECT_TRUE(current().as<UpdateState::Downloading>())
            << "given up after " << tick * 10 << " s";
        clock_->advance(10s);
    }
    settle();
    // Giving up on the download does not withdraw the offer; there are just no staged bytes for
    // it.
    EXPECT_EQ(current(), (UpdateState::Available{kNext, "Faster start-up.", false}));
    EXPECT_EQ(manager().staged_version(), std::nullopt);
    EXPECT_EQ(diagnostics()["download"]["error"], update::DOWNLOAD_STALLED);
    EXPECT_EQ(diagnostics()["download"]["received"], 1000);
    EXPECT_EQ(err.update_lines()[2],
              "mirn-update: download-ahead failed, offering anyway: The download stopped making "
              "progress. Try again.");

    // A host that answers nothing is given up on after 9 s.
    auto gate = std::make_shared<support::Gate>();
    // The closed gate holds the answer back, so the request is accepted but gets no response. The
    // ten seconds added next let the manual check through.
    host_.serve_manifest(support::Answer{.body = "{}", .hold = gate});
    clock_->advance(10s);
    auto answer = start(update::check(app()));
    // A sleep of exactly 9 s is the deadline of the check. Once it is registered, moving the clock
    // by 9 s ends it at once.
    ASSERT_TRUE(clock_->wait_for_sleep(9s));
    EXPECT_FALSE(answer.ready());
    clock_->advance(9s);
    EXPECT_EQ(
        compact(answer.get(kTaskLimit)),
        R"j({"state":"error","message":"The update service did not respond in time. Try again.","user_initiated":true,"unreachable":true})j");
    // Lets the held answer go, so the server is not left with a request that waits on the gate.
    gate->open();
}

// The page says "no connection" only when no answer came from the host at all (a closed port:
// bridge_test; the check's deadline: the test before).
TEST_F(Updates, AFailedCheckSaysWhetherTheHostAnsweredAtAll) {
    // The flag separates a host that gave no answer from one that answered badly.
    struct Case {
        const char* name;
        support::Answer answer;
        bool unreachable;
    };
    // A reset connection brings no response at all. A 503 and a body that is valid JSON but no
    // manifest both prove that the host was reached.
    const Case cases[] = {
        {"connection reset", {.reset = true}, true},
        {"503", {.status = 503, .body = "down"}, false},
        {"not a manifest", {.content_type = "application/json", .body = "[]"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each case, because the clock does not move and a second check on the
        // same one would be too close to the first.
        SetUp();
        host_.serve_manifest(c.answer);
        json::Value answer = check();
        settle();
        // The state is copied first, because the pointer taken from it below must not outlive it.
        const UpdateState state = current();
        const auto* failed = state.as<UpdateState::Error>();
        ASSERT_TRUE(failed) << update::stderr_summary(current());
        // The value returned to the page and the stored state have to agree on the flag.
        EXPECT_EQ(failed->unreachable, c.unreachable) << failed->message;
        EXPECT_EQ(answer["unreachable"], json::Value(c.unreachable));
    }
}

TEST_F(Updates, TheSchedulerChecksAfter20SecondsEverySixHoursAndAfterASuspend) {
    // Offering the running version ends each check idle, so the scheduler can go on without a
    // download or an offer in its way.
    offer({.version = kRunning});
    auto checks = [&] { return diagnostics()["checks"].get<int>(); };
    auto trigger = [&] { return diagnostics()["last_check"]["trigger"].get<std::string>(); };
    // One pass of the scheduler: its 300 s wait ends, and it is waiting again.
    auto pass = [&](update::Duration suspended = {}) {
        // The order matters: wait until the scheduler sleeps, note how many such sleeps have
        // begun, then move time. The number of sleeps begun is used because the old one still
        // counts as waiting until it notices its end. The suspend comes first, so the jump of the
        // wall clock is there when the wait ends.
        ASSERT_TRUE(clock_->wait_for_sleep(300s));
        auto before = clock_->started(300s);
        clock_->suspend(suspended);
        clock_->advance(300s);
        ASSERT_TRUE(
            eventually([&] { return clock_->started(300s) > before && !manager().busy.load(); },
                       "the pass to end"));
    };

    // From here the scheduler runs as a task of its own and reacts only to the moves of the clock.
    update::spawn(app());
    ASSERT_TRUE(clock_->wait_for_sleep(20s));
    // No request goes out before the first wait is over.
    EXPECT_EQ(host_.server.requests().size(), 0u);
    clock_->advance(20s);
    ASSERT_TRUE(
        eventually([&] { return checks() == 1 && !manager().busy.load(); }, "the startup check"));
    EXPECT_EQ(trigger(), "startup");

    // Six hours after the start of the last check: 72 passes.
    for (int i = 0; i < 71; ++i) pass();
    // 71 passes of 300 s are 5 h 55 min, just short of the limit; the next one makes it 21600 s,
    // exactly six hours.
    EXPECT_EQ(checks(), 1);
    pass();
    EXPECT_EQ(checks(), 2);
    EXPECT_EQ(trigger(), "interval");

    // A suspend of eight hours: the six-hour rule comes first.
    pass(8h);
    // Both rules would fit after this pass, and the trigger tells which of them was applied.
    EXPECT_EQ(checks(), 3);
    EXPECT_EQ(trigger(), "interval");

    // A suspend of two hours, an hour after the last check: a resume check.
    for (int i = 0; i < 11; ++i) pass();
    EXPECT_EQ(checks(), 3);
    // Eleven passes and this one make an hour awake. With the two hours suspended, three hours
    // have passed on the wall clock, less than six, so only the resume rule can cause this check.
    pass(2h);
    EXPECT_EQ(checks(), 4);
    EXPECT_EQ(trigger(), "resume");
    // The same suspend while an update is offered: nothing.
    for (int i = 0; i < 12; ++i) pass();
    // Set by hand after the hour of passes, so the following pass differs from the one that caused
    // a resume check only in the state.
    update::set_state(app(), UpdateState::Available{kNext, std::nullopt, false});
    pass(2h);
    EXPECT_EQ(checks(), 4);
    // The scheduler is still in a sleep that polls every millisecond. After this it looks once an
    // hour and no longer loads the machine.
    clock_->halt();
}

// Calls the rule directly to test its limits and goes through the focus handler to test that it
// starts a check, or does not.
TEST_F(Updates, FocusChecksComeOnlyAfterAQuietHour) {
    offer({.version = kRunning});
    auto checks = [&] { return diagnostics()["checks"].get<int>(); };
    update::on_window_focused(app());  // no check has run yet
    // Without an earlier check there is no quiet time to measure, so a fresh manager is not due.
    EXPECT_FALSE(update::opportunistic_check_due(manager()));
    (void)check();
    settle();
    // Tested on both sides of the limit: 59 minutes are too few, and one more makes exactly an
    // hour, which is enough.
    clock_->advance(59min);
    EXPECT_FALSE(update::opportunistic_check_due(manager()));
    update::on_window_focused(app());
    clock_->advance(1min);
    EXPECT_TRUE(update::opportunistic_check_due(manager()));
    // An update already offered, a download or a running check leaves nothing to look for, even
    // though the hour has passed.
    for (auto blocking : {UpdateState(UpdateState::Available{kNext, std::nullopt, false}),
                          UpdateState(UpdateState::Downloading{kNext, 0, std::nullopt}),
                          UpdateState(UpdateState::Checking{})}) {
        update::set_state(app(), blocking);
        EXPECT_FALSE(update::opportunistic_check_due(manager()))
            << update::stderr_summary(blocking);
    }
    // An earlier failure does not hold a new check off.
    update::set_state(app(), UpdateState::Error{"offline", false});
    EXPECT_TRUE(update::opportunistic_check_due(manager()));
    // A manual claim in the last 10 s holds it off.
    *manager().last_forced_check().lock() = clock_->now() - 9s;
    // Nine seconds after a manual claim is too soon, while exactly ten, set on the next line, is
    // enough.
    EXPECT_FALSE(update::opportunistic_check_due(manager()));
    *manager().last_forced_check().lock() = clock_->now() - 10s;
    update::on_window_focused(app());
    // The count of two also proves that the focus calls made before the first check and at 59
    // minutes started nothing.
    ASSERT_TRUE(
        eventually([&] { return checks() == 2 && !manager().busy.load(); }, "the focus check"));
    EXPECT_EQ(diagnostics()["last_check"]["trigger"], "focus");
    // An hour on the wall clock alone counts too.
    clock_->suspend(1h);
    // Only the wall clock moved here, as it does while a machine is suspended, so the hour is not
    // measured on the monotonic clock alone.
    EXPECT_TRUE(update::opportunistic_check_due(manager()));
}

// The claim is made at 0 s and the check ends at 6 s. A call at 9.999 s is turned away and one at
// 10 s goes through, whereas counting from the end would put that off until 16 s.
TEST_F(Updates, ManualChecksAreTenSecondsApartCountedFromTheClaim) {
    auto gate = std::make_shared<support::Gate>();
    host_.serve_manifest(
        support::Answer{.body = manifest({.version = kRunning}).dump(), .hold = gate});
    // Started without waiting for it, because its answer is held at the gate until the test opens
    // it.
    auto first = start(update::check(app()));
    ASSERT_TRUE(eventually([&] { return host_.requests_for("/desktop-beta/latest.json") == 1; },
                           "the first manifest request"));
    // While it runs, another call answers the current state and claims nothing.
    EXPECT_EQ(compact(check()), R"j({"state":"checking"})j");
    clock_->advance(6s);
    gate->open();
    // The time of the check is that of its end, six seconds after the clock's start.
    EXPECT_EQ(compact(first.get(kTaskLimit)),
              R"j({"state":"idle","last_checked_ms":1750000006000})j");
    clock_->advance(3999ms);
    // Too early: the answer is the old state and the next line shows that no request was made.
    EXPECT_EQ(compact(check()), R"j({"state":"idle","last_checked_ms":1750000006000})j");
    EXPECT_EQ(host_.requests_for("/desktop-beta/latest.json"), 1u);
    clock_->advance(1ms);
    EXPECT_EQ(compact(check()), R"j({"state":"idle","last_checked_ms":1750000010000})j");
    EXPECT_EQ(host_.requests_for("/desktop-beta/latest.json"), 2u);
    // The two calls that were turned away do not appear among the checks.
    EXPECT_EQ(diagnostics()["checks"], 2);
}

// Goes through the refusals one after another. Each part undoes its own condition before the next,
// so that every error has a single cause.
TEST_F(Updates, InstallRefusesWhileItCannotRun) {
    // Nothing offered.
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::NOTHING_TO_INSTALL);
    update::set_state(app(), UpdateState::Available{kNext, std::nullopt, false});
    // An offer set by hand has neither a package behind it nor a manifest read before it, so there
    // is nothing to install from.
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::NOTHING_STAGED);
    // Playback: a stream session counts, and `busy` is not touched.
    *app_->state->active_stop.lock() = "https://media.example/stop";
    // Tried with the flag set and clear: playback is reported in both cases, and the flag is
    // afterwards as it was. An install that is refused must not release a flag that another task
    // holds.
    manager().busy.store(true);
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::PLAYBACK_ACTIVE);
    EXPECT_TRUE(manager().busy.load());
    manager().busy.store(false);
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::PLAYBACK_ACTIVE);
    EXPECT_FALSE(manager().busy.load());
    app_->state->active_stop.lock()->reset();
    // A check without a download ahead: refused at once.
    auto gate = std::make_shared<support::Gate>();
    // The gate keeps the check running for as long as needed. The "{}" behind it is no valid
    // manifest, so the check ends in an error once it is let go.
    host_.serve_manifest(support::Answer{.body = "{}", .hold = gate});
    auto checking = start(update::check(app()));
    // Waits for the flag, because an install tried before the check has claimed it would fail for
    // another reason.
    ASSERT_TRUE(eventually([&] { return manager().busy.load(); }, "the check to start"));
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::ALREADY_IN_PROGRESS);
    gate->open();
    (void)checking.get(kTaskLimit);
    // Only the start of the summary is compared, since the message after it is not the point here.
    EXPECT_EQ(update::stderr_summary(current()).rfind("state=error user_initiated=true", 0), 0u);
    EXPECT_FALSE(manager().busy.load());
}

// An install asked for during a download ahead waits for it and uses its bytes, so the package is
// not fetched a second time.
TEST_F(Updates, InstallWaitsForTheDownloadAheadAndInstallsWhatItStaged) {
    StderrCapture err;
    // A real archive is needed, because this install goes all the way and unpacks it over the
    // tree.
    auto package =
        tarball({{"bin/mirn-desktop", "new program"}, {"lib/mirn-desktop/new-file", "new"}});
    ASSERT_TRUE(package) << package.error();
    auto stream = std::make_shared<support::BodyStream>();
    // The stream's length and the bytes for size and signature come from the same package,
    // otherwise verification would fail.
    offer({.url = host_.serve_stream("mirn.tar.gz", stream, package->size())}, *package);
    (void)check();
    auto installing = start(update::install(app()));
    // This sleep shows that the install has started and is waiting. It looks again after each step
    // of that length.
    ASSERT_TRUE(clock_->wait_for_sleep(update::INSTALL_WAIT_STEP));
    EXPECT_FALSE(installing.ready());
    stream->push(*package);
    stream->end();
    // The download has to be over before the clock moves. Otherwise the install could look once
    // more too early and go back to sleep, with nobody to wake it.
    ASSERT_TRUE(eventually([&] { return !manager().download_ahead_in_flight.load(); },
                           "the download ahead to end"));
    clock_->advance(update::INSTALL_WAIT_STEP);
    auto installed = installing.get(kTaskLimit);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(current(), (UpdateState::Ready{kNext, "Faster start-up."}));
    // The program has its new content, and the new file under lib shows that the rest of the tree
    // was replaced with it.
    EXPECT_EQ(support::read_text(tree_program()), "new program");
    EXPECT_TRUE(
        fs::exists(tree_program().parent_path().parent_path() / "lib/mirn-desktop/new-file"));
    EXPECT_EQ(host_.requests_for("/packages/mirn.tar.gz"), 1u) << "downloaded twice";
    EXPECT_EQ(manager().staged_version(), std::nullopt);
    EXPECT_TRUE(manager().busy.load()) << "nothing may start before the restart";
    // The record is still that of the download ahead, so the install has not started a download in
    // its own name.
    EXPECT_EQ(diagnostics()["download"]["user_initiated"], false);
    EXPECT_EQ(err.update_lines().back(), line("state=ready version=0.1.20"));
}

// Two failures at different stages: first the package does not verify, then a good package meets
// an installation that cannot be replaced.
TEST_F(Updates, AFailedInstallIsAnErrorAndTheOfferComesBackWithTheNextCheck) {
    // The download ahead fails (a tampered byte): the install downloads the package itself.
    std::string tampered = kPackage;
    // The signature below is made over the unchanged bytes, so each download of this package fails
    // in the same way.
    tampered[10] ^= 1;
    auto signature = signer_->sign(kPackage, comment_for(kNext, platform()));
    ASSERT_TRUE(signature);
    offer({.signature = *signature}, tampered);
    (void)check();
    settle();
    ASSERT_EQ(manager().staged_version(), std::nullopt);
    // Nothing is staged, so the install fetches the package and verifies it, and this time the
    // failure is returned to the caller.
    auto failed = on_runtime(update::install(app()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "the update package is not trusted: its signature does not match its content");
    EXPECT_EQ(current(), (UpdateState::Error{failed.error(), true}));
    EXPECT_EQ(diagnostics()["download"]["user_initiated"], true);
    // One request by the download ahead and one by the install, whose record is marked as started
    // by the user.
    EXPECT_EQ(host_.requests_for("/packages/mirn.tar.gz"), 2u);
    EXPECT_FALSE(manager().busy.load());
    // The error has taken the place of the offer, so a second attempt has nothing to act on until
    // a check finds the version again.
    EXPECT_EQ(on_runtime(update::install(app())).error(), update::NOTHING_TO_INSTALL);

    // Staged and verified, but this installation cannot be replaced: the staged bytes are spent.
    app_ = make_app(host_, *signer_, clock_, "/nonexistent/mirn-desktop");
    // The app was replaced just above by one whose program path does not exist. Its manager is
    // new, so the check that follows is not held off.
    offer({});
    (void)check();
    settle();
    // The package itself is good, so the failure that follows can only come from the installation.
    ASSERT_EQ(manager().staged_version(), kNext);
    failed = on_runtime(update::install(app()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("this installation cannot be updated in place: ", 0), 0u)
        << failed.error();
    EXPECT_EQ(current(), (UpdateState::Error{failed.error(), true}));
    EXPECT_EQ(manager().staged_version(), std::nullopt);
    // Ten seconds have to pass since the last manual check, or the next one would just return the
    // error.
    clock_->advance(10s);
    // The failed install used up the staged bytes, so this check has to download the package
    // again.
    EXPECT_EQ(check()["state"], "downloading");
    settle();
    EXPECT_EQ(current(), (UpdateState::Available{kNext, "Faster start-up.", false}));
    // Two from the first half, then one download for the attempt that failed and one for the offer
    // that came back.
    EXPECT_EQ(host_.requests_for("/packages/mirn.tar.gz"), 4u);
}

// A package can be properly signed and still unpack to far more than it should, which shows only
// while it is being unpacked.
TEST_F(Updates, AnInstallTreePackageThatUnpacksPastItsBoundIsRefused) {
    // 64 MiB of zeros in a package of a few KiB: far past what its size allows.
    auto bomb = tarball(
        {{"bin/mirn-desktop", "bomb"}, {"lib/mirn-desktop/zeros", std::string(64 << 20, '\0')}});
    ASSERT_TRUE(bomb) << bomb.error();
    // Makes sure that the zeros were compressed well. With a package this small, the bound
    // expected below is the minimum one.
    ASSERT_LT(bomb->size(), std::size_t{1} << 20);
    offer({}, *bomb);
    (void)check();
    settle();
    // Signature and size are in order, so the download ahead accepts the package and the refusal
    // has to come from the install.
    ASSERT_EQ(manager().staged_version(), kNext);
    auto failed = on_runtime(update::install(app()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "the update package cannot be unpacked: the package unpacks to more than " +
                  std::to_string(update::plugin::MIN_UNPACK_LIMIT) +
                  " bytes, the most its size allows");
    EXPECT_EQ(current(), (UpdateState::Error{failed.error(), true}));
    // The refusal must come before the old tree is touched, and what was unpacked until then must
    // be gone from the directory beside it.
    EXPECT_EQ(support::read_text(tree_program()), "old");
    for (const auto& entry : fs::directory_iterator(scratch_->path()))
        EXPECT_EQ(entry.path().filename(), "mirn") << "left beside the tree";
}

// Leftovers are recognised by their names: the tree's name, the kind of leftover and the number of
// the process that made it. Those of processes no longer running are removed.
TEST_F(Updates, TheSchedulerFirstRemovesWhatInstallsOfDeadRunsLeft) {
    const fs::path dir = scratch_->path();
    pid_t dead = 0;
    {
        // A child that has ended and been waited for supplies a process number that no longer
        // belongs to a running process.
        auto child =
            support::Child::spawn({.program = "/bin/true", .args = {}, .env = {}}, dir / "child");
        ASSERT_TRUE(child) << child.error();
        ASSERT_TRUE(child->wait(30s));
        dead = child->pid();
    }
    // Puts a file into each directory, so a removal has to deal with directories that are not
    // empty.
    auto plant = [&](const std::string& name) {
        fs::create_directories(dir / name / "bin");
        std::ofstream(dir / name / "bin/mirn-desktop") << "left";
        return dir / name;
    };
    // The two kinds of leftover: a newly unpacked tree and an old tree moved aside.
    const fs::path unpacked = plant(".mirn.update-" + std::to_string(dead));
    const fs::path aside = plant(".mirn.old-" + std::to_string(dead));
    // A live run's (this test's parent), and names that are not the program's.
    const fs::path live = plant(".mirn.update-" + std::to_string(::getppid()));
    // Two near misses that must stay: one ends in a word where a process number belongs, the other
    // belongs to a tree called mirn2.
    const fs::path other = plant(".mirn.update-notes");
    const fs::path another_tree = plant(".mirn2.update-" + std::to_string(dead));

    update::spawn(app());
    // The removal comes before the wait for the first check.
    ASSERT_TRUE(clock_->wait_for_sleep(20s));
    // Nothing is polled here, because the scheduler reaches its 20 s wait only after the removal
    // is done.
    EXPECT_FALSE(fs::exists(unpacked));
    EXPECT_FALSE(fs::exists(aside));
    // The parent process is still running, so its directory might be in use and is kept.
    EXPECT_TRUE(fs::exists(live / "bin/mirn-desktop"));
    EXPECT_TRUE(fs::exists(other / "bin/mirn-desktop"));
    EXPECT_TRUE(fs::exists(another_tree / "bin/mirn-desktop"));
    EXPECT_EQ(support::read_text(tree_program()), "old");
    // The scheduler is left waiting for its first check, so its sleep is told to poll rarely from
    // now on.
    clock_->halt();
}

}  // namespace
