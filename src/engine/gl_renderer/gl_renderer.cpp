/*
 * Decides whether OpenGL on this machine ends up in a software rasteriser, and gives the reason as
 * text. The cheap checks come first: environment variables, then a usable render node in /dev/dri.
 * Only when they find nothing is a real GL context made on a hidden window and its renderer string
 * examined. An empty result means that no sign of software rendering was found, and failures of
 * the GL probe count as a reason too.
 */
#include "engine/gl_renderer/gl_renderer.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace engine::gl_renderer {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

// The cast to `unsigned char` matters: `std::tolower` is undefined for negative values other than
// EOF, which a plain `char` can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Matches substrings, since the renderer string carries more than the name: "llvmpipe (LLVM ...)"
// matches through "llvmpipe", while a string that only mentions LLVM does not.
bool is_software(std::string_view renderer) {
    const std::string name = lower(renderer);
    constexpr std::array<std::string_view, 4> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                           "software rasterizer"};
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

std::string query() {
    // GDK's GL goes through libepoxy, which loads libGL; its glGetString answers for whichever
    // context is current, GLX or EGL.
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!gl) return "no GL renderer: libGL.so.1 does not load";
    using GetString = const unsigned char* (*)(unsigned);
    auto get_string = reinterpret_cast<GetString>(dlsym(gl, "glGetString"));
    if (!get_string) {
        dlclose(gl);
        return "no GL renderer: libGL.so.1 has no glGetString";
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_realize(window);
    std::string out;
    GError* error = nullptr;
    GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(window), &error);
    if (context && gdk_gl_context_realize(context, &error)) {
        gdk_gl_context_make_current(context);
        // `glGetString` needs a current context. The result is copied into `out` before the
        // context is cleared and the library closed, because the text belongs to GL.
        const unsigned char* name = get_string(kGlRenderer);
        out = name ? reinterpret_cast<const char*>(name) : "no GL renderer: glGetString gave none";
        gdk_gl_context_clear_current();
    } else {
        // Reached both when no context was created and when realizing it failed. The prefix must
        // stay the same in each error text here, as `software_reason` recognises failures by it.
        out = std::string("no GL renderer: ") + (error ? error->message : "GDK made no GL context");
    }
    if (error) g_error_free(error);
    if (context) g_object_unref(context);
    gtk_widget_destroy(window);
    dlclose(gl);
    return out;
}

std::string software_reason_without_gl() {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    // Unset, empty, "0" and "false" all leave the decision to the later checks; any other value,
    // such as "1", forces software.
    if (forced && *forced && std::string_view(forced) != "0" && std::string_view(forced) != "false")
        return "LIBGL_ALWAYS_SOFTWARE is set";
    const std::string_view driver =
        std::getenv("GALLIUM_DRIVER") ? std::getenv("GALLIUM_DRIVER") : "";
    if (driver == "llvmpipe" || driver == "softpipe" || driver == "swrast")
        return "GALLIUM_DRIVER is " + std::string(driver);
    bool node = false;
    if (DIR* dri = opendir("/dev/dri")) {
        while (dirent* entry = readdir(dri)) {
            if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
            const std::string path = std::string("/dev/dri/") + entry->d_name;
            // One node that opens for reading and writing is enough. A node that exists but denies
            // access to this process does not count.
            node = node || access(path.c_str(), R_OK | W_OK) == 0;
        }
        closedir(dri);
    }
    if (!node) return "no GPU render node in /dev/dri";
    return {};
}

std::string software_reason() {
    // Asking the cheap part first avoids creating a GL context when the answer is already known.
    if (std::string reason = software_reason_without_gl(); !reason.empty()) return reason;
    const std::string renderer = query();
    if (renderer.starts_with("no GL renderer: ")) return renderer;
    return is_software(renderer) ? "the GL renderer is " + renderer : std::string();
}

}  // namespace engine::gl_renderer
