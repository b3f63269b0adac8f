// Under X11, GTK's GL context is GLX: there is no EGL display to import a dmabuf into, so
// accelerated paint must stay off.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "render/gdk_display/gdk_display.h"

namespace {

constexpr const char* GLX_TEXT =
    "the GDK backend is GdkX11Display, so GTK's GL context is GLX and there is no EGL display to "
    "import a dmabuf into";

TEST(DmabufOnX11, AvailabilityNamesTheBackend) {
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display";
    auto available = render::egl::dmabuf_import_available();
    ASSERT_FALSE(available);
    EXPECT_EQ(available.error(), GLX_TEXT);
    // The answer is kept for the run.
    EXPECT_EQ(render::egl::dmabuf_import_available().error(), GLX_TEXT);
    EXPECT_EQ(render::egl::gdk_egl_display().error(), GLX_TEXT);
}

}  // namespace
