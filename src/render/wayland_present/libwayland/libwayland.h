#pragma once

// libwayland-client and libwayland-egl, loaded at run time: the program links neither, so it
// starts where they are missing (the native presenter then stays off). The one place their
// headers come in, for their types and signatures only. Included from .cpp files only.
//
// Every proxy is named as a `wl_proxy` (a surface, a registry and a callback are all proxies to
// libwayland); protocol objects are made and driven with `wl_proxy_marshal_flags` and the
// interface descriptions of the table.

#include <wayland-client-core.h>
#include <wayland-egl-core.h>

#include <cstdint>

namespace render::wayland_present::libwayland {

// WL_MARSHAL_FLAG_DESTROY: the request is the object's destructor.
inline constexpr std::uint32_t MARSHAL_DESTROY = 1;

#define MIRN_WL_CLIENT_ENTRY_POINTS(X) \
    X(wl_proxy_marshal_flags)          \
    X(wl_proxy_add_listener)           \
    X(wl_proxy_destroy)                \
    X(wl_proxy_get_version)            \
    X(wl_proxy_set_queue)              \
    X(wl_display_create_queue)         \
    X(wl_display_roundtrip_queue)      \
    X(wl_event_queue_destroy)          \
    X(wl_display_flush)

#define MIRN_WL_CLIENT_INTERFACES(X) \
    X(wl_registry_interface)         \
    X(wl_surface_interface)          \
    X(wl_subsurface_interface)       \
    X(wl_subcompositor_interface)    \
    X(wl_region_interface)           \
    X(wl_callback_interface)

#define MIRN_WL_EGL_ENTRY_POINTS(X) \
    X(wl_egl_window_create)         \
    X(wl_egl_window_resize)         \
    X(wl_egl_window_destroy)

// Complete or absent: every entry is non-null in a loaded table.
struct WlApi {
#define MIRN_WL_FUNCTION(name) decltype(&::name) name = nullptr;
#define MIRN_WL_INTERFACE(name) const wl_interface* name = nullptr;
    MIRN_WL_CLIENT_ENTRY_POINTS(MIRN_WL_FUNCTION)
    MIRN_WL_CLIENT_INTERFACES(MIRN_WL_INTERFACE)
    MIRN_WL_EGL_ENTRY_POINTS(MIRN_WL_FUNCTION)
#undef MIRN_WL_FUNCTION
#undef MIRN_WL_INTERFACE
};

// The table, loaded on first use: "libwayland-client.so.0" and "libwayland-egl.so.1", then every
// name in the order above. Null, silently, when a library does not open; null after printing
// "[present] libwayland is missing {name}" when a name is not found. Computed once per process;
// the libraries stay loaded. Any thread.
const WlApi* api();

}  // namespace render::wayland_present::libwayland
