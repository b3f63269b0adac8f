#include "startup/page_server.h"

#include <httplib.h>

namespace startup {

PageServer::PageServer(std::vector<ServedPage> pages, int port)
    : server_(std::make_unique<httplib::Server>()) {
    server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
    });
    for (ServedPage& page : pages) {
        const std::string path = page.path;
        server_->Get(
            path, [page = std::move(page)](const httplib::Request&, httplib::Response& response) {
                for (const auto& [name, value] : page.headers) response.set_header(name, value);
                response.status = page.status;
                response.set_content(page.body, page.content_type);
            });
    }
    server_->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        // Pages of any origin report, the embedded bundle's among them.
        response.set_header("Access-Control-Allow-Origin", "*");
        auto report = json::parse_strict(request.body);
        {
            std::lock_guard lock(mutex_);
            if (report) {
                reports_.push_back(std::move(*report));
            } else {
                unreadable_.push_back(request.body);
            }
        }
        arrived_.notify_all();
        response.status = 204;
    });
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : 0;
    }
    // Bound and listening already: a connection before the loop runs waits in the backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

PageServer::~PageServer() {
    server_->stop();
    thread_.join();
}

std::optional<json::Value> PageServer::wait_for_report(
    const std::function<bool(const json::Value&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    while (true) {
        for (; seen < reports_.size(); ++seen) {
            if (match(reports_[seen])) return reports_[seen];
        }
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
            seen == reports_.size()) {
            return std::nullopt;
        }
    }
}

std::optional<std::vector<json::Value>> PageServer::wait_for_reports(
    const std::function<bool(const std::vector<json::Value>&)>& done,
    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!done(reports_)) {
        if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && !done(reports_))
            return std::nullopt;
    }
    return reports_;
}

std::vector<std::string> PageServer::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::string PageServer::reports() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const json::Value& report : reports_) {
        auto text = json::to_compact(report);
        out += (text ? *text : text.error()) + "\n";
    }
    for (const std::string& body : unreadable_) out += "unreadable: " + body + "\n";
    return out;
}

}  // namespace startup
