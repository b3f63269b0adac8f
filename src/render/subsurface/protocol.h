#pragma once

// The Wayland requests the native presenter sends, each through libwayland's run-time table at
// its target's own version (a destructor with the destroy flag), and the globals it binds. Every
// proxy is a `wl_proxy`; libwayland's headers stay in the .cpp files. Callers check that the table
// is loaded (libwayland::api()) before the first request.
//
// Threads: the main thread only. The proxies are on GDK's default event queue, whose dispatch
// runs their listeners there; binding a global takes a roundtrip on a private queue, so GTK's
// dispatch never sees the registry. Lock order: none; it takes no lock.

#include <cstdint>
#include <string_view>

struct wl_display;
struct wl_interface;
struct wl_proxy;

namespace render::wayland_present {

template <class T>
wl_proxy* proxy(T* object) {
    return reinterpret_cast<wl_proxy*>(object);
}

// wl_compositor
wl_proxy* create_surface(wl_proxy* compositor);
wl_proxy* create_region(wl_proxy* compositor);
// wl_surface
void surface_destroy(wl_proxy* surface);
void set_opaque_region(wl_proxy* surface, wl_proxy* region);
void commit(wl_proxy* surface);
// Only from version 3 of the surface, which has no buffer scale before.
void set_buffer_scale(wl_proxy* surface, std::int32_t scale);
// wl_region
void region_destroy(wl_proxy* region);
void region_add(wl_proxy* region, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);
// wl_subcompositor
wl_proxy* get_subsurface(wl_proxy* subcompositor, wl_proxy* surface, wl_proxy* parent);
// wl_subsurface
void subsurface_destroy(wl_proxy* subsurface);
void set_position(wl_proxy* subsurface, std::int32_t x, std::int32_t y);
void place_below(wl_proxy* subsurface, wl_proxy* sibling);
void set_desync(wl_proxy* subsurface);

// An empty input region: every click goes through to the window's event box. Nothing when the
// region cannot be made.
void clear_input_region(wl_proxy* compositor, wl_proxy* surface);

// What libwayland calls when a frame callback is done; `data` is null (no user data is added).
struct CallbackListener {
    void (*done)(void* data, wl_proxy* callback, std::uint32_t time) noexcept;
};
// wl_surface.frame with `listener` added; null when no callback was made.
wl_proxy* request_frame(wl_proxy* surface, const CallbackListener& listener);
// Frees a proxy on the client side only (a done frame callback has no destructor request).
void destroy_proxy(wl_proxy* object);
void flush(wl_display* display);

// The compositor's wl_subcompositor, bound on the first call; null when it offers none.
wl_proxy* subcompositor(wl_display* display);

// wp_content_type_v1 on `surface` with `type` (0 none, 1 photo, 2 video, 3 game), made through
// the content-type manager bound on the first call; null when the compositor offers no manager.
// The protocol's descriptions are built at run time (the program carries no generated code).
wl_proxy* tag_content_type(wl_display* display, wl_proxy* surface, std::uint32_t type);
// wp_content_type_v1.destroy: the surface's hint goes away with it.
void content_type_destroy(wl_proxy* hint);

}  // namespace render::wayland_present
