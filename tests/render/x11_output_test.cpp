// The X child window the frames go to, in a real GTK window on an X server with GLX (Xvfb, Mesa's
// llvmpipe): frame after frame with the area's context, then the window going.
#include "render/linux/x11_output.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "area_window.h"
#include "render/gl/compositor.h"
#include "render/gl_api/gl.h"
#include "render/loaders/loaders.h"
#include "support/main_loop.h"

// Last: Xlib's headers, with their macros.
#include <GL/glx.h>
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 400;

// Minor page faults of the process's llvmpipe threads (Mesa's software rasterizer); none when
// GL runs elsewhere.
std::optional<std::uint64_t> llvmpipe_faults() {
    std::optional<std::uint64_t> total;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("llvmpipe", 0) != 0) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // After the name in parentheses: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 7; ++i) rest >> field;
        std::uint64_t minflt = 0;
        rest >> minflt;
        total = total.value_or(0) + minflt;
    }
    return total;
}

template <class F>
F gl(const char* name) {
    return reinterpret_cast<F>(render::linux::gl_symbol(name));
}

TEST(X11Output, FramesLeaveTheBackBufferInPlaceAndTheWindowGivesGdkItsDrawableBack) {
    const std::string missing = area_window::x11_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;

    area_window::Shown shown;
    ASSERT_NO_FATAL_FAILURE(area_window::show(shown, kWidth, kHeight, nullptr, 3, 3));
    GtkWidget* window = shown.window;
    GtkGLArea* area = shown.area;
    gtk_gl_area_make_current(area);
    ASSERT_EQ(gtk_gl_area_get_error(area), nullptr) << gtk_gl_area_get_error(area)->message;

    auto current_context = gl<GLXContext (*)()>("glXGetCurrentContext");
    auto current_drawable = gl<GLXDrawable (*)()>("glXGetCurrentDrawable");
    auto clear_color = gl<void (*)(float, float, float, float)>("glClearColor");
    auto clear = gl<void (*)(unsigned)>("glClear");
    ASSERT_TRUE(current_context && current_drawable && clear_color && clear);
    const GLXContext context = current_context();
    const GLXDrawable gdk_drawable = current_drawable();

    std::optional<render::gl::Compositor> compositor;
    {
        auto made = render::gl::Compositor::create();
        ASSERT_TRUE(made) << made.error();
        compositor.emplace(std::move(*made));
    }
    // A texture of the window's size, drawn over the whole window as a video frame is.
    auto texture = compositor->mpv_target(kWidth, kHeight);
    ASSERT_TRUE(texture) << texture.error();
    clear_color(0.0f, 0.5f, 1.0f, 1.0f);
    clear(GL_COLOR_BUFFER_BIT);
    const render::gl::Gl& api = compositor->gl();

    std::unique_ptr<render::linux::X11Output> output = render::linux::X11Output::create(area);
    ASSERT_TRUE(output) << "no child window under X11 with GLX";
    auto frame = [&](int i) {
        gtk_gl_area_make_current(area);
        ASSERT_TRUE(output->begin()) << "frame " << i;
        api.BindFramebuffer(GL_FRAMEBUFFER, 0);
        api.Viewport(0, 0, kWidth, kHeight);
        compositor->draw_video({0, 0, kWidth, kHeight}, kWidth, kHeight);
        output->present();
        support::drain();
    };
    for (int i = 0; i < 5; ++i) frame(i);
    // A back buffer made anew for a frame is fresh memory, which llvmpipe faults in as it draws.
    const auto before = llvmpipe_faults();
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) frame(i);
    const auto after = llvmpipe_faults();
    if (before && after) {
        const std::uint64_t one_buffer = std::uint64_t{kWidth} * kHeight * 4 / 4096;
        EXPECT_LT(*after - *before, one_buffer)
            << "llvmpipe faulted in " << (*after - *before) << " pages over " << kFrames
            << " frames: the child window's back buffer is fresh memory every frame";
    }

    output.reset();
    compositor.reset();
    EXPECT_EQ(current_context(), context) << "the area's context is no longer current";
    EXPECT_EQ(current_drawable(), gdk_drawable)
        << "the area's context was left on the child window that went";
    gtk_widget_destroy(window);
}

}  // namespace
