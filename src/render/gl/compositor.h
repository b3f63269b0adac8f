#pragma once

// The GL compositor: one frame of the window into whatever framebuffer is bound, an opaque video
// layer at the bottom and up to two premultiplied page layers (the view and its popup) over it.
// It also owns the texture and framebuffer libmpv renders the video into.
//
// One compositor per GL context. It is created, used and dropped only with that context current
// and on the thread that made it current; it never makes a context current itself, so it runs on
// GTK's GLArea context as well as on the native presenter's EGL context.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/egl/egl.h"
#include "render/texture/rect.h"
#include "render/texture/texture.h"

namespace render::gl {

struct Gl;

inline constexpr int VIEW_LAYER = 0;
inline constexpr int POPUP_LAYER = 1;

struct Program {
    unsigned name = 0;
    int u_rect = -1;
    int u_tex = -1;
};

// `kind` is GL_VERTEX_SHADER or GL_FRAGMENT_SHADER.
base::Result<unsigned> compile(const Gl& gl, unsigned kind, std::string_view source);
// Compiles both shaders, links them and deletes them whatever the outcome.
base::Result<Program> link(const Gl& gl, std::string_view vertex, std::string_view fragment);

class Compositor {
  public:
    // Needs a GL 3.3 core context current. `fallback` gives the EGL display for dmabuf imports
    // made while no EGL context is current (GTK's GLX context); without one such imports fail.
    static base::Result<Compositor> create(egl::DisplaySource fallback = {});

    Compositor(Compositor&& other) noexcept;
    Compositor& operator=(Compositor&&) = delete;
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    // Deletes every GL object; the context must be current.
    ~Compositor();

    // The framebuffer libmpv renders into, its texture sized max(width, 1) × max(height, 1);
    // left bound. Fails, unbinding it, while it is incomplete: every call checks again until it
    // is complete.
    base::Result<unsigned> mpv_target(std::int32_t width, std::int32_t height);
    // The video layer into `rect` of a `target_w` × `target_h` target, without blending; nothing
    // while the video texture or the rectangle is empty.
    void draw_video(const Rect& rect, std::int32_t target_w, std::int32_t target_h);
    // A page layer (VIEW_LAYER or POPUP_LAYER), premultiplied over what is drawn; nothing while
    // its texture or the rectangle is empty. Drawn 1:1 from CPU uploads, only the tiles of its
    // tile map that hold something are blended; otherwise the whole quad.
    void draw_ui(int layer, const Rect& rect, std::int32_t target_w, std::int32_t target_h);

    // Binds an accelerated frame to a page layer's texture as an EGL image, without a copy. The
    // frame is consumed: its descriptors are closed whatever happens. On failure the layer keeps
    // its previous image or pixels.
    base::Result<void> import_accelerated(int layer, egl::DmabufFrame frame);

    const Gl& gl() const { return *gl_; }
    Texture& layer(int layer);
    const Texture& video() const { return video_; }

  private:
    Compositor() = default;

    const Gl* gl_ = nullptr;  // null once moved from
    std::array<Texture, 2> layers_{};
    Texture video_;
    std::array<egl::Importer, 2> imports_{};
    egl::DisplaySource fallback_;
    Program video_program_;
    Program ui_program_;
    unsigned vertex_array_ = 0;
    unsigned vertex_buffer_ = 0;
    unsigned video_framebuffer_ = 0;
    // The video framebuffer's last completeness check passed.
    bool video_complete_ = false;
};

}  // namespace render::gl
