#pragma once

// The browser's render handler, `MirnRenderHandler`: it answers the engine's geometry questions
// from the frame store's view state and puts every paint, accelerated frame and popup change into
// the surface stack's frame store (render/page_frames), whose notice wakes the native presenter. It
// also keeps the page's text selection and whether the focused element takes text (the handler side
// of those two reports).

#include <optional>

#include "render/dmabuf_frame/dmabuf_frame.h"

struct _cef_render_handler_t;
struct _cef_accelerated_paint_info_t;

namespace host::cef::surface {

// A new render handler with one reference, the caller's.
_cef_render_handler_t* new_render_handler();

// The frame an accelerated paint describes: its colour type as a DRM fourcc, the visible size
// when the visible rectangle starts at the origin (else the coded size), and duplicates of at
// most four plane descriptors. None, warned about once per text, for a colour type without a
// fourcc or a descriptor that cannot be duplicated.
std::optional<render::egl::DmabufFrame> accelerated_frame(
    const _cef_accelerated_paint_info_t& info);

}  // namespace host::cef::surface
