// The renderer check that decides whether pages are painted on the CPU: renderer strings as
// Mesa's drivers give them, and a real GL context on the test's X server (Xvfb has no DRI, so
// its GL is Mesa's software rasteriser whatever GPU the machine has).

#include "engine/gl_renderer/gl_renderer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace {

TEST(GlRenderer, SoftwareRasterisersAreToldFromGpus) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        // radeonsi names LLVM too, and is a GPU.
        {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::gl_renderer::is_software(c.renderer), c.software) << c.renderer;
}

TEST(GlRenderer, AContextOnXvfbReportsSoftware) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server: DISPLAY is not set";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::string renderer = engine::gl_renderer::query();
    EXPECT_TRUE(engine::gl_renderer::is_software(renderer)) << renderer;
}

}  // namespace
