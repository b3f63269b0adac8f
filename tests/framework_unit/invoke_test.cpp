// The page-command entry without GTK: on_message touches no GTK object, so the app and window
// internals are built directly.

#include "framework/invoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "base/thread.h"
#include "framework/detail.h"

namespace {

using framework::ArgReader;
using framework::InvokeBody;
using framework::InvokeResponse;
using framework::Responder;
using Kind = InvokeResponse::Kind;

// The capability most tests hand to Bridge. It lists a permission for window_close, for ping and
// for each command that Bridge::handle treats specially, so those calls get past the permission
// check. window_minimize has none, which RefusedCallsNeverReachTheHandler relies on.
framework::Capability main_capability() {
    // Runs again for every Bridge built with the default capability, in one process, so repeating
    // the registration has to be harmless.
    url::register_tuple_origin_scheme("mirn-app");  // as the engine host does at start
    framework::Capability cap;
    cap.identifier = "main";
    cap.windows = {"main"};
    cap.local = true;
    cap.remote_urls = {"http://*", "http://*:*", "https://*", "https://*:*",
                       "mirn-app://localhost"};
    cap.permissions = {"allow-window-close",       "allow-ping",         "allow-unknown-thing",
                       "allow-drop-in-task",       "allow-answer-twice", "allow-panic-in-task",
                       "allow-answer-then-decline"};
    return cap;
}

// One app with one window and a handler that records what reaches it; the handler's behaviour
// depends on the command name.
struct Bridge {
    // Wires the objects that on_message needs: the app owns the configuration and the handler, and
    // the window points at the app. A test can pass its own capabilities and label to see which
    // pairs are admitted.
    explicit Bridge(std::vector<framework::Capability> caps = {main_capability()},
                    std::string label = "main") {
        framework::Config config;
        config.capabilities = std::move(caps);
        app = std::make_shared<framework::AppInner>(
            framework::Context(std::move(config), framework::Assets()));
        // Neither this link nor window->app may keep the app alive: NoHandlerOrNoAppIsAnError
        // resets the bridge's own pointer and expects the window to find its app gone.
        app->self = app;
        // The handler captures this, so a bridge has to stay at one address for as long as its app
        // can call it; the tests build each one in place and never copy or move it.
        app->invoke_handler = [this](framework::Invoke& invoke) { return handle(invoke); };
        window = std::make_shared<framework::WindowInner>();
        window->label = std::move(label);
        window->app = app;
    }

    // Stands in for the program's command handler. Returning false means the command is not known,
    // and the caller then answers "not found" unless the resolver has already answered. Commands
    // without a special branch echo their payload.
    bool handle(framework::Invoke& invoke) {
        const auto& cmd = invoke.message.command;
        // Recorded before any branch answers, declines or panics, so calls counts those commands
        // too. The payload is copied, which leaves the original for the echo below.
        calls.push_back({cmd, invoke.message.payload, invoke.message.calling_window().label(),
                         std::this_thread::get_id()});
        if (cmd == "unknown_thing") return false;
        if (cmd == "drop_in_task") {
            // A detached task that ends without answering.
            auto held = std::make_shared<Responder>(std::move(invoke.resolver));
            auto task = base::spawn_thread({}, [held] { Responder gone = std::move(*held); });
            if (!task) base::panic(task.error());
            // The fallback answer is pushed into the sink's vector from the other thread without a
            // lock. Joining first makes sure it is there, and visible, before send copies the
            // vector.
            task->join();
            return true;
        }
        // Only the first answer may get through: the page sees 1, while 2 and the rejection are
        // dropped.
        if (cmd == "answer_twice") {
            invoke.resolver.resolve(1);
            invoke.resolver.resolve(2);
            invoke.resolver.reject("late");
            return true;
        }
        if (cmd == "panic_in_task") {
            // Held in a local so that the unwinding started by the panic destroys it unanswered,
            // which gives the caller its error while the exception is still on its way out.
            Responder held = std::move(invoke.resolver);
            base::panic("command task panicked");
        }
        // Answers and then claims not to know the command. The early answer has to stand, with no
        // "not found" after it.
        if (cmd == "answer_then_decline") {
            invoke.resolver.resolve("early");
            return false;
        }
        // Echoes in the form the body came in, JSON as JSON and bytes as raw, so a test can
        // compare the answer with what it sent.
        if (const auto* body = std::get_if<json::Value>(&invoke.message.payload)) {
            invoke.resolver.resolve(*body);
        } else {
            invoke.resolver.resolve_raw(std::get<std::string>(invoke.message.payload));
        }
        return true;
    }

    // Sends one call and returns every answer its responder gave.
    std::vector<InvokeResponse> send(const std::string& cmd, const std::string& origin,
                                     InvokeBody body = json::Value::object(),
                                     std::optional<std::string> key = std::nullopt) {
        // An origin that does not parse marks the test as failed but does not stop it: the call
        // goes on with an empty Url.
        auto parsed = url::parse(origin);
        if (!parsed) ADD_FAILURE() << origin << ": " << parsed.error();
        framework::InvokeRequest request;
        request.cmd = cmd;
        request.url = parsed ? *parsed : url::Url{};
        request.body = std::move(body);
        // Without a key the app's own is read here, so a test that has reset app must pass one. An
        // empty string counts as a given key and is sent as it is.
        request.invoke_key = key ? *key : app->context.invoke_key();
        // Each call gets a new vector, shared with its sink, so answers of separate calls never
        // mix. The member keeps it reachable when the handler panics and send leaves by exception
        // instead of returning.
        answers = std::make_shared<std::vector<InvokeResponse>>();
        Responder responder([sink = answers](InvokeResponse r) { sink->push_back(std::move(r)); });
        framework::detail::Access::webview(window).on_message(std::move(request),
                                                              std::move(responder));
        // A copy made as soon as on_message returns. An answer given later would be missing from
        // it, so handlers must have finished answering by then.
        return *answers;
    }

    // What the handler saw of one call. The thread id lets a test check that the handler ran
    // directly on the caller's thread.
    struct Call {
        std::string command;
        InvokeBody payload;
        std::string window;
        std::thread::id thread;
    };
    std::shared_ptr<framework::AppInner> app;
    std::shared_ptr<framework::WindowInner> window;
    std::vector<Call> calls;
    std::shared_ptr<std::vector<InvokeResponse>> answers;  // of the last call
};

// Expects exactly one answer, an error with this text. A failed size check leaves only this
// helper, before answers[0] is touched; the calling test continues.
void expect_error(const std::vector<InvokeResponse>& answers, const std::string& text) {
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, Kind::Error);
    EXPECT_EQ(answers[0].value, json::Value(text));
}

TEST(OnMessage, AllowedOriginsReachTheHandlerWithCommandAndPayload) {
    const char* origins[] = {
        "https://media.example:8096/web/index.html",
        "https://media.example/",
        "http://192.168.1.5:8096/",  // only "http://*:*" admits a non-default port
        "http://192.168.1.5/",
        "http://[::1]:8096/",
        "mirn-app://localhost/index.html",
        "deskapp://localhost/index.html",
        "http://deskapp.localhost/index.html",
        "https://deskapp.localhost/",
    };
    for (const char* origin : origins) {
        SCOPED_TRACE(origin);
        Bridge bridge;
        json::Value payload = {{"on", true}, {"nested", {1, 2}}};
        auto answers = bridge.send("ping", origin, payload);
        ASSERT_EQ(bridge.calls.size(), 1u);
        EXPECT_EQ(bridge.calls[0].command, "ping");
        EXPECT_EQ(std::get<json::Value>(bridge.calls[0].payload), payload);
        EXPECT_EQ(bridge.calls[0].window, "main");
        EXPECT_EQ(bridge.calls[0].thread, std::this_thread::get_id());
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, Kind::Json);
        EXPECT_EQ(answers[0].value, payload);
    }
}

TEST(OnMessage, RawBodyIsHandedOnUnchanged) {
    Bridge bridge;
    // The length is given because the first byte is NUL: built from the bare literal, the string
    // would be empty. 0xFF is not valid UTF-8, so the body would not survive being treated as
    // text.
    auto answers = bridge.send("ping", "https://media.example/", std::string("\x00\xFFraw", 5));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, Kind::Raw);
    EXPECT_EQ(answers[0].raw, std::string("\x00\xFFraw", 5));
}

TEST(OnMessage, RefusedCallsNeverReachTheHandler) {
    struct Case {
        const char* name;
        std::string command;
        std::string origin;
        std::optional<std::string> key;  // none: the run's key
        std::string error;
    };
    // Each row breaks one condition and keeps the others: the bad keys come with an admitted
    // origin and a permitted command, the bad origins with the right key. The error text therefore
    // shows which check refused. {} leaves the key unset, while "" is a key that fails to match.
    const Case cases[] = {
        {"wrong key", "ping", "https://media.example/", "0123", "invalid invoke key"},
        {"empty key", "ping", "https://media.example/", "", "invalid invoke key"},
        {"about:blank", "ping", "about:blank", {}, "origin null may not call commands"},
        {"file", "ping", "file:///x", {}, "origin null may not call commands"},
        {"data", "ping", "data:text/html,x", {}, "origin null may not call commands"},
        {"other app host",
         "ping",
         "mirn-app://other/",
         {},
         "origin mirn-app://other may not call commands"},
        {"app host with port",
         "ping",
         "mirn-app://localhost:1234/",
         {},
         "origin mirn-app://localhost:1234 may not call commands"},
        {"other asset host",
         "ping",
         "deskapp://other/",
         {},
         "origin deskapp://other may not call commands"},
        {"websocket", "ping", "ws://x/", {}, "origin ws://x may not call commands"},
        {"no allow-permission",
         "window_minimize",
         "https://media.example/",
         {},
         "command window_minimize is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge;
        expect_error(bridge.send(c.command, c.origin, json::Value::object(), c.key), c.error);
        EXPECT_TRUE(bridge.calls.empty());
    }
}

TEST(OnMessage, TheKeyMatchesOnlyWhole) {
    Bridge bridge;
    const std::string key = bridge.app->context.invoke_key();
    std::string last_differs = key;
    // Picks '0' unless the key already ends in '0', so the changed key is sure to differ. The key
    // must not be empty here, nor for the shortened one below.
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    // One wrong last character, one character too many, one too few, and the right length filled
    // with NULs. A comparison that stopped at the shorter length would accept the second or the
    // third.
    for (const std::string& wrong :
         {last_differs, key + "0", key.substr(0, key.size() - 1), std::string(key.size(), '\0')}) {
        expect_error(bridge.send("ping", "https://h/", json::Value::object(), wrong),
                     "invalid invoke key");
    }
    EXPECT_TRUE(bridge.calls.empty());
}

// A permission names exactly one command: the dash spelling of "window_close" lends nothing to a
// call named "window-close", and names are matched with their case.
TEST(OnMessage, CommandsMatchTheirPermissionExactly) {
    struct Case {
        std::string command;
        bool allowed;
    };
    // Only the first spelling is a valid name that has a permission. The others differ by a dash,
    // capitals, a trailing space, a doubled underscore or being empty, and none may reach the
    // handler.
    const Case cases[] = {
        {"window_close", true},   {"window-close", false},  {"Window_Close", false},
        {"window_close ", false}, {"window__close", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Bridge bridge;
        auto answers = bridge.send(c.command, "https://media.example/");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind == Kind::Json, c.allowed);
        EXPECT_EQ(bridge.calls.size(), c.allowed ? 1u : 0u);
    }
    expect_error(Bridge().send("window-close", "https://media.example/"),
                 "command window-close is not allowed");

    EXPECT_EQ(framework::allow_permission("window_close"), "allow-window-close");
    for (std::string_view name : {"window-close", "Ping", "", "a b", "x\n"}) {
        EXPECT_FALSE(framework::is_command_name(name)) << name;
    }
}

// Whatever name a page sends, the answer is one line of bounded size that the JSON writer takes.
TEST(OnMessage, AnswersQuoteHostileNamesOnOneShortLine) {
    // The NUL case passes its length, as the literal would otherwise end at "nul". The two names
    // of 1 MiB test the size bound: an answer quoting them whole could not stay under 200 bytes.
    const std::string names[] = {
        std::string("bad\xff\xfename"),   std::string("a\r\nFAKE LOG LINE"),
        std::string("del\x7f"),           std::string("nul\0in", 6),
        std::string("\xc2\x85next line"), std::string(1 << 20, 'a'),
        std::string(1 << 20, '\n'),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name.substr(0, 16));
        Bridge bridge;
        auto answers = bridge.send(name, "https://media.example/");
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].kind, Kind::Error);
        ASSERT_TRUE(answers[0].value.is_string());
        const auto text = answers[0].value.get<std::string>();
        EXPECT_EQ(text.rfind("command ", 0), 0u) << text;
        EXPECT_LT(text.size(), 200u);
        EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) {
            // char may be signed, and then a byte such as 0xC2 would be -62 and count as a control
            // character. The cast compares it as 194.
            auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        })) << text;
        // JSON text has to be valid UTF-8, so the \xff and \xfe of the first name must not come
        // through as raw bytes.
        auto written = json::to_compact(answers[0].value);
        EXPECT_TRUE(written) << (written ? "" : written.error());
    }
}

TEST(OnMessage, PortPatternsAndWindowLabels) {
    struct Case {
        const char* name;
        std::vector<std::string> windows;
        std::vector<std::string> remote_urls;
        bool local;
        std::string label;
        std::string origin;
        bool admitted;
    };
    const Case cases[] = {
        {"no port: default only", {"main"}, {"http://*"}, false, "main", "http://h:8096/", false},
        {"no port: explicit default", {"main"}, {"http://*"}, false, "main", "http://h:80/", true},
        {"any port", {"main"}, {"http://*:*"}, false, "main", "http://h:8096/", true},
        {"exact port", {"main"}, {"https://*:8920"}, false, "main", "https://h:8920/", true},
        {"exact port, other", {"main"}, {"https://*:8920"}, false, "main", "https://h/", false},
        {"port 443 named", {"main"}, {"https://*:443"}, false, "main", "https://h/", true},
        {"named host",
         {"main"},
         {"https://media.example"},
         false,
         "main",
         "https://media.example/",
         true},
        {"other host",
         {"main"},
         {"https://media.example"},
         false,
         "main",
         "https://evil.example/",
         false},
        {"userinfo trick",
         {"main"},
         {"https://media.example"},
         false,
         "main",
         "https://media.example@evil.example/",
         false},
        {"scheme differs", {"main"}, {"https://*"}, false, "main", "http://h/", false},
        {"local off", {"main"}, {"https://*"}, false, "main", "deskapp://localhost/", false},
        {"unnamed window", {"main"}, {"https://*"}, true, "second", "https://h/", false},
        {"any window", {"*"}, {"https://*"}, true, "second", "https://h/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        framework::Capability cap;
        cap.windows = c.windows;
        cap.remote_urls = c.remote_urls;
        cap.local = c.local;
        cap.permissions = {"allow-ping"};
        Bridge bridge({cap}, c.label);
        auto answers = bridge.send("ping", c.origin);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind == Kind::Json, c.admitted);
        EXPECT_EQ(bridge.calls.size(), c.admitted ? 1u : 0u);
    }
}

// Two capabilities for one window, each with its own origins and its own permission. Every pairing
// is tried: the matching ones succeed, the crossed ones are refused.
TEST(OnMessage, PermissionsOfAnyAdmittingCapabilityCount) {
    framework::Capability web;
    web.windows = {"main"};
    web.local = false;
    web.remote_urls = {"https://*"};
    web.permissions = {"allow-ping"};
    framework::Capability local;
    local.windows = {"main"};
    local.local = true;
    local.permissions = {"allow-window-close"};
    Bridge bridge({web, local});
    // at(0) throws if there was no answer, where plain indexing of an empty vector would be
    // undefined.
    EXPECT_EQ(bridge.send("ping", "https://h/").at(0).kind, Kind::Json);
    // A capability that does not admit the origin lends it none of its permissions.
    expect_error(bridge.send("window_close", "https://h/"), "command window_close is not allowed");
    EXPECT_EQ(bridge.send("window_close", "deskapp://localhost/").at(0).kind, Kind::Json);
    expect_error(bridge.send("ping", "deskapp://localhost/"), "command ping is not allowed");
}

TEST(OnMessage, EveryCallIsAnsweredExactlyOnce) {
    struct Case {
        std::string command;
        Kind kind;
        json::Value value;
    };
    // In order: declined without an answer, dropped without one, answered three times, and
    // answered before declining. In the last two the first answer is the one kept.
    const Case cases[] = {
        {"unknown_thing", Kind::Error, "command unknown_thing not found"},
        {"drop_in_task", Kind::Error, "the command ended without an answer"},
        {"answer_twice", Kind::Json, 1},
        {"answer_then_decline", Kind::Json, "early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Bridge bridge;
        auto answers = bridge.send(c.command, "https://media.example/");
        EXPECT_EQ(bridge.calls.size(), 1u);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].kind, c.kind);
        EXPECT_EQ(answers[0].value, c.value);
    }
}

// The panic passes through on_message and out of send as base::Panic, so there is no return value
// to check. The answer sent during unwinding is read from bridge.answers instead.
TEST(OnMessage, PanicWhileHoldingTheResponderStillAnswers) {
    Bridge bridge;
    bool panicked = false;
    try {
        (void)bridge.send("panic_in_task", "https://media.example/");
    } catch (const base::Panic& p) {
        panicked = true;
        EXPECT_EQ(p.message(), "command task panicked");
    }
    EXPECT_TRUE(panicked);
    EXPECT_EQ(bridge.calls.size(), 1u);
    expect_error(*bridge.answers, "the command ended without an answer");
}

TEST(OnMessage, NoHandlerOrNoAppIsAnError) {
    Bridge no_handler;
    // An empty handler must be noticed before it is called; the page gets the same text as for a
    // command the handler declines.
    no_handler.app->invoke_handler = nullptr;
    expect_error(no_handler.send("ping", "https://h/"), "command ping not found");

    Bridge gone;
    // Copied while the app still exists, since send can't read the key from it after the reset.
    std::string key = gone.app->context.invoke_key();
    gone.app.reset();  // the window outlives its app
    expect_error(gone.send("ping", "https://h/", json::Value::object(), key), "the app is gone");
}

TEST(Responder, ReplacingAnUnansweredResponderAnswersIt) {
    // Declared before the responders because their destructors may still call a sink, which writes
    // here by reference.
    std::vector<std::pair<int, InvokeResponse>> seen;
    // Makes a sink that tags its answers with an id, so the checks can tell which responder an
    // entry came from even after the move.
    auto sink = [&seen](int id) {
        return [&seen, id](InvokeResponse r) { seen.emplace_back(id, std::move(r)); };
    };
    {
        Responder first(sink(1));
        {
            Responder second(sink(2));
            // The assignment gives up first's unanswered call, so sink 1 gets an error at once.
            // From here first answers for sink 2, and second is empty and silent when its scope
            // ends.
            first = std::move(second);
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, 1);
        EXPECT_EQ(seen[0].second.kind, Kind::Error);
        // The error result reaches sink 2 as an Error answer. That uses the responder up, so the
        // true that follows is dropped.
        first.respond(base::err("bad url"));
        first.respond(json::Value(true));
    }
    // The moved-from and the answered responder add nothing when they go.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, 2);
    EXPECT_EQ(seen[1].second.kind, Kind::Error);
    EXPECT_EQ(seen[1].second.value, json::Value("bad url"));
}

TEST(ArgReader, ReadsWithTheFrameworkTexts) {
    const std::string prefix = "invalid args `on` for command `window_set_fullscreen`: ";
    auto reader_of = [](const InvokeBody& body) {
        return ArgReader("window_set_fullscreen", body);
    };
    // Gives an empty string for a successful read, so a value accepted by mistake fails the
    // comparison instead of reading an error that isn't there.
    auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };

    // Required, missing: also when the body is not an object at all.
    const InvokeBody missing_bodies[] = {json::Value::object(), json::Value({{"other", true}}),
                                         json::Value::array(), json::Value(nullptr),
                                         std::string("raw")};
    for (const auto& body : missing_bodies) {
        auto r = reader_of(body).required("on", json::as_bool);
        EXPECT_EQ(error_of(r), prefix + "command window_set_fullscreen missing required key on");
    }

    // Wrong kinds: the reader's own text after the prefix.
    const json::Value wrong_on[] = {"true", 1, nullptr, json::Value::array()};
    // Null is among the wrong kinds because a required argument does not accept it. The key is
    // present, so the error must not call it missing.
    for (const auto& on : wrong_on) {
        SCOPED_TRACE(on.dump());
        InvokeBody body = json::Value({{"on", on}});
        auto r = reader_of(body).required("on", json::as_bool);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), prefix.size());
        EXPECT_EQ(r.error().find("missing required key"), std::string::npos) << r.error();
        // Of these values only null passes as optional, where it counts as absent. The wrong kinds
        // are still errors and are not quietly skipped.
        auto o = reader_of(body).optional("on", json::as_bool);
        EXPECT_EQ(o.ok(), on.is_null());
    }

    // Extra keys are not looked at.
    InvokeBody ok_body = json::Value({{"on", true}, {"bogus", "x"}});
    auto on = reader_of(ok_body).required("on", json::as_bool);
    ASSERT_TRUE(on);
    EXPECT_TRUE(*on);
}

TEST(ArgReader, OptionalNullAndAnyPresence) {
    InvokeBody body = json::Value::parse(R"({
        "generation": null, "headers": {"A": "1"}, "args": ["loadfile", "x"],
        "value": null, "max": 4294967295
    })");
    ArgReader args("mpv_set_property", body);

    // Two layers to check: the result says whether the read was valid, the optional inside whether
    // there was a value. Null and an absent key both give a valid read with no value.
    auto generation = args.optional("generation", json::as_u32);
    ASSERT_TRUE(generation);
    EXPECT_FALSE(generation->has_value());
    auto absent = args.optional("startSec", json::as_f64);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    // 4294967295 is the largest value 32 bits can hold; WrongKindsOfGenerationsListsAndMaps has
    // the next number refused.
    auto max = args.optional("max", json::as_u32);
    ASSERT_TRUE(max);
    EXPECT_EQ(max->value(), 4294967295u);
    // A required null is a wrong kind, not a missing key.
    auto required_null = args.required("generation", json::as_u32);
    ASSERT_FALSE(required_null);
    EXPECT_EQ(required_null.error().find("missing"), std::string::npos) << required_null.error();

    auto headers = args.required("headers", json::as_string_map);
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (std::map<std::string, std::string>{{"A", "1"}}));
    auto list = args.required("args", json::as_string_list);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::string>{"loadfile", "x"}));

    // any takes the value as it stands, so a null that is present comes back as null. Only an
    // absent key is an error.
    auto value = args.any("value");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_null());
    auto no_value = args.any("name");
    ASSERT_FALSE(no_value);
    EXPECT_EQ(no_value.error(),
              "invalid args `name` for command `mpv_set_property`: command "
              "mpv_set_property missing required key name");
}

TEST(ArgReader, WrongKindsOfGenerationsListsAndMaps) {
    struct Case {
        const char* key;
        const char* json;
    };
    // 4294967296 is one past the 32-bit maximum, and 1e2 equals 100 but is written as a
    // floating-point number, so both are refused. For lists and maps, one element of the wrong
    // kind spoils the whole argument, even a null inside "headers".
    const Case cases[] = {
        {"generation", "1.5"},
        {"generation", "-1"},
        {"generation", "4294967296"},
        {"generation", "\"3\""},
        {"generation", "1e2"},
        {"names", "[\"a\", 1]"},
        {"names", "\"a\""},
        {"names", "{\"a\": \"b\"}"},
        {"headers", "{\"A\": 1}"},
        {"headers", "{\"A\": null}"},
        {"headers", "[[\"A\", \"1\"]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.json);
        InvokeBody body = json::Value({{c.key, json::Value::parse(c.json)}});
        ArgReader args("mpv_observe", body);
        const std::string prefix =
            std::string("invalid args `") + c.key + "` for command `mpv_observe`: ";
        // Stays empty if the read succeeds, and then the prefix check at the end fails, so a value
        // accepted by mistake is caught for all three readers.
        std::string error;
        // Wrapped in std::string because comparing two const char* would compare addresses, not
        // text.
        if (std::string(c.key) == "generation") {
            auto r = args.optional("generation", json::as_u32);
            if (!r) error = r.error();
        } else if (std::string(c.key) == "names") {
            auto r = args.required("names", json::as_string_list);
            if (!r) error = r.error();
        } else {
            auto r = args.optional("headers", json::as_string_map);
            if (!r) error = r.error();
        }
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        EXPECT_GT(error.size(), prefix.size());
    }
}

}  // namespace
