/*
 * Opens the two Wayland libraries with dlopen and copies the address of each listed symbol into
 * one static table. Callers get either a pointer to the full table or null.
 */
#include "render/libwayland/libwayland.h"

#include <dlfcn.h>

#include "base/io.h"

namespace render::wayland_present::libwayland {
namespace {

// False, after saying which, when a name is missing.
bool load(void* client, void* egl, WlApi& table) {
// The return leaves load itself, so the first missing name ends the lookup.
#define MIRN_WL_LOAD(library, name, type)                         \
    if (void* p = dlsym(library, #name)) {                        \
        table.name = reinterpret_cast<type>(p);                   \
    } else {                                                      \
        base::log_line("[present] libwayland is missing " #name); \
        return false;                                             \
    }
// decltype does not evaluate its operand, so naming the function here takes its type without
// making the program link to it.
#define MIRN_WL_LOAD_CLIENT(name) MIRN_WL_LOAD(client, name, decltype(&::name))
#define MIRN_WL_LOAD_INTERFACE(name) MIRN_WL_LOAD(client, name, const wl_interface*)
#define MIRN_WL_LOAD_EGL(name) MIRN_WL_LOAD(egl, name, decltype(&::name))
    MIRN_WL_CLIENT_ENTRY_POINTS(MIRN_WL_LOAD_CLIENT)
    MIRN_WL_CLIENT_INTERFACES(MIRN_WL_LOAD_INTERFACE)
    MIRN_WL_EGL_ENTRY_POINTS(MIRN_WL_LOAD_EGL)
#undef MIRN_WL_LOAD_EGL
#undef MIRN_WL_LOAD_INTERFACE
#undef MIRN_WL_LOAD_CLIENT
#undef MIRN_WL_LOAD
    return true;
}

}  // namespace

const WlApi* api() {
    static const WlApi* const loaded = []() -> const WlApi* {
        void* client = dlopen("libwayland-client.so.0", RTLD_LAZY);
        if (!client) return nullptr;
        void* egl = dlopen("libwayland-egl.so.1", RTLD_LAZY);
        if (!egl) return nullptr;
        static WlApi table;
        // A failed load can leave the table partly filled, so its address is given out only after
        // success.
        if (!load(client, egl, table)) return nullptr;
        return &table;
    }();
    return loaded;
}

}  // namespace render::wayland_present::libwayland
