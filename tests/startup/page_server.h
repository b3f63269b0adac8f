#pragma once

// A loopback HTTP server for the page tests of the real program: one page at "/", and the
// reports the page posts to "/report" (one JSON object per request), for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

namespace httplib {
class Server;
}

namespace startup {

class PageServer {
  public:
    // Serves `page` on a free loopback port until destroyed.
    explicit PageServer(std::string page);
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    // The first report so far or within `timeout` that `match` accepts; none at the deadline.
    std::optional<json::Value> wait_for_report(const std::function<bool(const json::Value&)>& match,
                                               std::chrono::milliseconds timeout);
    // Every report so far, one compact JSON text each (for failure messages).
    std::string reports() const;

  private:
    std::string page_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json::Value> reports_;
    std::vector<std::string> unreadable_;
};

}  // namespace startup
