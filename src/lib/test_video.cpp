#include "lib/test_video.h"

#include <cstdio>

// Playback is not built yet; say so instead of ignoring the request silently.
void start_test_video(const framework::AppHandle&, std::string) {
    std::fputs("[test-video] playback is not available in this build\n", stderr);
}
