// The remote-debugging port: which one to ask the engine for, and whether a debugger answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/text.h"
#include "host/cef/bootstrap/bootstrap.h"

namespace host::cef::bootstrap {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 1024;
// Tested before each read, so it is a soft limit: an answer of 8191 bytes may still grow by a full
// chunk, to 9215.
constexpr std::size_t kReadEnough = 8192;

// A socket descriptor, closed when it goes.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    // Two owners of one descriptor would close it twice, and the second close could hit a
    // descriptor opened in between.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Binds (and listens on) a TCP socket at the loopback address of `family`; 0 or the errno.
int bind_loopback(int family, std::uint16_t port) {
    Socket s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return errno;
    int rc;
    if (family == AF_INET) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The errno is read into the return value before the destructor closes the socket, so `close`
    // cannot overwrite it.
    if (rc != 0 || listen(s.get(), 1) != 0) return errno;
    return 0;
}

// Waits for `events` on `fd` at most `wait`, and never past `deadline`.
bool wait_for(int fd, short events, milliseconds wait, Clock::time_point deadline) {
    for (;;) {
        // Recomputed on each round, so an interrupted wait cannot run past the deadline. Less than
        // a full millisecond rounds down to zero and counts as expired.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min(left, wait).count()));
        // Error and hang-up events wake the poll too, so true means that the next call will not
        // block, not that it will succeed.
        if (rc > 0) return true;
        if (rc == 0) return false;
        // A signal only interrupts the wait, so it starts again; other errors end it.
        if (errno != EINTR) return false;
    }
}

// One probe: the answer the peer gave by the deadline (empty when nothing came).
std::string probe_once(std::uint16_t port, const ProbePlan& plan) {
    // One deadline covers connecting, sending and reading together; the shorter timeouts of the
    // plan apply within it to single waits.
    auto deadline = Clock::now() + plan.deadline;
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A non-blocking connect normally reports that it is under way; other errors mean there is
        // no peer to ask.
        if (errno != EINPROGRESS) return {};
        if (!wait_for(s.get(), POLLOUT, plan.connect_timeout, deadline)) return {};
        // Becoming writable only says that the attempt is over. SO_ERROR tells whether it
        // succeeded; a refused connection shows up here.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
    }

    std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    // `send` may take only part of the request, so the loop goes on from the first unsent byte.
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise
        // SIGPIPE could end the process.
        ssize_t n = send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && wait_for(s.get(), POLLOUT, plan.io_timeout, deadline))
            continue;
        return {};
    }

    std::string answer;
    char chunk[kReadChunk];
    while (answer.size() < kReadEnough) {
        // A timeout ends the reading but keeps what has already arrived, so a peer that leaves the
        // connection open can still be recognised.
        if (!wait_for(s.get(), POLLIN, plan.io_timeout, deadline)) break;
        ssize_t n = recv(s.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // closed, or a failed read
    }
    return base::to_utf8_lossy(answer);
}

// Both signs are needed: another HTTP server on the port passes the first test but lacks the
// debugger's key in its answer.
bool is_debugger_answer(std::string_view answer) {
    return answer.size() >= 7 && answer.starts_with("HTTP/1.") &&
           answer.find("webSocketDebuggerUrl") != std::string_view::npos;
}

}  // namespace

// Accepts a plain decimal port from 1024 to 65535, with spaces around it and one leading "+"
// allowed: " +9333 " gives 9333. "80", "70000", "93x" and an empty text give none.
std::optional<std::uint16_t> explicit_devtools_port(std::string_view value) {
    std::string text = base::to_utf8_lossy(value);
    std::string_view digits = base::trim_unicode(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so `port` is at most 65535 before the next multiplication and
        // cannot overflow, however long the text is.
        if (port > 65535) return std::nullopt;
    }
    if (port < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// An absent value gives 0, meaning no port. A valid port is returned even when it is busy, because
// the user named it. Other values, such as "1" or "yes", only ask for a debugger and lead to the
// automatic search.
std::uint16_t choose_devtools_port(std::optional<std::string_view> value, std::uint16_t first_auto,
                                   const std::function<bool(std::uint16_t)>& is_free) {
    if (!value) return 0;
    if (auto port = explicit_devtools_port(*value)) {
        if (!is_free(*port)) {
            base::log_line("mirn: WARNING MIRN_DESKTOP_DEVTOOLS=", std::to_string(*port),
                           " is already in use. Trying it anyway because you named it explicitly. "
                           "If chromium cannot bind it the app still starts, and this run will "
                           "have no devtools.");
        }
        return *port;
    }
    if (is_free(first_auto)) return first_auto;
    // Starts at 1 because `first_auto` itself was just found busy. If 9222 were first and taken,
    // and 9223 free, the result would be 9223.
    for (int offset = 1; offset < DEVTOOLS_PORT_COUNT; ++offset) {
        auto port = static_cast<std::uint16_t>(first_auto + offset);
        if (!is_free(port)) continue;
        base::log_line("mirn: cef devtools port ", std::to_string(first_auto), " is busy, using ",
                       std::to_string(port), " instead");
        return port;
    }
    std::string first = std::to_string(first_auto);
    base::log_line("mirn: WARNING no free remote-debugging port in ", first, "..",
                   std::to_string(first_auto + DEVTOOLS_PORT_COUNT), ". Asking chromium for ",
                   first, " anyway; devtools will probably not come up.");
    // With no free port found, the first one is still returned, so the caller gets a nonzero port
    // to try.
    return first_auto;
}

// Tries the port by binding it and closes the socket again at once, so the port is not reserved
// and the answer holds only for that moment.
bool loopback_free(std::uint16_t port) {
    if (bind_loopback(AF_INET, port) != 0) return false;
    // Only "address in use" counts against the port here. A machine without IPv6 fails with
    // another error and must not make each port look busy.
    return bind_loopback(AF_INET6, port) != EADDRINUSE;
}

// Returns at the first answer that fits. Failed probes each cost up to the deadline plus the
// pause: three probes with 200 ms and 100 ms take about 900 ms at worst. A plan with zero probes
// gives false without connecting.
bool devtools_live(std::uint16_t port, const ProbePlan& plan) {
    for (int i = 0; i < plan.probes; ++i) {
        if (is_debugger_answer(probe_once(port, plan))) return true;
        std::this_thread::sleep_for(plan.pause);
    }
    return false;
}

}  // namespace host::cef::bootstrap
