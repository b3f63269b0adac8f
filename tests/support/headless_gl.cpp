/*
 * Creates a surfaceless EGL context and offers a texture-backed framebuffer whose pixels a test
 * can clear and read back. EGL and GL functions are looked up by name when they are needed, except
 * those that come from the renderer's own function table. A HeadlessGl has to exist and be current
 * before a Target is made, and has to stay current until the Target is gone, because each GL call
 * here acts on the calling thread's current context.
 */
#include "support/headless_gl.h"

#include <cstdio>

#include "render/gl_api/gl.h"
#include "render/loaders/gl_headers.h"
#include "render/loaders/loaders.h"

namespace testing_gl {
namespace {

// The cast is unchecked, so F has to be the exact function type of `name`. A symbol that is not
// found must be caught before the call, as create() does.
template <class F>
F egl(const char* name) {
    return reinterpret_cast<F>(render::linux::egl_symbol(name));
}
template <class F>
F gl(const char* name) {
    return reinterpret_cast<F>(render::linux::gl_symbol(name));
}

// Panics when the table cannot be loaded, since the Target constructor and its other callers
// return no error.
const render::gl::Gl& table() {
    auto t = render::gl::Gl::process();
    if (!t) base::panic(t.error());
    return **t;
}

}  // namespace

std::string to_string(const Pixel& p) {
    // The longest text, "(255, 255, 255, 255)", takes 21 bytes with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "(%d, %d, %d, %d)", p.r, p.g, p.b, p.a);
    return text;
}

base::Result<std::unique_ptr<HeadlessGl>> HeadlessGl::create() {
    auto get_display = egl<PFNEGLGETPLATFORMDISPLAYPROC>("eglGetPlatformDisplay");
    auto initialize = egl<PFNEGLINITIALIZEPROC>("eglInitialize");
    auto bind_api = egl<PFNEGLBINDAPIPROC>("eglBindAPI");
    auto create_context = egl<PFNEGLCREATECONTEXTPROC>("eglCreateContext");
    if (!get_display || !initialize || !bind_api || !create_context) {
        return base::err("libEGL is missing");
    }
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) return base::err("no surfaceless EGL display");
    if (!initialize(display, nullptr, nullptr)) return base::err("eglInitialize failed");
    // The bound API is per thread and starts as OpenGL ES. eglCreateContext makes a context for
    // whichever API is bound, so this has to come first.
    if (!bind_api(EGL_OPENGL_API)) return base::err("eglBindAPI(EGL_OPENGL_API) failed");
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    // No config is named: the context never gets a window or pbuffer surface, so there is no pixel
    // format for one to match.
    EGLContext context = create_context(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) return base::err("no GL 3.3 core context");
    std::unique_ptr<HeadlessGl> made(new HeadlessGl);
    made->display_ = display;
    made->context_ = context;
    made->make_current();
    return made;
}

HeadlessGl::~HeadlessGl() {
    // EGL puts off destroying a context that is still current, so it is unbound first. The display
    // is left initialized, because EGL gives the same display to everyone in the process who asks
    // for it with the same arguments.
    release();
    egl<PFNEGLDESTROYCONTEXTPROC>("eglDestroyContext")(display_, context_);
}

void HeadlessGl::make_current() {
    // With no surface there is no default framebuffer to draw into; rendering needs a framebuffer
    // object such as Target's.
    if (!egl<PFNEGLMAKECURRENTPROC>("eglMakeCurrent")(display_, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                                      context_)) {
        base::panic("eglMakeCurrent failed");
    }
}

void HeadlessGl::release() {
    egl<PFNEGLMAKECURRENTPROC>("eglMakeCurrent")(display_, EGL_NO_SURFACE, EGL_NO_SURFACE,
                                                 EGL_NO_CONTEXT);
}

Target::Target(std::int32_t width, std::int32_t height) : width_(width), height_(height) {
    const auto& t = table();
    t.GenTextures(1, &texture_);
    t.BindTexture(GL_TEXTURE_2D, texture_);
    // The null pointer allocates the storage without filling it, so the pixels are undefined until
    // clear() or a draw.
    t.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    t.BindTexture(GL_TEXTURE_2D, 0);
    t.GenFramebuffers(1, &framebuffer_);
    // The attachment and the status check below act on the bound framebuffer, so the binding has
    // to come before them.
    bind();
    t.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (t.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        base::panic("the test target is incomplete");
    }
    t.Viewport(0, 0, width, height);
}

Target::~Target() {
    const auto& t = table();
    t.BindFramebuffer(GL_FRAMEBUFFER, 0);
    t.DeleteFramebuffers(1, &framebuffer_);
    t.DeleteTextures(1, &texture_);
}

void Target::bind() const {
    table().BindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    table().Viewport(0, 0, width_, height_);
}

void Target::clear(float r, float g, float b, float a) const {
    // Binds again because the code under test may have left another framebuffer bound; the target
    // stays bound afterwards.
    bind();
    table().ClearColor(r, g, b, a);
    table().Clear(GL_COLOR_BUFFER_BIT);
}

Pixel Target::at(std::int32_t x, std::int32_t y) const {
    bind();
    unsigned char rgba[4] = {};
    table().PixelStorei(GL_PACK_ALIGNMENT, 1);
    // GL counts rows from the bottom, so y is flipped: in a target 10 high, y = 0 reads row 9 and
    // y = 9 reads row 0.
    gl<PFNGLREADPIXELSPROC>("glReadPixels")(x, height_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                                            rgba);
    return {rgba[0], rgba[1], rgba[2], rgba[3]};
}

void clear_region(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, float r,
                  float g, float b, float a) {
    const auto& t = table();
    auto scissor = gl<PFNGLSCISSORPROC>("glScissor");
    // glClear ignores the viewport but obeys the scissor box, which is what limits it to the
    // rectangle. The test is off afterwards, even if the caller had it on.
    t.Enable(GL_SCISSOR_TEST);
    scissor(x, y, width, height);
    t.ClearColor(r, g, b, a);
    t.Clear(GL_COLOR_BUFFER_BIT);
    t.Disable(GL_SCISSOR_TEST);
}

std::int32_t get_integer(unsigned name) {
    GLint value = 0;
    gl<PFNGLGETINTEGERVPROC>("glGetIntegerv")(name, &value);
    return value;
}

unsigned take_gl_error() {
    auto get_error = gl<PFNGLGETERRORPROC>("glGetError");
    const GLenum first = get_error();
    // GL can hold several error flags and gives back one per call, so the rest are drained until
    // it reports none.
    while (get_error() != GL_NO_ERROR) {
    }
    return first;
}

void finish() {
    gl<PFNGLFINISHPROC>("glFinish")();
}

}  // namespace testing_gl
