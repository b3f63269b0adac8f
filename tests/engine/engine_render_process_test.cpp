// The engine layer's browser in processes of their own, where the environment matters: WebKit's
// web-process sandbox as the settings ask for it, the accelerated-paint modes of the test control,
// the never-close hook, and pages painted on the CPU without any GL context.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "render_support.h"
#include "support/child.h"

namespace {

using namespace std::chrono_literals;
using engine_test::Page;
using engine_test::Server;

constexpr auto kDeadline = 60s;

// An animated page whose top-left pixel is opaque red.
const char kPage[] = R"html(<!doctype html><html><head><style>
html, body { margin: 0; background: #ff0000; }
#box { position: absolute; top: 40px; left: 0; width: 40px; height: 40px; background: #ffffff;
       animation: move 1s linear infinite alternate; }
@keyframes move { from { transform: translateX(0); } to { transform: translateX(300px); } }
</style></head><body><div id="box"></div></body></html>)html";

struct ProbeRun {
    std::vector<std::string> out;
    std::string err;
    int status = -1;
    bool has(const std::string& line) const {
        return std::find(out.begin(), out.end(), line) != out.end();
    }
    bool said(const std::string& part) const { return err.find(part) != std::string::npos; }
};

// The probe on `url` with `args`, its environment edited by `env`.
ProbeRun probe(const std::string& url, std::vector<std::string> args,
               std::vector<support::EnvVar> env) {
    ProbeRun run;
    auto scratch = support::ScratchDir::create();
    EXPECT_TRUE(scratch) << scratch.error();
    if (!scratch) return run;
    args.insert(args.begin(), url);
    auto child = support::Child::spawn({ENGINE_RENDER_PROBE, args, env}, scratch->path());
    EXPECT_TRUE(child) << child.error();
    if (!child) return run;
    auto status = child->wait(kDeadline);
    EXPECT_TRUE(status) << status.error() << "\n" << child->err();
    if (status) run.status = *status;
    run.out = child->out_lines();
    run.err = child->err();
    return run;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Whether bubblewrap can make its namespaces here at all.
bool bubblewrap_works() {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("bwrap", "bwrap", "--ro-bind", "/", "/", "--unshare-all", "true", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EngineRenderProcess : public testing::Test {
  protected:
    Server server_{{{"/", {200, "text/html", kPage}}}};
    std::string url_ = server_.url("/");
};

TEST_F(EngineRenderProcess, TheSettingsSandboxIsWebKitsBubblewrap) {
    // Unsandboxed as the settings ask, whatever WebKit's switch says.
    ProbeRun off = probe(url_, {}, {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0"}});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(off.has("web process sandboxed no")) << joined(off.out);
    EXPECT_TRUE(off.said("mirn-engine: web content runs without a sandbox, as the settings ask"));

    // Asked for, but WebKit's switch turns it off: said so, and true.
    ProbeRun overridden =
        probe(url_, {"--sandbox"}, {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}});
    EXPECT_EQ(overridden.status, 0) << overridden.err;
    EXPECT_TRUE(overridden.has("web process sandboxed no")) << joined(overridden.out);
    EXPECT_TRUE(
        overridden.said("web content runs WITHOUT a sandbox although the settings ask for "
                        "one: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set"))
        << overridden.err;

    if (!bubblewrap_works()) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
    ProbeRun on = probe(url_, {"--sandbox"}, {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0"}});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(on.has("loaded 200")) << joined(on.out) << on.err;
    EXPECT_TRUE(on.has("web process sandboxed yes")) << joined(on.out);
    EXPECT_TRUE(on.said("mirn-engine: web content runs in WebKit's bubblewrap sandbox\n"));
}

TEST_F(EngineRenderProcess, SharedTexturesPaintAsTheTestControlSays) {
    // The default: nothing at all, as an engine whose GPU path fails.
    for (auto env : {std::vector<support::EnvVar>{},
                     std::vector<support::EnvVar>{{"MIRN_ENGINE_TEST_ACCEL_PAINT", "none"}}}) {
        ProbeRun none = probe(url_, {"--shared-texture", "--frames=5"}, env);
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_TRUE(none.has("loaded 200")) << joined(none.out);
        EXPECT_TRUE(none.has("cpu paints 0")) << joined(none.out);
        EXPECT_TRUE(none.has("accelerated paints 0")) << joined(none.out);
        EXPECT_TRUE(
            none.said("shared textures were asked for, but this engine has no dmabuf path"));
    }

    ProbeRun memfd = probe(url_, {"--shared-texture", "--frames=40"},
                           {{"MIRN_ENGINE_TEST_ACCEL_PAINT", "memfd"}});
    EXPECT_EQ(memfd.status, 0) << memfd.err;
    EXPECT_TRUE(memfd.has("cpu paints 0")) << joined(memfd.out);
    EXPECT_TRUE(memfd.has("accelerated paints 40")) << joined(memfd.out);
    EXPECT_TRUE(memfd.has("memfd planes all")) << joined(memfd.out);
    EXPECT_TRUE(memfd.has("last pixel 0,0,255,255")) << joined(memfd.out);
    // Each frame's descriptor is the engine's and closed after the call.
    EXPECT_TRUE(memfd.has("descriptors stable")) << joined(memfd.out);

    ProbeRun cpu =
        probe(url_, {"--shared-texture", "--frames=5"}, {{"MIRN_ENGINE_TEST_ACCEL_PAINT", "cpu"}});
    EXPECT_EQ(cpu.status, 0) << cpu.err;
    EXPECT_TRUE(cpu.has("cpu paints 5")) << joined(cpu.out);
    EXPECT_TRUE(cpu.has("accelerated paints 0")) << joined(cpu.out);
}

// Views that paint on the CPU never composite with GL: WebKit makes no software GL context for
// them, in this process or its web process.
TEST_F(EngineRenderProcess, PagesPaintedOnTheCpuLeaveNoGlContextInAnyProcess) {
    ProbeRun cpu = probe(url_, {"--frames=5"}, {{"MIRN_ENGINE_TEST_PAGE_PAINT", "cpu"}});
    EXPECT_EQ(cpu.status, 0) << cpu.err;
    EXPECT_TRUE(cpu.has("cpu paints 5")) << joined(cpu.out);
    EXPECT_TRUE(cpu.has("llvmpipe threads 0, 0")) << joined(cpu.out);
    EXPECT_TRUE(
        cpu.said("mirn-engine: WebKit composites nothing with GL in this process "
                 "(WEBKIT_DISABLE_COMPOSITING_MODE=1): pages are painted on the CPU\n"))
        << cpu.err;

    // Views that composite with GL keep it.
    ProbeRun gl = probe(url_, {"--frames=5"}, {{"MIRN_ENGINE_TEST_PAGE_PAINT", "gl"}});
    EXPECT_EQ(gl.status, 0) << gl.err;
    EXPECT_TRUE(gl.has("cpu paints 5")) << joined(gl.out);
    EXPECT_FALSE(gl.said("WEBKIT_DISABLE_COMPOSITING_MODE")) << gl.err;
}

TEST_F(EngineRenderProcess, TheNeverCloseHookKeepsTheBrowserUntilShutdown) {
    ProbeRun kept = probe(url_, {"--close"}, {{"MIRN_ENGINE_TEST_NEVER_CLOSE", "1"}});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.has("before_close no")) << joined(kept.out);
    EXPECT_TRUE(kept.said("close_browser ignored, as MIRN_ENGINE_TEST_NEVER_CLOSE asks"));
    // Shutdown drops it all the same.
    EXPECT_TRUE(kept.has("client released yes")) << joined(kept.out);

    ProbeRun closed = probe(url_, {"--close"}, {});
    EXPECT_TRUE(closed.has("before_close yes")) << joined(closed.out);
    EXPECT_TRUE(closed.has("client released yes")) << joined(closed.out);
}

}  // namespace
