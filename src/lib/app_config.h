#pragma once

// The application configuration compiled into the program.

#include <string>

#include "framework/context.h"

namespace shell {

// The Content-Security-Policy the embedded page assets are served with.
std::string app_csp();

// The compiled configuration; its permission capability admits every command of the table.
framework::Config app_config();

// The framework's application context: configuration, embedded assets and a fresh invoke key.
framework::Context app_context();

}  // namespace shell
