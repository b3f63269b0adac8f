// The engine layer in this process: strings, command lines, sub-process dispatch, the
// start-up/shutdown cycle with its references and threads, scheme factories and the
// remote-debugging port it does not open.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "program_objects.h"

// Drives the engine's C interface inside the test process and checks what it calls back, on which
// thread, and which references it keeps. The callbacks of the counted program objects write into
// one Calls record, reached through a global that the fixture sets for the length of a test. A
// typical test starts the engine, waits for the context signal from the UI thread, shuts down, and
// then releases its own reference to the app. Tests of strings and version need no running engine,
// and the last one probes a loopback port. The function declared here has C linkage and returns
// the API version, to be compared with the one seen from C++.
extern "C" int engine_header_compiles_as_c(void);

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// ---- The program objects of these tests ------------------------------------------------

struct Calls {
    int command_lines = 0;
    bool command_line_on_caller = false;
    std::string process_type;
    int scheme_calls = 0;
    // One result for each add_custom_scheme call, in call order, to be compared with
    // kSchemeResults.
    std::vector<int> scheme_results;
    std::atomic<int> handlers_asked{0};
    std::atomic<int> handlers_freed{0};
    // Set on another thread than the one that starts the engine, so a test waits on it before
    // reading what the context callback left behind.
    Signal context_initialized;  // the UI thread's name
    // This hook and the next are optional: a test that leaves them empty gets the plain recording.
    std::function<void(cef_command_line_t*)> edit_command_line;
    std::function<void()> on_context;
    std::thread::id caller;
};

// The callbacks get no pointer to the fixture, so they find its record here. They use it
// unchecked, which means a test has to shut its engine down before TearDown sets this to null.
Calls* g_calls = nullptr;

// Linux limits a thread name to 16 bytes with its terminator, so the buffer is large enough. Being
// zeroed, it reads as empty if the call fails.
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

void on_context_initialized(cef_browser_process_handler_t*) {
    // The hook runs before the signal is set, so a test that has waited for the signal can read
    // what the hook wrote.
    if (g_calls->on_context) g_calls->on_context();
    g_calls->context_initialized.set(thread_name());
}

// The new handler's only reference goes to the caller and none is kept here. handlers_freed
// therefore rises only when the engine lets the handler go.
cef_browser_process_handler_t* get_handler(cef_app_t*) {
    ++g_calls->handlers_asked;
    auto* handler = new Counted<cef_browser_process_handler_t>(&g_calls->handlers_freed);
    handler->table.on_context_initialized = &on_context_initialized;
    return &handler->table;
}

void on_command_line(cef_app_t*, const cef_string_t* type, cef_command_line_t* line) {
    ++g_calls->command_lines;
    g_calls->command_line_on_caller = std::this_thread::get_id() == g_calls->caller;
    // A main process passes a null type. Recording it as "<null>" keeps it apart from a type that
    // is present but empty.
    g_calls->process_type = type ? utf8(type) : "<null>";
    if (g_calls->edit_command_line) g_calls->edit_command_line(line);
    // The callback owns the reference it was passed, so it gives it back after the hook has
    // finished with the line.
    release(line);
}

// The registrar is not released, unlike the command line above: CEF lends it for the length of the
// callback and it carries no reference count.
void on_schemes(cef_app_t*, cef_scheme_registrar_t* registrar) {
    ++g_calls->scheme_calls;
    struct Case {
        const char* name;
        int options;
    };
    // Valid ones first; then a repeat, letter case, a built-in web scheme, a bad first
    // character, an unknown option bit and no name.
    for (Case c : {Case{"mirn-ipc", 121}, Case{"mirn-app", 25}, Case{"mirn-ipc", 1},
                   Case{"Mirn-x", 1}, Case{"https", 1}, Case{"1abc", 1}, Case{"mirn-y", 2}}) {
        Text name(c.name);
        g_calls->scheme_results.push_back(
            registrar->add_custom_scheme(registrar, name.get(), c.options));
    }
    // The null name adds an eighth result after the seven from the table.
    g_calls->scheme_results.push_back(registrar->add_custom_scheme(registrar, nullptr, 1));
}

// Only the first two registrations succeed. The repeat of "mirn-ipc" fails even though its options
// differ from the first.
const std::vector<int> kSchemeResults = {1, 1, 0, 0, 0, 0, 0, 0};

// The caller gets the object's single reference and must release it. When `freed` is given, it
// counts the object's destruction.
Counted<cef_app_t>* new_app(std::atomic<int>* freed = nullptr) {
    auto* app = new Counted<cef_app_t>(freed);
    app->table.on_before_command_line_processing = &on_command_line;
    app->table.on_register_custom_schemes = &on_schemes;
    app->table.get_browser_process_handler = &get_handler;
    return app;
}

// Owns the text behind argv. The pointers lead into `items`, so the strings must not be changed in
// length or moved once they are taken; a short string may keep its characters inside the object
// itself.
struct Args {
    std::vector<std::string> items;
    std::vector<char*> pointers;
    cef_main_args_t main{};

    explicit Args(std::vector<std::string> list) : items(std::move(list)) {
        for (auto& item : items) pointers.push_back(item.data());
        // argv ends in a null pointer by C convention. argc is taken from `items`, so the
        // terminator is not counted.
        pointers.push_back(nullptr);
        main.argc = static_cast<int>(items.size());
        main.argv = pointers.data();
    }
};

struct Settings {
    Text root;
    Text cache;
    cef_settings_t value{};

    Settings(const std::string& root_path, const std::string& cache_path, int port = 0)
        : root(root_path), cache(cache_path) {
        // The engine refuses a settings struct whose size is not the expected one, as
        // RefusesCallsItCannotHonour shows with a size one byte smaller.
        value.size = sizeof value;
        value.no_sandbox = 1;
        // Required: the engine refuses to start with this at 0.
        value.multi_threaded_message_loop = 1;
        value.windowless_rendering_enabled = 1;
        value.root_cache_path = *root.get();  // borrowed: `root` keeps ownership
        value.cache_path = *cache.get();
        value.remote_debugging_port = port;
    }
};

class Engine : public testing::Test {
  protected:
    void SetUp() override {
        // Picks the API version before the other engine calls of the test. A fatal failure in
        // SetUp makes GoogleTest skip the test body.
        ASSERT_NE(cef_api_hash(CEF_API_VERSION, 0), nullptr);
        calls_.caller = std::this_thread::get_id();
        g_calls = &calls_;
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // `pattern` holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "mirn-engine-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        // None of these three levels exists yet, so the engine has to create the parents as well
        // as the root itself.
        root_ = (scratch_ / "cache" / "app" / "cef").string();
    }
    void TearDown() override {
        g_calls = nullptr;
        fs::remove_all(scratch_);
    }

    // Starts the engine with a fresh app whose own reference is released at once.
    bool start(int port = 0, std::atomic<int>* app_freed = nullptr) {
        // Both objects end with this function, so the engine can use their text only during
        // cef_initialize and must copy what it needs later.
        Settings settings(root_, root_ + "/default", port);
        Args args({"mirn-test", "--url=http://127.0.0.1/"});
        app_ = new_app(app_freed);
        // The count goes from 1 to 2 here, to 3 when the engine takes its own, and back to 2 after
        // the release below. If the start fails it ends at 1. Either way the test must release
        // app_ once, and do so before calling start again, which overwrites the pointer.
        app_->refs++;  // the test keeps one to watch the engine's
        int ok = cef_initialize(&args.main, &settings.value, &app_->table, nullptr);
        release(&app_->table);
        return ok == 1;
    }

    Calls calls_;
    fs::path scratch_;
    std::string root_;
    Counted<cef_app_t>* app_ = nullptr;
};

// ---- API selection and strings ---------------------------------------------------------

TEST(EngineApiHash, OnlyTheOfferedVersionAndEntry) {
    const char* hash = cef_api_hash(CEF_API_VERSION, 0);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(std::strlen(hash), 40u);
    EXPECT_EQ(std::string(hash).find_first_not_of("0123456789abcdef"), std::string::npos);
    // Only entry 0 gives a hash for the supported version, and the next line shows that another
    // version gives none.
    EXPECT_EQ(cef_api_hash(CEF_API_VERSION, 1), nullptr);
    EXPECT_EQ(cef_api_hash(15000, 0), nullptr);
    EXPECT_EQ(engine_header_compiles_as_c(), CEF_API_VERSION);
}

TEST(EngineVersion, NamesTheRendererLibraryThatRuns) {
    // Asked before any API selection, as the program's start-up does.
    EXPECT_EQ(std::string(cef_version_text()),
              std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION);
}

TEST(EngineStrings, ConversionsReplaceInvalidInputAndSayso) {
    struct Case {
        std::string in;
        std::u16string utf16;
        std::string back;
        int valid;
    };
    // Each row holds the UTF-8 input, the expected UTF-16, the text converted back, and whether
    // the input was valid. A stray 0xff and a cut-off two-byte sequence each become one U+FFFD,
    // which is ef bf bd in UTF-8.
    const Case cases[] = {
        {"", u"", "", 1},
        {"mirn-ipc", u"mirn-ipc", "mirn-ipc", 1},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xac", u"caf\u00e9 \U0001F3AC", "caf\xc3\xa9 \xf0\x9f\x8e\xac",
         1},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3), 1},
        {"x\xffy", u"x\uFFFDy", "x\xef\xbf\xbdy", 0},
        {"\xe2\x82", u"\uFFFD", "\xef\xbf\xbd", 0},
    };
    for (const auto& c : cases) {
        cef_string_t wide{};
        EXPECT_EQ(cef_string_utf8_to_utf16(c.in.data(), c.in.size(), &wide), c.valid) << c.in;
        // The length is used rather than a terminator, because one row has a zero character in its
        // middle.
        EXPECT_EQ(std::u16string(wide.str, wide.length), c.utf16) << c.in;
        cef_string_utf8_t narrow{};
        // Succeeds for the invalid rows too: the replacement character put in by the first
        // conversion is itself valid text.
        EXPECT_EQ(cef_string_utf16_to_utf8(wide.str, wide.length, &narrow), 1);
        EXPECT_EQ(std::string(narrow.str, narrow.length), c.back);
        cef_string_utf8_clear(&narrow);
        cef_string_utf16_clear(&wide);
        cef_string_utf16_clear(&wide);  // clearing twice is harmless
    }
    // A lone surrogate cannot become UTF-8.
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    cef_string_utf8_t narrow{};
    EXPECT_EQ(cef_string_utf16_to_utf8(lone, 3, &narrow), 0);
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(std::string(narrow.str, narrow.length),
              "a\xef\xbf\xbd"
              "b");
    cef_string_utf8_clear(&narrow);
    EXPECT_EQ(cef_string_utf8_to_utf16("x", 1, nullptr), 0);
}

TEST(EngineStrings, SetCopiesEvenFromItself) {
    std::u16string source = u"first";
    cef_string_t owned{};
    ASSERT_EQ(cef_string_utf16_set(source.data(), source.size(), &owned), 1);
    // Changing the source afterwards would show through if the call had kept the pointer instead
    // of copying.
    source[0] = u'X';
    EXPECT_EQ(std::u16string(owned.str, owned.length), u"first");
    // Source and destination overlap: three characters from offset 1 of "first" are "irs". The old
    // buffer must not be freed before they have been copied.
    ASSERT_EQ(cef_string_utf16_set(owned.str + 1, 3, &owned), 1);  // its own text
    EXPECT_EQ(std::u16string(owned.str, owned.length), u"irs");
    cef_string_utf16_clear(&owned);
    cef_string_userfree_utf16_free(nullptr);
}

TEST(EngineStrings, ListsKeepOrderAndCopies) {
    cef_string_list_t list = cef_string_list_alloc();
    {
        // This text is gone before the list is read, so the list must hold a copy of its own.
        Text a("a.png");
        cef_string_list_append(list, a.get());
    }
    // A null string is stored as an empty entry, not skipped, which is why the size below is 3.
    cef_string_list_append(list, nullptr);
    Text b("b");
    cef_string_list_append(list, b.get());
    ASSERT_EQ(cef_string_list_size(list), 3u);
    std::vector<std::string> read;
    cef_string_t value{};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(cef_string_list_value(list, i, &value), 1);
        read.push_back(utf8(&value));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"a.png", "", "b"}));
    // Valid indexes end at size - 1, so 3 is refused.
    EXPECT_EQ(cef_string_list_value(list, 3, &value), 0);
    cef_string_utf16_clear(&value);
    cef_string_list_free(list);
    EXPECT_EQ(cef_string_list_size(nullptr), 0u);
    cef_string_list_free(nullptr);
}

// ---- Sub-processes and the command line ------------------------------------------------

TEST_F(Engine, ExecuteProcessWithoutTypeCallsNothing) {
    auto* app = new_app();
    // Four ways of naming no type: no switch, an empty value, no value, and a switch behind "--",
    // which ends the switches. The result is -1, with which CEF tells a program to carry on as the
    // main process.
    for (auto argv :
         {std::vector<std::string>{"helper"}, std::vector<std::string>{"helper", "--type="},
          std::vector<std::string>{"helper", "--type"},
          std::vector<std::string>{"helper", "--", "--type=renderer"}}) {
        Args args(argv);
        EXPECT_EQ(cef_execute_process(&args.main, &app->table, nullptr), -1) << argv.back();
    }
    EXPECT_EQ(cef_execute_process(nullptr, &app->table, nullptr), -1);
    EXPECT_EQ(calls_.command_lines, 0);
    EXPECT_EQ(calls_.scheme_calls, 0);
    EXPECT_EQ(calls_.handlers_asked, 0);
    // The engine kept no reference, so the release below is the last one.
    EXPECT_EQ(app->count(), 1);
    release(&app->table);
}

TEST_F(Engine, ExecuteProcessRunsTheCallbacksForItsType) {
    auto* app = new_app();
    std::vector<std::pair<std::string, std::string>> seen;
    calls_.edit_command_line = [&](cef_command_line_t* line) {
        for (auto name : {"type", "a", "flag", "empty", "eq", "dup", "single", "after", "pos"})
            seen.emplace_back(name, switch_value(line, name));
    };
    // "--eq=x=y" splits at the first equals sign and gives "x=y". Of the two "--dup" the later
    // wins. "-single" has one dash, "pos" has none and "--after" follows the terminator, so none
    // of the three is a switch.
    Args args({"helper", "--type=renderer", "--a=b", "--flag", "--empty=", "--eq=x=y", "pos",
               "-single", "--=v", "--dup=1", "--dup=2", "--", "--after=1"});
    EXPECT_EQ(cef_execute_process(&args.main, &app->table, nullptr), 0);
    EXPECT_EQ(calls_.command_lines, 1);
    EXPECT_TRUE(calls_.command_line_on_caller);
    EXPECT_EQ(calls_.process_type, "renderer");
    EXPECT_EQ(calls_.scheme_calls, 1);
    EXPECT_EQ(calls_.scheme_results, kSchemeResults);
    EXPECT_EQ(calls_.handlers_asked, 0);  // a sub-process has no browser-process handler
    // "<absent>" marks a switch that is not there, while an empty text marks one without a value,
    // as for "flag" and "empty".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"type", "renderer"}, {"a", "b"},   {"flag", ""},           {"empty", ""},
        {"eq", "x=y"},        {"dup", "2"}, {"single", "<absent>"}, {"after", "<absent>"},
        {"pos", "<absent>"}};
    EXPECT_EQ(seen, expected);
    release(&app->table);
}

TEST_F(Engine, CommandLineEditsReplaceValues) {
    auto* app = new_app();
    std::vector<std::string> after;
    calls_.edit_command_line = [&](cef_command_line_t* line) {
        Text a("a"), c("c"), eq("eq"), fresh("fresh"), v("v");
        line->append_switch_with_value(line, a.get(), c.get());
        // Adding an existing switch without a value clears the old one, so "eq" goes from "1" to
        // empty.
        line->append_switch(line, eq.get());
        line->append_switch_with_value(line, fresh.get(), v.get());
        // A null value also empties the switch, yet "fresh" stays present, which the check for
        // "has" confirms.
        line->append_switch_with_value(line, fresh.get(), nullptr);
        line->append_switch(line, nullptr);  // ignored
        for (auto name : {"a", "eq", "fresh"}) after.push_back(switch_value(line, name));
        after.push_back(has_switch(line, "fresh") ? "has" : "lacks");
        after.push_back(has_switch(line, "") ? "has empty" : "no empty");
    };
    Args args({"helper", "--type=gpu-process", "--a=b", "--eq=1"});
    EXPECT_EQ(cef_execute_process(&args.main, &app->table, nullptr), 0);
    EXPECT_EQ(after, (std::vector<std::string>{"c", "", "", "has", "no empty"}));
    release(&app->table);
}

// ---- Start-up and shutdown -------------------------------------------------------------

TEST_F(Engine, StartRunsAppCallbacksThenTheContextOnTheUiThread) {
    std::atomic<int> app_freed{0};
    std::string edited;
    calls_.edit_command_line = [&](cef_command_line_t* line) {
        Text name("disable-features"), value("Translate");
        line->append_switch_with_value(line, name.get(), value.get());
        // "url" comes from the arguments given in start(), so the callback sees the program's own
        // command line and not an empty one.
        edited = switch_value(line, "url");
    };
    ASSERT_TRUE(start(0, &app_freed));
    EXPECT_EQ(cef_get_exit_code(), 0);
    EXPECT_EQ(calls_.command_lines, 1);
    EXPECT_TRUE(calls_.command_line_on_caller);
    EXPECT_EQ(calls_.process_type, "<null>");
    EXPECT_EQ(edited, "http://127.0.0.1/");
    EXPECT_EQ(calls_.scheme_results, kSchemeResults);
    EXPECT_EQ(calls_.handlers_asked, 1);
    // The context callback runs on the UI thread and may come after cef_initialize has returned,
    // so its value can be read only after this wait.
    ASSERT_TRUE(calls_.context_initialized.wait());
    EXPECT_EQ(calls_.context_initialized.value(), "mirn-engine-ui");
    EXPECT_EQ(app_->count(), 2);  // the test's and the engine's own

    cef_shutdown();
    // Shutdown drops the engine's reference to the app and its handler, leaving the test as the
    // sole owner. The release below then frees the app.
    EXPECT_EQ(app_->count(), 1);
    EXPECT_EQ(calls_.handlers_freed, 1);
    release(&app_->table);
    EXPECT_EQ(app_freed, 1);
}

TEST_F(Engine, CacheDirectoriesAreCreatedPrivate) {
    ASSERT_TRUE(start());
    cef_shutdown();
    for (fs::path dir : {scratch_ / "cache", scratch_ / "cache" / "app", fs::path(root_),
                         fs::path(root_) / "default"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
        // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
        // 0700 and not merely include it.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    struct stat st {};
    ASSERT_EQ(stat(scratch_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // mkdtemp's, left alone
    // Released here because the second start below stores a new app in app_.
    release(&app_->table);

    // A path through a regular file cannot be made.
    {
        std::FILE* f = std::fopen((scratch_ / "file").c_str(), "w");
        std::fclose(f);
    }
    // "file" is a regular file, so no directory can be made beneath it and the start must fail.
    root_ = (scratch_ / "file" / "cef").string();
    EXPECT_FALSE(start());
    EXPECT_EQ(cef_get_exit_code(), CEF_RESULT_CODE_INIT_FAILED);
    release(&app_->table);
}

TEST_F(Engine, StartsAndStopsAgainWithTheSameCache) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(start()) << round;
        // While it runs, another start is refused and the running engine is untouched.
        auto* other = new_app();
        Settings settings(root_, root_);
        Args args({"mirn-test"});
        EXPECT_EQ(cef_initialize(&args.main, &settings.value, &other->table, nullptr), 0);
        EXPECT_EQ(cef_get_exit_code(), CEF_RESULT_CODE_INIT_FAILED);
        // A refused start leaves the caller's count as it was, so this single release is enough.
        EXPECT_EQ(other->count(), 1);
        release(&other->table);
        cef_shutdown();
        cef_shutdown();  // a second shutdown does nothing
        release(&app_->table);
    }
    // One handler for each round. calls_ lasts for the whole test, so the count runs on across
    // both starts.
    EXPECT_EQ(calls_.handlers_freed, 2);
}

TEST_F(Engine, RefusesCallsItCannotHonour) {
    // Each entry spoils one condition of a call that would otherwise be accepted. The last only
    // needs a sandbox pointer that is not null, so it uses the address of the variable itself.
    std::vector<std::function<void(cef_settings_t&, void*&)>> breakers = {
        [](cef_settings_t& s, void*&) { s.size = sizeof s - 1; },
        [](cef_settings_t& s, void*&) { s.multi_threaded_message_loop = 0; },
        [](cef_settings_t& s, void*&) { s.external_message_pump = 1; },
        [](cef_settings_t&, void*& sandbox) { sandbox = &sandbox; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        Settings settings(root_, root_);
        void* sandbox = nullptr;
        breakers[i](settings.value, sandbox);
        auto* app = new_app();
        Args args({"mirn-test"});
        EXPECT_EQ(cef_initialize(&args.main, &settings.value, &app->table, sandbox), 0) << i;
        EXPECT_EQ(cef_get_exit_code(), CEF_RESULT_CODE_INIT_FAILED) << i;
        EXPECT_EQ(app->count(), 1) << i;
        release(&app->table);
    }
    // The refusals come before any app callback has run.
    EXPECT_EQ(calls_.command_lines, 0);
    EXPECT_EQ(cef_initialize(nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(start());  // nothing of the refused calls stayed behind
    cef_shutdown();
    release(&app_->table);
}

TEST_F(Engine, CallbacksCannotReenterStartUpOrShutdown) {
    // -1 tells a callback that never ran from a start that was refused with 0.
    int inner = -1;
    calls_.edit_command_line = [&](cef_command_line_t*) {
        auto* app = new_app();
        // This path is used nowhere else, so its absence at the end shows that the refused start
        // did not get as far as creating directories.
        Settings settings(root_ + "-2", "");
        Args args({"inner"});
        inner = cef_initialize(&args.main, &settings.value, &app->table, nullptr);
        release(&app->table);
        cef_shutdown();  // refused too
    };
    // Shutdown on the UI thread would join itself: refused, without hanging.
    calls_.on_context = [] { cef_shutdown(); };
    ASSERT_TRUE(start());
    EXPECT_EQ(inner, 0);
    // The signal is set after the hook, so once the wait returns, the shutdown call on the UI
    // thread has already come back.
    ASSERT_TRUE(calls_.context_initialized.wait());
    // Still running: a second start is refused.
    auto* other = new_app();
    Settings settings(root_ + "-3", "");
    Args args({"mirn-test"});
    EXPECT_EQ(cef_initialize(&args.main, &settings.value, &other->table, nullptr), 0);
    release(&other->table);
    cef_shutdown();
    release(&app_->table);
    EXPECT_FALSE(fs::exists(root_ + "-2"));
}

TEST_F(Engine, SchemeFactoriesAreKeptUntilReplacedOrShutDown) {
    auto* first = new Counted<cef_scheme_handler_factory_t>;
    auto* second = new Counted<cef_scheme_handler_factory_t>;
    auto* third = new Counted<cef_scheme_handler_factory_t>;
    Text ipc("mirn-ipc"), ipc_upper("MIRN-IPC"), app("mirn-app"), other("mirn-other");
    Text localhost("localhost"), localhost_upper("LOCALHOST"), any("");
    // Before a start the registration is refused and no reference is taken.
    EXPECT_EQ(cef_register_scheme_handler_factory(ipc.get(), localhost.get(), &first->table), 0);
    EXPECT_EQ(first->count(), 1);

    // The engine is usable once it reports its context.
    int from_context = -1;
    // This hook runs on the UI thread, so it covers registering from there, while the other calls
    // come from the test's thread.
    calls_.on_context = [&] {
        from_context =
            cef_register_scheme_handler_factory(app.get(), localhost.get(), &third->table);
    };
    ASSERT_TRUE(start());
    ASSERT_TRUE(calls_.context_initialized.wait());
    EXPECT_EQ(from_context, 1);
    EXPECT_EQ(cef_register_scheme_handler_factory(ipc.get(), localhost.get(), &first->table), 1);
    EXPECT_EQ(first->count(), 2);
    // Scheme and domain match without regard to letter case, so this replaces the first factory
    // instead of adding a second entry.
    EXPECT_EQ(
        cef_register_scheme_handler_factory(ipc_upper.get(), localhost_upper.get(), &second->table),
        1);
    EXPECT_EQ(first->count(), 1);  // replaced
    EXPECT_EQ(second->count(), 2);
    // "mirn-other" was not among the schemes accepted in on_schemes, so no factory can be set for
    // it.
    EXPECT_EQ(cef_register_scheme_handler_factory(other.get(), any.get(), &third->table), 0);
    // A null factory removes the entry and still reports success.
    EXPECT_EQ(cef_register_scheme_handler_factory(ipc.get(), localhost.get(), nullptr), 1);
    EXPECT_EQ(second->count(), 1);  // removed
    EXPECT_EQ(cef_register_scheme_handler_factory(app.get(), any.get(), &third->table), 1);
    // One reference is the test's, one came from the hook's registration for localhost, and one
    // from the line above.
    EXPECT_EQ(third->count(), 3);  // kept for two domains
    cef_shutdown();
    EXPECT_EQ(third->count(), 1);
    EXPECT_EQ(cef_register_scheme_handler_factory(app.get(), any.get(), &third->table), 0);
    for (auto* f : {first, second, third}) release(&f->table);
    release(&app_->table);
}

TEST_F(Engine, CreateBrowserRefusesWhatItCannotMakeAndKeepsNoReference) {
    auto* client = new Counted<cef_client_t>;
    Text url("http://127.0.0.1/");
    // Builds a complete request and lets `edit` spoil one part of it, so each refusal below has a
    // single cause.
    auto request = [&](const std::function<void(cef_window_info_t&, cef_browser_settings_t&)>& edit,
                       cef_dictionary_value_t* extra = nullptr) {
        cef_window_info_t window{};
        window.size = sizeof window;
        window.windowless_rendering_enabled = 1;
        cef_browser_settings_t browser{};
        browser.size = sizeof browser;
        edit(window, browser);
        return cef_browser_host_create_browser(&window, &client->table, url.get(), &browser, extra,
                                               nullptr);
    };
    auto as_is = [](cef_window_info_t&, cef_browser_settings_t&) {};
    // The same unedited request is accepted further down, so the missing engine is the only reason
    // for this refusal.
    EXPECT_EQ(request(as_is), 0);  // no engine
    ASSERT_TRUE(start());
    EXPECT_EQ(request([](auto& w, auto&) { w.size = 1; }), 0);
    EXPECT_EQ(request([](auto&, auto& b) { b.size = 1; }), 0);
    EXPECT_EQ(request([](auto& w, auto&) { w.windowless_rendering_enabled = 0; }), 0);
    auto* extra = new Counted<cef_dictionary_value_t>;
    EXPECT_EQ(request(as_is, &extra->table), 0);
    // A refused request leaves the dictionary's count alone, and the caller still has to release
    // it.
    EXPECT_EQ(extra->count(), 1);
    release(&extra->table);
    EXPECT_EQ(client->count(), 1);

    // Requested: the engine holds the client until it is done with the browser. Without a main
    // loop the page is never built; shutdown drops the browser all the same.
    EXPECT_EQ(request(as_is), 1);
    // Only a lower bound, as the engine may hold the client more than once. After shutdown the
    // count must be exactly 1 again.
    EXPECT_GE(client->count(), 2);
    cef_shutdown();
    EXPECT_EQ(client->count(), 1);
    release(&client->table);
    release(&app_->table);
}

// ---- Remote debugging ------------------------------------------------------------------

// A port nothing listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// One HTTP/1.1 exchange with 127.0.0.1:`port`; none when nothing answers.
std::optional<std::string> http_get(int port, const std::string& path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Limits each send and receive to five seconds, so a peer that stays silent cannot hang the
    // test.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    // Asking the peer to close the connection gives the read loop below its end.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the whole test process.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[1024];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Zero means the peer closed, and a negative result is an error or the timeout. Both end
        // the loop with whatever has arrived, so an empty result is returned only when connecting
        // fails.
        if (n <= 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// The engine has no remote debugger: a port in the settings is answered by one line, and nothing
// listens there.
TEST_F(Engine, RemoteDebuggingPortOpensNothingAndSaysSo) {
    int port = free_port();
    testing::internal::CaptureStderr();
    bool started = start(port);
    // Collected before the assertion below, so the capture has ended even if the start failed.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started);
    EXPECT_NE(err.find("mirn-engine: remote_debugging_port " + std::to_string(port) +
                       ": this engine has no remote debugger, so nothing listens there\n"),
              std::string::npos)
        << err;
    // No value means the connection itself failed. An open port with a silent peer would give an
    // empty string and fail this check.
    EXPECT_FALSE(http_get(port, "/json/version"));
    cef_shutdown();
    release(&app_->table);
}

}  // namespace
}  // namespace engine_test
