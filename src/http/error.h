#pragma once

// The one error type of the HTTP client, and the standard reason phrases of status codes.
//
// An error names its kind with a fixed text, the URL it is tied to and, where there is one, the
// detail of what went wrong (libcurl's own text, or the client's):
//
//   error sending request for url (https://api.example/device/code): Failed to connect to ...
//
// `text()` is that one line. Callers that read a body themselves report an unreadable one with
// `Error::decode(url)`, whose text carries no detail of the reader's.

#include <optional>
#include <string>
#include <string_view>

namespace http {

class Error {
  public:
    enum class Kind {
        Builder,   // "builder error": the request could not be built (URL, header, option)
        Request,   // "error sending request": no response headers (connection, TLS, time-out)
        Redirect,  // "error following redirect"
        Status,    // "HTTP status client error (404 Not Found)" / "... server error (...)" /
                   // "HTTP status redirect (302 Found)" with ": a redirect the program does not
                   // follow" after the URL
        Body,      // "request or response body error": the body broke off, was too large, ...
        Decode,    // "error decoding response body": the caller could not read the body
    };

    Error(Kind kind, std::string url, std::string detail = {})
        : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

    static Error decode(std::string url) { return Error(Kind::Decode, std::move(url)); }
    // A status the caller counts as a failure: 300 to 399 is a redirect (one that was not
    // followed), 400 to 499 a client error, anything else a server error.
    static Error status(int code, std::string url);

    Kind kind() const { return kind_; }
    // The request URL; empty when the error is tied to none.
    const std::string& url() const { return url_; }
    const std::string& detail() const { return detail_; }
    // The status of a Status error, 0 otherwise.
    int status_code() const { return status_; }
    // The total or the headers time-out ended the request.
    bool timed_out() const { return timed_out_; }
    // The caller cancelled the request.
    bool cancelled() const { return cancelled_; }

    // The kind's text, " for url (URL)" when tied to a URL, ": " and the detail when there is one;
    // always one line.
    std::string text() const;

    Error& mark_timed_out() {
        timed_out_ = true;
        return *this;
    }
    Error& mark_cancelled() {
        cancelled_ = true;
        return *this;
    }

  private:
    Kind kind_;
    std::string url_;
    std::string detail_;
    int status_ = 0;
    bool timed_out_ = false;
    bool cancelled_ = false;
};

// The standard reason phrase of `code` ("Bad Gateway" for 502); none for a code without one.
std::optional<std::string_view> reason_phrase(int code);

// The three-digit code, a space and its reason phrase ("502 Bad Gateway"), or the code and
// "<unknown status code>".
std::string status_text(int code);

}  // namespace http
