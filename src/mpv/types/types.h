#pragma once

// The player's argument records as the page sends them, with their readers.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace mpv {

// `mpv_init`'s "config"; every member optional.
struct MpvInitConfig {
    std::optional<std::string> hwdec;
    std::optional<double> volume;
    std::optional<bool> muted;
    std::optional<std::vector<std::string>> observe;  // extra properties after the built-in ones
};

// The video rectangle in the page's logical (CSS) pixels, origin at the content's top left.
struct MpvRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// An object (keys optional, null counting as absent, other keys ignored) or an array of exactly
// 4 elements: hwdec, volume, muted, observe.
base::Result<MpvInitConfig> read_init_config(const json::Value& value);
// An object with the numbers "x", "y", "width" and "height" (other keys ignored) or an array of
// exactly those 4 numbers.
base::Result<MpvRect> read_rect(const json::Value& value);

}  // namespace mpv
