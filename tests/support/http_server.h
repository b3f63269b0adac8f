#pragma once

// The tests' loopback HTTP server (cpp-httplib), plain or HTTPS: it records every request (method,
// target, headers, body) in the order they arrive and answers each by its route. An answer can be
// held until the test releases it, stream its body piece by piece as the test pushes it (so it can
// stall mid-body), or reset the connection. It listens on 127.0.0.1 only.
//
//   support::HttpServer server;
//   server.route("POST", "/device/code", {.status = 200, .body = R"({"device_code":"d"})"});
//   ... the code under test sends to server.url("/device/code") ...
//   auto arrived = server.wait_for_requests(1);
//   ASSERT_TRUE(arrived.ok()) << arrived.error();
//   EXPECT_EQ(server.requests()[0].body, "...");
//
// Waits give up after a deadline with a text that says what they waited for and what arrived.
// The destructor lets every held answer and stream go (ending them), closes the connections and
// stops.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace support {

using namespace std::chrono_literals;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    HeaderList headers;  // as received, sorted by name (cpp-httplib drops those with no value)
    std::string body;

    // The target without its query.
    std::string path() const;
    // The first header of that name, in any case.
    std::optional<std::string> header(std::string_view name) const;
    // The first value of that name in the query, form-decoded ('+' a space, %XX a byte).
    std::optional<std::string> query(std::string_view name) const;
};

// Holds the answers that wait on it until it opens; once open it stays open.
class Gate {
  public:
    void open();
    bool is_open();
    // Until open, or until the server closes it (false then).
    bool wait();
    void close_for_shutdown();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;      // guarded by mutex_
    bool shutdown_ = false;  // guarded by mutex_
};

// A response body the test writes as it goes: pieces are sent as they are pushed.
class BodyStream {
  public:
    void push(std::string bytes);
    // The body is complete (a chunked body ends; one of announced length should be whole).
    void end();
    // The connection is reset where the body stands.
    void reset();
    // How many bytes the server has handed to the connection so far.
    std::uint64_t sent();

    enum class Next { Bytes, End, Reset };
    // The next piece (in `out`), or the end. Blocks until the test says.
    Next next(std::string& out);
    void close_for_shutdown();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> pieces_;  // guarded by mutex_
    bool ended_ = false;              // guarded by mutex_
    bool reset_ = false;              // guarded by mutex_
    std::uint64_t sent_ = 0;          // guarded by mutex_
};

struct Answer {
    int status = 200;
    HeaderList headers = {};
    std::string content_type = "text/plain";
    std::string body = {};
    // Nothing is sent until it opens.
    std::shared_ptr<Gate> hold = {};
    // The body instead of `body`: the status and headers go at once, the pieces as they come.
    // With `length` it is announced by Content-Length, else the body is chunked.
    std::shared_ptr<BodyStream> stream = {};
    std::optional<std::uint64_t> length = {};
    // Reset the connection (after `hold`) instead of answering.
    bool reset = false;
};

class HttpServer {
  public:
    struct Options {
        // HTTPS with a certificate for 127.0.0.1 signed by a CA made for this server (`ca_file`).
        bool tls = false;
        // The port to listen on; 0: a free one.
        int port = 0;
    };

    // Listens on a free port of 127.0.0.1. Throws std::runtime_error when it cannot (or when
    // openssl cannot make the certificates).
    explicit HttpServer(Options options);
    HttpServer() : HttpServer(Options{}) {}
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" (or https).
    std::string origin() const;
    std::string url(std::string_view target) const { return origin() + std::string(target); }
    // The PEM file of the CA that signed the HTTPS certificate (empty for plain HTTP).
    const std::string& ca_file() const { return ca_file_; }
    // The PEM file of the HTTPS certificate itself (empty for plain HTTP).
    std::string cert_file() const { return tls_ ? scratch_ + "/server.pem" : std::string(); }

    // Answers `method` requests for exactly `target` (query included) with `answer`; later routes
    // for the same pair replace earlier ones. Requests without a route get 404.
    void route(std::string method, std::string target, Answer answer);
    // Answers every request without a route by `handler` (on a server thread).
    void fallback(std::function<Answer(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    // Until at least `count` requests have arrived.
    base::Result<void> wait_for_requests(std::size_t count,
                                         std::chrono::milliseconds timeout = 30s) const;

  private:
    struct Route {
        std::string method;
        std::string target;
        Answer answer;
    };

    void serve(const httplib::Request& request, httplib::Response& response);
    Answer answer_for(const RecordedRequest& request);
    void reset_connection(int remote_port) const;
    void shut_connections() const;

    std::unique_ptr<httplib::Server> server_;
    std::string scratch_;  // certificates; removed with the server
    std::string ca_file_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<RecordedRequest> requests_;                   // guarded by mutex_
    std::vector<Route> routes_;                               // guarded by mutex_
    std::function<Answer(const RecordedRequest&)> fallback_;  // guarded by mutex_
    std::vector<std::shared_ptr<Gate>> gates_;                // guarded by mutex_
    std::vector<std::shared_ptr<BodyStream>> streams_;        // guarded by mutex_
    bool stopping_ = false;                                   // guarded by mutex_
};

// A loopback port nobody listens on (bound once and let go): a request to it is refused at once.
int closed_port();

}  // namespace support
