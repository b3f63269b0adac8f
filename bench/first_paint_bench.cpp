// First paint: the time from exec to the page's first pixel on the screen, mirn-desktop beside a
// bare WebKitGTK view (bare_view_probe, WebKit's defaults) of the same page, in alternated rounds
// of one run (the order swaps every round, so a drift of the machine's load falls on both).
//
// The X server is polled about every millisecond along five rows of the 1440 x 900 window at the
// screen's top left (no window manager places it elsewhere); the page's first pixel is the first
// poll that finds one of the page's own colours there. Each program is then closed as a window
// manager would close it and waited for before the next one starts. Every program keeps its own
// home for the whole run, and one round of each goes first unmeasured, so both start warm.
//
// Cases (the argument is the number of measured rounds):
//   start_page     mirn-desktop on its embedded bundle; the bare view on the same files from a
//                  loopback server
//   loopback_page  both on a small web UI (markup, a style sheet, a script) from a loopback server
//   transmission   both on Transmission's web UI (Debian's transmission-daemon with no torrents
//                  and every peer service off, on loopback ports only)
// Counters: mirn_ms and bare_ms (medians), ratio (mirn_ms / bare_ms), and the slowest round of
// each (mirn_max_ms, bare_max_ms).
//
// Needs an X server with GLX (Xvfb will do), a session bus, and WebKit's sandbox switch as root in
// a container; see README.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "startup/page_server.h"
#include "support/child.h"
#include "support/x11.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::x11::Rgb;

constexpr auto kDeadline = 60s;
constexpr int kWidth = 1440;
constexpr int kHeight = 900;

// A small web UI: a bar, a list and a panel on a coloured page, styled and filled in by files of
// its own.
constexpr char kLoopbackIndex[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Library</title>"
    "<link rel=stylesheet href=ui.css><script src=ui.js defer></script></head><body>"
    "<header><b>Library</b><input placeholder=Search></header>"
    "<main><ul id=list></ul><section id=panel><h1>Nothing selected</h1>"
    "<p>Choose an item on the left.</p></section></main></body></html>";
constexpr char kLoopbackCss[] =
    "html,body{margin:0;height:100%;background:rgb(46,107,143);color:#fff;"
    "font:14px sans-serif}header{height:40px;display:flex;align-items:center;gap:16px;"
    "padding:0 16px;background:rgb(24,56,76)}main{display:flex;gap:24px;padding:24px}"
    "ul{list-style:none;margin:0;padding:0;width:320px}li{padding:6px 8px;"
    "border-bottom:1px solid rgba(255,255,255,.2)}section{flex:1}";
constexpr char kLoopbackJs[] =
    "var list=document.getElementById('list');"
    "for(var i=1;i<=30;i++){var li=document.createElement('li');"
    "li.textContent='Item '+i;list.appendChild(li);}";

struct Page {
    std::string mirn_url;  // empty: the embedded bundle
    std::string bare_url;
    std::vector<Rgb> colours;
};

std::string bundle_file(const char* name) {
    return assets::text(std::string(assets::PAGE_PREFIX) + "/" + name);
}

bool near(const Rgb& a, const Rgb& b) {
    auto close = [](int x, int y) { return std::abs(x - y) <= 2; };
    return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

class Screen {
  public:
    Screen() : display_(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (display_) XCloseDisplay(display_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool ok() const { return display_ != nullptr; }

    // Whether one of `colours` shows along the sampled rows of the window's area.
    bool shows(const std::vector<Rgb>& colours) {
        static constexpr std::array<int, 5> kRows = {12, 120, 330, 600, 880};
        const Window root = DefaultRootWindow(display_);
        for (int y : kRows) {
            XImage* row = XGetImage(display_, root, 0, y, kWidth, 1, AllPlanes, ZPixmap);
            if (!row) continue;
            bool found = false;
            for (int x = 4; x < kWidth && !found; x += 16) {
                const unsigned long p = XGetPixel(row, x, 0);
                const Rgb seen{static_cast<std::uint8_t>((p >> 16) & 0xff),
                               static_cast<std::uint8_t>((p >> 8) & 0xff),
                               static_cast<std::uint8_t>(p & 0xff)};
                for (const Rgb& c : colours) found = found || near(seen, c);
            }
            XDestroyImage(row);
            if (found) return true;
        }
        return false;
    }

  private:
    Display* display_;
};

std::vector<support::EnvVar> posture_env() {
    if (std::system("unshare --user true >/dev/null 2>&1") == 0) return {};
    return {{"MIRN_DESKTOP_ALLOW_NO_SANDBOX", "1"}};
}

// One program from exec to the first pixel of the page, then closed; the milliseconds, or none
// when the page never showed or the program did not end.
std::optional<double> one_round(Screen& screen, support::x11::Connection& x,
                                const support::ChildSpec& spec, const std::string& window_name,
                                const support::ScratchDir& home, const Page& page,
                                benchmark::State& state) {
    // The previous program's window is gone from the screen before this one starts.
    for (auto until = Clock::now() + kDeadline; screen.shows(page.colours);) {
        if (Clock::now() > until) {
            state.SkipWithError("the page's colours stay on the screen with no program running");
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto start = Clock::now();
    auto child = support::Child::spawn(spec, home.path());
    if (!child) {
        state.SkipWithError(child.error().c_str());
        return std::nullopt;
    }
    std::optional<double> ms;
    for (auto until = start + kDeadline; Clock::now() < until && child->running();) {
        if (screen.shows(page.colours)) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!ms) {
        const std::string text = spec.program + ": no page pixel within 60 s\n" + child->err();
        state.SkipWithError(text.c_str());
        return std::nullopt;
    }
    auto window = x.wait_for_window(child->pid(), window_name, kDeadline);
    if (!window || !x.send_delete(*window)) {
        state.SkipWithError("no window to close");
        return std::nullopt;
    }
    auto status = child->wait(kDeadline);
    if (!status || *status != 0) {
        const std::string text = spec.program + " did not end cleanly\n" + child->err();
        state.SkipWithError(text.c_str());
        return std::nullopt;
    }
    return ms;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run_case(benchmark::State& state, const Page& page) {
    Screen screen;
    auto x = support::x11::Connection::open();
    if (!screen.ok() || !x) {
        state.SkipWithError("needs an X server: DISPLAY names none");
        return;
    }
    auto mirn_home = support::ScratchDir::create();
    auto bare_home = support::ScratchDir::create();
    if (!mirn_home || !bare_home) {
        state.SkipWithError("no scratch directory");
        return;
    }
    support::ChildSpec mirn{MIRN_DESKTOP, {}, posture_env()};
    if (!page.mirn_url.empty()) mirn.args = {"--url", page.mirn_url};
    const support::ChildSpec bare{BARE_VIEW_PROBE, {page.bare_url}, {}};
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> mirn_ms, bare_ms;
    for (auto _ : state) {
        for (int round = -1; round < rounds; ++round) {
            const bool mirn_first = round % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                const bool is_mirn = (turn == 0) == mirn_first;
                auto ms = is_mirn
                              ? one_round(screen, *x, mirn, "mirn", *mirn_home, page, state)
                              : one_round(screen, *x, bare, "bare view", *bare_home, page, state);
                if (!ms) return;
                if (round >= 0) (is_mirn ? mirn_ms : bare_ms).push_back(*ms);
            }
        }
    }
    const double m = median(mirn_ms), b = median(bare_ms);
    state.counters["mirn_ms"] = m;
    state.counters["bare_ms"] = b;
    state.counters["ratio"] = m / b;
    state.counters["mirn_max_ms"] = *std::max_element(mirn_ms.begin(), mirn_ms.end());
    state.counters["bare_max_ms"] = *std::max_element(bare_ms.begin(), bare_ms.end());
}

void BM_FirstPaint_StartPage(benchmark::State& state) {
    startup::PageServer server(std::vector<startup::ServedPage>{
        {"/", bundle_file("index.html")},
        {"/app.css", bundle_file("app.css"), {}, "text/css"},
        {"/app.js", bundle_file("app.js"), {}, "text/javascript"}});
    // The page's background and its title bar.
    run_case(state, {"", server.url(), {{17, 19, 24}, {11, 12, 16}}});
}

void BM_FirstPaint_LoopbackPage(benchmark::State& state) {
    startup::PageServer server(
        std::vector<startup::ServedPage>{{"/", kLoopbackIndex},
                                         {"/ui.css", kLoopbackCss, {}, "text/css"},
                                         {"/ui.js", kLoopbackJs, {}, "text/javascript"}});
    run_case(state, {server.url(), server.url(), {{46, 107, 143}, {24, 56, 76}}});
}

// A loopback port nobody listens on now.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0)
        port = ntohs(at.sin_port);
    close(s);
    return port;
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(s);
    return ok;
}

constexpr char kTransmission[] = "/usr/bin/transmission-daemon";

void BM_FirstPaint_Transmission(benchmark::State& state) {
    if (access(kTransmission, X_OK) != 0) {
        state.SkipWithError("needs transmission-daemon (scripts/install-deps.sh)");
        return;
    }
    const int rpc_port = free_port(), peer_port = free_port();
    if (!rpc_port || !peer_port) {
        state.SkipWithError("no free loopback port");
        return;
    }
    auto home = support::ScratchDir::create();
    if (!home) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string config = (home->path() / "config").string();
    const std::string downloads = (home->path() / "downloads").string();
    std::filesystem::create_directories(downloads);
    // Only its web interface, as the tests keep their servers: every peer service off (no DHT,
    // local peer discovery, uTP, port mapping or blocklist), no torrents, and both of its ports on
    // loopback, so it sends nothing beyond the machine.
    auto daemon = support::Child::spawn({kTransmission,
                                         {"--foreground",
                                          "--config-dir",
                                          config,
                                          "--download-dir",
                                          downloads,
                                          "--no-auth",
                                          "--port",
                                          std::to_string(rpc_port),
                                          "--rpc-bind-address",
                                          "127.0.0.1",
                                          "--allowed",
                                          "127.0.0.1",
                                          "--bind-address-ipv4",
                                          "127.0.0.1",
                                          "--bind-address-ipv6",
                                          "::1",
                                          "--peerport",
                                          std::to_string(peer_port),
                                          "--no-dht",
                                          "--no-lpd",
                                          "--no-utp",
                                          "--no-portmap",
                                          "--no-blocklist",
                                          "--log-error"},
                                         {}},
                                        home->path());
    if (!daemon) {
        state.SkipWithError(daemon.error().c_str());
        return;
    }
    for (auto until = Clock::now() + kDeadline; !accepts(rpc_port);) {
        if (Clock::now() > until || !daemon->running()) {
            const std::string text = "transmission-daemon never listened\n" + daemon->err();
            state.SkipWithError(text.c_str());
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(rpc_port) + "/transmission/web/";
    // The toolbar's and the status bar's greys.
    run_case(state, {url, url, {{210, 210, 210}, {217, 217, 217}}});
    kill(daemon->pid(), SIGTERM);
    (void)daemon->wait(kDeadline);
}

BENCHMARK(BM_FirstPaint_StartPage)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPaint_LoopbackPage)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPaint_Transmission)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
