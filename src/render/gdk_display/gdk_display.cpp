/*
 * Finds the EGL display that belongs to GDK's default Wayland display and decides whether dmabufs
 * can be imported there. dmabuf_import_available() calls gdk_egl_display() and then searches the
 * extension string. gdk_egl_display() does its work afresh on each call, while the availability
 * answer is kept.
 */
#include "render/gdk_display/gdk_display.h"

#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>

#include <string>

#include "base/io.h"
#include "render/egl/egl.h"
#include "render/egl/egl_api.h"

namespace render::egl {

base::Result<void*> gdk_egl_display() {
    const EglApi* egl = api();
    if (!egl) return base::err("libEGL does not provide the dmabuf import entry points");
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return base::err("no GDK display");
    const std::string type = G_OBJECT_TYPE_NAME(display);
    // Tested before the Wayland-only getter below, which needs a Wayland display object. The type
    // name also goes into the error text.
    if (type != "GdkWaylandDisplay") {
        return base::err("the GDK backend is " + type +
                         ", so GTK's GL context is GLX and there is no EGL display to import a "
                         "dmabuf into");
    }
    wl_display* wl = gdk_wayland_display_get_wl_display(display);
    if (!wl) return base::err("the Wayland display has no wl_display");
    EGLDisplay egl_display = egl->eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR, wl, nullptr);
    if (egl_display == EGL_NO_DISPLAY) {
        return base::err("eglGetPlatformDisplay(EGL_PLATFORM_WAYLAND_KHR) failed");
    }
    if (!egl->eglInitialize(egl_display, nullptr, nullptr)) {
        return base::err("eglInitialize failed for the GDK Wayland display");
    }
    return egl_display;
}

base::Result<void> dmabuf_import_available() {
    // The lambda runs on the first call only, so a failure found then, such as GDK having no
    // default display yet, stays the answer for the process.
    static const base::Result<void> OK = []() -> base::Result<void> {
        auto display = gdk_egl_display();
        if (!display) return std::move(display).take_error();
        const std::string ext = extensions(*display);
        // extensions() gives an empty text when EGL answers none, which ends here as "not
        // present".
        if (ext.find("EGL_EXT_image_dma_buf_import") == std::string::npos) {
            return base::err("EGL_EXT_image_dma_buf_import is not present");
        }
        if (ext.find("EGL_EXT_image_dma_buf_import_modifiers") == std::string::npos) {
            base::log_line(
                "[render] EGL_EXT_image_dma_buf_import_modifiers is absent; only unmodified "
                "dmabufs can be imported");
        }
        return {};
    }();
    return OK;
}

}  // namespace render::egl
