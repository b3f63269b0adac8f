/*
 * Keeps one process-wide press record behind a mutex; recording and reading both copy it whole
 * under the lock, so a reader never gets one press's button with another's position.
 */
#include "host/cef/gdk_input/last_press/last_press.h"

#include <mutex>

#include "base/immortal.h"

namespace host::cef::gdk_input {
namespace {

struct LastPress {
    std::mutex mutex;
    std::optional<PressRecord> press;  // guarded by mutex
};

LastPress& last() {
    static base::Immortal<LastPress> instance;
    return *instance;
}

}  // namespace

std::optional<PressRecord> last_press() {
    std::lock_guard lock(last().mutex);
    return last().press;
}

void record_press(const PressRecord& press) {
    std::lock_guard lock(last().mutex);
    last().press = press;
}

}  // namespace host::cef::gdk_input
