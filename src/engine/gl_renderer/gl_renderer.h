#pragma once

// Which GL renderer a GL context on the default GDK display gets: a render node in /dev/dri says
// nothing of it (an X server without DRI, a GPU Mesa has no driver for), the renderer string does.
// Shared by the engine layer (whether pages are painted on the CPU) and the surface stack
// (whether the video is drawn on the CPU): both must judge GL alike.

#include <string>
#include <string_view>

namespace engine::gl_renderer {

// GL_RENDERER of a context GDK makes on a hidden window of the default display, or an error text
// starting with "no GL renderer: ". Main thread, GTK initialised; costs a GL context once.
std::string query();

// Whether `renderer` names one of Mesa's software rasterisers (llvmpipe, softpipe, swrast, the
// "Software Rasterizer"); a GPU whose driver names LLVM (radeonsi) is not one.
bool is_software(std::string_view renderer);

// Why GL here is Mesa's software rasteriser, or empty when it reaches a GPU: Mesa told to render
// in software (LIBGL_ALWAYS_SOFTWARE, GALLIUM_DRIVER), no render node the process can open, or a
// renderer that is software all the same (`query`). Main thread, GTK initialised; callers decide
// once per run.
std::string software_reason();

// The part of `software_reason` that needs no GL context: the environment and /dev/dri. Empty
// when they leave it open. Any thread, GTK or not; `software_reason` is never empty when this is
// not.
std::string software_reason_without_gl();

}  // namespace engine::gl_renderer
