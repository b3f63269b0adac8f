/*
 * Holds the configured server URL in a process-wide cell that is written once and then read
 * without locks.
 */
#include "host/cef/nav.h"

#include <atomic>
#include <mutex>

#include "base/immortal.h"

namespace host::cef::nav {
namespace {

// An empty `value` is a valid setting, so `set` is what tells it from "not set yet".
struct Remote {
    std::once_flag once;
    std::optional<url::Url> value;
    std::atomic<bool> set{false};
};

Remote& cell() {
    static base::Immortal<Remote> remote;
    return remote.get();
}

}  // namespace

void set_remote(std::optional<url::Url> remote) {
    std::call_once(cell().once, [&] {
        cell().value = std::move(remote);
        cell().set.store(true, std::memory_order_release);
    });
}

const std::optional<url::Url>* remote() {
    return cell().set.load(std::memory_order_acquire) ? &cell().value : nullptr;
}

}  // namespace host::cef::nav
