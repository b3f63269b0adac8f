#pragma once

#include <string>

#include "framework/app.h"

namespace paint_fallback {

// Reads the paint-fallback marker for this app and engine version.
void init(const framework::AppHandle& app, const std::string& app_version,
          const std::string& cef_version);

}  // namespace paint_fallback
