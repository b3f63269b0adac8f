#pragma once

// Test clips made with ffmpeg when a test runs, so that no media file sits in the tree.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace support {

// Runs `ffmpeg -nostdin -loglevel error -y RECIPE FILE`: RECIPE is the inputs and encoder options
// as a shell would split them (a filter graph in single quotes); FILE's extension picks the
// container. Error: what ffmpeg said, or how it ended.
base::Result<void> make_clip(const std::filesystem::path& file, const std::string& recipe);

}  // namespace support
