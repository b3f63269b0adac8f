#include "startup/page_server.h"

#include <httplib.h>

#include <cstdlib>

namespace startup {

std::optional<Tls> Tls::make(const std::string& dir) {
    Tls tls{dir + "/cert.pem", dir + "/key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        tls.key + "' -out '" + tls.cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return tls;
}

namespace {

std::unique_ptr<httplib::Server> make_server(const std::optional<Tls>& tls) {
    if (tls) return std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
    return std::make_unique<httplib::Server>();
}

}  // namespace

PageServer::PageServer(std::vector<ServedPage> pages, std::optional<Tls> tls)
    : server_(make_server(tls)), tls_(tls.has_value()) {
    server_->set_logger([this](const httplib::Request& request, const httplib::Response&) {
        std::lock_guard lock(mutex_);
        requested_.push_back(request.path);
        requests_.push_back({request.path, {request.headers.begin(), request.headers.end()}});
    });
    for (ServedPage& page : pages) {
        const std::string path = page.path;
        server_->Get(
            path, [page = std::move(page)](const httplib::Request&, httplib::Response& response) {
                for (const auto& [name, value] : page.headers) response.set_header(name, value);
                response.set_content(page.body, page.content_type);
            });
    }
    server_->Get("/redirect", [](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect(request.get_param_value("to"), 302);
    });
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
    port_ = server_->bind_to_any_port("127.0.0.1");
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

std::vector<std::string> PageServer::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::vector<Request> PageServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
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
