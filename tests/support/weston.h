#pragma once

// A private headless weston for tests that run a whole program on Wayland: its own runtime
// directory (0700), a 1440 × 900 output, the desktop shell (its panel along the top; weston 10's
// kiosk shell gives screenshots of a flat red here), the GL renderer (the pixman one shows an
// opaque EGL subsurface white in screenshots) and --debug, which lets weston-screenshooter read the
// output back. Stopped with its process group when the object goes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/child.h"
#include "support/x11.h"

namespace support {

class Weston {
  public:
    inline static constexpr int WIDTH = 1440;
    inline static constexpr int HEIGHT = 900;

    // Starts weston in a runtime directory under `dir` and waits for its socket.
    static base::Result<Weston> start(const std::filesystem::path& dir);

    // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and GDK_BACKEND=wayland for a client of this weston.
    std::vector<EnvVar> client_env() const;
    // The output as weston-screenshooter saves it.
    base::Result<x11::Image> screenshot() const;
    // weston's own log.
    std::string log() const;

  private:
    Weston(std::filesystem::path dir, std::filesystem::path runtime, std::string socket,
           Child child)
        : dir_(std::move(dir)),
          runtime_(std::move(runtime)),
          socket_(std::move(socket)),
          child_(std::move(child)) {}

    std::filesystem::path dir_;
    std::filesystem::path runtime_;
    std::string socket_;
    std::optional<Child> child_;
};

}  // namespace support
