#pragma once

// Custom schemes: the registrar handed to on_register_custom_schemes, and the scheme handler
// factories registered for them.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/object.h"

namespace engine {

struct CustomScheme {
    std::string name;
    int options = 0;
};

// Runs the app's on_register_custom_schemes with a registrar valid for that call and returns
// what it registered.
std::vector<CustomScheme> collect_custom_schemes(cef_app_t* app);

// The factories, by scheme and domain (both lower case; an empty domain serves every domain).
// Guarded by its own mutex: registration may come from any thread.
class SchemeFactories {
  public:
    // Replaces the factory for (scheme, domain); a null one removes it. The replaced factory is
    // returned so the caller releases it outside the lock.
    Ref<cef_scheme_handler_factory_t> put(std::string scheme, std::string domain,
                                          Ref<cef_scheme_handler_factory_t> factory);
    // The factory for (scheme, domain), else the scheme's one for every domain; null for none.
    Ref<cef_scheme_handler_factory_t> find(const std::string& scheme, const std::string& domain);
    // Removes every factory; the caller releases them.
    std::vector<Ref<cef_scheme_handler_factory_t>> take_all();

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Ref<cef_scheme_handler_factory_t>> factories_;
};

}  // namespace engine
