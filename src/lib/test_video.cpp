#include "lib/test_video.h"

#include "base/io.h"

namespace shell {

// Playback is not built yet; say so instead of ignoring the request silently.
void start_test_video(const framework::AppHandle&, std::string) {
    base::log_line("[test-video] playback is not available in this build");
}

}  // namespace shell
