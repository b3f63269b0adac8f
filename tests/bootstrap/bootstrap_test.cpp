// Engine start-up's parts in one process: the payload lookup, the private cache directories, the
// mallinfo limits, the app object, and its switch policy and merge_switch on the engine's own
// command line.
#include "host/cef/bootstrap/bootstrap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/program_objects.h"
#include "host/cef/bootstrap/app.h"
#include "host/cef/bootstrap/mallinfo/mallinfo.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
namespace bootstrap = host::cef::bootstrap;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "payload";
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---- payload ----

struct LayoutCase {
    std::string name;
    std::vector<std::string> payload_files;  // under the scratch directory
    std::optional<std::string> cef_dir;      // relative to the scratch directory
    std::string dir;                         // expected, relative; empty: an error
    bool packaged = false;
    std::string error = {};  // the beginning of the error
};

TEST(Payload, FoundByVariableInstalledPlaceOrBesideTheExecutable) {
    const LayoutCase cases[] = {
        {"installed_wins_over_beside",
         {"lib/mirn-desktop/cef/icudtl.dat", "bin/icudtl.dat"},
         std::nullopt,
         "lib/mirn-desktop/cef",
         true},
        {"beside_is_unpackaged", {"bin/icudtl.dat"}, std::nullopt, "bin", false},
        {"variable",
         {"other/icudtl.dat", "lib/mirn-desktop/cef/icudtl.dat"},
         "other",
         "other",
         true},
        // The variable is the only place looked at when it is set.
        {"variable_without_payload",
         {"lib/mirn-desktop/cef/icudtl.dat", "bin/icudtl.dat", "empty/x"},
         "empty",
         "",
         false,
         "MIRN_DESKTOP_CEF_DIR does not contain icudtl.dat"},
        {"icudtl_not_a_regular_file",
         {"bin/icudtl.dat/x"},
         std::nullopt,
         "",
         false,
         "no CEF payload found: looked for icudtl.dat in "},
        {"nothing", {}, std::nullopt, "", false, "no CEF payload found: looked for icudtl.dat in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch) << scratch.error();
        fs::path root = fs::canonical(scratch->path());
        fs::create_directories(root / "bin");
        for (const auto& file : c.payload_files) touch(root / file);
        std::optional<std::string> cef_dir;
        if (c.cef_dir) cef_dir = (root / *c.cef_dir).string();

        auto layout = bootstrap::Layout::resolve_in(root / "bin", cef_dir);
        if (c.dir.empty()) {
            ASSERT_FALSE(layout);
            EXPECT_TRUE(layout.error().starts_with(c.error)) << layout.error();
            continue;
        }
        ASSERT_TRUE(layout) << layout.error();
        EXPECT_EQ(layout->dir, root / c.dir);  // canonical: no "bin/.." left in it
        EXPECT_EQ(layout->locales, root / c.dir / "locales");
        EXPECT_EQ(layout->packaged, c.packaged);
    }
}

TEST(Payload, MissingPayloadNamesBothPlaces) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    fs::path bin = scratch->path() / "bin";
    auto layout = bootstrap::Layout::resolve_in(bin, std::nullopt);
    ASSERT_FALSE(layout);
    std::string start = "no CEF payload found: looked for icudtl.dat in " + bin.string() +
                        "/../lib/mirn-desktop/cef and " + bin.string() + ". ";
    EXPECT_TRUE(layout.error().starts_with(start)) << layout.error();
    EXPECT_EQ(layout.error().find('\n'), std::string::npos) << layout.error();
}

TEST(Payload, EmptyVariableNamesTheWorkingDirectory) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    touch(scratch->path() / "icudtl.dat");
    fs::path before = fs::current_path();
    fs::current_path(scratch->path());
    auto layout = bootstrap::Layout::resolve_in("/nonexistent/bin", "");
    fs::current_path(before);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->dir, fs::canonical(scratch->path()));
    EXPECT_TRUE(layout->packaged);
}

TEST(Payload, ExecutableDirectoryIsThisProgramsOwn) {
    auto dir = bootstrap::exe_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fs::canonical("/proc/self/exe").parent_path());
}

// ---- cache ----

TEST(CacheDirs, BaseFromXdgCacheHomeElseHome) {
    struct Case {
        std::optional<std::string_view> xdg, home;
        std::string root;  // empty: "no HOME"
    };
    const Case cases[] = {
        {"/x", "/h", "/x/app.id/cef"},
        {"/x", std::nullopt, "/x/app.id/cef"},
        {"", "/h", "/h/.cache/app.id/cef"},
        {std::nullopt, "/h", "/h/.cache/app.id/cef"},
        {"", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg.value_or("<unset>")) + " " +
                     std::string(c.home.value_or("<unset>")));
        auto dirs = bootstrap::cache_dirs(c.xdg, c.home, "app.id");
        if (c.root.empty()) {
            ASSERT_FALSE(dirs);
            EXPECT_EQ(dirs.error(), "no HOME");
            continue;
        }
        ASSERT_TRUE(dirs) << dirs.error();
        EXPECT_EQ(dirs->root, fs::path(c.root));
        EXPECT_EQ(dirs->profile, fs::path(c.root) / "default");
    }
}

// The profile holds the server's cookies and storage: private whatever the umask lets through.
TEST(CacheDirs, CreatedPrivateWithTheirParentsAndExistingOnesLeftAlone) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    fs::path existing = scratch->path() / "cache";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms(0755));
    fs::path profile = existing / "app.id" / "cef" / "default";

    mode_t old_umask = umask(0);
    auto created = bootstrap::create_private_dirs(profile);
    auto again = bootstrap::create_private_dirs(profile);
    umask(old_umask);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(mode_of(existing), 0755u);
    for (const fs::path& dir : {existing / "app.id", existing / "app.id" / "cef", profile}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }

    touch(scratch->path() / "file");
    auto blocked = bootstrap::create_private_dirs(scratch->path() / "file" / "cef");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "cef cache dir: Not a directory");
}

// ---- mallinfo ----

TEST(Mallinfo, FiguresAreLimitedNotCut) {
    constexpr std::size_t GiB = std::size_t{1} << 30;
    struct mallinfo2 in {};
    in.arena = 3 * GiB;
    in.hblkhd = 1 * GiB;
    in.ordblks = 5;
    in.uordblks = 5 * GiB;
    in.keepcost = 7;
    struct mallinfo out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ(out.arena, INT_MAX);
    EXPECT_EQ(out.hblkhd, 0);
    EXPECT_EQ(out.ordblks, 5);
    EXPECT_EQ(out.uordblks, INT_MAX);
    EXPECT_EQ(out.keepcost, 7);

    in = {};
    in.arena = 1 * GiB;
    in.hblkhd = 3 * GiB / 2;
    out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ(out.arena, static_cast<int>(GiB));
    EXPECT_EQ(out.hblkhd, INT_MAX - static_cast<int>(GiB));

    in = {};
    in.arena = 100;
    in.hblkhd = 200;
    in.smblks = 1;
    in.hblks = 2;
    in.usmblks = 3;
    in.fsmblks = 4;
    in.fordblks = 6;
    out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ((std::vector<int>{out.arena, out.hblkhd, out.smblks, out.hblks, out.usmblks,
                                out.fsmblks, out.fordblks}),
              (std::vector<int>{100, 200, 1, 2, 3, 4, 6}));
}

// Programs linking engine start-up carry the override and export it, so the engine library's
// calls resolve to it.
TEST(Mallinfo, TheProcessWideNameIsTheOverride) {
    void* found = dlsym(RTLD_DEFAULT, "mallinfo");
    ASSERT_NE(found, nullptr);
    Dl_info where{}, self{};
    ASSERT_TRUE(dladdr(found, &where));
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&touch), &self));
    EXPECT_EQ(where.dli_fbase, self.dli_fbase) << where.dli_fname;
}

// ---- the app object ----

TEST(App, CallbacksAndCounts) {
    cef_app_t* app = bootstrap::new_app();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->base.size, sizeof(cef_app_t));
    EXPECT_EQ(app->base.has_one_ref(&app->base), 1);
    EXPECT_EQ(app->get_resource_bundle_handler(app), nullptr);
    EXPECT_EQ(app->get_render_process_handler(app), nullptr);
    app->on_register_custom_schemes(app, nullptr);  // no registrar: nothing to do
    app->on_before_command_line_processing(app, nullptr, nullptr);

    cef_browser_process_handler_t* a = app->get_browser_process_handler(app);
    cef_browser_process_handler_t* b = app->get_browser_process_handler(app);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->base.has_one_ref(&a->base), 1);
    EXPECT_EQ(b->base.has_one_ref(&b->base), 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(a->on_already_running_app_relaunch(a, nullptr, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: cef another mirn desktop tried to start; this instance keeps running\n");

    EXPECT_EQ(a->base.release(&a->base), 1);
    EXPECT_EQ(b->base.release(&b->base), 1);
    app->base.add_ref(&app->base);
    EXPECT_EQ(app->base.has_one_ref(&app->base), 0);
    EXPECT_EQ(app->base.release(&app->base), 0);
    EXPECT_EQ(app->base.release(&app->base), 1);
}

TEST(App, VersionTextNamesTheEngineAndItsRenderer) {
    EXPECT_EQ(bootstrap::version(), std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION);
    EXPECT_EQ(bootstrap::version().find("chromium"), std::string::npos);
}

// ---- the switch policy on the engine's command line ----

constexpr char kFeatures[] =
    "ImmersiveReadAnything,ReadAnything,ReadAnythingReadAloud,ReadAloud,"
    "ReadAnythingImagesViaAlgorithm,ReadAnythingDocsIntegration,PushMessaging,BackgroundSync,"
    "SafeBrowsing,Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,SpellCheck,SpellCheckService,PasswordManager";

struct PolicyRun {
    cef_app_t* policy =
        nullptr;  // the real app, whose callback the test's app passes the line on to
    std::vector<std::string> missing;  // of the eleven switches
    std::string features;
    std::string blink_features;
    bool printed = false;
};
PolicyRun* g_policy = nullptr;

void policy_then_read(cef_app_t*, const cef_string_t* type, cef_command_line_t* line) noexcept {
    line->base.add_ref(&line->base);  // the policy releases the reference it is given
    testing::internal::CaptureStderr();
    g_policy->policy->on_before_command_line_processing(g_policy->policy, type, line);
    g_policy->printed = !testing::internal::GetCapturedStderr().empty();
    for (const char* name :
         {"enable-smooth-scrolling", "disable-background-networking", "disable-component-update",
          "disable-sync", "disable-breakpad", "disable-client-side-phishing-detection",
          "disable-default-apps", "disable-domain-reliability", "disable-notifications",
          "disable-spell-checking", "no-pings"}) {
        if (!engine_test::has_switch(line, name)) g_policy->missing.emplace_back(name);
    }
    g_policy->features = engine_test::switch_value(line, "disable-features");
    g_policy->blink_features = engine_test::switch_value(line, "disable-blink-features");
    line->base.release(&line->base);
}

// A sub-process (the helper program's case): the switches and both lists, merged into what the
// command line held; the Local Network Access rule is the browser process's only. The engine,
// not the policy, says what of it applies.
TEST(Policy, SubProcessesGetTheSwitchesAndTheMergedLists) {
    std::string rest = kFeatures;
    rest.erase(rest.find("Translate,"), std::string("Translate,").size());
    struct Case {
        std::vector<std::string> args;
        std::string features;
        std::string blink_features;
    };
    const Case cases[] = {
        {{"--type=renderer", "--url=http://media.example:8096/"},
         kFeatures,
         "SoftNavigationHeuristics"},
        {{"--type=gpu-process", "--disable-features=Translate,,FooBar,",
          "--disable-blink-features=Bar"},
         "Translate,FooBar," + rest,
         "Bar,SoftNavigationHeuristics"},
    };
    ASSERT_NE(cef_api_hash(CEF_API_VERSION, 0), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {"probe"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        cef_main_args_t args{static_cast<int>(argv.size()), pointers.data()};

        PolicyRun run;
        run.policy = bootstrap::new_app();
        g_policy = &run;
        auto* app = new engine_test::Counted<cef_app_t>();
        app->table.on_before_command_line_processing = &policy_then_read;
        EXPECT_EQ(cef_execute_process(&args, &app->table, nullptr), 0);
        engine_test::release(&app->table);
        run.policy->base.release(&run.policy->base);
        g_policy = nullptr;

        EXPECT_EQ(run.missing, std::vector<std::string>{});
        EXPECT_EQ(run.features, c.features);
        EXPECT_EQ(run.blink_features, c.blink_features);
        EXPECT_FALSE(run.printed);
    }
}

// ---- merge_switch on the engine's command line ----

struct MergeCase {
    std::string name;
    std::optional<std::string> existing;  // the switch on the command line ("" without a value)
    std::string items;
    std::string merged;
};

const MergeCase* g_merge = nullptr;
std::string g_merged;

void merge_in_callback(cef_app_t*, const cef_string_t*, cef_command_line_t* line) noexcept {
    bootstrap::merge_switch(line, "disable-features", g_merge->items);
    g_merged = engine_test::switch_value(line, "disable-features");
    line->base.release(&line->base);
}

TEST(MergeSwitch, ExistingPiecesFirstThenNewTrimmedOnes) {
    const MergeCase cases[] = {
        {"fresh", std::nullopt, " A, B,,A ,C ", "A,B,C"},
        {"existing_first_no_repeat", "Translate,FooBar", "X,Translate,Y", "Translate,FooBar,X,Y"},
        {"empty_existing_pieces_dropped", "a,,b,", "", "a,b"},
        {"existing_compared_untrimmed", " Translate ", "Translate", " Translate ,Translate"},
        {"existing_repeats_kept", "a,a", "a,b", "a,a,b"},
        {"switch_without_value", "", "A", "A"},
        {"nothing_at_all", std::nullopt, " , ", ""},
    };
    ASSERT_NE(cef_api_hash(CEF_API_VERSION, 0), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"probe", "--type=renderer"};
        if (c.existing) {
            argv.push_back(c.existing->empty() ? "--disable-features"
                                               : "--disable-features=" + *c.existing);
        }
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        cef_main_args_t args{static_cast<int>(argv.size()), pointers.data()};

        auto* app = new engine_test::Counted<cef_app_t>();
        app->table.on_before_command_line_processing = &merge_in_callback;
        g_merge = &c;
        g_merged = "<not called>";
        EXPECT_EQ(cef_execute_process(&args, &app->table, nullptr), 0);
        EXPECT_EQ(g_merged, c.merged);
        engine_test::release(&app->table);
    }
}

}  // namespace
