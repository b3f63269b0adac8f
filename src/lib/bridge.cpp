#include "lib/bridge.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.h"
#include "base/panic.h"
#include "commands/desktop_info.h"
#include "framework/names.h"
#include "json/json.h"

namespace shell {
namespace {

// A JSON string literal of one of the framework's names (plain ASCII: cannot fail).
std::string literal(const char* name) {
    auto text = json::to_compact(json::Value(name));
    if (!text) base::panic("a framework name cannot be written as JSON: " + text.error());
    return std::move(text).value();
}

// `script` with each placeholder replaced once, in one pass over the template, so that no
// replacement is searched again. The template is compiled in: a placeholder that is missing or
// doubled is a programming error.
std::string fill_template(std::string_view script,
                          const std::vector<std::pair<std::string_view, std::string>>& fills) {
    std::vector<std::pair<std::size_t, const std::pair<std::string_view, std::string>*>> at;
    for (const auto& fill : fills) {
        auto first = script.find(fill.first);
        if (first == std::string_view::npos ||
            script.find(fill.first, first + 1) != std::string_view::npos) {
            base::panic("the bridge template must hold " + std::string(fill.first) +
                        " exactly once");
        }
        at.emplace_back(first, &fill);
    }
    std::sort(at.begin(), at.end());
    std::string out;
    std::size_t done = 0;
    for (const auto& [position, fill] : at) {
        out.append(script.substr(done, position - done));
        out.append(fill->second);
        done = position + fill->first.size();
    }
    out.append(script.substr(done));
    return out;
}

}  // namespace

base::Result<std::string> bridge_script() {
    auto info = json::to_compact(commands::DesktopInfo::current().to_json());
    if (!info) return base::err("could not serialize the desktop info: " + info.error());
    std::string script = assets::text(std::string(assets::SHELL_PREFIX) + "/bridge.js");
    return fill_template(
        script, {
                    {"__MIRN_DESKTOP_INFO__", std::move(info).value()},
                    {"__MIRN_DESKTOP_SHELL_DRAG__", "true"},
                    {"__MIRN_FRAMEWORK_INTERNALS__", literal(framework::INTERNALS_GLOBAL)},
                    {"__MIRN_FRAMEWORK_DRAG_REGION__", literal(framework::DRAG_REGION_ATTRIBUTE)},
                });
}

}  // namespace shell
