/*
 * Builds the record that tells the page which shell it runs in, and answers two inline commands.
 * The running install and engine are looked up in current(); make() works from its arguments and
 * the build's constants, and to_json() gives the form the page reads. Nothing is cached, so each
 * desktop_info call builds the record afresh.
 */
#include "commands/desktop_info.h"

#include "commands/session.h"
#include "config/build_config.h"
#include "host/cef/bootstrap/bootstrap.h"

namespace commands {

DesktopInfo DesktopInfo::current() {
    return make(InstallKind::current(), host::cef::bootstrap::version());
}

DesktopInfo DesktopInfo::make(InstallKind kind, std::string_view engine_version) {
    // bridge_version is not set here and keeps its default of 1.
    DesktopInfo info;
    info.app_version = build_config::VERSION;
    info.platform = "linux";
    info.capabilities = {
        "auth",
        "auth-sign-in-code",
        "session",
        "youtube-trailers",
        "mpv",
        "mpv-generation",
        "window-controls",
        "updates",
        "updates-early-offer",
        "updates-diagnostics",
    };
    // Package managers and Flatpak update the program themselves: the page only announces.
    if (kind == InstallKind::SystemPackage || kind == InstallKind::Flatpak) {
        info.capabilities.emplace_back("updates-notify-only");
    }
    // Flatpak passes both tests, so it lists 14 capabilities, a system package 13 and other kinds
    // 12.
    if (kind == InstallKind::Flatpak) info.capabilities.emplace_back("install-flatpak");
    info.capabilities.emplace_back("discovery");
    info.capabilities.emplace_back("crash-records");
    info.chromium_version = chromium_version_of(engine_version);
    return info;
}

json::Value DesktopInfo::to_json() const {
    json::Value out = json::Value::object();
    out["bridgeVersion"] = bridge_version;
    out["appVersion"] = app_version;
    out["platform"] = platform;
    out["capabilities"] = capabilities;
    if (chromium_version) out["chromiumVersion"] = *chromium_version;
    return out;
}

std::optional<std::string> chromium_version_of(std::string_view engine_version) {
    constexpr std::string_view kMarker = "chromium-";
    auto at = engine_version.rfind(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    // For "a+chromium-1.2" the marker is found at 2 and is 9 long, so the result starts at 11:
    // "1.2". A text ending in the marker gives an empty string, not nullopt, and to_json() then
    // still writes the key.
    return std::string(engine_version.substr(at + kMarker.size()));
}

Answer debug_report_row(const framework::InvokeMessage& call) {
    auto message = args_of(call).required<std::string>("message", json::as_string);
    // An argument that cannot be read becomes the answer, and nothing is reported.
    if (!message) return std::move(message).take_error();
    debug_report(*message);
    return json::Value(nullptr);
}

Answer desktop_info_row(const framework::InvokeMessage&) {
    return DesktopInfo::current().to_json();
}

}  // namespace commands
