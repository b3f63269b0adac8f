/*
 * Collects the custom schemes an app registers and keeps the handler factories that are looked up
 * by scheme and domain. collect_custom_schemes passes the app a registrar on the stack, whose
 * callback add_custom_scheme checks the name and options and appends what it accepts to the list
 * being returned. SchemeFactories does not consult that list: put, find and take_all work on one
 * map under one mutex, and hand removed factories back to the caller.
 */
#include "engine/schemes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include "engine/text.h"

namespace engine {
namespace {

constexpr int kKnownOptions = CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                              CEF_SCHEME_OPTION_CORS_ENABLED | CEF_SCHEME_OPTION_CSP_BYPASSING |
                              CEF_SCHEME_OPTION_FETCH_ENABLED;

// Schemes the renderer handles itself; a program cannot take them over.
constexpr std::array<std::string_view, 11> kBuiltIn = {"about",      "blob", "data", "file",
                                                       "filesystem", "ftp",  "http", "https",
                                                       "javascript", "ws",   "wss"};

// URL scheme syntax, lower case only: a letter, then letters, digits, "+", "-" or ".".
bool valid_scheme_name(std::string_view name) {
    if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// Scoped: lives on the stack of collect_custom_schemes for the one call.
struct Registrar {
    cef_scheme_registrar_t table{};
    std::vector<CustomScheme>* schemes = nullptr;
};
// add_custom_scheme casts the table pointer it receives back to Registrar, which works only while
// table is the first member of a standard-layout struct.
static_assert(std::is_standard_layout_v<Registrar>);

// Returns 1 when the scheme was added and 0 when it was refused. "App" fails on its capital
// letter, "https" as built in, and a second "app" leaves the options of the first in force.
int add_custom_scheme(cef_scheme_registrar_t* self, const cef_string_t* scheme_name,
                      int options) noexcept {
    auto* registrar = reinterpret_cast<Registrar*>(self);
    std::string name = to_utf8(scheme_name);
    if (!valid_scheme_name(name)) return 0;
    if (std::find(kBuiltIn.begin(), kBuiltIn.end(), name) != kBuiltIn.end()) return 0;
    // One unknown bit refuses the whole registration instead of being masked away.
    if ((options & ~kKnownOptions) != 0) return 0;
    auto& schemes = *registrar->schemes;
    if (std::any_of(schemes.begin(), schemes.end(),
                    [&](const CustomScheme& s) { return s.name == name; }))
        return 0;
    schemes.push_back({std::move(name), options});
    return 1;
}

}  // namespace

std::vector<CustomScheme> collect_custom_schemes(cef_app_t* app) {
    std::vector<CustomScheme> schemes;
    if (!app || !app->on_register_custom_schemes) return schemes;
    Registrar registrar;
    registrar.table.base.size = sizeof(cef_scheme_registrar_t);
    registrar.table.add_custom_scheme = &add_custom_scheme;
    registrar.schemes = &schemes;
    app->on_register_custom_schemes(app, &registrar.table);
    return schemes;
}

Ref<cef_scheme_handler_factory_t> SchemeFactories::put(std::string scheme, std::string domain,
                                                       Ref<cef_scheme_handler_factory_t> factory) {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(std::move(scheme), std::move(domain));
    auto it = factories_.find(key);
    Ref<cef_scheme_handler_factory_t> old;
    if (it != factories_.end()) {
        // Moved out before the erase, so that erasing the map entry does not release the factory
        // while the mutex is held.
        old = std::move(it->second);
        factories_.erase(it);
    }
    if (factory) factories_.emplace(std::move(key), std::move(factory));
    return old;
}

Ref<cef_scheme_handler_factory_t> SchemeFactories::find(const std::string& scheme,
                                                        const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto it = factories_.find({scheme, domain});
    // With only ("app", "") stored, a lookup of ("app", "host") misses first and then gets that
    // entry.
    if (it == factories_.end()) it = factories_.find({scheme, std::string()});
    return it == factories_.end() ? Ref<cef_scheme_handler_factory_t>() : it->second;
}

std::vector<Ref<cef_scheme_handler_factory_t>> SchemeFactories::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<Ref<cef_scheme_handler_factory_t>> all;
    for (auto& entry : factories_) all.push_back(std::move(entry.second));
    factories_.clear();
    return all;
}

}  // namespace engine
