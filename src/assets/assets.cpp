/*
 * Finds a text by path in the resource bundle compiled into the program and hands it out as a
 * string of its own.
 */
#include "assets/assets.h"

#include <gio/gio.h>

#include "base/panic.h"

extern "C" {
#include "mirn_assets.h"  // generated C, without C++ guards
}

namespace assets {

_GResource* bundle() {
    return mirn_assets_get_resource();
}

std::string text(std::string_view path) {
    const std::string name(path);
    GBytes* bytes =
        g_resource_lookup_data(bundle(), name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) base::panic("the program's resource " + name + " is missing");
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copied before the unref, which may free the bytes; the explicit size keeps any NUL inside.
    std::string out(data, size);
    g_bytes_unref(bytes);
    return out;
}

}  // namespace assets
