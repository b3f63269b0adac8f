#pragma once

// A loopback HTTP server for the page tests of the real program: fixed pages by path, and the
// reports the pages post to "/report" (one JSON object per request), for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"

namespace httplib {
class Server;
}

namespace startup {

// One fixed page of a PageServer.
struct ServedPage {
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string content_type = "text/html";
    int status = 200;
};

class PageServer {
  public:
    // Serves `pages` on loopback port `port` (0: a free one) until destroyed; `port()` is 0
    // when it could not be had.
    explicit PageServer(std::vector<ServedPage> pages, int port = 0);
    // `page` at "/".
    explicit PageServer(std::string page) : PageServer({{"/", std::move(page)}}) {}
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // "http://127.0.0.1:{port}"
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return origin() + "/"; }
    int port() const { return port_; }
    // The paths asked for so far, in order.
    std::vector<std::string> requested() const;

    // The first report so far or within `timeout` that `match` accepts; none at the deadline.
    std::optional<json::Value> wait_for_report(const std::function<bool(const json::Value&)>& match,
                                               std::chrono::milliseconds timeout);
    // The reports once `done` holds for all of them so far (checked as each arrives); none at
    // the deadline.
    std::optional<std::vector<json::Value>> wait_for_reports(
        const std::function<bool(const std::vector<json::Value>&)>& done,
        std::chrono::milliseconds timeout);
    // Every report so far, one compact JSON text each (for failure messages).
    std::string reports() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json::Value> reports_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> requested_;
};

}  // namespace startup
