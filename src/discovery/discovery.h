#pragma once

// LAN discovery: a plain thread browses "_mirn._tcp.local." over mDNS, records every resolved
// advert in the discovery registry and tells the page "discovery-changed" when the registry
// changed. It never stops and reports nothing: any trouble with the daemon ends in a 30 s wait
// and a fresh connection, and entries keep ageing out meanwhile.
//
// Lock order: the browser holds no lock of its own; each registry operation takes the registry's
// lock for itself, and `ring` takes the event pump's after it was released.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "discovery/advert/advert.h"
#include "discovery/avahi/avahi.h"
#include "discovery/registry/registry.h"

namespace events {
class EventPump;
}
namespace framework {
class AppHandle;
}

namespace discovery {

inline constexpr std::string_view SERVICE_TYPE = "_mirn._tcp.local.";
// After a failure, before a fresh connection.
inline constexpr std::chrono::seconds RETRY_WAIT{30};
// Prunes run at most this often; receiving waits at most this long, so they are never later.
inline constexpr std::chrono::seconds PRUNE_PERIOD{1};

// The browse loop's clock and pause: the real ones, or a test's.
struct Timing {
    std::function<Instant()> now;
    std::function<void(Clock::duration)> sleep;

    static Timing real();
};

// The state of the browse loop, owned by the discovery thread.
class Browser : public avahi::Daemon::Listener {
  public:
    Browser(std::shared_ptr<DiscoveryRegistry> registry, std::shared_ptr<events::EventPump> pump,
            Timing timing = Timing::real());

    // One daemon's life: connect, browse, take in what it reports until it goes away, then the
    // 30 s wait. Returns only after that wait.
    void run_daemon();

    // Prunes the registry when a second has passed since the last prune.
    void prune_if_due(Instant now);
    // Tells the page of a change: "discovery-changed" {"count", "revision"}.
    void ring(const Change& change);

    // From the daemon, inside its poll.
    void resolved(const ResolvedService& service) override;
    void removed(const std::string& full_name) override;

  private:
    // Takes in what `daemon` reports, pruning on the way, until it is closed.
    void receive(avahi::Daemon& daemon);
    // RETRY_WAIT, pruning on the way.
    void wait_before_retry();

    std::shared_ptr<DiscoveryRegistry> registry_;
    std::shared_ptr<events::EventPump> pump_;
    Timing timing_;
    Instant next_prune_;
};

// The browse loop over the real daemon; never returns.
[[noreturn]] void browse_forever(std::shared_ptr<DiscoveryRegistry> registry,
                                 std::shared_ptr<events::EventPump> pump);

// Starts the unnamed, detached discovery thread on the app's DesktopState; returns at once.
void spawn(const framework::AppHandle& app);

}  // namespace discovery
