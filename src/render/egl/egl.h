#pragma once

// EGL dmabuf import: the once-loaded EGL entry points (the program's one table, which the native
// presenter's EGL set-up uses too), the image attribute list of a frame and the per-layer holder
// of the imported image. GTK-free: finding GDK's EGL display lives in
// render/gdk_display/gdk_display.h. The import itself is
// `render::gl::Compositor::import_accelerated`.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "render/dmabuf_frame/dmabuf_frame.h"

namespace render::egl {

struct EglApi;

// The process's EGL API, loaded with render::linux::egl_symbol on first use; null when an entry
// point is missing ("[render] EGL entry point {name} is missing" is printed once). Any thread.
const EglApi* api();

// Where the import finds a display when no EGL context is current (eglGetCurrentDisplay gives
// none); its error ends the import. The GTK surface stack passes `gdk_egl_display`.
using DisplaySource = std::function<base::Result<void*>()>;

// The display's extension string; empty when the API is absent or EGL answers none.
std::string extensions(void* display);

// The eglCreateImageKHR attributes of `frame` (EGL_NONE-terminated): size and fourcc, then for
// each of the frame's own planes (at most 4) its descriptor, offset and pitch, and the modifier's
// low and high halves unless it is MOD_INVALID; then EGL_IMAGE_PRESERVED_KHR EGL_TRUE.
std::vector<std::int32_t> dmabuf_attributes(const DmabufFrame& frame);

// The EGL image bound to one page layer's texture, and its display; both null until the layer
// imported. Destroys the image when dropped or replaced (eglDestroyImageKHR needs no current
// context). Main thread.
class Importer {
  public:
    Importer() = default;
    Importer(Importer&& other) noexcept;
    Importer& operator=(Importer&& other) noexcept;
    Importer(const Importer&) = delete;
    Importer& operator=(const Importer&) = delete;
    ~Importer() { reset(); }

    // Destroys the held image (when there is one) and holds `image` of `display` instead.
    void replace(void* display, void* image);
    void reset() { replace(nullptr, nullptr); }
    void* display() const { return display_; }
    void* image() const { return image_; }

  private:
    void* display_ = nullptr;
    void* image_ = nullptr;
};

}  // namespace render::egl
