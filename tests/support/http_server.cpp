#include "support/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "support/wait.h"
#include "url/url.h"

extern char** environ;

namespace support {
namespace {

// What cpp-httplib adds to a request's headers itself.
constexpr std::string_view kPseudoHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                               "LOCAL_PORT"};

// Runs `change` under `mutex`, then wakes the waiters of `changed`.
template <class F>
void changing(std::mutex& mutex, std::condition_variable& changed, F change) {
    {
        // The change is made under the mutex so that a waiter that has just tested its condition
        // and is about to sleep cannot miss it.
        std::lock_guard lock(mutex);
        change();
    }
    changed.notify_all();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Runs openssl with `args`, its output appended to `log`.
void openssl(std::vector<std::string> args, const std::string& log) {
    // The program name becomes args[0], so args[1] in the failure message below is the openssl
    // subcommand.
    args.insert(args.begin(), "openssl");
    std::vector<char*> argv;
    // These pointers refer into `args`, which must not change until the spawn is done.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Descriptor 2 copies descriptor 1, so this has to follow the opening of the log. O_APPEND
    // above lets the runs of one server add to the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so strerror gets `spawned` and not errno.
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start openssl: ") + std::strerror(spawned));
    int status = 0;
    // A signal can interrupt the wait; giving up then would leave the child unreaped and `status`
    // meaningless.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("openssl " + args[1] + " failed: " + read_file(log));
}

// A CA and a certificate for 127.0.0.1 signed by it, in `dir`.
void make_certificates(const std::string& dir) {
    const std::string config = dir + "/openssl.cnf";
    write_file(config,
               "[req]\n"
               "distinguished_name = dn\n"
               "[dn]\n"
               "[ca]\n"
               "basicConstraints = critical, CA:TRUE\n"
               "keyUsage = critical, keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[server]\n"
               "basicConstraints = critical, CA:FALSE\n"
               "keyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = IP:127.0.0.1\n"
               "authorityKeyIdentifier = keyid\n");
    const std::string log = dir + "/openssl.log";
    // Each certificate gets a new P-256 key; -nodes leaves the key file unencrypted, so no
    // passphrase is asked for.
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with_key = [&](std::vector<std::string> args) {
        args.insert(args.end(), key.begin(), key.end());
        return args;
    };
    // Three steps, each needing the files of those before: a self-signed CA, a signing request for
    // the server, and the server's certificate signed with the CA's key.
    openssl(with_key({"req", "-x509", "-config", config, "-extensions", "ca", "-subj",
                      "/CN=mirn test CA", "-days", "2", "-keyout", dir + "/ca.key", "-out",
                      dir + "/ca.pem"}),
            log);
    openssl(with_key({"req", "-new", "-config", config, "-subj", "/CN=127.0.0.1", "-keyout",
                      dir + "/server.key", "-out", dir + "/server.csr"}),
            log);
    openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
             dir + "/ca.key", "-set_serial", "1", "-days", "2", "-extfile", config, "-extensions",
             "server", "-out", dir + "/server.pem"},
            log);
}

// Calls `fn` with each descriptor of this process that is an IPv4 socket bound to `port`, until
// it answers false.
void each_socket_on(int port, const std::function<bool(int fd)>& fn) {
    // An accepted connection has the same local port as its listener, so `fn` sees both kinds of
    // socket; callers tell them apart with peer_port() or SO_ACCEPTCONN.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers.
        if (end == entry->d_name || *end != '\0') continue;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // getsockname fails on files, pipes and the directory being read here, which drops them
        // from the walk.
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port)
            continue;
        if (!fn(int(fd))) break;
    }
    closedir(dir);
}

// The port of a connected socket's peer, or -1.
int peer_port(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // A listening socket has no peer, so it gives -1 as well; shut_connections() relies on that.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    return ntohs(peer.sin_port);
}

std::string summary(const std::vector<RecordedRequest>& requests) {
    std::string out;
    for (const RecordedRequest& request : requests) {
        if (!out.empty()) out += ", ";
        out += request.method + " " + request.target;
    }
    return out.empty() ? "none" : out;
}

}  // namespace

std::string RecordedRequest::path() const {
    // Without a "?" find gives npos, and substr then returns the whole target.
    return target.substr(0, target.find('?'));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (base::equal_ignoring_ascii_case(n, name)) return v;
    return std::nullopt;
}

// Returns the first match: for "/a?x=1&y=b+c", query("y") passes over "x=1" and turns "b+c" into
// "b c". The name is compared as it stands in the target, without decoding.
std::optional<std::string> RecordedRequest::query(std::string_view name) const {
    const std::size_t mark = target.find('?');
    if (mark == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(target).substr(mark + 1);
    while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find('&'));
        // The extra one drops the "&"; the last pair has none, so min keeps the count within what
        // is left.
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        // The "=" has to follow the name directly, so "ab=1" is no match for "a", and neither is a
        // bare "a".
        if (!pair.starts_with(name) || pair.substr(name.size(), 1) != "=") continue;
        std::string value(pair.substr(name.size() + 1));
        // Plus signs are replaced before decoding, so that a "%2B" in the value still ends up as a
        // plus.
        std::replace(value.begin(), value.end(), '+', ' ');
        return url::percent_decode(value);
    }
    return std::nullopt;
}

void Gate::open() {
    changing(mutex_, changed_, [&] { open_ = true; });
}

bool Gate::is_open() {
    std::lock_guard lock(mutex_);
    return open_;
}

bool Gate::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_ || shutdown_; });
    // A gate opened before the shutdown still returns true; false means that only the shutdown
    // ended the wait.
    return open_;
}

void Gate::close_for_shutdown() {
    changing(mutex_, changed_, [&] { shutdown_ = true; });
}

void BodyStream::push(std::string bytes) {
    changing(mutex_, changed_, [&] { pieces_.push_back(std::move(bytes)); });
}

void BodyStream::end() {
    changing(mutex_, changed_, [&] { ended_ = true; });
}

void BodyStream::reset() {
    changing(mutex_, changed_, [&] { reset_ = true; });
}

BodyStream::Next BodyStream::next(std::string& out) {
    std::unique_lock lock(mutex_);
    // Queued pieces go out before an end or a reset takes effect, even if either was asked for
    // first. When both are set, the reset wins.
    changed_.wait(lock, [&] { return !pieces_.empty() || ended_ || reset_; });
    if (!pieces_.empty()) {
        out = std::move(pieces_.front());
        pieces_.pop_front();
        return Next::Bytes;
    }
    return reset_ ? Next::Reset : Next::End;
}

void BodyStream::close_for_shutdown() {
    // Ending is enough to wake a thread blocked in next(); pieces already queued are still handed
    // out.
    end();
}

HttpServer::HttpServer(Options options) : tls_(options.tls) {
    if (tls_) {
        // mkdtemp writes the chosen name over the six X's, so it needs a string it may change.
        std::string dir = (std::filesystem::temp_directory_path() / "mirn-https-XXXXXX").string();
        if (!mkdtemp(dir.data()))
            throw std::runtime_error("cannot make a directory for the certificates");
        scratch_ = dir;
        make_certificates(scratch_);
        ca_file_ = scratch_ + "/ca.pem";
        server_ = std::make_unique<httplib::SSLServer>((scratch_ + "/server.pem").c_str(),
                                                       (scratch_ + "/server.key").c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) throw std::runtime_error("the test HTTP server cannot start");
    server_->set_tcp_nodelay(true);
    // Held answers each keep a thread.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // bind_to_any_port returns the port it got or a negative number, while bind_to_port returns a
    // bool that is mapped to the port or 0. The check for <= 0 below covers both failures.
    port_ = options.port == 0 ? server_->bind_to_any_port("127.0.0.1")
            : server_->bind_to_port("127.0.0.1", options.port) ? options.port
                                                               : 0;
    if (port_ <= 0) throw std::runtime_error("the test HTTP server cannot bind 127.0.0.1");
    // cpp-httplib listens with a backlog of 5: a burst of connections beyond it has its SYNs
    // dropped and retried a second later. Listening again only changes the backlog.
    each_socket_on(port_, [](int fd) {
        // Only a socket in the listening state reports SO_ACCEPTCONN, so listen() is not called on
        // others.
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening)
            listen(fd, 128);
        return true;
    });
    // Bound and listening already: a connection before the loop runs waits in the backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Until the loop runs: `stop` does nothing before, and a server destroyed at once would wait
    // in its join for a connection that never comes.
    auto started = wait_until(
        "the test HTTP server's loop to start", [&] { return server_->is_running(); },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    if (!started) throw std::runtime_error(started.error());
}

HttpServer::~HttpServer() {
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<BodyStream>> streams;
    {
        // The flag is set under the same lock as the lists are copied. An answer registered
        // earlier is in the copies, and one registered later finds stopping_ set in answer_for()
        // and closes its own gate and stream, so no held thread is missed.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        gates = gates_;
        streams = streams_;
    }
    // Threads waiting at a gate or for a piece have to wake before the join below, which would
    // otherwise wait for them for good.
    for (auto& gate : gates) gate->close_for_shutdown();
    for (auto& stream : streams) stream->close_for_shutdown();
    // cpp-httplib's stop does nothing until its loop has started: a server dropped at once would
    // leave that loop in accept() for good.
    (void)eventually([&] { return server_->is_running(); }, kReaper, std::chrono::milliseconds(1));
    // The listener goes first, then the open connections are shut, so the threads reading from
    // them see the end and finish before the join.
    server_->stop();
    // Connections the client keeps alive would otherwise hold their threads for seconds.
    shut_connections();
    if (thread_.joinable()) thread_.join();
    if (!scratch_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }
}

std::string HttpServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// A second call with the same method and target replaces the answer, so routes_ holds at most one
// entry for each pair. The target is compared whole, query included: "/a" does not answer
// "/a?x=1".
void HttpServer::route(std::string method, std::string target, Answer answer) {
    std::lock_guard lock(mutex_);
    for (Route& route : routes_) {
        if (route.method == method && route.target == target) {
            route.answer = std::move(answer);
            return;
        }
    }
    routes_.push_back({std::move(method), std::move(target), std::move(answer)});
}

void HttpServer::fallback(std::function<Answer(const RecordedRequest&)> handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

base::Result<void> HttpServer::wait_for_requests(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts every request since the server started, not since this call, so it returns at once
    // when enough have already come.
    if (arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; })) return {};
    return base::err("waited " + std::to_string(timeout.count()) + " ms for " +
                     std::to_string(count) + " requests to " + origin() + "; " +
                     std::to_string(requests_.size()) + " arrived: " + summary(requests_));
}

Answer HttpServer::answer_for(const RecordedRequest& request) {
    Answer answer;
    std::function<Answer(const RecordedRequest&)> fallback;
    bool routed = false;
    {
        // The answer and the fallback are copied under the lock, but the fallback is called
        // without it. It can therefore call route() or requests() without a deadlock, and a slow
        // one does not hold up other requests.
        std::lock_guard lock(mutex_);
        for (const Route& route : routes_) {
            if (route.method == request.method && route.target == request.target) {
                answer = route.answer;
                routed = true;
            }
        }
        if (!routed) fallback = fallback_;
    }
    if (!routed) {
        if (fallback) {
            answer = fallback(request);
        } else {
            answer = Answer{.status = 404, .body = "no route for " + request.target};
        }
    }
    bool stopping = false;
    {
        // The hold and the stream are registered before anyone waits on them, so that the
        // destructor can find them.
        std::lock_guard lock(mutex_);
        if (answer.hold) gates_.push_back(answer.hold);
        if (answer.stream) streams_.push_back(answer.stream);
        stopping = stopping_;
    }
    // The destructor has already taken its copies, so it will not close these; without this the
    // thread would wait for good.
    if (stopping) {
        if (answer.hold) answer.hold->close_for_shutdown();
        if (answer.stream) answer.stream->close_for_shutdown();
    }
    return answer;
}

void HttpServer::serve(const httplib::Request& request, httplib::Response& response) {
    // The target keeps the query as it was sent, which RecordedRequest::query() and the routes
    // depend on; the path stands in when there is none.
    RecordedRequest recorded{.method = request.method,
                             .target = request.target.empty() ? request.path : request.target,
                             .headers = {},
                             .body = request.body};
    for (const auto& [name, value] : request.headers) {
        bool pseudo = false;
        for (std::string_view p : kPseudoHeaders) pseudo = pseudo || name == p;
        if (!pseudo) recorded.headers.emplace_back(name, value);
    }
    {
        // Recorded before the answer is chosen or held, so a test can see through
        // wait_for_requests() that a request has arrived while its gate is still shut.
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
    }
    arrived_.notify_all();

    Answer answer = answer_for(recorded);
    // wait() is false only when the server is being destroyed, and the 503 then just lets this
    // thread finish.
    if (answer.hold && !answer.hold->wait()) {
        response.status = 503;
        return;
    }
    // The client's port is what reset_connection() uses to find this connection's descriptor, as
    // the handler is given no socket.
    const int remote = request.remote_port;
    if (answer.reset) {
        reset_connection(remote);
        return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.stream) {
        response.set_content(answer.body, answer.content_type);
        return;
    }
    // cpp-httplib calls the provider after this function has returned and `answer` is gone, so the
    // lambda holds the stream by its own shared pointer.
    std::shared_ptr<BodyStream> stream = answer.stream;
    // Without an announced length the body goes out in chunks, and its end is marked by a last
    // chunk instead of a byte count.
    const bool chunked = !answer.length;
    auto provide = [this, stream, remote, chunked](httplib::DataSink& sink) {
        std::string piece;
        switch (stream->next(piece)) {
            case BodyStream::Next::Bytes:
                return sink.write(piece.data(), piece.size());
            case BodyStream::Next::Reset:
                reset_connection(remote);
                return false;
            case BodyStream::Next::End:
                break;
        }
        // A body of announced length that ends short of it closes the connection.
        if (!chunked) return false;
        // Sends the closing chunk, which tells the client that the body is complete.
        sink.done();
        return true;
    };
    if (chunked) {
        response.set_chunked_content_provider(
            answer.content_type,
            [provide](std::size_t, httplib::DataSink& sink) { return provide(sink); });
    } else {
        response.set_content_provider(
            *answer.length, answer.content_type,
            [provide](std::size_t, std::size_t, httplib::DataSink& sink) { return provide(sink); });
    }
}

void HttpServer::reset_connection(int remote_port) const {
    int fd = -1;
    each_socket_on(port_, [&](int candidate) {
        // The listener is among the candidates but gives -1, which matches no client port. The
        // walk stops at the first match.
        if (peer_port(candidate) == remote_port) fd = candidate;
        return fd < 0;
    });
    if (fd < 0) return;
    // With no linger, closing the socket sends a reset and drops what is unsent. The server's
    // descriptor number then refers to /dev/null, which the server closes itself later, so no
    // descriptor is closed twice.
    linger no_linger{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    // dup3 closes the socket and puts /dev/null under its number in one step, so no other thread
    // can be given that number in between.
    dup3(null, fd, O_CLOEXEC);
    close(null);
}

void HttpServer::shut_connections() const {
    each_socket_on(port_, [](int fd) {
        // Leaves the listener alone, as it has no peer. shutdown() wakes threads blocked on the
        // connection but keeps the descriptor open, so the server still closes it itself.
        if (peer_port(fd) >= 0) shutdown(fd, SHUT_RDWR);
        return true;
    });
}

// The zeroed address asks for port 0, so the kernel picks a free port, which getsockname then
// reads back. The socket never listens and is closed before the return, so a connection to the
// port is refused as long as nothing else takes it.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace support
