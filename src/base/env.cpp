/*
 * Looks switches up in a process-wide, mutex-guarded cache that asks the environment once per
 * name, and reads the raw value as on, off or auto.
 */
#include "base/env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/immortal.h"

namespace base {
namespace {

struct Cache {
    std::mutex mutex;
    // By name; the pointers stay valid because nothing changes the environment once it is read.
    std::map<std::string, const char*, std::less<>> values;
};

Cache& cache() {
    static Immortal<Cache> c;
    return c.get();
}

}  // namespace

std::optional<std::string_view> Switch::value() const {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto found = c.values.find(std::string_view(name_));
    // A null pointer is stored too, so an unset switch is also looked up just once.
    if (found == c.values.end()) found = c.values.emplace(name_, std::getenv(name_)).first;
    if (!found->second) return std::nullopt;
    return std::string_view(found->second);
}

TriState Switch::tri_state() const {
    return tri_state_of(value());
}

TriState tri_state_of(std::optional<std::string_view> value) {
    // An unset value equals no text, and the match is exact: "TRUE" gives Auto.
    if (value == "1" || value == "true") return TriState::On;
    if (value == "0" || value == "false") return TriState::Off;
    return TriState::Auto;
}

}  // namespace base
