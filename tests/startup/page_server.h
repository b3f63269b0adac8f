#pragma once

// The page tests' view of the loopback server (support/http_server.h), over HTTP or HTTPS: fixed
// pages by path, "/redirect?to=URL" as a server redirect anywhere, and the reports the pages post
// to "/report" (one JSON object per request), for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace support {
class HttpServer;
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

// A request as the server read it.
struct Request {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
};

class PageServer {
  public:
    struct Options {
        // HTTPS with a certificate for 127.0.0.1 (`cert_file`).
        bool tls = false;
        // The loopback port to listen on; 0: a free one.
        int port = 0;
    };
    // Serves `pages` until destroyed. Throws when the server cannot start (the port is taken).
    PageServer(std::vector<ServedPage> pages, Options options);
    explicit PageServer(std::vector<ServedPage> pages) : PageServer(std::move(pages), Options{}) {}
    // `page` at "/".
    explicit PageServer(std::string page) : PageServer({{"/", std::move(page)}}) {}
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer();

    // "http://127.0.0.1:{port}", or "https://..."
    std::string origin() const;
    // The HTTPS server's own certificate (PEM), for the engine to accept; empty over HTTP.
    std::string cert_file() const;
    std::string url() const { return origin() + "/"; }
    int port() const;
    // The paths asked for so far, in order.
    std::vector<std::string> requested() const;
    // The requests so far with their headers, in order.
    std::vector<Request> requests() const;

    // The first report so far or within `timeout` that `match` accepts; none at the deadline,
    // after saying where it waited (support/wait.h).
    std::optional<json::Value> wait_for_report(
        const std::function<bool(const json::Value&)>& match, std::chrono::milliseconds timeout,
        std::source_location where = std::source_location::current());
    // The reports once `done` holds for all of them so far (checked as each arrives); none at
    // the deadline, after saying where it waited.
    std::optional<std::vector<json::Value>> wait_for_reports(
        const std::function<bool(const std::vector<json::Value>&)>& done,
        std::chrono::milliseconds timeout,
        std::source_location where = std::source_location::current());
    // Every report so far, one compact JSON text each (for failure messages).
    std::string reports() const;
    // The server underneath: a test's own routes there come before the pages, and its requests
    // carry their methods.
    support::HttpServer& http() const { return *server_; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<json::Value> reports_;
    std::vector<std::string> unreadable_;
    // Last, so that it stops before what its threads touch goes.
    std::unique_ptr<support::HttpServer> server_;
};

}  // namespace startup
