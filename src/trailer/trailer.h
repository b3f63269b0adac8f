#pragma once

// The trailer window as the page command table uses it.

#include <array>
#include <asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "commands/rows/rows.h"
#include "framework/app.h"

namespace trailer {

// The page command `trailer_open`: shows the video `video_id` of the trailer service in the window
// "youtube-trailer", titled after `title`. Runs as a task.
asio::awaitable<base::Result<void>> trailer_open(framework::AppHandle app, std::string video_id,
                                                 std::string title);

// The trailer's row.
asio::awaitable<commands::Answer> trailer_open_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("trailer_open", trailer_open_row),
};

}  // namespace trailer
