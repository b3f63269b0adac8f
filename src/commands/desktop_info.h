#pragma once

// The identity record the page gets of its native shell: in the bridge script at document start
// and as the answer of `desktop_info`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_rows/rows.h"
#include "install_kind/install_kind.h"
#include "json/json.h"

namespace commands {

struct DesktopInfo {
    std::uint32_t bridge_version = 1;
    std::string app_version;
    std::string platform;
    std::vector<std::string> capabilities;
    std::optional<std::string> chromium_version;  // the key is left out without one

    // This build, this install and this engine. Never fails.
    static DesktopInfo current();
    // The record for an install of `kind` over the engine version text `engine_version`.
    static DesktopInfo make(InstallKind kind, std::string_view engine_version);

    // {"bridgeVersion", "appVersion", "platform", "capabilities"[, "chromiumVersion"]}.
    json::Value to_json() const;
};

// The text after the last "chromium-" of the engine's version text; none when it holds none: an
// engine that is not Chromium has no Chromium version to give.
std::optional<std::string> chromium_version_of(std::string_view engine_version);

// The rows of the shell's own commands: the page's debug report (commands/session.h) and its
// identity record.
Answer debug_report_row(const framework::InvokeMessage& call);
Answer desktop_info_row(const framework::InvokeMessage& call);

inline constexpr std::array DESKTOP_ROWS = {
    inline_row("debug_report", debug_report_row),
    inline_row("desktop_info", desktop_info_row),
};

}  // namespace commands
