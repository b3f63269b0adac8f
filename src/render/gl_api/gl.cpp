/*
 * Fills a table of GL function pointers through a caller's lookup and keeps one such table for the
 * process. A required entry that resolves to null ends the load with an error naming it, while the
 * last two are stored as found, null included.
 */
#include "render/gl_api/gl.h"

#include <string>

#include "render/loaders/loaders.h"

namespace render::gl {

base::Result<Gl> Gl::load(const Lookup& lookup) {
    Gl gl;
#define MIRN_GL_LOAD(name, type)                                                         \
    if (void* p = lookup("gl" #name)) {                                                  \
        gl.name = reinterpret_cast<type>(p);                                             \
    } else {                                                                             \
        return base::err(std::string("the GL entry point ") + "gl" #name " is missing"); \
    }
    MIRN_GL_ENTRY_POINTS(MIRN_GL_LOAD)
#undef MIRN_GL_LOAD
    gl.DeleteProgram = reinterpret_cast<PFNGLDELETEPROGRAMPROC>(lookup("glDeleteProgram"));
    gl.Scissor = reinterpret_cast<PFNGLSCISSORPROC>(lookup("glScissor"));
    return gl;
}

base::Result<const Gl*> Gl::process() {
    static const base::Result<Gl> table = load(render::linux::gl_symbol);
    if (!table) return base::err(table.error());
    // Points into the static above, so callers must not free it.
    return &table.value();
}

}  // namespace render::gl
