// The engine layer rendering real pages with WebKitGTK under a display: paints and their dirty
// rectangles, geometry and scale, the paint cadence and external begin-frames, loads, the
// document-start guarantee, the page's requests (dialogs, menus, file chooser, popups), the web
// process's end and closing without the main loop.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <source_location>
#include <string>

#include "engine_fixture.h"
#include "render_support.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// GTK before any test; the tests run on the thread that initialised it.
class Gtk : public testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
const testing::Environment* const kGtk = testing::AddGlobalTestEnvironment(new Gtk);

const char kColours[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; background: transparent; }
div { position: absolute; top: 0; width: 50px; height: 50px; }
</style></head><body>
<div style="left: 0; background: #ff0000"></div>
<div style="left: 100px; background: #00ff00"></div>
<div style="left: 200px; background: rgba(0, 0, 255, 0.5)"></div>
</body></html>)html";

const char kAnimated[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; background: #204060; }
#box { position: absolute; top: 20px; left: 0; width: 40px; height: 40px; background: #ffcc00;
       animation: move 1s linear infinite alternate; }
@keyframes move { from { transform: translateX(0); } to { transform: translateX(300px); } }
</style></head><body><div id="box"></div></body></html>)html";

// Opaque, then transparent with a counter running over the clear part; "?final" is its last
// state from the start.
const char kTurnsClear[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; background: #203040; }
html.clear, html.clear body { background: transparent; }
#n { position: absolute; left: 20px; top: 20px; font: bold 40px sans-serif; color: #ffffff; }
</style></head><body><div id="n">0</div><script>
var n = document.getElementById('n');
function settle() {
  document.documentElement.className = 'clear';
  n.textContent = '1';
  requestAnimationFrame(function () {
    requestAnimationFrame(function () { console.log('settled'); });
  });
}
if (location.search === '?final') {
  settle();
} else {
  var step = 0;
  var timer = setInterval(function () {
    ++step;
    if (step === 4) document.documentElement.className = 'clear';
    n.textContent = String(step * 1111 % 10000);
    if (step === 12) { clearInterval(timer); settle(); }
  }, 100);
}
</script></body></html>)html";

const char kOrder[] = R"html(<!doctype html><html><head>
<script>console.log('order ' + (window.__early || 'late'));</script>
</head><body></body></html>)html";

// Says whether the scripts its load start ran were chosen for this very document, then goes on
// to `next`.
const char kDoc[] = R"html(<!doctype html><html><head><script>
var q = new URLSearchParams(location.search);
console.log('doc ' + q.get('n') + ' ' + (window.__chosen === location.href ? 'own'
  : 'other: ' + window.__chosen + ' in ' + location.href));
if (q.get('next')) location.href = q.get('next');
</script></head><body></body></html>)html";

const char kSize[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; }
</style></head><body>
<div style="position: absolute; left: 0; top: 0; width: 50px; height: 50px; background: #ff0000">
</div><script>
function report() { console.log('size ' + innerWidth + 'x' + innerHeight); }
report(); addEventListener('resize', report);
</script></body></html>)html";

const char kDialogs[] = R"html(<!doctype html><html><body><script>
var c = confirm('sure?'); var p = prompt('name?', 'x'); alert('hi');
console.log('answers ' + c + ' ' + p);
</script></body></html>)html";

const char kConsole[] = R"html(<!doctype html><html><body><script>
console.debug('quiet');
console.warn('careful', {a: 1}, 2);
console.error('broken');
undefinedFunction();
</script></body></html>)html";

const char kRequests[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; }
</style></head><body>
<select id="s" style="position: absolute; left: 10px; top: 10px; width: 120px; height: 24px">
<option>One</option><option selected>Two</option><option>Three</option></select>
<input id="f" type="file" accept=".png,image/jpeg"
       style="position: absolute; left: 10px; top: 60px; width: 200px; height: 30px">
<a href="/popup-target" target="_blank"
   style="position: absolute; left: 10px; top: 120px; width: 200px; height: 30px; display: block">
open</a>
<script>
document.getElementById('f').addEventListener('change', function (e) {
  console.log('chosen ' + e.target.files[0].name);
});
</script></body></html>)html";

// A loopback port nothing listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class EngineRender : public EngineTest {
  protected:
    void SetUp() override {
        start({
            {"/colours", {200, "text/html", kColours}},
            {"/animated", {200, "text/html", kAnimated}},
            {"/turns-clear", {200, "text/html", kTurnsClear}},
            {"/order", {200, "text/html", kOrder}},
            {"/doc", {200, "text/html", kDoc}},
            // A document that asks for a browsing context group of its own.
            {"/isolated-doc",
             {200, "text/html", kDoc, {{"Cross-Origin-Opener-Policy", "same-origin"}}}},
            {"/size", {200, "text/html", kSize}},
            {"/dialogs", {200, "text/html", kDialogs}},
            {"/console", {200, "text/html", kConsole}},
            {"/requests", {200, "text/html", kRequests}},
            {"/missing", {404, "text/html", "<p>not here</p>"}},
            {"/broken", {500, "text/html", ""}},
        });
    }

    // The last view paint once one has `width` × `height`, the paints of the page included.
    bool wait_for_view(int width, int height,
                       std::source_location where = std::source_location::current()) {
        return pump_until(
            [&] {
                Layer l = recorder().layer(PET_VIEW);
                return l.width == width && l.height == height;
            },
            kDeadline, where);
    }
};

// ---- Paints ----------------------------------------------------------------------------

TEST_F(EngineRender, PaintsThePageColoursAndLeavesTheRestTransparent) {
    open_page("/colours");
    auto colours_shown = [] {
        Layer l = recorder().layer(PET_VIEW);
        return l.width == 400 && l.at(10, 10) == std::array<int, 4>{0, 0, 255, 255} &&
               l.at(110, 10) == std::array<int, 4>{0, 255, 0, 255};
    };
    ASSERT_TRUE(pump_until(colours_shown, kDeadline));
    Layer view = recorder().layer(PET_VIEW);
    EXPECT_EQ(view.height, 300);
    // Premultiplied: half-transparent blue is half of each.
    std::array<int, 4> blue = view.at(210, 10);
    EXPECT_NEAR(blue[0], 128, 1);
    EXPECT_EQ(blue[1], 0);
    EXPECT_EQ(blue[2], 0);
    EXPECT_NEAR(blue[3], 128, 1);
    // No background anywhere else: the video shows through.
    for (auto [x, y] : {std::pair{60, 10}, {300, 200}, {399, 299}, {10, 60}})
        EXPECT_EQ(view.at(x, y), (std::array<int, 4>{0, 0, 0, 0})) << x << "," << y;
    EXPECT_EQ(view.mismatches, 0);

    std::vector<std::string> events = recorder().events();
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
    EXPECT_LT(at("after_created"), at("load_start main=1"));
    EXPECT_LT(at("load_start main=1"), at("load_end 200"));
    EXPECT_TRUE(recorder().has_event("address " + server_->url("/colours")));
    for (const PaintRecord& p : recorder().paints()) EXPECT_EQ(p.thread, "mirn-engine-ui");
    EXPECT_EQ(recorder().event_starting("WRONG THREAD"), "");
}

TEST_F(EngineRender, AnimationIsRepaintedWithDirtyRectsThatRebuildTheFrame) {
    open_page("/animated");
    ASSERT_TRUE(wait_for_view(400, 300));
    const std::size_t first = recorder().paint_count();
    ASSERT_TRUE(pump_until([&] { return recorder().paint_count() >= first + 20; }, kDeadline));
    std::vector<PaintRecord> paints = recorder().paints();
    int small = 0;
    for (std::size_t i = first; i < paints.size(); ++i) {
        const PaintRecord& p = paints[i];
        ASSERT_FALSE(p.rects.empty()) << i;
        long area = 0;
        for (const cef_rect_t& r : p.rects) area += long(r.width) * r.height;
        if (area * 4 < long(p.width) * p.height) ++small;
    }
    // The box moves over a still background: most paints change a small part of the frame.
    EXPECT_GE(small, 15);
    // Every frame built only from dirty rectangles equals the whole buffer it came with.
    EXPECT_EQ(recorder().layer(PET_VIEW).mismatches, 0);
}

TEST_F(EngineRender, AMovingBoxGivesDirtyRectsAroundItOnly) {
    open_page("/animated");
    // Past the page's first drawing, which is all of it.
    ASSERT_TRUE(pump_until(
        [] {
            return recorder().layer(PET_VIEW).at(200, 200) == std::array<int, 4>{96, 64, 32, 255};
        },
        kDeadline));
    pump_for(200ms);
    const std::size_t first = recorder().paint_count();
    ASSERT_TRUE(pump_until([&] { return recorder().paint_count() >= first + 20; }, kDeadline));
    std::vector<PaintRecord> paints = recorder().paints();
    // The box spans 20-60 px down and 0-340 px across: the rows of tiles it touches, no more.
    for (std::size_t i = first; i < paints.size(); ++i) {
        for (const cef_rect_t& r : paints[i].rects) {
            EXPECT_LE(r.y + r.height, 64) << i;
            EXPECT_LE(r.x + r.width, 384) << i;
        }
    }
    EXPECT_EQ(recorder().layer(PET_VIEW).mismatches, 0);
}

TEST_F(EngineRender, AStillPageGivesNoFurtherPaints) {
    open_page("/colours");
    ASSERT_TRUE(pump_until(
        [] {
            return recorder().layer(PET_VIEW).at(10, 10) == std::array<int, 4>{0, 0, 255, 255};
        },
        kDeadline));
    pump_for(500ms);
    const std::size_t settled = recorder().paint_count();
    pump_for(1500ms);
    EXPECT_EQ(recorder().paint_count(), settled);
}

TEST_F(EngineRender, APartTurningTransparentKeepsNothingOfItsOldPixels) {
    open_page("/turns-clear");
    ASSERT_TRUE(wait_for("console 2 settled"));
    pump_for(300ms);
    Layer changed = recorder().layer(PET_VIEW);
    ASSERT_EQ(changed.width, 400);
    EXPECT_EQ(changed.mismatches, 0);
    for (auto [x, y] : {std::pair{5, 5}, {200, 150}, {399, 299}, {150, 40}})
        EXPECT_EQ(changed.at(x, y), (std::array<int, 4>{0, 0, 0, 0})) << x << "," << y;

    // The same last state loaded fresh in a new browser: the counter's part must be the same,
    // with nothing left of the digits drawn before.
    with_host([](cef_browser_host_t* h) { h->close_browser(h, 1); });
    ASSERT_TRUE(pump_until([] { return !recorder().has_browser(); }, kDeadline));
    reset_recorder();
    open_page("/turns-clear?final");
    ASSERT_TRUE(wait_for("console 2 settled"));
    pump_for(300ms);
    Layer fresh = recorder().layer(PET_VIEW);
    ASSERT_EQ(fresh.width, 400);
    int differing = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 250; ++x) differing += changed.at(x, y) != fresh.at(x, y);
    EXPECT_EQ(differing, 0);
    int drawn = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 250; ++x) drawn += fresh.at(x, y)[3] != 0;
    EXPECT_GT(drawn, 20) << "the digit is drawn";
}

TEST_F(EngineRender, ResizeAndScaleRepaintAtTheDeviceSize) {
    open_page("/size");
    ASSERT_TRUE(wait_for("console 2 size 400x300"));
    ASSERT_TRUE(wait_for_view(400, 300));

    recorder().view_width = 300;
    recorder().view_height = 200;
    ASSERT_TRUE(with_host([](cef_browser_host_t* h) { h->was_resized(h); }));
    ASSERT_TRUE(wait_for_view(300, 200));
    ASSERT_TRUE(wait_for("console 2 size 300x200"));
    // The first paint of a new size is all of it.
    for (const PaintRecord& p : recorder().paints()) {
        if (p.width != 300) continue;
        ASSERT_EQ(p.rects.size(), 1u);
        EXPECT_EQ(p.rects[0].width, 300);
        EXPECT_EQ(p.rects[0].height, 200);
        break;
    }

    // Twice the device pixels; the page keeps its CSS size.
    recorder().scale = 2.0f;
    ASSERT_TRUE(with_host([](cef_browser_host_t* h) {
        h->notify_screen_info_changed(h);
        h->was_resized(h);
    }));
    ASSERT_TRUE(wait_for_view(600, 400));
    auto red_square_doubled = [] {
        Layer l = recorder().layer(PET_VIEW);
        return l.at(95, 95) == std::array<int, 4>{0, 0, 255, 255} && l.at(105, 10)[3] == 0 &&
               l.at(10, 105)[3] == 0;
    };
    EXPECT_TRUE(pump_until(red_square_doubled, kDeadline));
    EXPECT_EQ(recorder().count_starting("console 2 size 600x400"), 0u);
    EXPECT_EQ(recorder().layer(PET_VIEW).mismatches, 0);
}

TEST_F(EngineRender, ExternalBeginFramesGiveOnePaintEach) {
    BrowserOptions options;
    options.external_begin_frame = true;
    open_page("/animated", options);
    pump_for(400ms);
    EXPECT_EQ(recorder().paint_count(), 0u) << "paints without a begin-frame";
    for (std::size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(with_host([](cef_browser_host_t* h) { h->send_external_begin_frame(h); }));
        ASSERT_TRUE(pump_until([&] { return recorder().paint_count() >= n; }, kDeadline)) << n;
        pump_for(100ms);  // the animation keeps changing the page meanwhile
        EXPECT_EQ(recorder().paint_count(), n);
    }
    EXPECT_EQ(recorder().layer(PET_VIEW).mismatches, 0);
}

TEST_F(EngineRender, PaintsFollowTheWindowlessFrameRate) {
    BrowserOptions options;
    options.frame_rate = 5;
    open_page("/animated", options);
    ASSERT_TRUE(pump_until([] { return recorder().paint_count() > 0; }, kDeadline));
    const std::size_t first = recorder().paint_count();
    pump_for(2s);
    // At most one paint per fifth of a second, however often the page changes.
    EXPECT_LE(recorder().paint_count() - first, 11u);

    ASSERT_TRUE(with_host([](cef_browser_host_t* h) { h->set_windowless_frame_rate(h, 60); }));
    const std::size_t second = recorder().paint_count();
    EXPECT_TRUE(pump_until([&] { return recorder().paint_count() >= second + 20; }, kDeadline));
}

// ---- Loads and scripts -----------------------------------------------------------------

TEST_F(EngineRender, LoadsReportTheirStatusAndErrors) {
    open_page("/missing");
    EXPECT_TRUE(recorder().has_event("load_end 404"));
    EXPECT_TRUE(recorder().has_event("loading 1"));
    EXPECT_TRUE(wait_for("loading 0"));

    // A port nothing listens on: refused, then the engine's error page loads in its place.
    const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
    ASSERT_TRUE(execute("location.href = '" + refused + "'"));
    EXPECT_TRUE(wait_for("load_error -102 " + refused));
    EXPECT_TRUE(wait_for("load_end 0"));
    EXPECT_EQ(recorder().count_starting("load_end"), 2u);
    // Load starts come with a response: the error page, made without one, gets none.
    EXPECT_EQ(recorder().count_starting("load_start_url"), 1u);
}

// What the engine's error page shows, as the page's own script sees it.
constexpr char kErrorPageProbe[] =
    "var q = function (id) { var e = document.getElementById(id); return e ? e.textContent : ''; };"
    "console.log('error page ' + q('url') + ' | ' + q('code') + ' | ' +"
    " getComputedStyle(document.documentElement).backgroundColor + ' | ' +"
    " document.activeElement.id)";

TEST_F(EngineRender, FailedLoadsShowAnOpaqueErrorPageWithTheUrlAndAReloadButton) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/gone";
    ASSERT_EQ(create_browser(&client_->table, refused, {}), 1);
    ASSERT_TRUE(wait_for("load_error -102 " + refused));
    ASSERT_TRUE(wait_for("load_end 0"));
    ASSERT_TRUE(execute(kErrorPageProbe));
    EXPECT_TRUE(wait_for("console 2 error page " + refused +
                         " | ERR_CONNECTION_REFUSED | rgb(255, 255, 255) | reload"));

    // An HTTP error that leaves nothing to read gets the page too; one with a body (the 404 of
    // /missing) is the server's own page.
    const std::string broken = server_->url("/broken");
    ASSERT_TRUE(execute("location.href = '" + broken + "'"));
    ASSERT_TRUE(wait_for("load_end 500"));
    ASSERT_TRUE(pump_until([] { return recorder().count_starting("load_end 0") >= 2; }, kDeadline));
    ASSERT_TRUE(execute(kErrorPageProbe));
    EXPECT_TRUE(wait_for("console 2 error page " + broken +
                         " | HTTP ERROR 500 | rgb(255, 255, 255) | reload"));
}

TEST_F(EngineRender, ScriptsRunInOnLoadStartComeBeforeThePageOwn) {
    recorder().load_start_script = "window.__early = 'early';";
    recorder().load_start_delay = 100ms;  // the load start waits for the callback
    open_page("/order");
    EXPECT_TRUE(wait_for("console 2 order early"));

    // Outside on_load_start a script runs later in the current document.
    recorder().load_start_script.clear();
    ASSERT_TRUE(execute("console.log('now ' + window.__early)"));
    EXPECT_TRUE(wait_for("console 2 now early"));

    // The next document gets what its own load start ran, not the previous one's.
    ASSERT_TRUE(execute("location.reload()"));
    EXPECT_TRUE(wait_for("console 2 order late"));

    // A load start that takes too long: the document commits without its scripts, which never
    // reach it afterwards either.
    recorder().load_start_script = "window.__early = 'too late';";
    recorder().load_start_delay = 1500ms;  // the engine waits 1 s
    const std::size_t starts = recorder().count_starting("load_start_url");
    ASSERT_TRUE(execute("location.reload()"));
    // The document commits when the wait ends, the late callback returns after it: either may
    // be seen first.
    EXPECT_TRUE(pump_until([] { return recorder().count_starting("console 2 order late") == 2; },
                           kDeadline))
        << "waited for the reloaded document to run without the late scripts";
    ASSERT_TRUE(
        pump_until([&] { return recorder().count_starting("load_start_url") > starts; }, kDeadline))
        << "waited for the late on_load_start to return";
    ASSERT_TRUE(execute("console.log('then ' + window.__early)"));
    EXPECT_TRUE(wait_for("console 2 then undefined"));
}

std::string query_value(const std::string& text) {
    gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

TEST_F(EngineRender, EachDocumentGetsTheScriptsChosenForItsOwnUrl) {
    // Another site: another host name, on another port, whose documents WebKit puts in a web
    // process of their own.
    Server other_server({{"/doc", {200, "text/html", kDoc}}});
    auto other = [&](const std::string& path) {
        std::string url = other_server.url(path);
        return url.replace(url.find("127.0.0.1"), 9, "localhost");
    };
    recorder().load_start_script = "window.__chosen = {url};";
    // Across origins by script, then by a server redirect each way.
    const std::string fourth = server_->url("/isolated-doc?n=4");
    const std::string third =
        other("/doc?n=3&next=" + query_value(other("/redirect?to=" + query_value(fourth))));
    const std::string second =
        other("/doc?n=2&next=" + query_value(server_->url("/redirect?to=" + query_value(third))));
    open_page("/doc?n=1&next=" + query_value(second));
    for (const char* n : {"1", "2", "3", "4"})
        EXPECT_TRUE(wait_for(std::string("console 2 doc ") + n + " own")) << n;
    EXPECT_EQ(recorder().count_starting("console 2 doc "), 4u);
    // The load starts name the documents that committed, never a URL a redirect left.
    EXPECT_EQ(recorder().count_starting("load_start_url " + server_->url("/redirect")), 0u);
    EXPECT_EQ(recorder().count_starting("load_start_url " + other("/redirect")), 0u);
}

TEST_F(EngineRender, ConsoleMessagesCarryLevelSourceAndLine) {
    open_page("/console");
    const std::string page = server_->url("/console");
    EXPECT_TRUE(wait_for("console 1 quiet"));
    EXPECT_TRUE(wait_for("console 3 careful {\"a\":1} 2"));
    EXPECT_TRUE(recorder().has_event("console-at careful {\"a\":1} 2 @" + page + ":3"));
    EXPECT_TRUE(wait_for("console 4 broken"));
    std::string uncaught = recorder().event_starting("console 4 Uncaught ");
    EXPECT_NE(uncaught.find("undefinedFunction"), std::string::npos) << uncaught;
    EXPECT_NE(recorder().event_starting("console-at Uncaught ").find("@" + page + ":5"),
              std::string::npos);
}

TEST_F(EngineRender, DialogsAreSuppressedAndThePageGoesOn) {
    open_page("/dialogs");
    EXPECT_TRUE(wait_for("console 2 answers false null"));
    const std::string origin = server_->url("");
    EXPECT_TRUE(recorder().has_event("jsdialog 1 sure? from " + origin));
    EXPECT_TRUE(recorder().has_event("jsdialog 2 name? from " + origin));
    EXPECT_TRUE(recorder().has_event("jsdialog 0 hi from " + origin));
    EXPECT_EQ(shown_windows(), 0);
}

// ---- Page requests that would open windows ---------------------------------------------

TEST_F(EngineRender, SelectListIsThePopupLayerNotAWindow) {
    recorder().scale = 2.0f;
    open_page("/requests");
    ASSERT_TRUE(wait_for_view(800, 600));
    GtkWidget* view = engine_web_view();
    ASSERT_NE(view, nullptr);
    // GDK's logical pixels of the web view are device pixels here (scale 1 on this display).
    click(view, 2 * 50, 2 * 20, 1);
    ASSERT_TRUE(wait_for("popup_show 1"));
    std::string size = recorder().event_starting("popup_size ");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "popup_size %d,%d %dx%d", &x, &y, &w, &h), 4) << size;
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 34);  // under the element
    EXPECT_GE(w, 120);
    EXPECT_GT(h, 3 * 10);
    ASSERT_TRUE(pump_until([] { return recorder().layer(PET_POPUP).width > 0; }, kDeadline));
    Layer popup = recorder().layer(PET_POPUP);
    EXPECT_EQ(popup.width, 2 * w);
    EXPECT_EQ(popup.height, 2 * h);
    EXPECT_EQ(popup.at(popup.width / 2, popup.height - 8)[3], 255);  // opaque, drawn
    EXPECT_EQ(shown_windows(), 0);

    // Leaving the page closes it.
    ASSERT_TRUE(execute("location.href = 'about:blank'"));
    EXPECT_TRUE(wait_for("popup_show 0"));
}

TEST_F(EngineRender, ContextMenuFileChooserAndPopupGoToTheProgram) {
    fs::path chosen =
        fs::temp_directory_path() / ("mirn-engine-chosen-" + std::to_string(getpid()) + ".png");
    std::ofstream(chosen) << "png";
    recorder().chosen_files = {chosen.string()};
    open_page("/requests");
    ASSERT_TRUE(wait_for_view(400, 300));
    GtkWidget* view = engine_web_view();
    ASSERT_NE(view, nullptr);

    click(view, 300, 250, 3);
    EXPECT_TRUE(wait_for("run_context_menu"));
    EXPECT_TRUE(recorder().has_event("context_menu cleared=1"));

    click(view, 50, 75, 1);
    // WebKit passes on the MIME types of the accept list, not its extensions.
    EXPECT_TRUE(wait_for("file_dialog 0 image/jpeg"));
    EXPECT_TRUE(wait_for("console 2 chosen " + chosen.filename().string()));

    click(view, 50, 135, 1);
    EXPECT_TRUE(wait_for("before_popup " + server_->url("/popup-target") + " gesture=1"));
    pump_for(200ms);
    EXPECT_EQ(shown_windows(), 0);
    EXPECT_EQ(recorder().count_starting("load_end"), 1u) << "the popup loaded somewhere";
    fs::remove(chosen);
}

// ---- The web process and closing -------------------------------------------------------

// Web processes this process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : processes()) {
        if (entry.first == getpid() && entry.second.rfind("WebKitWebProces", 0) == 0)
            found.push_back(pid);
    }
    return found;
}

TEST_F(EngineRender, AWebProcessThatDiesIsReportedAndReloadBringsThePageBack) {
    open_page("/colours");
    std::vector<pid_t> processes = web_processes();
    ASSERT_EQ(processes.size(), 1u);
    ASSERT_EQ(kill(processes[0], SIGKILL), 0);
    ASSERT_TRUE(wait_for("terminated " + std::to_string(TS_PROCESS_CRASHED)));

    cef_browser_t* browser = recorder().browser();
    ASSERT_NE(browser, nullptr);
    browser->reload(browser);
    EXPECT_TRUE(
        pump_until([] { return recorder().count_starting("load_end 200") >= 2; }, kDeadline));
    // A new process: the old one is gone once WebKit has reaped it.
    EXPECT_TRUE(pump_until(
        [&] {
            std::vector<pid_t> now = web_processes();
            return now.size() == 1 && now[0] != processes[0];
        },
        kDeadline));
    release(browser);
}

TEST_F(EngineRender, CloseReachesOnBeforeCloseWithoutTheMainLoop) {
    recorder().keep_open = 1;
    open_page("/colours");
    cef_browser_t* browser = recorder().browser();
    ASSERT_NE(browser, nullptr);
    cef_browser_host_t* host = browser->get_host(browser);
    ASSERT_NE(host, nullptr);

    // The program keeps it open once; nothing below runs the main loop.
    host->close_browser(host, 0);
    ASSERT_TRUE(recorder().wait_event("do_close", kDeadline));
    host->close_browser(host, 0);
    ASSERT_TRUE(recorder().wait_event("before_close", kDeadline));
    EXPECT_EQ(recorder().count_starting("do_close"), 2u);
    EXPECT_EQ(browser->get_host(browser), nullptr);
    EXPECT_EQ(browser->get_main_frame(browser), nullptr);
    // Calls on a closed browser's objects do nothing.
    host->was_resized(host);
    host->send_external_begin_frame(host);
    host->close_browser(host, 1);
    release(host);
    release(browser);

    // The client and its handlers go once the page is torn down on the main thread.
    const int handlers = 8;
    EXPECT_TRUE(pump_until([&] { return freed_.load() == handlers; }, kDeadline)) << freed_.load();
    EXPECT_EQ(client_->count(), 1);
    EXPECT_TRUE(pump_until([] { return web_processes().empty(); }, kDeadline));
}

}  // namespace
}  // namespace engine_test
