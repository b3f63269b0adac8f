/*
 * Runs a private headless weston as a child process, with its socket in a runtime directory below
 * the caller's directory. `start` returns once the socket exists, and the environment from
 * `client_env` then leads other programs to it. Screenshots use that same route: a client run with
 * this environment writes a PNG, which is decoded into RGB pixels.
 */
#include "support/weston.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/wait.h"

namespace support {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;

}  // namespace

base::Result<Weston> Weston::start(const std::filesystem::path& dir) {
    const std::filesystem::path runtime = dir / "runtime";
    std::error_code ec;
    std::filesystem::create_directories(runtime, ec);
    if (ec) return base::err("could not create " + runtime.string() + ": " + ec.message());
    // Wayland's runtime directory is meant for its owner alone, so group and others lose all
    // access.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
    if (ec) return base::err("could not restrict " + runtime.string() + ": " + ec.message());
    // The process id keeps the socket names of test programs running at the same time apart.
    const std::string socket = "mirn-wl-" + std::to_string(getpid());
    const std::filesystem::path home = dir / "weston-home";
    std::filesystem::create_directories(home, ec);
    auto child =
        Child::spawn({"/usr/bin/weston",
                      {"--backend=headless-backend.so", "--socket=" + socket,
                       "--width=" + std::to_string(WIDTH), "--height=" + std::to_string(HEIGHT),
                       "--use-gl", "--debug", "--no-config", "--idle-time=0"},
                      {{"XDG_RUNTIME_DIR", runtime.string()}}},
                     home);
    if (!child) return std::move(child).take_error();
    Weston weston(dir, runtime, socket, std::move(*child));
    bool open = false;
    auto settled = wait_until(
        "weston to open its socket " + socket,
        [&] {
            open = std::filesystem::exists(runtime / socket);
            // A weston that has died also ends the wait, so a failed start is reported at once
            // instead of after 30 s. `open` then tells the two outcomes apart.
            return open || !weston.child_->running();
        },
        kStartLimit, 20ms);
    if (!settled) return base::err(settled.error() + ":\n" + weston.log());
    if (!open)
        return base::err("weston ended without opening its socket " + socket + ":\n" +
                         weston.log());
    return weston;
}

// Clients look up the socket name inside XDG_RUNTIME_DIR, so both variables have to come from the
// same instance.
std::vector<EnvVar> Weston::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()},
            {"WAYLAND_DISPLAY", socket_},
            {"GDK_BACKEND", "wayland"}};
}

std::string Weston::log() const {
    return child_ ? child_->err() + child_->out() : "";
}

base::Result<x11::Image> Weston::screenshot() const {
    const std::filesystem::path shots = dir_ / "shots";
    std::error_code ec;
    // Emptying the directory first means that any file found later comes from this run; the loop
    // below relies on that, as it simply keeps the last entry it sees.
    std::filesystem::remove_all(shots, ec);
    std::filesystem::create_directories(shots, ec);
    if (ec) return base::err("could not create " + shots.string() + ": " + ec.message());
    // It writes wayland-screenshot-<time>.png into its working directory: a shell sets that.
    auto shooter = Child::spawn({"/bin/sh",
                                 {"-c", "cd '" + shots.string() + "' && exec weston-screenshooter"},
                                 client_env()},
                                dir_ / "shooter-home");
    if (!shooter) return std::move(shooter).take_error();
    auto status = shooter->wait(30s);
    if (!status) return std::move(status).take_error();
    // The tool's exit status is checked before the directory is searched, so its own error text
    // reaches the caller.
    if (*status != 0) return base::err("weston-screenshooter failed: " + shooter->err());
    std::filesystem::path png;
    for (const auto& entry : std::filesystem::directory_iterator(shots, ec)) png = entry.path();
    if (png.empty()) return base::err("weston-screenshooter wrote no file: " + shooter->err());
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!pixbuf) {
        std::string text = error ? error->message : "unreadable";
        if (error) g_error_free(error);
        return base::err("the screenshot " + png.string() + " is unreadable: " + text);
    }
    x11::Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows may be padded, so the stride can exceed width times channels. With 3 channels and a
    // stride of 16 for 5 pixels, pixel x=2, y=1 starts at byte 16 + 6 = 22.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.pixels.reserve(static_cast<std::size_t>(image.width) *
                         static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            // Pixels are stored row by row from the top; an alpha byte, if there is one, is
            // skipped.
            image.pixels.push_back({p[0], p[1], p[2]});
        }
    }
    // `pixels` points into the pixbuf's own memory, so the reference is dropped only after the
    // copy.
    g_object_unref(pixbuf);
    return image;
}

}  // namespace support
