/*
 * Serves fixed pages from a loopback server and collects the JSON those pages post back, so that a
 * test can block until a page has reported something. The fallback handler stores each report
 * under `mutex_` and signals `arrived_`; the two wait methods sleep on that condition and look at
 * the stored reports again when woken. Reports are only ever appended, so a later wait still sees
 * the earlier ones. The record of requests is kept by the HTTP server, not here.
 */
#include "startup/page_server.h"

#include "support/http_server.h"
#include "support/wait.h"

namespace startup {

namespace {}  // namespace

PageServer::PageServer(std::vector<ServedPage> pages, Options options)
    : server_(std::make_unique<support::HttpServer>(
          support::HttpServer::Options{.tls = options.tls, .port = options.port})) {
    // Pages by path whatever the query, as a static server would.
    server_->fallback([this, pages = std::move(pages)](const support::RecordedRequest& request) {
        // Only a POST counts as a report; a GET of the same path goes on to the page lookup below.
        if (request.method == "POST" && request.path() == "/report") {
            auto report = json::parse_strict(request.body);
            {
                std::lock_guard lock(mutex_);
                if (report) {
                    reports_.push_back(std::move(*report));
                } else {
                    unreadable_.push_back(request.body);
                }
            }
            // An unreadable body wakes the waiters too; they find `reports_` unchanged and sleep
            // on.
            arrived_.notify_all();
            // Pages of any origin report, the embedded bundle's among them.
            return support::Answer{.status = 204,
                                   .headers = {{"Access-Control-Allow-Origin", "*"}}};
        }
        if (request.method == "GET" && request.path() == "/redirect") {
            return support::Answer{.status = 302,
                                   .headers = {{"Location", request.query("to").value_or("")}}};
        }
        if (request.method == "GET" || request.method == "HEAD") {
            // The first page with the path wins, so a later duplicate is never served.
            for (const ServedPage& page : pages) {
                if (page.path == request.path())
                    return support::Answer{.status = page.status,
                                           .headers = page.headers,
                                           .content_type = page.content_type,
                                           .body = page.body};
            }
        }
        return support::Answer{.status = 404};
    });
}

PageServer::~PageServer() {
    server_.reset();
}

std::string PageServer::origin() const {
    return server_->origin();
}

int PageServer::port() const {
    return server_->port();
}

std::string PageServer::cert_file() const {
    return server_->cert_file();
}

// `match` runs with `mutex_` held, so it must not call reports(), which locks the same mutex.
std::optional<json::Value> PageServer::wait_for_report(
    const std::function<bool(const json::Value&)>& match, std::chrono::milliseconds timeout,
    std::source_location where) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    while (true) {
        for (; seen < reports_.size(); ++seen) {
            if (match(reports_[seen])) return reports_[seen];
        }
        // A timeout alone does not end the wait, since a report may be stored just as the deadline
        // passes. With `seen` at 2 and three reports stored, the loop goes round again to try the
        // third before giving up.
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
            seen == reports_.size()) {
            support::report_give_up(timeout, where);
            return std::nullopt;
        }
    }
}

std::optional<std::vector<json::Value>> PageServer::wait_for_reports(
    const std::function<bool(const std::vector<json::Value>&)>& done,
    std::chrono::milliseconds timeout, std::source_location where) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // Asked before the first sleep, so `done` may hold at once and must cope with an empty list.
    // It too runs under the lock.
    while (!done(reports_)) {
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && !done(reports_)) {
            support::report_give_up(timeout, where);
            return std::nullopt;
        }
    }
    return reports_;
}

std::vector<std::string> PageServer::requested() const {
    std::vector<std::string> paths;
    for (const support::RecordedRequest& request : server_->requests())
        paths.push_back(request.path());
    return paths;
}

std::vector<Request> PageServer::requests() const {
    std::vector<Request> requests;
    for (const support::RecordedRequest& request : server_->requests())
        requests.push_back({request.path(), request.headers});
    return requests;
}

std::string PageServer::reports() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const json::Value& report : reports_) {
        auto text = json::to_compact(report);
        out += (text ? *text : text.error()) + "\n";
    }
    // Unreadable bodies come after the parsed reports, whatever order they arrived in.
    for (const std::string& body : unreadable_) out += "unreadable: " + body + "\n";
    return out;
}

}  // namespace startup
