#pragma once

// The trailer window: the video service's privacy-enhanced embed player in a second window,
// "youtube-trailer", locked to that player. Links the player follows or opens because the user
// asked go to the system browser; what the page does by itself elsewhere is refused.

#include <array>
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command_rows/rows.h"
#include "framework/app.h"
#include "framework/window.h"

namespace trailer {

inline constexpr char LABEL[] = "youtube-trailer";
inline constexpr char INVALID_ID[] = "Invalid YouTube video ID";
inline constexpr std::size_t TITLE_LIMIT = 160;  // characters (Unicode scalar values)

// "https://" and the application identifier: the embed URL's origin and the load's Referer.
std::string app_origin(const framework::AppHandle& app);

// The embed URL of `video_id` (11 of A-Z, a-z, 0-9, "-", "_"), or INVALID_ID.
base::Result<std::string> embed_url(std::string_view video_id, std::string_view origin);

// The trailer window may show `url`: "about:blank", or the embed player of a valid id on the
// embed host over https on its default port, without credentials (query and fragment free).
bool allowed_navigation(std::string_view url);

// The window's title: the first TITLE_LIMIT characters of `title` and " · Trailer".
std::string window_title(std::string_view title);

// The window's navigation filter and new-window handler: an allowed URL loads; anything else is
// refused, and an http(s) one the user asked for (a gesture) goes to the system browser.
framework::NavigationDecision on_navigation(const framework::Navigation& navigation);
void on_new_window(const framework::Navigation& navigation);

// The page command `trailer_open`: opens the window or reuses it, titles it after `title`, loads
// the embed player of `video_id`, shows and focuses it. Runs as a task; one open at a time.
asio::awaitable<base::Result<void>> trailer_open(framework::AppHandle app, std::string video_id,
                                                 std::string title);

// Loads `url` in the window's webview with `referer` as its Referer, on the main thread, waiting
// at most 10 s for it.
asio::awaitable<base::Result<void>> load(framework::Window window, std::string url,
                                         std::string referer);
// Main thread: the load request itself.
base::Result<void> load_native(WebKitWebView* webview, const std::string& url,
                               const std::string& referer);

// Main thread: the window's destroyed line and state bits, and the webview's fullscreen and
// web-process-terminated lines.
void observe(const framework::Window& window);

// The trailer's row.
asio::awaitable<commands::Answer> trailer_open_row(framework::InvokeMessage call);

inline constexpr std::array COMMAND_ROWS = {
    commands::task_row("trailer_open", trailer_open_row),
};

}  // namespace trailer
