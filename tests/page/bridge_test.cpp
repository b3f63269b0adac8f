// The page bridge in a real WebKitGTK page under X, with the real dispatcher behind the
// framework's message entry: what the page sees of window.__MIRN_DESKTOP__, what each method
// sends, what comes back, and the events the pump delivers.
#include "lib/bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/desktop_info.h"
#include "commands/session.h"
#include "events/events.h"
#include "framework/names.h"
#include "host/cef/gdk_input/last_press/last_press.h"
#include "host/cef/nav/nav.h"
#include "state/desktop_state.h"
#include "support/http_server.h"
#include "support/page.h"

namespace {

namespace page = support::page;
using json::Value;

// The outcome of one page call, as a JSON object: {"ok": true, "value"} or {"ok": false, "error":
// the rejection's message}; a rejection that is no Error says so.
std::string settle(const std::string& call) {
    // The call is spliced in as page code and awaited, so a rejection and an exception thrown on
    // the spot both end in the catch. An undefined result becomes null because JSON has no
    // undefined and the "value" key would otherwise be lost.
    return "try { const value = await (" + call +
           "); return { ok: true, value: value === undefined ? null : value }; } catch (e) { "
           "return { ok: false, error: e instanceof Error ? e.message : 'not an Error: ' + "
           "String(e) }; }";
}

// Goes straight to the framework's invoke, past the bridge's own methods, so a test can send
// arguments those methods would never build. The command is quoted without escaping and must hold
// no quote or backslash; args is page code, such as "{ on: false }".
std::string raw_invoke(const std::string& command, const std::string& args) {
    return std::string("window.") + framework::INTERNALS_GLOBAL + ".invoke(\"" + command + "\", " +
           args + ")";
}

// Values the page returns come back through WebKit's own serialisation, which does not keep the
// order of keys: compare them without it.
nlohmann::json canon(const Value& value) {
    // nlohmann::json keeps object keys sorted, so parsing the dump again puts both sides in the
    // same key order. Arrays keep their order, and a list in the wrong order still fails the
    // comparison.
    return nlohmann::json::parse(value.dump());
}

// Builds the object settle() returns for a call that resolves. A command without a result is
// written ok(nullptr), since settle() turns undefined into null.
Value ok(Value value) {
    return Value{{"ok", true}, {"value", std::move(value)}};
}

// Builds the object settle() returns for a rejection. The whole message is compared, so the
// wording of an error is part of what these tests fix.
Value rejected(const std::string& error) {
    return Value{{"ok", false}, {"error", error}};
}

// Each test starts on a freshly loaded page, but the native state behind it belongs to the process
// and carries over: players, session slots and update checks made by one test are there for the
// next.
class Bridge : public ::testing::Test {
  protected:
    // The recorded calls are cleared after the load, so anything the page sent while loading is
    // not counted. A fatal failure here makes gtest skip the test body, so no test runs against a
    // page that did not load.
    void SetUp() override {
        // The page's server, as start-up sets it from the command line.
        host::cef::nav::set_remote(*url::parse(std::string(page::PAGE_ORIGIN) + "/"));
        auto loaded = page::load_page();
        ASSERT_TRUE(loaded) << loaded.error();
        page::clear_calls();
    }

    // The body is run as a function body and must use return to hand back a value. When the script
    // fails, this records a failure with the script's text and returns a null value, so the test
    // goes on and its later comparisons may fail as well.
    Value eval(const std::string& body) {
        auto value = page::run(body);
        EXPECT_TRUE(value) << value.error() << "\nin: " << body;
        return value ? std::move(value).value() : Value();
    }
};

TEST_F(Bridge, IsFrozenWithAFixedNonEnumerablePropertyOnWindow) {
    // The function is strict because writing to a frozen object or deleting a fixed property
    // throws a TypeError only in strict mode; sloppy code would ignore the attempt and throws()
    // would return false. The "still" field is read after all the attempts, to show that none of
    // them took effect.
    Value seen = eval(R"JS(return (function () {
  "use strict";
  const d = Object.getOwnPropertyDescriptor(window, "__MIRN_DESKTOP__");
  const b = window.__MIRN_DESKTOP__;
  const members = ["capabilities", "mpv", "window", "auth", "session", "updates", "discovery",
                   "diagnostics"];
  function throws(f) { try { f(); return false; } catch (e) { return e instanceof TypeError; } }
  return {
    writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
    frozen: Object.isFrozen(b),
    notFrozen: members.filter(function (m) { return !Object.isFrozen(b[m]); }),
    keys: Object.keys(b),
    assignWindow: throws(function () { window.__MIRN_DESKTOP__ = {}; }),
    assignMember: throws(function () { b.platform = "other"; }),
    assignMethod: throws(function () { b.mpv.load = null; }),
    deleteProperty: throws(function () { delete window.__MIRN_DESKTOP__; }),
    still: window.__MIRN_DESKTOP__ === b && b.mpv.load !== null && b.platform === "linux",
    identity: [b.bridgeVersion, b.appVersion, b.platform, b.capabilities],
  };
})();)JS");
    EXPECT_EQ(seen["writable"], false);
    EXPECT_EQ(seen["enumerable"], false);
    EXPECT_EQ(seen["configurable"], false);
    EXPECT_EQ(seen["frozen"], true);
    EXPECT_EQ(seen["notFrozen"], Value::array());
    // The comparison is of arrays, so the order of the members counts as well as their names. The
    // two emit functions the native side calls are listed too: they are ordinary enumerable
    // members.
    EXPECT_EQ(seen["keys"], Value({"bridgeVersion", "appVersion", "platform", "capabilities", "mpv",
                                   "window", "auth", "session", "updates", "discovery",
                                   "diagnostics", "__emit", "__emitShell"}));
    for (const char* attempt : {"assignWindow", "assignMember", "assignMethod", "deleteProperty"}) {
        EXPECT_EQ(seen[attempt], true) << attempt;
    }
    EXPECT_EQ(seen["still"], true);
    // The expected identity comes from the same DesktopInfo the desktop_info command answers with,
    // so a new version or capability needs no change here.
    Value info = commands::DesktopInfo::current().to_json();
    EXPECT_EQ(seen["identity"], Value({info["bridgeVersion"], info["appVersion"], info["platform"],
                                       info["capabilities"]}));
}

// The script may be run more than once in the same page, and the listeners registered on the first
// object must not be lost to a second one.
TEST_F(Bridge, RunningTheScriptAgainLeavesTheFirstObject) {
    auto script = shell::bridge_script();
    ASSERT_TRUE(script) << script.error();
    // A JSON string is also a valid JavaScript string literal, so the whole script can be embedded
    // in the test's code without escaping by hand.
    auto literal = json::to_compact(Value(*script));
    ASSERT_TRUE(literal);
    // The indirect form (0, eval) runs the script in the global scope, as a page script runs,
    // instead of inside the test's function. The final !!first keeps the test from passing when
    // both reads give undefined.
    Value same = eval("const first = window.__MIRN_DESKTOP__; (0, eval)(" + *literal +
                      "); return first === window.__MIRN_DESKTOP__ && !!first;");
    EXPECT_EQ(same, true);
}

// One row of the method table. The call is written without the "window.__MIRN_DESKTOP__." prefix,
// which the test adds; args are what the bridge sends after its own conversions, and outcome has
// the shape settle() returns.
struct MethodCase {
    std::string call;     // page code
    std::string command;  // what reaches the dispatcher
    Value args;
    Value outcome;
};

// What the raw calls expect while no player exists. The method table creates players but ends its
// mpv rows with mpv.destroy(), so it leaves none behind for a later test.
const std::string kNoPlayer = "mpv is not initialised";

// The cloud the sign-in commands talk to (MIRN_DESKTOP_CLOUD_API), set up by main().
support::HttpServer* cloud = nullptr;

// This is a function and not a constant because the server's address is known only at run time: a
// static initialiser would run before main() sets cloud and would read a null pointer. The 503 is
// the status main() gives the route.
std::string refused_sign_in() {
    return "the mirn cloud refused to start sign-in: HTTP status server error (503 Service "
           "Unavailable) for url (" +
           cloud->url("/device/code") + ")";
}

// Only the fixed beginning of the message. The detail that follows the last colon depends on
// libcurl, so the method test replaces it with "*" before comparing.
constexpr char kNoUpdateHost[] =
    "could not read the update manifest: error sending request for url "
    "(https://127.0.0.1:9/desktop-beta/latest.json): ";

// Every method but window.close (its own test closes the window): the arguments it builds and
// the answer of its command row.
// What a real player answers `mpv_init`, its version text left out.
Value created(int generation) {
    // The observed names are an array, which canon() leaves in order, so this list must follow the
    // order of the real answer. The generation is a parameter because it rises with every init:
    // the table's first init answers 1, the second 2.
    return ok({{"mpvVersion", "*"},
               {"observed",
                {"time-pos", "duration", "pause", "core-idle", "paused-for-cache",
                 "demuxer-cache-time", "eof-reached", "seeking", "speed", "volume", "mute", "width",
                 "height", "track-list", "hwdec-current", "file-format",
                 "video-out-params/pixelformat", "frame-drop-count", "decoder-frame-drop-count"}},
               {"generation", generation}});
}

// The rows run from top to bottom against one shared state, so their order matters. The two inits
// leave generation 2 current, which makes the later calls with 1, 3 or 7 stale. In the same way
// updates.getState() must come before updates.check(), since it expects the idle state.
std::vector<MethodCase> method_cases() {
    // What the bridge sends when the generation is missing or is not a number: mpv.destroy() and
    // mpv.command(['stop'], '2') both send null. A null generation is not checked against the
    // current one, so such calls reach the player.
    const Value null_gen = nullptr;
    const std::string stale = "mpv: stale generation";
    // Many rows show the bridge converting before it sends: 0 becomes false, the title 5 becomes
    // "5", a startSec of '9' becomes null and the extra z of a rectangle is dropped. The two loads
    // of 'u' show the order of the checks: generation 3 is refused as stale, while the current
    // generation 2 gets as far as the refusal of the URL.
    return {
        {"mpv.init()", "mpv_init", {{"config", Value::object()}}, created(1)},
        {"mpv.init({ hwdec: 'no' })", "mpv_init", {{"config", {{"hwdec", "no"}}}}, created(2)},
        {"mpv.load('https://media.test/a.mkv')",
         "mpv_load",
         {{"url", "https://media.test/a.mkv"},
          {"startSec", nullptr},
          {"headers", nullptr},
          {"generation", nullptr}},
         ok(nullptr)},
        {"mpv.load('u', { startSec: 12.5, headers: { A: 'b' } }, 3)",
         "mpv_load",
         {{"url", "u"}, {"startSec", 12.5}, {"headers", {{"A", "b"}}}, {"generation", 3}},
         rejected(stale)},
        {"mpv.load('u', { startSec: '9' }, 2)",
         "mpv_load",
         {{"url", "u"}, {"startSec", nullptr}, {"headers", nullptr}, {"generation", 2}},
         rejected("mpv: not allowed from the page")},
        {"mpv.command(['stop'], '2')",
         "mpv_command",
         {{"args", {"stop"}}, {"generation", null_gen}},
         ok(nullptr)},
        {"mpv.getProperty('pause', '1')",
         "mpv_get_property",
         {{"name", "pause"}, {"generation", null_gen}},
         ok(false)},
        {"mpv.setProperty('volume', 50, 1)",
         "mpv_set_property",
         {{"name", "volume"}, {"value", 50}, {"generation", 1}},
         rejected(stale)},
        {"mpv.observe(['pause'])",
         "mpv_observe",
         {{"names", {"pause"}}, {"generation", null_gen}},
         ok(nullptr)},
        {"mpv.setGeometry({ x: 1, y: 2, width: 3, height: 4, z: 5 }, 7)",
         "mpv_set_geometry",
         {{"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}, {"generation", 7}},
         rejected(stale)},
        {"mpv.destroy()", "mpv_destroy", {{"generation", null_gen}}, ok(nullptr)},
        {"window.setFullscreen(0)", "window_set_fullscreen", {{"on", false}}, ok(nullptr)},
        {"window.isFullscreen()", "window_is_fullscreen", Value::object(), ok(false)},
        {"window.isMaximized()", "window_is_maximized", Value::object(), ok(false)},
        // No window manager under X: the request goes out, the state stays.
        {"window.toggleMaximize()", "window_toggle_maximize", Value::object(), ok(true)},
        {"window.minimize()", "window_minimize", Value::object(), ok(nullptr)},
        // A valid id opens the trailer window (its own tests); ten characters are refused.
        {"window.openTrailer('abcDEF12_-', 5)",
         "trailer_open",
         {{"videoId", "abcDEF12_-"}, {"title", "5"}},
         rejected("Invalid YouTube video ID")},
        {"window.openExternal('mailto:someone@example.com')",
         "window_open_external",
         {{"url", "mailto:someone@example.com"}},
         rejected("only http(s) URLs can be opened externally")},
        // Nothing stored: no request but the sign-in's, which the cloud refuses.
        {"auth.getState()", "auth_get_state", Value::object(), ok(nullptr)},
        {"auth.storedIdentity()", "auth_stored_identity", Value::object(), ok(nullptr)},
        {"auth.sessionEnded()", "auth_session_ended", Value::object(), ok(nullptr)},
        {"auth.signIn()", "auth_sign_in", {{"showCode", false}}, rejected(refused_sign_in())},
        {"auth.signIn({ showCode: 1 })",
         "auth_sign_in",
         {{"showCode", true}},
         rejected(refused_sign_in())},
        {"auth.refreshToken()", "auth_refresh_token", Value::object(), ok(nullptr)},
        {"auth.signOut()", "auth_sign_out", Value::object(), ok(nullptr)},
        {"session.setActiveStop({ url: 'http://page.test/stop' })",
         "session_set_active_stop",
         {{"url", "http://page.test/stop"}},
         ok(nullptr)},
        // The program sends it at quit: another origin is refused at once.
        {"session.setActiveStop({ url: 'https://media.test/stop' })",
         "session_set_active_stop",
         {{"url", "https://media.test/stop"}},
         rejected("a stop URL must be on the page's origin")},
        {"session.setActiveStop({ url: 'ftp://media.test/stop' })",
         "session_set_active_stop",
         {{"url", "ftp://media.test/stop"}},
         rejected("a stop URL must be http(s)")},
        {"session.setActiveStop()",
         "session_set_active_stop",
         {{"url", ""}},
         rejected("a stop URL must be http(s)")},
        {"session.clearActiveStop()", "session_clear_active_stop", Value::object(), ok(nullptr)},
        {"session.setActiveRelease({ url: 'http://page.test/r', headers: { X: 'y' } })",
         "session_set_active_release",
         {{"url", "http://page.test/r"}, {"headers", {{"X", "y"}}}},
         ok(nullptr)},
        {"session.setActiveRelease({ url: 'http://other.test/r', headers: { X: 'y' } })",
         "session_set_active_release",
         {{"url", "http://other.test/r"}, {"headers", {{"X", "y"}}}},
         rejected("a release URL must be on the page's origin")},
        // Without a target: a rejection, never a synchronous throw.
        {"session.setActiveRelease()",
         "session_set_active_release",
         {{"url", ""}, {"headers", Value::object()}},
         rejected("a release URL must be http(s)")},
        {"session.clearActiveRelease()", "session_clear_active_release", Value::object(),
         ok(nullptr)},
        {"updates.getState()", "updates_get_state", Value::object(),
         ok({{"state", "idle"}, {"last_checked_ms", nullptr}})},
        // A test build's update host is a closed loopback port; libcurl's detail is left out.
        {"updates.check()", "updates_check", Value::object(),
         ok({{"state", "error"},
             {"message", std::string(kNoUpdateHost) + "*"},
             {"user_initiated", true},
             {"unreachable", true}})},
        {"updates.install()", "updates_install", Value::object(),
         rejected("update: nothing to install")},
        {"discovery.list()", "discovery_list", Value::object(), ok(Value::array())},
        {"diagnostics.pendingCrashRecords()", "crash_records_pending", Value::object(),
         ok(Value::array())},
        {"diagnostics.markCrashRecordsSent(['a', 2])",
         "crash_records_mark_sent",
         {{"ids", {"a", "2"}}},
         ok(0)},
        {"diagnostics.markCrashRecordsSent('a')",
         "crash_records_mark_sent",
         {{"ids", Value::array()}},
         ok(0)},
    };
}

TEST_F(Bridge, EveryMethodReachesItsCommandAndComesBack) {
    for (const auto& c : method_cases()) {
        SCOPED_TRACE(c.call);
        // Cleared for every row, so that the check for exactly one call below also catches a
        // method that sends twice or sends nothing.
        page::clear_calls();
        Value outcome = eval(settle("window.__MIRN_DESKTOP__." + c.call));
        // The player's version text differs between machines, so it is masked to match created().
        // The tests for "value" and for an object come first because most answers are null, a
        // boolean or a rejection, which have no such key.
        if (outcome.contains("value") && outcome["value"].is_object() &&
            outcome["value"].contains("mpvVersion")) {
            outcome["value"]["mpvVersion"] = "*";
        }
        if (c.command == "updates_check" && outcome["value"]["message"].is_string()) {
            std::string message = outcome["value"]["message"];
            // rfind with position 0 asks whether the message starts with the fixed text. The tail
            // is masked only then, so a failure for another reason keeps its full message and
            // fails the comparison.
            if (message.rfind(kNoUpdateHost, 0) == 0)
                outcome["value"]["message"] = std::string(kNoUpdateHost) + "*";
        }
        EXPECT_EQ(canon(outcome), canon(c.outcome));
        auto calls = page::calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].command, c.command);
        EXPECT_EQ(canon(calls[0].args), canon(c.args));
    }

    // Checked apart from the table because only some fields of the answer are fixed. The count of
    // 1 comes from the table's single updates.check() row; a second such row, or an earlier check
    // in the same process, would change it.
    Value diagnostics = eval(settle("window.__MIRN_DESKTOP__.updates.getDiagnostics()"));
    ASSERT_EQ(diagnostics["ok"], true) << diagnostics;
    EXPECT_EQ(diagnostics["value"]["checks"], 1);
    EXPECT_EQ(diagnostics["value"]["state"]["state"], "error");
    EXPECT_EQ(diagnostics["value"]["last_check"]["trigger"], "manual");
    EXPECT_EQ(diagnostics["value"]["last_check"]["result"], "error");
    EXPECT_EQ(diagnostics["value"]["transitions"].size(), 2u);
}

// The rejections are not looked at here: settle() turns them into ordinary values. What counts is
// the content of the two slots after a mix of accepted and refused calls.
TEST_F(Bridge, SessionSlotsFollowThePage) {
    // The slots live in the native state and not in the page, so whatever an earlier test stored
    // is taken out and dropped first.
    auto& state = page::state();
    (void)commands::take_active_stop(state);
    (void)commands::take_active_release(state);
    // The second stop replaces the first, and the third, on another origin, is refused without
    // clearing the slot, so "two" remains. Neither of the later releases displaces the first; the
    // https one differs from the page's origin by its scheme alone.
    for (const char* call : {"session.setActiveStop({ url: 'http://page.test/one' })",
                             "session.setActiveStop({ url: 'http://page.test/two' })",
                             "session.setActiveStop({ url: 'http://media.test/three' })",
                             "session.setActiveRelease({ url: 'http://page.test/r', headers: { "
                             "Auth: 't', X: '' } })",
                             "session.setActiveRelease({ url: 'HTTP://page.test/other' })",
                             "session.setActiveRelease({ url: 'https://page.test/other', "
                             "headers: {} })"}) {
        eval(settle(std::string("window.__MIRN_DESKTOP__.") + call));
    }
    // Taking empties the slot, so the second take finds nothing. The release below is read in the
    // same way.
    EXPECT_EQ(commands::take_active_stop(state), "http://page.test/two");
    EXPECT_EQ(commands::take_active_stop(state), std::nullopt);
    auto release = commands::take_active_release(state);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->url, "http://page.test/r");
    // A header with an empty value is kept as it is and not dropped.
    EXPECT_EQ(release->headers, (std::map<std::string, std::string>{{"Auth", "t"}, {"X", ""}}));
    EXPECT_EQ(commands::take_active_release(state), std::nullopt);
}

// One raw call. Here args is page code and not a value, because it is pasted into the invoke call
// as written.
struct RawCase {
    std::string command;
    std::string args;  // page code
    Value outcome;
};

TEST_F(Bridge, RawInvokeAnswersWithTheFrameworkAndCommandTexts) {
    // Builds the text for a missing argument, in which both the key and the command appear twice.
    auto missing = [](const std::string& key, const std::string& command) {
        return "invalid args `" + key + "` for command `" + command + "`: command " + command +
               " missing required key " + key;
    };
    // Arguments are checked before the command does its work: a generation of 1.5 is refused for
    // its type although there is no player, and a release without headers is refused before its
    // foreign origin is noticed. Unknown keys are ignored. A rectangle given as an array of four
    // numbers is accepted, since that call fails only for want of a player.
    const RawCase cases[] = {
        {"window_set_fullscreen", "{}", rejected(missing("on", "window_set_fullscreen"))},
        {"window_set_fullscreen", "{ on: 'yes' }",
         rejected("invalid args `on` for command `window_set_fullscreen`: invalid type: string "
                  "\"yes\", expected a boolean")},
        {"window_set_fullscreen", "{ on: false, unnamed: 1 }", ok(nullptr)},
        {"session_set_active_release", "{ url: 'https://media.test/r' }",
         rejected(missing("headers", "session_set_active_release"))},
        {"session_set_active_release", "{ url: 'https://media.test/r', headers: { a: 1 } }",
         rejected("invalid args `headers` for command `session_set_active_release`: invalid "
                  "type: integer `1`, expected a string")},
        {"window_start_drag", "{}", rejected("no pointer press to drag from")},
        {"debug_report", "{ message: 'from the page' }", ok(nullptr)},
        {"debug_report", "{}", rejected(missing("message", "debug_report"))},
        // Task commands: argument errors come back through the task's answer.
        {"mpv_load", "{}", rejected(missing("url", "mpv_load"))},
        {"mpv_load", "{ url: 'u', generation: null }", rejected(kNoPlayer)},
        {"mpv_get_property", "{ name: 'pause', generation: 1.5 }",
         rejected("invalid args `generation` for command `mpv_get_property`: invalid type: "
                  "floating point `1.5`, expected u32")},
        {"mpv_get_property", "{ name: 'pause', generation: -1 }",
         rejected("invalid args `generation` for command `mpv_get_property`: invalid value: "
                  "integer `-1`, expected u32")},
        {"mpv_set_geometry", "{ rect: { x: 1, y: 2, width: 3 } }",
         rejected("invalid args `rect` for command `mpv_set_geometry`: missing field `height`")},
        {"mpv_set_geometry", "{ rect: [10, 20, 640, 360] }", rejected(kNoPlayer)},
        {"mpv_init", "{ config: null }",
         rejected("invalid args `config` for command `mpv_init`: invalid type: null, expected "
                  "struct MpvInitConfig")},
        {"mpv_set_property", "{ name: 'pause' }", rejected(missing("value", "mpv_set_property"))},
        {"crash_records_mark_sent", "{ ids: [] }", ok(0)},
        {"auth_sign_in", "{ showCode: 'yes' }",
         rejected("invalid args `showCode` for command `auth_sign_in`: invalid type: string "
                  "\"yes\", expected a boolean")},
        {"desktop_info", "{}", ok(commands::DesktopInfo::current().to_json())},
        // Names outside the table never reach a command.
        {"window_close ", "{}", rejected("command \"window_close \" is not allowed")},
        {"no_such_command", "{}", rejected("command no_such_command is not allowed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(canon(eval(settle(raw_invoke(c.command, c.args)))), canon(c.outcome));
    }
}

TEST_F(Bridge, PagesWithoutTheInternalsGetTheUnavailableText) {
    // Replaces the page SetUp() loaded with one on another origin, where the bridge object exists
    // but its calls have nothing to go through.
    ASSERT_TRUE(
        page::load("<!doctype html><p>elsewhere</p>", std::string(page::OTHER_ORIGIN) + "/"));
    // Walks the methods by Object.keys, so a new one is covered without being listed here. The
    // subscribe helpers are left out because they only register a listener inside the page and
    // send nothing. A call that resolves adds its own name to the list, which makes the culprit
    // visible.
    Value seen = eval(R"JS(const b = window.__MIRN_DESKTOP__;
const texts = [];
for (const area of ["mpv", "window", "auth", "session", "updates", "discovery", "diagnostics"]) {
  for (const name of Object.keys(b[area])) {
    if (name.startsWith("subscribe")) continue;
    try { await b[area][name]({}); texts.push("resolved: " + area + "." + name); }
    catch (e) { texts.push(e instanceof Error ? e.message : "not an Error"); }
  }
}
return texts;)JS");
    ASSERT_TRUE(seen.is_array());
    // The exact size matters because the loop below would pass on an empty list. A new page
    // command has to raise this number.
    EXPECT_EQ(seen.size(), 33u);  // the 34 page commands but window_start_drag, which has none
    for (const auto& text : seen) EXPECT_EQ(text, "mirn desktop IPC is unavailable on this origin");
    // The refusal is made inside the page: no call got as far as the dispatcher.
    EXPECT_TRUE(page::calls().empty());
}

TEST_F(Bridge, SubscribeHelpersCheckTheirListenerAndUnsubscribeOnce) {
    // The same function is registered twice on purpose. The second first() must not remove the
    // registration that second stands for, which it would do if listeners were removed by
    // comparing functions. Event 1 therefore still arrives, and event 2, sent after second(), does
    // not.
    Value seen = eval(R"JS(const b = window.__MIRN_DESKTOP__;
function error(f) { try { f(); return "no error"; } catch (e) { return e.constructor.name + ": " + e.message; } }
const errors = [error(() => b.mpv.subscribe(1)), error(() => b.mpv.subscribeBatch("x")),
                error(() => b.auth.subscribe(null)), error(() => b.updates.subscribe()),
                error(() => b.discovery.subscribe({}))];
const got = [];
function f(e) { got.push(e.n); }
const first = b.mpv.subscribe(f);
first();
const second = b.mpv.subscribe(f);
first();  // a second call does nothing, even with f registered again
b.__emit({ n: 1 });
second();
b.__emit({ n: 2 });
return { errors: errors, got: got };)JS");
    // Four of the five helpers share this text; subscribeBatch names itself instead.
    const std::string subscribe = "TypeError: subscribe(listener): listener must be a function";
    EXPECT_EQ(seen["errors"],
              Value({subscribe, "TypeError: subscribeBatch(listener): listener must be a function",
                     subscribe, subscribe, subscribe}));
    EXPECT_EQ(seen["got"], Value({1}));
}

TEST_F(Bridge, EmitDeliversBatchesThenEachEventDespiteFailingListeners) {
    // The first batch listener changes its array and then throws, and the second must still be
    // called with the unchanged batch. The first event listener removes itself during event 1 and
    // adds another in its place, which tests changing the list while it is being walked.
    Value seen = eval(R"JS(const b = window.__MIRN_DESKTOP__;
const log = [];
b.mpv.subscribeBatch(batch => { batch.push("mutated"); throw new Error("batch listener"); });
b.mpv.subscribeBatch(batch => log.push("batch " + JSON.stringify(batch)));
let late = null;
const off = b.mpv.subscribe(e => {
  log.push("first " + e.n);
  if (e.n === 1) { off(); late = b.mpv.subscribe(x => log.push("late " + x.n)); }
});
b.mpv.subscribe(e => { log.push("second " + e.n); throw new Error("event listener"); });
b.__emit([{ n: 1 }, { n: 2 }]);
b.__emit({ n: 3 });
const shell = [];
b.updates.subscribe(item => { shell.push(item.kind); throw new Error("shell listener"); });
b.discovery.subscribe(item => shell.push("again " + item.kind));
b.__emitShell({ kind: "discovery-changed", value: null });
b.__emitShell([{ kind: "update-state", value: 1 }, { kind: "auth-sign-in-code", value: 2 }]);
return { log: log, shell: shell };)JS");
    // The listener added during event 1 misses that event and gets event 2, after "second" because
    // it was registered later. The single event 3 still reaches the batch listeners as an array of
    // one.
    EXPECT_EQ(seen["log"], Value({"batch [{\"n\":1},{\"n\":2}]", "first 1", "second 1", "second 2",
                                  "late 2", "batch [{\"n\":3}]", "second 3", "late 3"}));
    // Shell items are not sorted by area: a listener added through updates and one added through
    // discovery both receive all three kinds, in order of registration, even though the first
    // throws every time.
    EXPECT_EQ(seen["shell"],
              Value({"discovery-changed", "again discovery-changed", "update-state",
                     "again update-state", "auth-sign-in-code", "again auth-sign-in-code"}));
}

TEST_F(Bridge, PumpedEventsReachTheListeners) {
    // The listeners run after this script has returned, so what they receive is stored on window,
    // where later scripts can read it.
    eval(R"JS(const b = window.__MIRN_DESKTOP__;
window.__got = { events: [], batches: [], shell: [] };
b.mpv.subscribe(e => window.__got.events.push(e));
b.mpv.subscribeBatch(batch => window.__got.batches.push(batch.length));
b.updates.subscribe(item => window.__got.shell.push(item));
return null;)JS");
    auto pump = page::state().pump;
    // Set before anything is pushed. The events are pushed without a generation, and the page sees
    // this number on each of the three.
    pump->generation = 3;
    pump->push(events::MpvEvent::StartFile{});
    pump->push(events::MpvEvent::property("pause", true));
    pump->push(events::MpvEvent::Eof{events::EofReason::Stop});
    pump->push_shell("update-state", Value{{"state", "idle"}, {"last_checked_ms", nullptr}});
    // The pump starts after everything is queued, so the three player events leave together. That
    // is why a single batch of length 3 is expected below.
    events::spawn(page::page_host(), pump);

    Value got;
    // Delivery is asynchronous, so the page is asked again until both lists have arrived. The >= 3
    // lets a surplus event end the wait and then fail the exact comparison, instead of running
    // into the timeout.
    ASSERT_TRUE(page::eventually([&] {
        got = eval("return window.__got;");
        return got["events"].size() >= 3 && !got["shell"].empty();
    })) << got;
    EXPECT_EQ(
        canon(got["events"]),
        canon({Value{{"type", "start-file"}, {"generation", 3}},
               Value{{"type", "property"}, {"name", "pause"}, {"value", true}, {"generation", 3}},
               Value{{"type", "eof"}, {"reason", "stop"}, {"generation", 3}}}));
    EXPECT_EQ(got["batches"], Value::array({3}));
    EXPECT_EQ(
        canon(got["shell"]),
        canon(Value::array({Value{{"kind", "update-state"},
                                  {"value", {{"state", "idle"}, {"last_checked_ms", nullptr}}}}})));
}

TEST_F(Bridge, DragHandlerStartsDragsFromPlainPartsOfTheDragRegionOnly) {
    const std::string region = framework::DRAG_REGION_ATTRIBUTE;
    // The bar holds one plain element, the span with the title, and three that have a use of their
    // own: a button, a link and an element with the role of a tab. Their presses must stay clicks
    // although they lie inside the region.
    ASSERT_TRUE(page::load_page("<div " + region +
                                " id=bar><span id=text>title</span><button id=button>x</button>"
                                "<a id=link href=#>l</a><span role=tab id=tab>t</span></div>"
                                "<div id=outside>o</div>"));
    page::clear_calls();
    // The presses that must not drag first: their calls would arrive before the one that does.
    eval(R"JS(function press(id, button) {
  document.getElementById(id).dispatchEvent(
      new PointerEvent("pointerdown", { button: button, bubbles: true, cancelable: true }));
}
press("button", 0); press("link", 0); press("tab", 0); press("outside", 0); press("text", 2);
press("text", 0);
return null;)JS");
    // The press on the text with button 0 is the only one that may send a call. The press on the
    // same text with button 2 shows that the button matters as well as the place.
    ASSERT_TRUE(page::eventually([] { return !page::calls().empty(); }));
    // Nothing more comes: the negative presses made no call.
    eval(settle(raw_invoke("debug_report", "{ message: 'fence' }")));
    auto calls = page::calls();
    // One call is the drag and the other is the debug_report sent as a fence. A press that wrongly
    // started a drag would have sent its call before the fence and made the count larger.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].command, "window_start_drag");
    EXPECT_EQ(calls[0].args, Value::object());

    // A recorded press whose button is up again was a click: no move takes the pointer.
    host::cef::gdk_input::record_press({1, 10, 20, 0});
    // This refusal differs from the "no pointer press to drag from" of the raw calls: a press is
    // on record here, but it is already over.
    EXPECT_EQ(canon(eval(settle(raw_invoke("window_start_drag", "{}")))),
              canon(rejected("the press ended before the window could move")));
}

// A press on the title bar must not select the page's text: not the word nearest the bar on a
// double click, nor what the pointer passes while the window follows it.
TEST_F(Bridge, NoSelectionStartsInTheDragRegionButInItsTextFields) {
    const std::string region = framework::DRAG_REGION_ATTRIBUTE;
    // The events are dispatched by hand, and dispatchEvent returns false when a handler cancelled
    // a cancelable event, so false means the selection was stopped. The bar's text node is tried
    // as well as the bar because a real selectstart can have a text node as its target, which has
    // no closest() method. The button refuses a selection although a press on it starts no drag;
    // only the input keeps its own.
    ASSERT_TRUE(page::load_page("<div " + region +
                                " id=bar>title <button id=button>x</button><input id=field>"
                                "</div><p id=outside>o</p>"));
    // Each entry: whether the page may go on with the selection it begins.
    EXPECT_EQ(canon(eval(R"JS(function starts(node) {
  return node.dispatchEvent(new Event("selectstart", { bubbles: true, cancelable: true }));
}
var $ = function (id) { return document.getElementById(id); };
return [starts($("bar").firstChild), starts($("bar")), starts($("button")), starts($("field")),
        starts($("outside").firstChild)];)JS")),
              canon(Value::array({false, false, false, true, true})));
}

}  // namespace

// The environment has to be complete before run_tests() starts the program's threads, because
// setenv is not safe beside other threads reading it. The server is a local of main(), so it
// outlives every test that reaches it through cloud.
int main(int argc, char** argv) {
    // Before the program's threads start (the server's own thread reads no environment): a
    // loopback cloud, and a data directory of this run's own (GLib reads XDG_DATA_HOME once),
    // which the sign-in commands create.
    support::HttpServer server;
    // The one route the sign-in needs. Its 503 makes auth.signIn() fail at its first request with
    // the text refused_sign_in() builds.
    server.route("POST", "/device/code", {.status = 503});
    cloud = &server;
    setenv("MIRN_DESKTOP_CLOUD_API", (server.origin() + "/").c_str(), 1);
    // Makes libcurl ignore any proxy set on the machine. Through a proxy, the requests to the
    // loopback addresses would fail with other texts than the ones expected above.
    setenv("no_proxy", "*", 1);
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char data[] = "/tmp/mirn-bridge-data-XXXXXX";
    // Without the directory no test is run, and the exit status 2 reports that the setup failed.
    if (!mkdtemp(data)) return 2;
    setenv("XDG_DATA_HOME", data, 1);
    int status = support::page::run_tests(argc, argv);
    // With an error_code, remove_all reports a failed removal there instead of throwing, so
    // leftovers in the directory cannot change the result of the tests.
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    return status;
}
