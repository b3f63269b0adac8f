#pragma once

// The HTTP client (libcurl underneath; see client.cpp for how it runs).
//
//   auto client = http::Client::build({.timeout = 30s});
//   if (!client) return base::err("could not start the HTTP client: " + client.error());
//   auto reply = co_await client->send({.method = http::Method::Post, .url = base + "/device/code",
//                                       .body = http::Body::json(text)});
//   if (!reply) return base::err("could not reach the mirn cloud: " + reply.error().text());
//
// - A request carries exactly the headers its caller gives, in that order, plus what HTTP itself
//   needs: Host, and the body's Content-Type (when it names one) and Content-Length. libcurl's own
//   defaults (Accept, Expect, a form Content-Type on a POST) are not sent.
// - Only http and https; redirects are followed only when the client is built to follow them.
// - `send` may be awaited from any task; `send_blocking` serves plain threads. Either may run any
//   number of requests at once. Cancelling the awaiting task (`runtime::with_timeout`, `||`)
//   cancels the request.
// - The time-outs run on `runtime::Clock`.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "http/error.h"
#include "runtime/runtime.h"

namespace http {

enum class Method { Get, Post, Put, Delete };

// Header names and values in order, names as given.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Body {
    // Sent as the Content-Type header; empty sends none.
    std::string content_type;
    std::string data;

    static Body json(std::string text) { return {"application/json", std::move(text)}; }
    static Body form(std::string encoded) {
        return {"application/x-www-form-urlencoded", std::move(encoded)};
    }
};

// Called with each piece of the response body as it arrives and the length the server announced
// (none when it announced none). An error stops the transfer; the request then fails with a Body
// error whose detail is that text. Runs on the client's driver: keep it short (count, write to a
// file). It is never called after the request has completed.
using ChunkFn =
    std::function<base::Result<void>(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct Request {
    Method method = Method::Get;
    std::string url;
    // Names must be HTTP tokens; values must hold no CR, LF or NUL.
    Headers headers = {};
    std::optional<Body> body = {};
    // A response body larger than this fails the request (announced or as it arrives).
    std::optional<std::uint64_t> max_body = {};
    ChunkFn on_chunk = {};
    // False: the body goes to `on_chunk` only and `Response::body` stays empty.
    bool keep_body = true;
};

struct Response {
    int status = 0;
    // Of the final response (after redirects that were followed).
    Headers headers;
    std::string body;
    // The URL the request was sent to, for errors tied to this response.
    std::string url;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name, in any case.
    std::optional<std::string_view> header(std::string_view name) const;
};

// A response, whatever its status, or the error that stopped the request.
class [[nodiscard]] Outcome {
  public:
    Outcome(Response response) : v_(std::move(response)) {}  // NOLINT: implicit by design
    Outcome(Error error) : v_(std::move(error)) {}           // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    Response& value() & { return checked(); }
    Response&& value() && { return std::move(checked()); }
    Response* operator->() { return &checked(); }
    Response& operator*() { return checked(); }
    const Error& error() const;

  private:
    Response& checked();
    std::variant<Response, Error> v_;
};

struct Options {
    // The whole request: from its start to the last byte of the body. None: no limit.
    std::optional<runtime::Clock::duration> timeout = {};
    // Connecting, sending and waiting for the final response's headers only; the body may then
    // take as long as `timeout` allows. None: no limit.
    std::optional<runtime::Clock::duration> headers_timeout = {};
    // A PEM file whose certificates are then the only roots trusted for HTTPS. None: the
    // system's.
    std::optional<std::string> ca_file = {};
    // Follow up to 10 redirects (http and https only). Off: a redirect is the response.
    bool follow_redirects = false;
};

class Client {
  public:
    // The error text when libcurl cannot start, a time-out is not positive or the CA file cannot
    // be read.
    static base::Result<Client> build(Options options = {});

    const Options& options() const { return options_; }

    asio::awaitable<Outcome> send(Request request) const;

    // For plain threads (panics on a runtime worker, which must await `send`): waits at most
    // `bound`, then cancels the request and fails it as timed out.
    Outcome send_blocking(Request request, std::chrono::milliseconds bound) const;

  private:
    explicit Client(Options options) : options_(std::move(options)) {}
    Options options_;
};

// An HTTP token (RFC 9110): a header name or a method.
bool is_token(std::string_view text);
// A header value that cannot break the header block: no CR, LF or NUL.
bool is_header_value(std::string_view text);

}  // namespace http
