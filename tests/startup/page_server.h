#pragma once

// A loopback HTTP or HTTPS server for the page tests of the real program: fixed pages by path,
// "/redirect?to=URL" as a server redirect anywhere, and the reports the pages post to "/report"
// (one JSON object per request), for the test to wait on.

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
};

// A request as the server read it.
struct Request {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct Tls {
    std::string cert;
    std::string key;
    // Made with openssl in `dir`; none when that fails.
    static std::optional<Tls> make(const std::string& dir);
};

class PageServer {
  public:
    // Serves `pages` on a free loopback port until destroyed, over https with `tls`.
    explicit PageServer(std::vector<ServedPage> pages, std::optional<Tls> tls = std::nullopt);
    // `page` at "/".
    explicit PageServer(std::string page) : PageServer({{"/", std::move(page)}}) {}
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // "http://127.0.0.1:{port}", or "https://..." over TLS
    std::string origin() const {
        return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
    }
    std::string url() const { return origin() + "/"; }
    // The paths asked for so far, in order.
    std::vector<std::string> requested() const;
    // The requests so far with their headers, in order.
    std::vector<Request> requests() const;

    // The first report so far or within `timeout` that `match` accepts; none at the deadline.
    std::optional<json::Value> wait_for_report(const std::function<bool(const json::Value&)>& match,
                                               std::chrono::milliseconds timeout);
    // Every report so far, one compact JSON text each (for failure messages).
    std::string reports() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json::Value> reports_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> requested_;
    std::vector<Request> requests_;
};

}  // namespace startup
