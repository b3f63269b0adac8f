// Where the window's video is composed: the switch, the display's kind and the GL judgement.
#include "render/linux/video_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using render::linux::choose_video_path;
using render::linux::VideoPath;

int judged = 0;
// A non-empty reason means GL is software; the expected line quotes this text in parentheses.
std::string software() {
    ++judged;
    return "no GPU render node in /dev/dri";
}
// An empty reason means GL is not software, so an unset switch on X11 gives Gl and no line.
std::string hardware() {
    ++judged;
    return "";
}

TEST(VideoPath, TheSwitchTheDisplayAndTheGlJudgementDecideWithOneLine) {
    struct Case {
        std::optional<std::string> forced;
        bool x11;
        std::string (*reason)();
        VideoPath path;
        std::string line;
        // Whether the judgement has to run: only under X11, and only when the switch is neither
        // "cpu" nor "gl".
        bool asks_gl;
    };
    const Case cases[] = {
        {std::nullopt, true, software, VideoPath::Cpu,
         "[render] the video is drawn on the CPU: GL here is software (no GPU render node in "
         "/dev/dri)",
         true},
        {std::nullopt, true, hardware, VideoPath::Gl, "", true},
        {"cpu", true, hardware, VideoPath::Cpu,
         "[render] the video is drawn on the CPU, as MIRN_DESKTOP_VIDEO_PATH asks", false},
        {"gl", true, software, VideoPath::Gl,
         "[render] the video is drawn with GL, as MIRN_DESKTOP_VIDEO_PATH asks", false},
        // Wayland keeps its own paths.
        {std::nullopt, false, software, VideoPath::Gl, "", false},
        {"cpu", false, software, VideoPath::Gl,
         "[render] the video is drawn with GL: MIRN_DESKTOP_VIDEO_PATH=cpu applies under X11 only",
         false},
        // Anything else is as unset.
        {"CPU", true, hardware, VideoPath::Gl, "", true},
        {"", true, software, VideoPath::Cpu,
         "[render] the video is drawn on the CPU: GL here is software (no GPU render node in "
         "/dev/dri)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forced.value_or("(unset)") + (c.x11 ? " on X11" : " on Wayland"));
        // Reset for each case, or the calls of earlier cases would add up.
        judged = 0;
        std::optional<std::string_view> forced;
        // The view points into the case's own string, which outlives the call.
        if (c.forced) forced = *c.forced;
        const auto choice = choose_video_path(forced, c.x11, c.reason);
        EXPECT_EQ(choice.path, c.path);
        EXPECT_EQ(choice.line, c.line);
        // Checks that the judgement runs exactly once where needed and otherwise not at all.
        EXPECT_EQ(judged, c.asks_gl ? 1 : 0);
    }
}

}  // namespace
