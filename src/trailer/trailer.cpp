#include "trailer/trailer.h"

namespace trailer {

// The trailer window arrives with its own service; until then the page hears so.
asio::awaitable<base::Result<void>> trailer_open(framework::AppHandle, std::string, std::string) {
    co_return base::err("the trailer window is not available in this build");
}

}  // namespace trailer
