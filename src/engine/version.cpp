#include "engine/version.h"

#include <webkit2/webkit2.h>

#include <string>

#include "engine/engine.h"

namespace engine {

const char* version_text() {
    // The library that runs, not the headers this was built with: a distribution updates it.
    static const std::string text = std::string(CEF_VERSION) + "+webkitgtk-" +
                                    std::to_string(webkit_get_major_version()) + "." +
                                    std::to_string(webkit_get_minor_version()) + "." +
                                    std::to_string(webkit_get_micro_version());
    return text.c_str();
}

}  // namespace engine
