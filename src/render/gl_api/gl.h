#pragma once

// The compositor's GL entry points, looked up at run time. Internal to the compositor and the
// dmabuf import (it brings in the GL headers); other code sees only render/gl/compositor.h.

#include <functional>

#include "base/result.h"
#include "render/loaders/gl_headers.h"

namespace render::gl {

// The table's entries in lookup order: the first one missing is the one reported.
#define MIRN_GL_ENTRY_POINTS(X)                                  \
    X(GetString, PFNGLGETSTRINGPROC)                             \
    X(Viewport, PFNGLVIEWPORTPROC)                               \
    X(ClearColor, PFNGLCLEARCOLORPROC)                           \
    X(Clear, PFNGLCLEARPROC)                                     \
    X(Enable, PFNGLENABLEPROC)                                   \
    X(Disable, PFNGLDISABLEPROC)                                 \
    X(BlendFunc, PFNGLBLENDFUNCPROC)                             \
    X(GenTextures, PFNGLGENTEXTURESPROC)                         \
    X(DeleteTextures, PFNGLDELETETEXTURESPROC)                   \
    X(BindTexture, PFNGLBINDTEXTUREPROC)                         \
    X(TexParameteri, PFNGLTEXPARAMETERIPROC)                     \
    X(TexImage2D, PFNGLTEXIMAGE2DPROC)                           \
    X(TexSubImage2D, PFNGLTEXSUBIMAGE2DPROC)                     \
    X(PixelStorei, PFNGLPIXELSTOREIPROC)                         \
    X(ActiveTexture, PFNGLACTIVETEXTUREPROC)                     \
    X(GenFramebuffers, PFNGLGENFRAMEBUFFERSPROC)                 \
    X(DeleteFramebuffers, PFNGLDELETEFRAMEBUFFERSPROC)           \
    X(BindFramebuffer, PFNGLBINDFRAMEBUFFERPROC)                 \
    X(FramebufferTexture2D, PFNGLFRAMEBUFFERTEXTURE2DPROC)       \
    X(CheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC)   \
    X(CreateShader, PFNGLCREATESHADERPROC)                       \
    X(ShaderSource, PFNGLSHADERSOURCEPROC)                       \
    X(CompileShader, PFNGLCOMPILESHADERPROC)                     \
    X(GetShaderiv, PFNGLGETSHADERIVPROC)                         \
    X(GetShaderInfoLog, PFNGLGETSHADERINFOLOGPROC)               \
    X(DeleteShader, PFNGLDELETESHADERPROC)                       \
    X(CreateProgram, PFNGLCREATEPROGRAMPROC)                     \
    X(AttachShader, PFNGLATTACHSHADERPROC)                       \
    X(LinkProgram, PFNGLLINKPROGRAMPROC)                         \
    X(GetProgramiv, PFNGLGETPROGRAMIVPROC)                       \
    X(GetProgramInfoLog, PFNGLGETPROGRAMINFOLOGPROC)             \
    X(UseProgram, PFNGLUSEPROGRAMPROC)                           \
    X(GetUniformLocation, PFNGLGETUNIFORMLOCATIONPROC)           \
    X(Uniform1i, PFNGLUNIFORM1IPROC)                             \
    X(Uniform4f, PFNGLUNIFORM4FPROC)                             \
    X(GenVertexArrays, PFNGLGENVERTEXARRAYSPROC)                 \
    X(BindVertexArray, PFNGLBINDVERTEXARRAYPROC)                 \
    X(DeleteVertexArrays, PFNGLDELETEVERTEXARRAYSPROC)           \
    X(GenBuffers, PFNGLGENBUFFERSPROC)                           \
    X(BindBuffer, PFNGLBINDBUFFERPROC)                           \
    X(BufferData, PFNGLBUFFERDATAPROC)                           \
    X(DeleteBuffers, PFNGLDELETEBUFFERSPROC)                     \
    X(VertexAttribPointer, PFNGLVERTEXATTRIBPOINTERPROC)         \
    X(EnableVertexAttribArray, PFNGLENABLEVERTEXATTRIBARRAYPROC) \
    X(DrawArrays, PFNGLDRAWARRAYSPROC)                           \
    X(MapBufferRange, PFNGLMAPBUFFERRANGEPROC)                   \
    X(UnmapBuffer, PFNGLUNMAPBUFFERPROC)

// Entry `X` is the GL function "glX"; every one is non-null in a loaded table.
struct Gl {
#define MIRN_GL_FIELD(name, type) type name = nullptr;
    MIRN_GL_ENTRY_POINTS(MIRN_GL_FIELD)
#undef MIRN_GL_FIELD
    // Outside the table, so its absence fails nothing: without it program objects live until
    // their context goes.
    PFNGLDELETEPROGRAMPROC DeleteProgram = nullptr;
    // Likewise: without it page layers are blended whole instead of by tile.
    PFNGLSCISSORPROC Scissor = nullptr;

    using Lookup = std::function<void*(const char* name)>;

    // Looks every entry up with `lookup`, in table order; the first one missing fails with
    // "the GL entry point {name} is missing".
    static base::Result<Gl> load(const Lookup& lookup);
    // The process's table, loaded with render::linux::gl_symbol on first use; that first
    // outcome, table or error, stays for the run. Any thread; later callers wait for the first.
    static base::Result<const Gl*> process();
};

}  // namespace render::gl
