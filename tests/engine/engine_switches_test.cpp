// The switches the engine takes from the browser process's command line, each group read back
// from the real view's WebKit settings, its web context and its website data manager; and
// "no-pings" on a real page, whose hyperlink-auditing ping never reaches the server.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "render_support.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

constexpr auto kDeadline = 20s;

class Gtk : public testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
const testing::Environment* const kGtk = testing::AddGlobalTestEnvironment(new Gtk);

// The switches the test's app puts on the command line ("" for a switch without a value).
std::vector<std::pair<std::string, std::string>> g_switches;

void add_switches(cef_app_t*, const cef_string_t*, cef_command_line_t* line) noexcept {
    for (const auto& [name, value] : g_switches) {
        Text n(name), v(value);
        if (value.empty())
            line->append_switch(line, n.get());
        else
            line->append_switch_with_value(line, n.get(), v.get());
    }
    release(line);
}

// A link with a ping; the target page then asks for "/after", so once that arrived a ping sent
// when the link was followed would have arrived too.
const char kLink[] = R"html(<!doctype html><a id="a" href="/target" ping="/ping">go</a>)html";
const char kTarget[] = R"html(<!doctype html><script>fetch('/after');</script>)html";

// The engine with a profile on disk (as the program runs it) and `switches`, one browser, and a
// loopback server with the link page at "/".
class EngineSwitches : public testing::Test {
  protected:
    EngineSwitches() {
        server_.fallback([](const support::RecordedRequest& request) {
            const std::string path = request.path();
            if (path == "/") return support::Answer{.content_type = "text/html", .body = kLink};
            if (path == "/target")
                return support::Answer{.content_type = "text/html", .body = kTarget};
            return support::Answer{.status = 204};
        });
    }

    void start(std::vector<std::pair<std::string, std::string>> switches) {
        std::string pattern = (fs::temp_directory_path() / "mirn-switches-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        reset_recorder();
        g_switches = std::move(switches);
        ASSERT_NE(cef_api_hash(CEF_API_VERSION, 0), nullptr);
        Text root((scratch_ / "cef").string()), cache((scratch_ / "cef" / "default").string());
        cef_settings_t settings{};
        settings.size = sizeof settings;
        settings.no_sandbox = 1;
        settings.multi_threaded_message_loop = 1;
        settings.windowless_rendering_enabled = 1;
        settings.command_line_args_disabled = 1;
        settings.root_cache_path = *root.get();  // borrowed
        settings.cache_path = *cache.get();
        static char name[] = "mirn-engine-test";
        static char* argv[] = {name, nullptr};
        cef_main_args_t args{1, argv};
        auto* app = new Counted<cef_app_t>();
        app->table.on_before_command_line_processing = &add_switches;
        ASSERT_EQ(cef_initialize(&args, &settings, &app->table, nullptr), 1);
        release(&app->table);
        started_ = true;
        client_ = new_client();
    }

    void open(const std::string& url) {
        ASSERT_EQ(create_browser(&client_->table, url, {}), 1);
        ASSERT_TRUE(pump_until([] { return recorder().count_starting("load_end") > 0; }, kDeadline))
            << "no load end for " << url;
    }

    void TearDown() override {
        with_host([](cef_browser_host_t* h) { h->close_browser(h, 1); });
        pump_until([] { return !recorder().has_browser(); }, kDeadline);
        if (started_) cef_shutdown();
        if (client_) release(&client_->table);
        pump_for(50ms);
        if (!scratch_.empty()) fs::remove_all(scratch_);
    }

    bool has_request(const std::string& method, const std::string& path) const {
        for (const auto& r : server_.requests())
            if (r.method == method && r.path() == path) return true;
        return false;
    }

    support::HttpServer server_;
    bool started_ = false;
    fs::path scratch_;
    Counted<cef_client_t>* client_ = nullptr;
};

// What the engine may turn off, read from the page's own WebKit objects.
const char* const kFeatures[] = {"Notifications", "NotificationEvent", "PushAPI", "SafeBrowsing",
                                 "LocalNetworkAccess"};
constexpr char kSpellChecking[] = "spell checking";
constexpr char kCredentials[] = "stored credentials";

std::map<std::string, bool> readings(WebKitWebView* view) {
    std::map<std::string, bool> out;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        for (const char* wanted : kFeatures)
            if (std::string(wanted) == webkit_feature_get_identifier(feature))
                out[wanted] = webkit_settings_get_feature_enabled(settings, feature);
    }
    webkit_feature_list_unref(all);
    WebKitWebContext* context = webkit_web_view_get_context(view);
    out[kSpellChecking] = webkit_web_context_get_spell_checking_enabled(context);
    out[kCredentials] = webkit_website_data_manager_get_persistent_credential_storage_enabled(
        webkit_web_context_get_website_data_manager(context));
    return out;
}

// WebKit's own values, for a page with a profile on disk.
std::map<std::string, bool> defaults() {
    std::map<std::string, bool> out;
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        for (const char* wanted : kFeatures)
            if (std::string(wanted) == webkit_feature_get_identifier(feature))
                out[wanted] = webkit_feature_get_default_value(feature);
    }
    webkit_feature_list_unref(all);
    out[kSpellChecking] = false;
    out[kCredentials] = true;
    return out;
}

struct Group {
    std::string name;
    std::vector<std::pair<std::string, std::string>> switches;
    std::set<std::string> off;  // the readings the group turns off; every other keeps WebKit's
};

void PrintTo(const Group& g, std::ostream* out) {
    *out << g.name;
}

class SwitchGroups : public EngineSwitches, public testing::WithParamInterface<Group> {};

// Each group turns off exactly its own counterparts: nothing else, and nothing without it.
TEST_P(SwitchGroups, TurnOffTheirWebKitCounterparts) {
    const Group& g = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(g.switches));
    ASSERT_NO_FATAL_FAILURE(open(server_.url("/")));
    GtkWidget* view = engine_web_view();
    ASSERT_TRUE(view && WEBKIT_IS_WEB_VIEW(view));

    std::map<std::string, bool> expected = defaults();
    ASSERT_EQ(expected.size(), std::size(kFeatures) + 2) << "a feature this WebKit does not list";
    for (const std::string& reading : g.off) expected.at(reading) = false;
    EXPECT_EQ(readings(WEBKIT_WEB_VIEW(view)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchGroups,
    testing::Values(
        Group{"none", {}, {}},
        // Switches the engine has no counterpart for change nothing.
        Group{"no_counterpart",
              {{"disable-sync", ""},
               {"disable-breakpad", ""},
               {"disable-features", "Translate,MediaRouter,BackgroundSync"}},
              {}},
        Group{"notifications",
              {{"disable-notifications", ""}},
              {"Notifications", "NotificationEvent", "PushAPI"}},
        Group{"push_messaging", {{"disable-features", "PushMessaging"}}, {"PushAPI"}},
        Group{"safe_browsing", {{"disable-features", " SafeBrowsing "}}, {"SafeBrowsing"}},
        Group{"local_network",
              {{"disable-features", "LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets"}},
              {"LocalNetworkAccess"}},
        Group{"spell_checking_switch", {{"disable-spell-checking", ""}}, {kSpellChecking}},
        Group{"spell_checking_feature",
              {{"disable-features", "SpellCheckService"}},
              {kSpellChecking}},
        Group{"password_manager",
              {{"disable-features", "Translate,PasswordManager"}},
              {kCredentials}}),
    [](const testing::TestParamInfo<Group>& info) { return info.param.name; });

class Pings : public EngineSwitches, public testing::WithParamInterface<bool> {};

// WebKit sends the ping whatever its own setting says; the engine keeps it in the web process.
TEST_P(Pings, NoPingsKeepsHyperlinkAuditingPingsFromTheServer) {
    const bool no_pings = GetParam();
    if (no_pings)
        ASSERT_NO_FATAL_FAILURE(start({{"no-pings", ""}}));
    else
        ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_NO_FATAL_FAILURE(open(server_.url("/")));
    ASSERT_TRUE(execute("document.getElementById('a').click()"));
    ASSERT_TRUE(pump_until([&] { return has_request("GET", "/after"); }, kDeadline))
        << "the target page never asked for /after";
    if (no_pings) {
        EXPECT_FALSE(has_request("POST", "/ping"));
    } else {
        // The page does send one, so its absence with the switch is the switch's doing.
        EXPECT_TRUE(pump_until([&] { return has_request("POST", "/ping"); }, kDeadline));
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, Pings, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "no_pings" : "without";
                         });

}  // namespace
}  // namespace engine_test
