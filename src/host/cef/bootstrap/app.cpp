/*
 * Builds the callback table through which the engine asks for its switches, custom schemes and
 * browser-process handler. `new_app` fills the table; before the engine reads a command line,
 * `switch_policy` adds the plain switches and sends the comma-separated ones through
 * `merge_switch`, which keeps what the line already holds. The callbacks share no state. Those
 * that receive a command line give its reference back before they return.
 */
#include "host/cef/bootstrap/app.h"

#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "engine/engine.h"
#include "host/cef/abi/abi.h"
#include "host/cef/schemes/schemes.h"
#include "server_url/server_url.h"

namespace host::cef::bootstrap {
namespace {

using abi::Counted;
using abi::Text;
using abi::utf8;

// The switch's value: empty when it has none, none when absent.
std::optional<std::string> switch_value(cef_command_line_t* line, std::string_view name) {
    Text key(name);
    // Asked first so that a switch without a value and a missing switch stay distinct.
    if (!line->has_switch(line, key.get())) return std::nullopt;
    cef_string_userfree_t value = line->get_switch_value(line, key.get());
    std::string out = utf8(value);
    // The returned string belongs to the caller, so it is freed once its text has been copied.
    cef_string_userfree_utf16_free(value);
    return out;
}

// The switches every engine process gets, in this order.
constexpr const char* kSwitches[] = {
    "enable-smooth-scrolling",
    "disable-background-networking",
    "disable-component-update",
    "disable-sync",
    "disable-breakpad",
    "disable-client-side-phishing-detection",
    "disable-default-apps",
    "disable-domain-reliability",
    "disable-notifications",
    "disable-spell-checking",
    "no-pings",
};
constexpr char kDisableFeatures[] = "disable-features";
constexpr char kDisableBlinkFeatures[] = "disable-blink-features";
constexpr char kFeatures[] =
    "ImmersiveReadAnything,ReadAnything,ReadAnythingReadAloud,ReadAloud,"
    "ReadAnythingImagesViaAlgorithm,ReadAnythingDocsIntegration,PushMessaging,BackgroundSync,"
    "SafeBrowsing,Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,SpellCheck,SpellCheckService,PasswordManager";
constexpr char kBlinkFeatures[] = "SoftNavigationHeuristics";
// The embedded bundle on mirn-app://localhost talks to servers on the local network.
constexpr char kLocalNetworkFeatures[] =
    "LocalNetworkAccessChecks,LocalNetworkAccessChecksWebSockets";

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a,,b" gives
// "a", "", "b", and an empty text gives one empty piece. Callers drop those themselves.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t comma = text.find(',');
        pieces.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        text.remove_prefix(comma + 1);
    }
}

// The engine reports in one line what it applies: most of these name parts it does not have.
void switch_policy(const cef_string_t* process_type, cef_command_line_t* line) {
    // The engine passes an empty process type for the browser process and a name for its child
    // processes.
    bool browser = utf8(process_type).empty();
    if (!line) return;
    for (const char* name : kSwitches) line->append_switch(line, Text(name).get());
    // These two take a list, and setting them outright would lose features already named on the
    // command line, hence the merge.
    merge_switch(line, kDisableFeatures, kFeatures);
    merge_switch(line, kDisableBlinkFeatures, kBlinkFeatures);
    // A second merge into the same switch: it reads back the list written above and appends to it.
    // It applies only in the browser process, and only when no server URL is given.
    if (browser && !raw_server_url()) merge_switch(line, kDisableFeatures, kLocalNetworkFeatures);
}

// ---- the browser-process handler ----

void on_context_initialized(cef_browser_process_handler_t*) noexcept {}

void on_before_child_process_launch(cef_browser_process_handler_t*,
                                    cef_command_line_t* command_line) noexcept {
    abi::release(command_line);
}

int on_already_running_app_relaunch(cef_browser_process_handler_t*,
                                    cef_command_line_t* command_line,
                                    const cef_string_t*) noexcept {
    base::log_line("mirn: cef another mirn desktop tried to start; this instance keeps running");
    abi::release(command_line);
    // Nonzero tells the engine that the relaunch is dealt with, so it skips its own default
    // handling.
    return 1;
}

// Only an external message pump needs this call; `start` turns that off and lets the engine run
// its own loop thread.
void on_schedule_message_pump_work(cef_browser_process_handler_t*, int64_t) noexcept {}

using HandlerObject = Counted<cef_browser_process_handler_t>;

cef_browser_process_handler_t* new_browser_process_handler() {
    cef_browser_process_handler_t* handler = HandlerObject::create();
    // A null slot leaves the matter to the engine's default.
    handler->on_register_custom_preferences = nullptr;
    handler->on_context_initialized = &on_context_initialized;
    handler->on_before_child_process_launch = &on_before_child_process_launch;
    handler->on_already_running_app_relaunch = &on_already_running_app_relaunch;
    handler->on_schedule_message_pump_work = &on_schedule_message_pump_work;
    handler->get_default_client = nullptr;
    handler->get_default_request_context_handler = nullptr;
    return handler;
}

// ---- the app ----

void on_before_command_line_processing(cef_app_t*, const cef_string_t* process_type,
                                       cef_command_line_t* command_line) noexcept {
    // The callback is noexcept and called from the engine, so an exception that escaped would end
    // the process. Running out of memory while building the lists is caught and logged instead.
    try {
        switch_policy(process_type, command_line);
    } catch (const std::bad_alloc&) {
        base::log_line("mirn: cef switch policy ran out of memory; the engine's defaults stay");
    }
    // Placed after the try block so that the reference is given back on both paths.
    abi::release(command_line);
}

void on_register_custom_schemes(cef_app_t*, cef_scheme_registrar_t* registrar) noexcept {
    // The registrar is only lent for the duration of this call, so unlike the command line it is
    // not released.
    if (registrar) ipc::register_schemes(registrar);
}

cef_resource_bundle_handler_t* get_resource_bundle_handler(cef_app_t*) noexcept {
    return nullptr;
}

cef_browser_process_handler_t* get_browser_process_handler(cef_app_t*) noexcept {
    // Each call makes a new handler, whose one reference passes to the engine.
    return new_browser_process_handler();
}

cef_render_process_handler_t* get_render_process_handler(cef_app_t*) noexcept {
    return nullptr;
}

using AppObject = Counted<cef_app_t>;

}  // namespace

cef_app_t* new_app() {
    cef_app_t* app = AppObject::create();
    app->on_before_command_line_processing = &on_before_command_line_processing;
    app->on_register_custom_schemes = &on_register_custom_schemes;
    app->get_resource_bundle_handler = &get_resource_bundle_handler;
    app->get_browser_process_handler = &get_browser_process_handler;
    app->get_render_process_handler = &get_render_process_handler;
    return app;
}

// With "X,,Y" on the line and items "Y, Z, Z", the list starts as X, Y; the second Y and the
// second Z are found in it, and the switch becomes "X,Y,Z". The comparison is exact, so case
// matters, and a piece already on the line with spaces around it does not match its trimmed form.
void merge_switch(cef_command_line_t* line, std::string_view name, std::string_view items) {
    std::vector<std::string> list;
    if (auto existing = switch_value(line, name)) {
        for (std::string_view piece : split(*existing)) {
            // Copied into a string because `existing` is gone after this block while the list
            // lives on.
            if (!piece.empty()) list.emplace_back(piece);
        }
    }
    for (std::string_view piece : split(items)) {
        piece = base::trim_unicode(piece);
        if (piece.empty()) continue;
        bool listed = false;
        for (const auto& entry : list) listed = listed || entry == piece;
        if (!listed) list.emplace_back(piece);
    }
    std::string joined;
    for (const auto& entry : list) {
        // An empty `joined` marks the first entry; this works because no empty entry ever gets
        // into the list.
        if (!joined.empty()) joined += ',';
        joined += entry;
    }
    line->append_switch_with_value(line, Text(name).get(), Text(joined).get());
}

}  // namespace host::cef::bootstrap
