#include "host/cef/cef.h"

#include <mutex>

#include "base/immortal.h"

// The browser engine is not linked yet: start-up succeeds without it, the page is not shown, and
// no browser exists for the calls that need one.

namespace host::cef {

void register_url_schemes() {
    url::register_tuple_origin_scheme(APP_SCHEME);
    url::register_tuple_origin_scheme(IPC_SCHEME);
}

}  // namespace host::cef

namespace host::cef::bootstrap {

std::atomic<bool> INITIALIZED{false};

base::Result<void> start() {
    return {};
}

std::string version() {
    return "151.3.18+gbeff58d+chromium-151.0.7922.138";
}

}  // namespace host::cef::bootstrap

namespace host::cef::nav {
namespace {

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

namespace host::cef::ipc {

base::Result<void> install(const framework::AppHandle&, const framework::Window&,
                           const std::string&, const std::string&) {
    return {};
}

}  // namespace host::cef::ipc

namespace host::cef::surface {

base::Result<void> create(const std::string&, const ViewState&) {
    return {};
}
void arm_first_paint_watchdog() {}
void shutdown() {}

}  // namespace host::cef::surface

namespace host::cef::host {

void CefHost::eval(const std::string&) {}
void CefHost::open_devtools() {}

}  // namespace host::cef::host
