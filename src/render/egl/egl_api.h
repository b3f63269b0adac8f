#pragma once

// The program's one table of EGL entry points, looked up at run time: the dmabuf import's and the
// native presenter's (its subsurfaces' contexts and window surfaces). Internal to the render tree:
// render::egl, the compositor and the presenter's EGL set-up (it brings in the EGL headers).

#include <functional>

#include "base/result.h"
#include "render/loaders/gl_headers.h"

namespace render::egl {

// Each entry point after the line that says what the program uses it for.
#define MIRN_EGL_ENTRY_POINTS(X)                                                             \
    /* The display of the thread's current context: where a dmabuf is imported. */           \
    X(eglGetCurrentDisplay, PFNEGLGETCURRENTDISPLAYPROC)                                     \
    /* The EGL display of a wl_display (GDK's, for the import and the presenter). */         \
    X(eglGetPlatformDisplay, PFNEGLGETPLATFORMDISPLAYPROC)                                   \
    /* Initialises a display; repeated calls on one display are harmless. */                 \
    X(eglInitialize, PFNEGLINITIALIZEPROC)                                                   \
    /* A display's extension string (the dmabuf import's availability). */                   \
    X(eglQueryString, PFNEGLQUERYSTRINGPROC)                                                 \
    /* Makes an EGL image of a dmabuf frame's planes. */                                     \
    X(eglCreateImageKHR, PFNEGLCREATEIMAGEKHRPROC)                                           \
    /* Releases a layer's previous image; needs no current context. */                       \
    X(eglDestroyImageKHR, PFNEGLDESTROYIMAGEKHRPROC)                                         \
    /* Binds an EGL image to the bound GL texture (a GL entry point, found the same way). */ \
    X(glEGLImageTargetTexture2DOES, PfnGlEglImageTargetTexture2D)                            \
    /* Selects desktop OpenGL for the contexts this thread creates next. */                  \
    X(eglBindAPI, PFNEGLBINDAPIPROC)                                                         \
    /* Lists the window configs of a display that match the presenter's attributes. */       \
    X(eglChooseConfig, PFNEGLCHOOSECONFIGPROC)                                               \
    /* Reads one attribute of a config (its exact colour and alpha sizes). */                \
    X(eglGetConfigAttrib, PFNEGLGETCONFIGATTRIBPROC)                                         \
    /* Creates a subsurface's own OpenGL 3.3 core context. */                                \
    X(eglCreateContext, PFNEGLCREATECONTEXTPROC)                                             \
    /* Creates a window surface on a subsurface's wl_egl_window. */                          \
    X(eglCreateWindowSurface, PFNEGLCREATEWINDOWSURFACEPROC)                                 \
    /* Binds a subsurface's context and surface on this thread, or releases them. */         \
    X(eglMakeCurrent, PFNEGLMAKECURRENTPROC)                                                 \
    /* Shows a drawn frame; commits the surface with its pending frame request. */           \
    X(eglSwapBuffers, PFNEGLSWAPBUFFERSPROC)                                                 \
    /* Sets the current surface's swap interval (0: a swap never blocks). */                 \
    X(eglSwapInterval, PFNEGLSWAPINTERVALPROC)                                               \
    /* The thread's last EGL error code, for the failure texts. */                           \
    X(eglGetError, PFNEGLGETERRORPROC)                                                       \
    /* Destroys a window surface (deferred by EGL while it is current). */                   \
    X(eglDestroySurface, PFNEGLDESTROYSURFACEPROC)                                           \
    /* Destroys a context (deferred by EGL while it is current). */                          \
    X(eglDestroyContext, PFNEGLDESTROYCONTEXTPROC)

// Complete or absent: every entry is non-null in a loaded one.
struct EglApi {
#define MIRN_EGL_FIELD(name, type) type name = nullptr;
    MIRN_EGL_ENTRY_POINTS(MIRN_EGL_FIELD)
#undef MIRN_EGL_FIELD

    using Lookup = std::function<void*(const char* name)>;
    // In table order; the first one missing fails with "EGL entry point {name} is missing".
    static base::Result<EglApi> load(const Lookup& lookup);
};

}  // namespace render::egl
