// The start page's updates panel in a real WebKitGTK view, under the real bridge, dispatcher,
// event pump and update manager, against a loopback HTTPS update host with a real minisign key:
// what it shows while a check runs, while the package downloads, when the update is offered,
// when the install fails and when the host does. Screenshots land in MIRN_SCREENSHOT_DIR.
#include <cairo.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "events/events.h"
#include "framework/context.h"
#include "lib/app_config.h"
#include "state/desktop_state.h"
#include "support/page.h"
#include "update/rig.h"
#include "update/update.h"

namespace {

using namespace update_test;
namespace page = support::page;

// Set in main before the tests run. It stays null when the program is asked just to list its
// tests.
Host* g_host = nullptr;
std::shared_ptr<Signer> g_signer;

// 307200 bytes, which the panel shows as "300 KB". The download test sends it in two parts, 100 KB
// and then the rest.
const std::string kPackage(300 * 1024, 'p');

// The bundle's page with its script and style inline (the test route serves no files).
std::string bundle_page() {
    // Built once and shared by all later calls.
    static const framework::Context context = shell::app_context();
    auto text = [&](const char* path) {
        auto asset = context.assets().get(path);
        return asset ? std::string(asset->bytes()) : std::string();
    };
    std::string html = text("index.html");
    // Replaces the first match and leaves the page as it is when there is none, so the strings
    // below have to match the markup of index.html letter for letter.
    auto replace = [&](const std::string& what, const std::string& with) {
        auto at = html.find(what);
        if (at != std::string::npos) html.replace(at, what.size(), with);
    };
    replace("<link rel=\"stylesheet\" href=\"app.css\">", "<style>" + text("app.css") + "</style>");
    // An inline script ignores `defer`, so the tag is dropped here and the script goes to the end
    // of the body, where the elements it looks up already exist.
    replace("<script src=\"app.js\" defer></script>", "");
    replace("</body>", "<script>" + text("app.js") + "</script></body>");
    return html;
}

// A JSON string is also a valid JavaScript literal, so quotes in a selector cannot end it early:
// a"b becomes "a\"b".
std::string literal(const std::string& text) {
    return json::Value(text).dump();
}

// `body` is the body of a function and has to `return` its answer. A script that fails is reported
// as a test failure and read as null, so callers can go on.
json::Value js(const std::string& body) {
    auto value = page::run(body);
    EXPECT_TRUE(value) << value.error() << " in: " << body;
    return value.value_or(json::Value());
}

// A missing element gives "(no SELECTOR)", which tells it apart from an empty one in failure
// messages. innerText follows what is rendered, which is why the tests open the toggle before they
// read the text behind it.
std::string text_of(const std::string& selector) {
    auto t = js("const e = document.querySelector(" + literal(selector) +
                "); return e ? e.innerText : null;");
    return t.is_string() ? t.get<std::string>() : "(no " + selector + ")";
}

::testing::AssertionResult shows(const std::string& selector, const std::string& needle) {
    // Polls for a part of the text, not the whole. The failure message reads the element once
    // more, so it may show something newer than the last poll saw.
    if (page::eventually([&] { return text_of(selector).find(needle) != std::string::npos; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << selector << " shows \"" << text_of(selector) << "\", not \"" << needle << "\"";
}

// Waits until the button is enabled, since the panel disables it during a check. It then uses the
// DOM's click() on the first match in document order, so no pointer is involved.
void click(const std::string& selector) {
    EXPECT_TRUE(page::eventually([&] {
        return js("const e = document.querySelector(" + literal(selector) +
                  "); return !!e && !e.disabled;") == json::Value(true);
    })) << "no enabled "
        << selector;
    js("document.querySelector(" + literal(selector) + ").click();");
}

// The page as the view draws it, into MIRN_SCREENSHOT_DIR/NAME-{scale}x.png.
void screenshot(const std::string& name) {
    struct Shot {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::string file;
    };
    auto shot = std::make_shared<Shot>();
    // The scale goes into the file name alone, so that runs at different GDK_SCALE values do not
    // overwrite each other's images. Unset means 1.
    int scale = 1;
    if (const char* s = std::getenv("GDK_SCALE")) scale = std::atoi(s);
    shot->file =
        std::string(MIRN_SCREENSHOT_DIR) + "/" + name + "-" + std::to_string(scale) + "x.png";
    std::filesystem::create_directories(MIRN_SCREENSHOT_DIR);
    auto posted = page::main_window().with_webview([shot](WebKitWebView* view) {
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                // A C callback cannot capture anything, so the shared pointer travels as a heap
                // object behind the gpointer.
                auto* shot = static_cast<std::shared_ptr<Shot>*>(data);
                if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                        WEBKIT_WEB_VIEW(source), result, nullptr)) {
                    cairo_surface_write_to_png(surface, (*shot)->file.c_str());
                    cairo_surface_destroy(surface);
                }
                std::lock_guard lock((*shot)->mutex);
                (*shot)->done = true;
                (*shot)->done_cv.notify_all();
                delete shot;
            },
            new std::shared_ptr<Shot>(shot));
    });
    ASSERT_TRUE(posted);
    // The snapshot completes on another thread. Testing `done` as the wait's condition also covers
    // a snapshot that was ready before the wait began.
    std::unique_lock lock(shot->mutex);
    EXPECT_TRUE(shot->done_cv.wait_for(lock, 10s, [&] { return shot->done; })) << "no snapshot";
}

class UpdatesPanel : public ::testing::Test {
  protected:
    // The event pump is started once for the whole suite, as the tests share one program state.
    static void SetUpTestSuite() { events::spawn(page::page_host(), page::state().pump); }

    void SetUp() override {
        // Each test's first check is let through, whatever the test before did.
        manager().last_forced_check().lock()->reset();
        auto loaded = page::load(bundle_page(), std::string(page::PAGE_ORIGIN) + "/");
        ASSERT_TRUE(loaded) << loaded.error();
        // The page's script takes the start section out of hiding, so waiting for that keeps the
        // tests from touching the panel before it works.
        ASSERT_TRUE(page::eventually(
            [] { return !js("return document.getElementById('start').hidden;").get<bool>(); }));
    }

    static update::UpdateManager& manager() { return *page::state().updates; }
};

TEST_F(UpdatesPanel, FollowsACheckTheDownloadAheadAndAFailedInstall) {
    // This holds only until the first check in the process, because the update manager is shared
    // by the whole suite and reloading the page does not reset it.
    ASSERT_TRUE(shows("#updates .status", "Not checked yet."));

    // The gate holds back the manifest and the stream holds back the package. Each passing state
    // therefore stands still until the test has read it and taken its picture.
    auto gate = std::make_shared<support::Gate>();
    auto stream = std::make_shared<support::BodyStream>();
    auto signature = g_signer->sign(kPackage, comment_for(kNext, platform()));
    ASSERT_TRUE(signature) << signature.error();
    Offer offer{.url = g_host->serve_stream("mirn.tar.gz", stream, kPackage.size()),
                .signature = *signature,
                .size = kPackage.size()};
    g_host->serve_manifest(support::Answer{
        .content_type = "application/json", .body = manifest(offer).dump(), .hold = gate});
    click("#updates .actions button");
    EXPECT_TRUE(shows("#updates .status", "Checking for updates…"));
    EXPECT_EQ(js("return document.querySelector('#updates .actions button').disabled;"),
              json::Value(true));
    screenshot("updates-checking");

    // The first 100 KB are queued before the manifest is let go, so the progress comes to rest at
    // exactly that amount.
    stream->push(kPackage.substr(0, 100 * 1024));
    gate->open();
    EXPECT_TRUE(shows("#updates .status", "Downloading version 0.1.20…"));
    EXPECT_TRUE(shows("#updates .detail", "100 KB of 300 KB"));
    // The progress element carries plain bytes, 102400 of 307200, while the text beside it divides
    // both by 1024.
    EXPECT_EQ(js("const p = document.querySelector('#updates progress'); return [p.value, p.max];"),
              json::Value({100 * 1024, kPackage.size()}));
    screenshot("updates-downloading");

    stream->push(kPackage.substr(100 * 1024));
    stream->end();
    EXPECT_TRUE(shows("#updates .status", "Version 0.1.20 is available."));
    EXPECT_TRUE(shows("#updates .notes", "Faster start-up."));
    EXPECT_EQ(js("return [...document.querySelectorAll('#updates .actions button')].map(b => "
                 "b.textContent);"),
              json::Value({"Install and restart", "Check for updates"}));
    // The package is fetched ahead: it is already staged before the user asks for the install.
    EXPECT_EQ(manager().staged_version(), kNext);
    screenshot("updates-available");

    // This test program does not lie in an install tree: the install fails, and says why, the
    // whole text behind the toggle.
    click("#updates .actions button.primary");
    EXPECT_TRUE(shows("#updates .status", "This installation cannot be updated in place."));
    click("#updates summary");
    EXPECT_TRUE(shows("#updates details", "does not lie in the \"bin\" folder of an install tree"));
    EXPECT_EQ(js("return document.querySelector('#updates .status').className;"),
              json::Value("status error"));
    // The error state follows as an event: the update is no longer offered.
    EXPECT_TRUE(page::eventually([] {
        return js("return [...document.querySelectorAll('#updates .actions button')].map(b => "
                  "b.textContent);") == json::Value({"Check for updates"});
    }));
    screenshot("updates-install-failed");
    EXPECT_TRUE(manager().current().as<update::UpdateState::Error>());
}

TEST_F(UpdatesPanel, SaysWhyTheHostCouldNotBeRead) {
    // The panel's details name the status and the address. The body sent here does not appear in
    // the expected text.
    g_host->serve_manifest(support::Answer{.status = 503, .body = "down for maintenance"});
    click("#updates .actions button");
    EXPECT_TRUE(shows("#updates .status", "Could not read the update manifest."));
    EXPECT_EQ(js("return document.querySelector('#updates .status').className;"),
              json::Value("status error"));
    click("#updates summary");
    EXPECT_TRUE(shows("#updates details",
                      "could not read the update manifest: HTTP status server error "
                      "(503 Service Unavailable) for url (" +
                          g_host->endpoint() + ")"));
    screenshot("updates-host-error");
}

// A host that answers nothing at all: the panel says so in one plain sentence.
TEST_F(UpdatesPanel, SaysPlainlyWhenTheHostDoesNotAnswer) {
    // The connection is broken off without any HTTP answer, so the error comes from the request
    // itself and not from a status.
    g_host->serve_manifest(support::Answer{.reset = true});
    click("#updates .actions button");
    EXPECT_TRUE(shows("#updates .status", "Checking for updates…"));
    EXPECT_TRUE(shows("#updates .status", "No connection to the update server."));
    EXPECT_EQ(text_of("#updates summary"), "Details");
    click("#updates summary");
    EXPECT_TRUE(
        shows("#updates details", "error sending request for url (" + g_host->endpoint() + ")"));
    screenshot("updates-no-answer");
}

}  // namespace

int main(int argc, char** argv) {
    page::Options options;
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    // Listing the tests needs neither key nor host, so neither is made then and options.updates
    // stays unset.
    if (!listing) {
        auto signer = Signer::make();
        if (!signer) {
            std::fprintf(stderr, "no minisign key: %s\n", signer.error().c_str());
            return 1;
        }
        g_signer = *signer;
        g_host = new Host;  // lives as long as the program
        // Endpoint, public key and CA file all come from the rig, so the manager talks to the
        // loopback host, accepts its certificate and checks signatures against the key made above.
        options.updates = std::make_shared<update::UpdateManager>(
            update::Seams{.endpoint = g_host->endpoint(),
                          .pubkey = g_signer->pubkey(),
                          .ca_file = g_host->server.ca_file(),
                          .clock = nullptr});
    }
    return page::run_tests(argc, argv, options);
}
