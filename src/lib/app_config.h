#pragma once

// The application configuration compiled into the program.

#include <string>

#include "framework/context.h"

// The Content-Security-Policy the embedded page assets are served with.
std::string app_csp();

// The compiled configuration with its permission capability.
framework::Config app_config();

// The framework's application context: configuration, embedded assets and a fresh invoke key.
framework::Context app_context();

// A text compiled into the program's resource bundle ("/app/shell/layout_probe.js").
std::string shell_resource(const char* path);
