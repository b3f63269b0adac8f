#pragma once

#include <string>

#include "framework/app.h"
#include "mpv/types/types.h"

namespace shell {

// 1.5 s from now, on a thread of its own: a player for `source` in the player slot (replacing any
// player the page made meanwhile), its video in the bottom-right quarter of the main window. Each
// step reports on standard error ("[test-video] ...").
void start_test_video(const framework::AppHandle& app, std::string source);

// "MpvRect { x: 720.0, y: 450.0, width: 720.0, height: 450.0 }".
std::string describe(const mpv::MpvRect& rect);

}  // namespace shell
