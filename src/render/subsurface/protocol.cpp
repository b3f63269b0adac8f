/*
 * Speaks the Wayland protocol through libwayland's run-time table, with request numbers written
 * out by hand. The request wrappers hand an opcode and arguments to `request`, which marshals them
 * at the target's version. Two globals, the subcompositor and the content-type manager, are looked
 * up over a private event queue and cached for the process. Requests gather in the client's buffer
 * until it is flushed. The wrappers use the table unchecked, so it must be loaded first.
 */
#include "render/subsurface/protocol.h"

#include <algorithm>
#include <string_view>

#include "render/libwayland/libwayland.h"

namespace render::wayland_present {
namespace {

using libwayland::WlApi;

const WlApi& wl() {
    return *libwayland::api();
}

// A request on `target` at its own version; `made` is the interface of a new object, if any.
template <class... Args>
wl_proxy* request(wl_proxy* target, std::uint32_t opcode, const wl_interface* made,
                  std::uint32_t flags, Args... args) {
    // A new object takes over its parent's version. The arguments pass through a C variadic call,
    // so their types must fit the request's signature exactly; a nullptr fills the place of a new
    // object's id.
    return wl().wl_proxy_marshal_flags(target, opcode, made, wl().wl_proxy_get_version(target),
                                       flags, args...);
}

// The flag makes libwayland free the proxy along with sending the request, so `target` must not be
// used afterwards.
void destroy_request(wl_proxy* target, std::uint32_t opcode) {
    request(target, opcode, nullptr, libwayland::MARSHAL_DESTROY);
}

// libwayland keeps the pointer, not a copy, so the listener must outlive the proxy. Its members
// must be function pointers in the order of the interface's events.
template <class Listener>
void add_listener(wl_proxy* target, const Listener& listener, void* data) {
    // libwayland reads the table as an array of function pointers.
    wl().wl_proxy_add_listener(
        target, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

// ---- Binding globals on a private queue ----

struct GlobalSearch {
    std::string_view wanted;
    // The number the registry gave this global, which binding needs; not the interface's name.
    std::uint32_t name = 0;
    std::uint32_t version = 0;
    bool found = false;
};

// A later announcement of the same interface replaces an earlier one.
void on_global(void* data, wl_proxy*, std::uint32_t name, const char* interface,
               std::uint32_t version) noexcept {
    auto* search = static_cast<GlobalSearch*>(data);
    if (!search || !interface || search->wanted != interface) return;
    search->name = name;
    search->version = version;
    search->found = true;
}

// Empty but not null, because libwayland cannot dispatch an event whose handler is null.
void on_global_remove(void*, wl_proxy*, std::uint32_t) noexcept {}

// The member order is the protocol's event order: `global` is event 0, `global_remove` event 1.
struct RegistryListener {
    // A global announced: `on_global` notes the one searched for.
    void (*global)(void*, wl_proxy*, std::uint32_t, const char*, std::uint32_t) noexcept;
    // A global withdrawn: nothing, the registry lives for one roundtrip only.
    void (*global_remove)(void*, wl_proxy*, std::uint32_t) noexcept;
};
constexpr RegistryListener REGISTRY_LISTENER{on_global, on_global_remove};

// `interface` bound at min(announced version, its own) and moved to the default queue; null when
// the compositor does not announce `name`.
wl_proxy* bind_global(wl_display* display, std::string_view name, const wl_interface* interface) {
    const WlApi* table = libwayland::api();
    if (!table || !display || !interface) return nullptr;
    // On a queue of its own, the roundtrip runs this search's handlers without dispatching events
    // that wait on the default queue for other code.
    wl_event_queue* queue = table->wl_display_create_queue(display);
    if (!queue) return nullptr;
    wl_proxy* registry = request(proxy(display), 1, table->wl_registry_interface, 0, nullptr);
    if (!registry) {
        table->wl_event_queue_destroy(queue);
        return nullptr;
    }
    // Has to precede the roundtrip, which dispatches this queue and not the default one.
    table->wl_proxy_set_queue(registry, queue);
    // Lives on the stack, which is enough: the registry that points to it is destroyed before the
    // function returns.
    GlobalSearch search{name};
    add_listener(registry, REGISTRY_LISTENER, &search);
    table->wl_display_roundtrip_queue(display, queue);
    wl_proxy* bound = nullptr;
    if (search.found) {
        // Binding above the announced version is a protocol error, and above our own the table
        // would lack entries: announced 4 with an interface of version 1 binds 1.
        const std::uint32_t version =
            std::min(search.version, static_cast<std::uint32_t>(interface->version));
        // Opcode 0 is bind. Its new object has no fixed type, so the interface's name and version
        // travel with the id, and the version given is the object's own instead of the registry's;
        // `request` could not do that.
        bound = table->wl_proxy_marshal_flags(registry, 0, interface, version, 0, search.name,
                                              interface->name, version, nullptr);
        // Null stands for the default queue. The new proxy inherited the registry's queue, which
        // is destroyed below, so it has to move first.
        if (bound) table->wl_proxy_set_queue(bound, nullptr);
    }
    table->wl_proxy_destroy(registry);
    table->wl_event_queue_destroy(queue);
    return bound;
}

// ---- The content-type protocol, described at run time ----

// A request's opcode is its place in its list.
struct ContentTypeIfaces {
    wl_message hint_requests[2];
    wl_interface hint;
    const wl_interface* manager_types[2];
    wl_message manager_requests[2];
    wl_interface manager;
};

const ContentTypeIfaces* content_type_ifaces() {
    // Built once and kept, since proxies go on pointing to these interfaces. A null from a first
    // call without the table is kept as well.
    static const ContentTypeIfaces* const IFACES = []() -> const ContentTypeIfaces* {
        const WlApi* table = libwayland::api();
        if (!table) return nullptr;
        static ContentTypeIfaces d{};
        // libwayland looks up one type entry per argument; a plain integer such as the "u" below
        // has a null one.
        static const wl_interface* NO_TYPES[1] = {nullptr};
        d.hint_requests[0] = {"destroy", "", NO_TYPES};
        d.hint_requests[1] = {"set_content_type", "u", NO_TYPES};
        d.hint = {"wp_content_type_v1", 1, 2, d.hint_requests, 0, nullptr};
        // One entry per letter of the signature "no": the new hint for "n", the surface for "o".
        d.manager_types[0] = &d.hint;
        d.manager_types[1] = table->wl_surface_interface;
        d.manager_requests[0] = {"destroy", "", NO_TYPES};
        d.manager_requests[1] = {"get_surface_content_type", "no", d.manager_types};
        d.manager = {"wp_content_type_manager_v1", 1, 2, d.manager_requests, 0, nullptr};
        return &d;
    }();
    return IFACES;
}

wl_proxy* content_type_manager(wl_display* display) {
    // Bound on the display of the first call; later calls get the same answer, null included,
    // whatever display they pass.
    static wl_proxy* const BOUND = [display]() -> wl_proxy* {
        const ContentTypeIfaces* d = content_type_ifaces();
        if (!d) return nullptr;
        return bind_global(display, "wp_content_type_manager_v1", &d->manager);
    }();
    return BOUND;
}

}  // namespace

// Here and below, the number after the target is the opcode, the request's place in its
// interface's list. A wrong one would send a different request.
wl_proxy* create_surface(wl_proxy* compositor) {
    return request(compositor, 0, wl().wl_surface_interface, 0, nullptr);
}
wl_proxy* create_region(wl_proxy* compositor) {
    return request(compositor, 1, wl().wl_region_interface, 0, nullptr);
}

void surface_destroy(wl_proxy* surface) {
    destroy_request(surface, 0);
}
// A null region empties the opaque area. The change waits for the surface's next commit.
void set_opaque_region(wl_proxy* surface, wl_proxy* region) {
    request(surface, 4, nullptr, 0, region);
}
void commit(wl_proxy* surface) {
    request(surface, 6, nullptr, 0);
}
void set_buffer_scale(wl_proxy* surface, std::int32_t scale) {
    // The request exists since version 3 of wl_surface; sending it to an older one is a protocol
    // error, so there the scale stays 1.
    if (wl().wl_proxy_get_version(surface) >= 3) request(surface, 8, nullptr, 0, scale);
}

void region_destroy(wl_proxy* region) {
    destroy_request(region, 0);
}
void region_add(wl_proxy* region, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    request(region, 1, nullptr, 0, x, y, w, h);
}

wl_proxy* get_subsurface(wl_proxy* subcompositor, wl_proxy* surface, wl_proxy* parent) {
    return request(subcompositor, 1, wl().wl_subsurface_interface, 0, nullptr, surface, parent);
}

void subsurface_destroy(wl_proxy* subsurface) {
    destroy_request(subsurface, 0);
}
// The position takes effect when the parent surface is committed, not with the subsurface's own
// commit.
void set_position(wl_proxy* subsurface, std::int32_t x, std::int32_t y) {
    request(subsurface, 1, nullptr, 0, x, y);
}
// `sibling` must be the parent or another subsurface of the same parent. This too waits for the
// parent's commit.
void place_below(wl_proxy* subsurface, wl_proxy* sibling) {
    request(subsurface, 3, nullptr, 0, sibling);
}
// Commits then show without waiting for the parent's, unless an ancestor subsurface is itself
// synchronized.
void set_desync(wl_proxy* subsurface) {
    request(subsurface, 5, nullptr, 0);
}

void clear_input_region(wl_proxy* compositor, wl_proxy* surface) {
    // An empty region lets input through to what lies below, while a null one would mean the whole
    // surface. The compositor copies the region, so it can go at once; the change shows with the
    // next commit.
    if (wl_proxy* region = create_region(compositor)) {
        request(surface, 5, nullptr, 0, region);  // wl_surface.set_input_region
        region_destroy(region);
    }
}

// Has to be sent before the commit whose frame it asks about. The callback fires once, and the
// listener gets null as its data.
wl_proxy* request_frame(wl_proxy* surface, const CallbackListener& listener) {
    wl_proxy* callback = request(surface, 3, wl().wl_callback_interface, 0, nullptr);
    if (callback) add_listener(callback, listener, nullptr);
    return callback;
}

// Frees the client's side without sending a request, as suits objects that have no destroy
// request, such as frame callbacks.
void destroy_proxy(wl_proxy* object) {
    wl().wl_proxy_destroy(object);
}

void flush(wl_display* display) {
    wl().wl_display_flush(display);
}

wl_proxy* subcompositor(wl_display* display) {
    // As with the content-type manager, the first call's display and answer hold for the process.
    static wl_proxy* const BOUND =
        bind_global(display, "wl_subcompositor", wl().wl_subcompositor_interface);
    return BOUND;
}

wl_proxy* tag_content_type(wl_display* display, wl_proxy* surface, std::uint32_t type) {
    wl_proxy* manager = content_type_manager(display);
    const ContentTypeIfaces* d = content_type_ifaces();
    if (!manager || !d) return nullptr;
    // The protocol allows one hint per surface at a time, so the earlier one must be destroyed
    // before a surface is tagged again.
    wl_proxy* hint = request(manager, 1, &d->hint, 0, nullptr, surface);
    if (hint) request(hint, 1, nullptr, 0, type);
    return hint;
}

void content_type_destroy(wl_proxy* hint) {
    destroy_request(hint, 0);
}

}  // namespace render::wayland_present
