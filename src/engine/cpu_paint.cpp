#include "engine/cpu_paint.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/gl_renderer/gl_renderer.h"
#include "engine/log.h"
#include "engine/test_control.h"

namespace engine {
namespace {

constexpr char kWebKitCompositing[] = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr char kProcessOnly[] = "MIRN_PROCESS_ONLY_ENV";

bool g_compositing_off = false;

// WebKit reads its switch when a web context is made, and hands the environment to its web
// processes; nothing may set the environment once threads run, so this runs as the library loads,
// before the program's main. Only what needs no GL context decides here; a software renderer that
// only a GL context reveals leaves WebKit as it is. The switch is listed as this process's own
// (MIRN_PROCESS_ONLY_ENV, base/process.h): the program's children, other programs (a browser on
// WebKitGTK among them), do not inherit it; WebKit's web processes take the environment as it is.
__attribute__((constructor)) void turn_compositing_off() {
    // Set by the engine of a parent process that passed its environment on: not the user's.
    if (const char* own = std::getenv(kProcessOnly);
        own && std::string_view(own) == kWebKitCompositing) {
        unsetenv(kWebKitCompositing);
        unsetenv(kProcessOnly);
    }
    const char* forced = std::getenv(test_control::PAGE_PAINT);
    const std::string_view mode = forced ? forced : "";
    const bool cpu =
        mode == "cpu" || (mode != "gl" && !gl_renderer::software_reason_without_gl().empty());
    // Whoever set WebKit's switch already decides it.
    if (!cpu || std::getenv(kWebKitCompositing) || std::getenv(kProcessOnly)) return;
    g_compositing_off =
        setenv(kWebKitCompositing, "1", 0) == 0 && setenv(kProcessOnly, kWebKitCompositing, 0) == 0;
}

}  // namespace

bool cpu_paint() {
    static const bool cpu = [] {
        if (auto forced = test_control::choice(test_control::PAGE_PAINT, {"cpu", "gl"})) {
            log("pages are painted ", *forced == "cpu" ? "on the CPU" : "with GL", ", as ",
                test_control::PAGE_PAINT, " asks");
            return *forced == "cpu";
        }
        const std::string reason = gl_renderer::software_reason();
        if (reason.empty()) return false;
        log("pages are painted on the CPU: GL here is software (", reason, ")");
        return true;
    }();
    return cpu;
}

bool compositing_off() {
    return g_compositing_off;
}

}  // namespace engine
