#pragma once

#include <string>

#include "framework/app.h"

namespace shell {

// Plays `source` in a new player shortly after start.
void start_test_video(const framework::AppHandle& app, std::string source);

}  // namespace shell
