/*
 * Finds GL and EGL functions by name at run time, so the program starts without either library
 * installed. Both lookups share one set of handles, opened on the first call, and try their
 * sources in turn until one gives a pointer; null means none did.
 */
#include "render/loaders/loaders.h"

#include <dlfcn.h>

#include "base/io.h"

namespace render::linux {
namespace {

using GetProc = void* (*)(const char*);

// Computed once, whatever the outcome; the libraries stay loaded for the run.
struct Loaders {
    void* libgl = nullptr;
    void* libegl = nullptr;
    GetProc egl_get_proc_address = nullptr;
    GetProc glx_get_proc_address = nullptr;
};

namespace loaders {
const Loaders& LOADERS() {
    // Initialising a local static is thread-safe, so the first lookup may come from any thread. A
    // failed load is not tried again.
    static const Loaders loaders = [] {
        Loaders l;
        l.libgl = dlopen("libGL.so.1", RTLD_LAZY);
        l.libegl = dlopen("libEGL.so.1", RTLD_LAZY);
        if (!l.libgl)
            base::log_line("[mpv] libGL.so.1 is not loadable; mpv will not get a GL context");
        if (l.libegl)
            l.egl_get_proc_address =
                reinterpret_cast<GetProc>(dlsym(l.libegl, "eglGetProcAddress"));
        if (l.libgl)
            l.glx_get_proc_address =
                reinterpret_cast<GetProc>(dlsym(l.libgl, "glXGetProcAddressARB"));
        return l;
    }();
    return loaders;
}
}  // namespace loaders

}  // namespace

void* gl_symbol(const char* name) {
    const Loaders& l = loaders::LOADERS();
    if (l.libgl) {
        if (void* p = dlsym(l.libgl, name)) return p;
    }
    if (l.egl_get_proc_address) {
        if (void* p = l.egl_get_proc_address(name)) return p;
    }
    // Last, so a name that both getters know comes from EGL.
    if (l.glx_get_proc_address) {
        if (void* p = l.glx_get_proc_address(name)) return p;
    }
    return nullptr;
}

void* egl_symbol(const char* name) {
    const Loaders& l = loaders::LOADERS();
    if (l.libegl) {
        if (void* p = dlsym(l.libegl, name)) return p;
    }
    if (l.egl_get_proc_address) {
        if (void* p = l.egl_get_proc_address(name)) return p;
    }
    // A name libEGL lacks, such as glXSwapBuffers, can still be found in libGL here.
    return gl_symbol(name);
}

}  // namespace render::linux
