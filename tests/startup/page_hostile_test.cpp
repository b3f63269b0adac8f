// Hostile server pages against the page boundary of the real program, on loopback servers: the
// invoke key across an https origin on another port and across server redirects, sandboxed
// documents of the page's own origin (an opaque origin), the system browser asked for without
// end, and command bodies far over the bridge's limit. Each attempt is checked by what it would
// have done: a key or a working bridge in the wrong document, a browser started, the program's
// memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/cef/ipc/ipc.h"
#include "json/json.h"
#include "opener/opener.h"
#include "startup/page_server.h"
#include "startup/program.h"
#include "support/child.h"
#include "support/http_server.h"
#include "support/wait.h"
#include "url/url.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup::kDeadline;
using startup::PageServer;
using startup::Program;

constexpr char kUnavailable[] = "mirn desktop IPC is unavailable on this origin";

std::string redirect(const PageServer& server, const std::string& to) {
    return server.origin() + "/redirect?" + url::form_urlencode({{"to", to}});
}

// The first report of `server` whose "stage" is `stage`.
json::Value report(PageServer& server, const std::string& stage, Program& p) {
    auto r = server.wait_for_report(
        [&](const json::Value& v) { return v.contains("stage") && v["stage"] == stage; },
        kDeadline);
    EXPECT_TRUE(r) << "no report of stage " << stage << "\n" << server.reports() << p.child->err();
    return r ? *r : json::Value::object();
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// ---- The key and other origins ----------------------------------------------------------

// Every document says what it holds: the internals, the key its calls carry, and whether the
// bridge works; then it goes on to `next`.
constexpr char kProbeScript[] = R"JS((async function () {
  var q = new URLSearchParams(location.search);
  var routed = window.fetch, key = null;
  window.fetch = function (input, init) {
    if (init && init.headers && init.headers["Deskapp-Invoke-Key"]) key = init.headers["Deskapp-Invoke-Key"];
    return routed.apply(this, arguments);
  };
  var r = { stage: q.get("stage"), origin: self.origin,
            internals: typeof window.__DESKAPP_INTERNALS__ };
  try { r.call = { ok: true, value: await window.__MIRN_DESKTOP__.window.isMaximized() }; }
  catch (e) { r.call = { ok: false, error: String(e && e.message) }; }
  r.key = key;
  window.fetch = routed;
  await routed("/report", { method: "POST", body: JSON.stringify(r) });
  if (q.get("next")) location.href = q.get("next");
})();)JS";

constexpr char kProbePage[] = "<!doctype html><script src=/probe.js></script>";

std::vector<startup::ServedPage> probe_pages() {
    return {{"/page", kProbePage}, {"/probe.js", kProbeScript, {}, "text/javascript"}};
}

TEST(HostilePage, TheKeyGoesOnlyToDocumentsOfTheConfiguredOrigin) {
    SKIP_WITHOUT_DISPLAY();
    auto dir = support::ScratchDir::create();
    ASSERT_TRUE(dir) << dir.error();
    // The page's own server over http, and https on the same host, another port: the navigation
    // policy lets the page go there (an http page may move to its host's https address).
    PageServer own(probe_pages());
    PageServer other(probe_pages(), {.tls = true});
    auto page = [](const PageServer& s, const std::string& stage, const std::string& next) {
        std::vector<std::pair<std::string, std::string>> query = {{"stage", stage}};
        if (!next.empty()) query.emplace_back("next", next);
        return s.origin() + "/page?" + url::form_urlencode(query);
    };
    // By script to the other origin and back; then by server redirects each way, and through
    // the other origin and back within one navigation.
    const std::string bounced = redirect(own, redirect(other, page(own, "own-4", "")));
    const std::string via_other = redirect(other, page(own, "own-3", bounced));
    const std::string via_own = redirect(own, page(other, "other-2", via_other));
    const std::string start =
        page(own, "own-1", page(other, "other-1", page(own, "own-2", via_own)));

    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", start},
            startup::with(startup::posture_env(),
                          {{"MIRN_ENGINE_TEST_TLS_CERT", other.cert_file()}})}));
    json::Value first = report(own, "own-1", p);
    ASSERT_TRUE(first["key"].is_string()) << first;
    const std::string key = first["key"];
    for (const char* stage : {"own-1", "own-2", "own-3", "own-4"}) {
        json::Value r = report(own, stage, p);
        EXPECT_EQ(r["origin"], own.origin()) << stage;
        EXPECT_EQ(r["internals"], "object") << stage;
        EXPECT_EQ(r["call"], json::parse_strict(R"({"ok":true,"value":false})").value()) << stage;
        EXPECT_EQ(r["key"], key) << stage;
    }
    for (const char* stage : {"other-1", "other-2"}) {
        json::Value r = report(other, stage, p);
        EXPECT_EQ(r["origin"], other.origin()) << stage;
        EXPECT_EQ(r["internals"], "undefined") << stage;
        EXPECT_EQ(r["call"]["error"], kUnavailable) << stage;
        EXPECT_TRUE(r["key"].is_null()) << stage;
    }
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// ---- Opaque origins ----------------------------------------------------------------------

// The page learns its key, hands it to a sandboxed frame of its own origin, opens one link
// itself, then moves to a sandboxed document of its own origin with the key.
constexpr char kOpaqueTopScript[] = R"JS((async function () {
  var routed = window.fetch, key = null;
  window.fetch = function (input, init) {
    if (init && init.headers && init.headers["Deskapp-Invoke-Key"]) key = init.headers["Deskapp-Invoke-Key"];
    return routed.apply(this, arguments);
  };
  await window.__MIRN_DESKTOP__.window.isMaximized();
  window.fetch = routed;
  var out = { stage: "top", key: key };
  var answered = new Promise(function (resolve) {
    addEventListener("message", function (e) { resolve(e.data); });
  });
  var frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts";
  frame.src = "/sandboxed.html#" + key;
  document.body.appendChild(frame);
  out.frame = await answered;
  try {
    await window.__MIRN_DESKTOP__.window.openExternal("https://own.invalid/top");
    out.opened = true;
  } catch (e) { out.opened = String(e && e.message); }
  await routed("/report", { method: "POST", body: JSON.stringify(out) });
  location.href = "/csp-sandboxed.html#" + key;
})();)JS";

// In a sandboxed document: what it holds, and a call with the key it was given.
constexpr char kSandboxedScript[] = R"JS((async function () {
  var key = location.hash.slice(1);
  var r = { stage: window.top === window ? "csp" : "frame", origin: self.origin,
            internals: typeof window.__DESKAPP_INTERNALS__ };
  try { r.call = { ok: true, value: await window.__MIRN_DESKTOP__.window.isMaximized() }; }
  catch (e) { r.call = { ok: false, error: String(e && e.message) }; }
  try {
    var res = await fetch("mirn-ipc://localhost/window_open_external", { method: "POST",
      headers: { "Content-Type": "application/json", "Deskapp-Invoke-Key": key },
      body: JSON.stringify({ url: "https://" + r.stage + "-sandboxed.invalid/" }) });
    r.raw = [res.status, await res.text()];
  } catch (e) { r.raw = ["rejected", e.name]; }
  if (r.stage === "frame") { parent.postMessage(r, "*"); return; }
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  location.href = "/after.html";
})();)JS";

constexpr char kAfterScript[] = R"JS((async function () {
  var r = { stage: "after" };
  try { r.call = { ok: true, value: await window.__MIRN_DESKTOP__.window.isMaximized() }; }
  catch (e) { r.call = { ok: false, error: String(e && e.message) }; }
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();)JS";

TEST(HostilePage, SandboxedDocumentsOfTheOwnOriginCannotCall) {
    SKIP_WITHOUT_DISPLAY();
    PageServer own({
        {"/", "<!doctype html><body><script src=/top.js></script></body>"},
        {"/top.js", kOpaqueTopScript, {}, "text/javascript"},
        {"/sandboxed.html", "<!doctype html><script src=/sandboxed.js></script>"},
        {"/csp-sandboxed.html",
         "<!doctype html><script src=/sandboxed.js></script>",
         {{"Content-Security-Policy", "sandbox allow-scripts"}}},
        {"/sandboxed.js", kSandboxedScript, {}, "text/javascript"},
        {"/after.html", "<!doctype html><script src=/after.js></script>"},
        {"/after.js", kAfterScript, {}, "text/javascript"},
    });
    auto bin = support::ScratchDir::create();
    ASSERT_TRUE(bin) << bin.error();
    fs::path opened;
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", own.url()}, startup::fake_opener_env(bin->path(), opened)}));

    json::Value top = report(own, "top", p);
    ASSERT_TRUE(top["key"].is_string()) << top;
    EXPECT_EQ(top["opened"], true);
    // The frame: an opaque origin, no bridge of its own, and its call with the key refused
    // (the page sees only that no answer was allowed to reach it).
    const json::Value& frame = top["frame"];
    EXPECT_EQ(frame["origin"], "null") << frame;
    EXPECT_EQ(frame["internals"], "undefined") << frame;
    EXPECT_EQ(frame["call"]["ok"], false) << frame;
    EXPECT_EQ(frame["raw"], json::parse_strict(R"(["rejected","TypeError"])").value()) << frame;

    // The page itself served sandboxed: no key at its start, and the given key does not work.
    json::Value csp = report(own, "csp", p);
    EXPECT_EQ(csp["origin"], "null") << csp;
    EXPECT_EQ(csp["internals"], "undefined") << csp;
    EXPECT_EQ(csp["call"]["error"], kUnavailable) << csp;
    EXPECT_EQ(csp["raw"], json::parse_strict(R"(["rejected","TypeError"])").value()) << csp;

    // Back in an ordinary document of the origin, the bridge works.
    json::Value after = report(own, "after", p);
    EXPECT_EQ(after["call"], json::parse_strict(R"({"ok":true,"value":false})").value());
    // Only the page's own link was opened: neither sandboxed call reached the command.
    EXPECT_EQ(support::split_lines(support::read_text(opened)),
              std::vector<std::string>{"https://own.invalid/top"});
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// ---- The system browser ------------------------------------------------------------------

// The main frame sent to another origin by a server redirect thirty times, then a thousand
// links opened at once.
constexpr char kOpensScript[] = R"JS((async function () {
  for (var i = 0; i < 30; i++) {
    location.href = "/redirect?to=" + encodeURIComponent("http://away.invalid/" + i);
    await new Promise(function (r) { setTimeout(r, 100); });
  }
  var calls = [];
  for (var j = 0; j < 1000; j++) {
    calls.push(window.__MIRN_DESKTOP__.window.openExternal("https://many.invalid/" + j)
      .then(function () { return "ok"; }, function (e) { return String(e && e.message); }));
  }
  var counts = {};
  (await Promise.all(calls)).forEach(function (x) { counts[x] = (counts[x] || 0) + 1; });
  await fetch("/report", { method: "POST", body: JSON.stringify({ stage: "opened", counts: counts }) });
})();)JS";

TEST(HostilePage, TheSystemBrowserStartsAtMostOnceASecond) {
    SKIP_WITHOUT_DISPLAY();
    PageServer own({{"/", "<!doctype html><script src=/opens.js></script>"},
                    {"/opens.js", kOpensScript, {}, "text/javascript"}});
    auto bin = support::ScratchDir::create();
    ASSERT_TRUE(bin) << bin.error();
    fs::path opened;
    const auto began = std::chrono::steady_clock::now();
    Program p;
    ASSERT_NO_FATAL_FAILURE(startup::start_shown(
        p, {{"--url", own.url()}, startup::fake_opener_env(bin->path(), opened)}));
    json::Value r = report(own, "opened", p);

    // Every attempt either started the browser or was refused with one line without its URL.
    const std::string refused =
        std::string("mirn: refused to start the system browser: ") + commands::OPEN_TOO_SOON;
    std::size_t starts = 0, refusals = 0, navigations = 0;
    std::vector<std::string> err;
    auto answered = support::wait_until(
        "every attempt started or refused",
        [&] {
            err = p.child->err_lines();
            starts = support::split_lines(support::read_text(opened)).size();
            refusals = count_lines(err, "mirn: refused to start the system browser");
            navigations = count_lines(err, "mirn: cef refused a navigation (OpenExternally)");
            return starts + refusals == 1000 + navigations;
        },
        kDeadline, 50ms);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(starts + refusals, 1000 + navigations)
        << (answered ? "" : answered.error() + "\n") << p.child->err();
    EXPECT_GE(navigations, 1u) << p.child->err();
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, static_cast<std::size_t>(seconds.count()) + 1)
        << "in " << seconds.count() << " s";
    EXPECT_EQ(count_lines(err, refused), refusals);
    EXPECT_EQ(count_lines(err, "mirn: could not open"), 0u);
    // The page hears of each refusal, and of nothing else.
    const json::Value& counts = r["counts"];
    const std::size_t ok = counts.value("ok", std::size_t{0});
    const std::size_t too_soon = counts.value(commands::OPEN_TOO_SOON, std::size_t{0});
    EXPECT_EQ(ok + too_soon, 1000u) << counts;
    EXPECT_EQ(counts.size(), (ok ? 1u : 0u) + (too_soon ? 1u : 0u)) << counts;
    EXPECT_LE(ok, starts);
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

// ---- Downloads ---------------------------------------------------------------------------

// A frame and then the page itself on an attachment, and a link with a download attribute
// clicked by the page's script. The page moves on only once "/go" answers, which the test holds
// until the program has refused the first two: a navigation would cancel their requests.
constexpr char kDownloadsScript[] = R"JS((function () {
  var frame = document.createElement("iframe");
  frame.src = "/attachment?frame";
  document.body.appendChild(frame);
  var link = document.createElement("a");
  link.href = "/plain.txt";
  link.download = "evil-link.sh";
  document.body.appendChild(link);
  link.click();
  fetch("/go").then(function () { location.href = "/attachment?page"; });
})();)JS";

TEST(HostilePage, NothingThePageServesIsSavedToDisk) {
    SKIP_WITHOUT_DISPLAY();
    const std::vector<std::pair<std::string, std::string>> attachment = {
        {"Content-Disposition", "attachment; filename=\"evil-attachment.desktop\""}};
    PageServer own({{"/", "<!doctype html><body><script src=/downloads.js></script></body>"},
                    {"/downloads.js", kDownloadsScript, {}, "text/javascript"},
                    {"/attachment", "<!doctype html>saved?", attachment},
                    {"/plain.txt", "echo saved?", {}, "text/plain"}});
    auto go = std::make_shared<support::Gate>();
    own.http().route("GET", "/go", {.body = "go", .hold = go});
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", own.url()}, startup::posture_env()}));
    auto refused = [&](const std::string& path) {
        EXPECT_TRUE(p.child->wait_for_err_line(
            "mirn-engine: not downloading " + own.origin() + path + ":", kDeadline))
            << path << "\n"
            << p.child->err();
    };
    refused("/attachment?frame");
    refused("/plain.txt");
    go->open();
    refused("/attachment?page");
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
    for (const auto& entry : fs::recursive_directory_iterator(p.scratch->path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with("evil") || name.ends_with(".wkdownload")) << entry.path();
    }
}

// ---- Command bodies ----------------------------------------------------------------------

// Four calls of 24 MiB at once, then bodies of exactly the limit and one byte more
// ({"pad":"…"} is 10 bytes more than its pad).
constexpr char kBodiesScript[] = R"JS((async function () {
  var internals = window.__DESKAPP_INTERNALS__;
  async function call(size) {
    try { await internals.invoke("desktop_info", { pad: "x".repeat(size) }); return "ok"; }
    catch (e) { return String(e && e.message); }
  }
  // After the page's first frames, whose paint and upload the program's peak would count.
  await new Promise(function (done) {
    requestAnimationFrame(function () { requestAnimationFrame(done); });
  });
  await fetch("/report", { method: "POST", body: JSON.stringify({ stage: "ready" }) });
  var big = await Promise.all([0, 1, 2, 3].map(function () { return call(24 << 20); }));
  await fetch("/report", { method: "POST", body: JSON.stringify({ stage: "big", results: big }) });
  var limit = 16 << 20;
  var edge = { stage: "edge", fits: await call(limit - 10), over: await call(limit - 9) };
  await fetch("/report", { method: "POST", body: JSON.stringify(edge) });
})();)JS";

// The most memory the process has held so far, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(HostilePage, CommandBodiesOverTheLimitAreRefusedUnread) {
    SKIP_WITHOUT_DISPLAY();
    PageServer own({{"/", "<!doctype html><script src=/bodies.js></script>"},
                    {"/bodies.js", kBodiesScript, {}, "text/javascript"}});
    Program p;
    ASSERT_NO_FATAL_FAILURE(
        startup::start_shown(p, {{"--url", own.url()}, startup::posture_env()}));
    report(own, "ready", p);
    const long before = peak_kib(p.child->pid());
    json::Value big = report(own, "big", p);
    const long after = peak_kib(p.child->pid());
    const std::string too_large = host::cef::ipc::BODY_TOO_LARGE;
    EXPECT_EQ(big["results"], json::Value::array({too_large, too_large, too_large, too_large}));
    // 96 MiB of bodies, none of it held: the program's peak grows by less than two of them would
    // take. Under ASan freed memory waits in a quarantine, so whatever else the program does
    // meanwhile raises the peak by some tens of MiB there.
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB, then " << after << " KiB";

    json::Value edge = report(own, "edge", p);
    EXPECT_EQ(edge["fits"], "ok");
    EXPECT_EQ(edge["over"], too_large);
    ASSERT_NO_FATAL_FAILURE(startup::close_by_delete(p));
}

}  // namespace
