/*
 * Turns a failed request into one readable line of text. An error made from a status code stores
 * the code and the URL; when its text is asked for, the code is looked up in a table of standard
 * reason phrases and worded by its class. Errors of other kinds start from a fixed phrase instead.
 * Both then gain the URL and the detail, where there are any.
 */
#include "http/error.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text.h"

namespace http {
namespace {

// The IANA status code registry (RFC 9110 and the RFCs it lists).
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The views returned point at string literals, so they stay valid for the whole run. The switch
// has no default, which lets a compiler warn when a new kind is added without a phrase.
std::string_view kind_text(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Builder:
            return "builder error";
        case Error::Kind::Request:
            return "error sending request";
        case Error::Kind::Redirect:
            return "error following redirect";
        case Error::Kind::Status:
            return "HTTP status";
        case Error::Kind::Body:
            return "request or response body error";
        case Error::Kind::Decode:
            return "error decoding response body";
    }
    // Reached only when the value matches none of the cases above.
    return "HTTP error";
}

}  // namespace

Error Error::status(int code, std::string url) {
    Error error(Kind::Status, std::move(url));
    error.status_ = code;
    return error;
}

// Builds the line left to right: kind or status, URL, detail, redirect note. An empty URL or
// detail adds nothing, not even its separator. With both empty, 302 gives "HTTP status redirect
// (302 Found): a redirect the program does not follow", while 304 stops after "(304 Not
// Modified)".
std::string Error::text() const {
    std::string out;
    if (kind_ == Kind::Status) {
        if (status_ >= 300 && status_ <= 399) {
            out = "HTTP status redirect (";
        } else if (status_ >= 400 && status_ <= 499) {
            out = "HTTP status client error (";
        } else {
            out = "HTTP status server error (";
        }
        // Closes the parenthesis that each branch above left open.
        out += status_text(status_) + ")";
    } else {
        out = kind_text(kind_);
    }
    // URLs and details may come from outside (a page's URL, a server's TLS alert); the line stays
    // one line of bounded size.
    if (!url_.empty()) out += " for url (" + base::escaped(url_) + ")";
    if (!detail_.empty()) out += ": " + base::escaped(detail_);
    // A redirect reached the caller because it was not followed (304 answers a conditional
    // request and leads nowhere).
    if (kind_ == Kind::Status && status_ >= 300 && status_ <= 399 && status_ != 304)
        out += ": a redirect the program does not follow";
    return out;
}

std::optional<std::string_view> reason_phrase(int code) {
    // The binary search needs kReasons sorted by ascending code; an entry added out of order could
    // make lookups miss.
    auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), code,
                               [](const auto& entry, int c) { return entry.first < c; });
    // lower_bound gives the first entry not below the code, which need not be a match: 306 lands
    // on 307 and yields none. The end check must come first, since a code above 511 leaves no
    // entry to read.
    if (it == std::end(kReasons) || it->first != code) return std::nullopt;
    return it->second;
}

// The number is kept even when the code has no phrase: 404 gives "404 Not Found", 418 gives "418
// <unknown status code>".
std::string status_text(int code) {
    auto phrase = reason_phrase(code);
    return std::to_string(code) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

}  // namespace http
