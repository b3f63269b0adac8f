#pragma once

// The EGL entry points of the dmabuf import, looked up at run time. Internal to render::egl and
// the compositor (it brings in the EGL headers).

#include <functional>

#include "base/result.h"
#include "render/linux/loaders/gl_headers.h"

namespace render::egl {

#define MIRN_EGL_ENTRY_POINTS(X)                           \
    X(eglGetCurrentDisplay, PFNEGLGETCURRENTDISPLAYPROC)   \
    X(eglGetPlatformDisplay, PFNEGLGETPLATFORMDISPLAYPROC) \
    X(eglInitialize, PFNEGLINITIALIZEPROC)                 \
    X(eglQueryString, PFNEGLQUERYSTRINGPROC)               \
    X(eglCreateImageKHR, PFNEGLCREATEIMAGEKHRPROC)         \
    X(eglDestroyImageKHR, PFNEGLDESTROYIMAGEKHRPROC)       \
    X(glEGLImageTargetTexture2DOES, PfnGlEglImageTargetTexture2D)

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
