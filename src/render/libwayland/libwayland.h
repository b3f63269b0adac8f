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

// Each entry after the line that says what the presenter uses it for.
#define MIRN_WL_CLIENT_ENTRY_POINTS(X)                                                  \
    /* Sends a request at a version, making the new object of a constructor request. */ \
    X(wl_proxy_marshal_flags)                                                           \
    /* Adds a listener table (registry and frame callbacks) to a proxy. */              \
    X(wl_proxy_add_listener)                                                            \
    /* Frees a proxy on the client side: the registry, a done frame callback. */        \
    X(wl_proxy_destroy)                                                                 \
    /* A proxy's version: every request goes at its target's own. */                    \
    X(wl_proxy_get_version)                                                             \
    /* Moves a proxy to another event queue (the registry's private one, and back). */  \
    X(wl_proxy_set_queue)                                                               \
    /* Makes the private queue a global binding's roundtrip runs on. */                 \
    X(wl_display_create_queue)                                                          \
    /* Waits for the compositor's answers on that private queue only. */                \
    X(wl_display_roundtrip_queue)                                                       \
    /* Frees the private queue after the binding. */                                    \
    X(wl_event_queue_destroy)                                                           \
    /* Sends the buffered requests at once (after a start-up's parent commit). */       \
    X(wl_display_flush)

// The core protocol's interface descriptions, for the objects requests make.
#define MIRN_WL_CLIENT_INTERFACES(X)                                         \
    /* wl_display.get_registry, to find the globals to bind. */              \
    X(wl_registry_interface)                                                 \
    /* wl_compositor.create_surface; the content-type request's argument. */ \
    X(wl_surface_interface)                                                  \
    /* wl_subcompositor.get_subsurface. */                                   \
    X(wl_subsurface_interface)                                               \
    /* The wl_subcompositor global. */                                       \
    X(wl_subcompositor_interface)                                            \
    /* wl_compositor.create_region (input and opaque regions). */            \
    X(wl_region_interface)                                                   \
    /* wl_surface.frame. */                                                  \
    X(wl_callback_interface)

#define MIRN_WL_EGL_ENTRY_POINTS(X)                                          \
    /* The buffer-size holder EGL makes a subsurface's window surface on. */ \
    X(wl_egl_window_create)                                                  \
    /* A new buffer size, taken by the next frame. */                        \
    X(wl_egl_window_resize)                                                  \
    /* Frees it, after its EGL surface. */                                   \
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
