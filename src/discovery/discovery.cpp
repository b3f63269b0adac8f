#include "discovery/discovery.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "events/events.h"
#include "framework/app.h"
#include "state/desktop_state.h"

namespace discovery {

Timing Timing::real() {
    return Timing{
        .now = [] { return Clock::now(); },
        .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
    };
}

Browser::Browser(std::shared_ptr<DiscoveryRegistry> registry,
                 std::shared_ptr<events::EventPump> pump, Timing timing)
    : registry_(std::move(registry)), pump_(std::move(pump)), timing_(std::move(timing)) {
    next_prune_ = timing_.now() + PRUNE_PERIOD;
}

void Browser::run_daemon() {
    // Whatever failed, the answer is the same: no message, the wait, a fresh connection.
    {
        auto daemon = avahi::Daemon::connect(*this);
        if (daemon && (*daemon)->browse(SERVICE_TYPE)) receive(**daemon);
    }  // shut down before the wait
    wait_before_retry();
}

void Browser::receive(avahi::Daemon& daemon) {
    // The daemon's callbacks run inside its poll, on this thread: this loop is the service
    // browser's own thread too.
    for (;;) {
        const Instant now = timing_.now();
        // Avahi tells of a service again only when it changes: what it still advertises is seen
        // now, so that only a service that went quiet ages out.
        if (now >= next_prune_) daemon.report_current();
        prune_if_due(now);
        if (daemon.poll(PRUNE_PERIOD) == avahi::Poll::Closed) return;
    }
}

void Browser::wait_before_retry() {
    const Instant deadline = timing_.now() + RETRY_WAIT;
    for (;;) {
        Instant now = timing_.now();
        if (now >= deadline) return;
        prune_if_due(now);
        timing_.sleep(std::min<Clock::duration>(deadline - now, PRUNE_PERIOD));
    }
}

void Browser::prune_if_due(Instant now) {
    if (now < next_prune_) return;
    next_prune_ = now + PRUNE_PERIOD;
    if (auto change = registry_->prune(now)) ring(*change);
}

void Browser::ring(const Change& change) {
    pump_->push_shell("discovery-changed",
                      json::Value{{"count", change.count}, {"revision", change.revision}});
}

void Browser::resolved(const ResolvedService& service) {
    Advert advert = Advert::from_resolved(service);
    const Instant seen = timing_.now();
    auto server = describe(advert);
    if (!server) return;  // no usable port
    if (auto change = registry_->record(advert.full_name, std::move(*server), seen)) ring(*change);
}

void Browser::removed(const std::string& full_name) {
    if (auto change = registry_->remove(full_name)) ring(*change);
}

void browse_forever(std::shared_ptr<DiscoveryRegistry> registry,
                    std::shared_ptr<events::EventPump> pump) {
    Browser browser(std::move(registry), std::move(pump));
    for (;;) browser.run_daemon();
}

void spawn(const framework::AppHandle& app) {
    base::spawn_detached({}, [app] {
        auto state = app.state<DesktopState>();
        browse_forever(state->discovery, state->pump);
    });
}

}  // namespace discovery
