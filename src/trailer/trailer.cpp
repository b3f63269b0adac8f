#include "trailer/trailer.h"

namespace trailer {

// The trailer window arrives with its own service; until then the page hears so.
asio::awaitable<base::Result<void>> trailer_open(framework::AppHandle, std::string, std::string) {
    co_return base::err("the trailer window is not available in this build");
}

asio::awaitable<commands::Answer> trailer_open_row(framework::InvokeMessage call) {
    auto app = call.app();
    auto args = commands::args_of(call);
    auto video_id = args.required<std::string>("videoId", json::as_string);
    if (!video_id) co_return std::move(video_id).take_error();
    auto title = args.required<std::string>("title", json::as_string);
    if (!title) co_return std::move(title).take_error();
    auto opened = co_await trailer_open(std::move(app), std::move(*video_id), std::move(*title));
    co_return commands::null_of(std::move(opened));
}

}  // namespace trailer
