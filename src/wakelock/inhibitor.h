#pragma once

// The session bus's idle inhibitors: the freedesktop screen-saver service, and the power-management
// inhibit service where the first gives no cookie. GIO stays out of this header.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

typedef struct _GDBusConnection GDBusConnection;

namespace wakelock::linux {

// One inhibitor service: its bus name, which is also its interface name, and its object.
struct Inhibitor {
    const char* bus_name;
    const char* object_path;
};

inline constexpr Inhibitor SCREEN_SAVER{"org.freedesktop.ScreenSaver",
                                        "/org/freedesktop/ScreenSaver"};
inline constexpr Inhibitor POWER_MANAGEMENT{"org.freedesktop.PowerManagement.Inhibit",
                                            "/org/freedesktop/PowerManagement/Inhibit"};

inline constexpr char APPLICATION_NAME[] = "mirn desktop player";
inline constexpr char REASON[] = "mirn is playing a video";

// An inhibitor held on the bus; dropping it sends UnInhibit with its cookie to the service that
// gave it (errors ignored).
class Held {
  public:
    // Inhibit on the screen saver, then on power management, 2 s per call. `bus_address` names
    // the bus (tests: a private one); none is the user's session bus, through GIO's shared
    // connection.
    static base::Result<Held> take(const std::optional<std::string>& bus_address = std::nullopt);

    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    const Inhibitor& inhibitor() const { return *inhibitor_; }
    std::uint32_t cookie() const { return cookie_; }

  private:
    Held(GDBusConnection* connection, const Inhibitor& inhibitor, std::uint32_t cookie)
        : connection_(connection), inhibitor_(&inhibitor), cookie_(cookie) {}
    void release() noexcept;

    GDBusConnection* connection_ = nullptr;  // owned reference; null once released or moved
    const Inhibitor* inhibitor_ = nullptr;
    std::uint32_t cookie_ = 0;
};

}  // namespace wakelock::linux
