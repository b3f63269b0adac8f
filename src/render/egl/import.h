#pragma once

// The dmabuf import behind `render::gl::Compositor::import_accelerated`, with the EGL API passed
// in (null: absent) so every refusal can be reached.

#include "base/result.h"
#include "render/dmabuf_frame/dmabuf_frame.h"
#include "render/egl/egl.h"

namespace render::gl {
struct Gl;
class Texture;
}  // namespace render::gl

namespace render::egl {

struct EglApi;

// Binds `frame` to `texture` as an EGL image held by `importer`, replacing (and destroying) the
// image it held, and gives the texture the frame's size. The frame's descriptors are closed
// whatever happens; a failure leaves texture and importer as they were.
base::Result<void> import_frame(const EglApi* api, const gl::Gl& gl, gl::Texture& texture,
                                Importer& importer, DmabufFrame frame,
                                const DisplaySource& fallback);

}  // namespace render::egl
