/*
 * Lets one process per root directory run as the instance and hands the arguments of later
 * launches to it. Instance::claim either takes the file lock and returns an Instance with a
 * listening socket, or sends the encoded launch to the holder and returns an exit code. On the
 * holder's side, listen attaches the socket to a GLib context; accept_all then makes a Connection
 * for an admitted launch, whose read_some gathers bytes until decode finds them complete, answers,
 * and calls the deliver callback. The lock decides who is the instance, and the socket file is
 * created and removed only while it is held.
 */
#include "engine/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/log.h"
#include "engine/object.h"

// Wire format of a hand-off, both ends on one machine: the magic, a 32-bit count, then that many
// strings, each a 32-bit length and its bytes: the working directory, then the arguments. The
// running instance answers one byte, kAccepted, once the request is complete; the launch then
// ends with exit code 24.

namespace engine {
namespace {

constexpr char kLockName[] = "mirn-engine.lock";
constexpr char kSocketName[] = "mirn-engine.sock";
constexpr std::string_view kMagic{"MIRNRL1\n", 8};
constexpr char kAccepted = 'A';
constexpr std::size_t kMaxRequest = std::size_t{1} << 20;
constexpr std::uint32_t kMaxStrings = 4097;
constexpr std::size_t kMaxConnections = 8;
// How long a launch keeps trying to reach the instance holding the lock, and how long it waits
// for its answer; how long the instance waits for a request to arrive whole.
constexpr auto kConnectDeadline = std::chrono::seconds(3);
constexpr auto kAnswerDeadline = std::chrono::seconds(3);
constexpr guint kRequestDeadlineMs = 2000;
constexpr auto kRetryStep = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// GLib takes fd-source callbacks through the generic callback type.
GSourceFunc fd_callback(GUnixFDSourceFunc callback) {
    return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(callback));
}

void put_u32(std::string& out, std::uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

// The count includes the working directory. For cwd "/tmp" and one argument "a" it is 2, and the
// request takes 8 + 4 + (4 + 4) + (4 + 1) = 25 bytes.
std::string encode(const Relaunch& launch) {
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(launch.args.size() + 1));
    put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
    out += launch.cwd;
    for (const auto& arg : launch.args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    return out;
}

enum class Parse { Incomplete, Invalid, Complete };

// Runs again on the whole buffer after each chunk, so it must tell a request that may still grow
// from one that can never become valid: "MIR" is Incomplete, "GET" is Invalid. `out` is written
// only on Complete.
Parse decode(std::string_view in, Relaunch& out) {
    std::size_t header = kMagic.size() + 4;
    if (in.size() < kMagic.size())
        return kMagic.substr(0, in.size()) == in ? Parse::Incomplete : Parse::Invalid;
    if (in.substr(0, kMagic.size()) != kMagic) return Parse::Invalid;
    if (in.size() < header) return Parse::Incomplete;
    std::uint32_t count = get_u32(in, kMagic.size());
    // A count of at least one guarantees that spans[0], the working directory, exists below.
    if (count == 0 || count > kMaxStrings) return Parse::Invalid;
    // The lengths first, so an incomplete request costs no copies.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t at = header;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (in.size() < at + 4) return Parse::Incomplete;
        std::size_t len = get_u32(in, at);
        at += 4;
        if (len > kMaxRequest) return Parse::Invalid;
        if (in.size() < at + len) return Parse::Incomplete;
        spans.emplace_back(at, len);
        at += len;
    }
    // Bytes after the last string are refused, so a connection carries exactly one request.
    if (at != in.size()) return Parse::Invalid;
    out.cwd = std::string(in.substr(spans[0].first, spans[0].second));
    out.args.clear();
    for (std::size_t i = 1; i < spans.size(); ++i)
        out.args.emplace_back(in.substr(spans[i].first, spans[i].second));
    return Parse::Complete;
}

// The socket's address; through the directory descriptor when the path is too long for one.
sockaddr_un socket_address(const std::string& root, int dir_fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root + "/" + kSocketName;
    // The comparison keeps room for the terminating null: on Linux sun_path has 108 bytes, so 107
    // characters still fit. With dir_fd 5 the substitute is "/proc/self/fd/5/mirn-engine.sock",
    // which holds only in this process and while that descriptor stays open.
    if (path.size() >= sizeof addr.sun_path)
        path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Never negative, because poll takes a negative timeout as waiting without limit. A remainder
// under one millisecond becomes 0, so poll then checks once and returns.
int milliseconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed or polling failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, milliseconds_left(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Owns one descriptor, with -1 for none. Moving and release() leave -1 behind, so the destructor
// does not close a descriptor that now belongs to someone else.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// NotListening means that nothing was sent, so the caller may try again. NoAnswer means that a
// connection was made and the request may have arrived.
enum class HandOff { NotListening, Accepted, NoAnswer };

// One attempt to reach the instance that holds the lock.
HandOff hand_off(const sockaddr_un& addr, const std::string& request) {
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return HandOff::NotListening;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return HandOff::NotListening;  // not bound yet, gone, or its backlog is full
    auto deadline = Clock::now() + kAnswerDeadline;
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd.get(), POLLOUT, deadline)) return HandOff::NoAnswer;
        } else {
            return HandOff::NoAnswer;
        }
    }
    for (;;) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return HandOff::NoAnswer;
        char answer = 0;
        ssize_t n = recv(fd.get(), &answer, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // recv gives 0 when the instance closed the connection without answering, as it does with
        // a request it drops.
        return n == 1 && answer == kAccepted ? HandOff::Accepted : HandOff::NoAnswer;
    }
}

std::string holder_of(int lock_fd) {
    char buf[32] = {};
    ssize_t n = pread(lock_fd, buf, sizeof buf - 1, 0);
    std::string pid(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.pop_back();
    return pid.empty() ? "" : " (pid " + pid + ")";
}

}  // namespace

// One accepted launch while its request arrives. It is allocated in accept_all, listed in the
// owner's connections_, and freed only by close_and_free, after which no member may be touched.
struct Instance::Connection {
    Connection(Instance* owner, int fd) : owner(owner), fd(fd) {}

    Instance* owner;
    int fd;
    std::string buffer;
    GSource* io = nullptr;
    GSource* timer = nullptr;

    // Ends the connection and frees it.
    void close_and_free() {
        owner->connections_.erase(this);
        // Both sources carry this object as their data, so the one that is not being dispatched
        // must be destroyed too before the object goes. The unref drops the reference held since
        // the source was created.
        for (GSource* source : {io, timer}) {
            if (!source) continue;
            g_source_destroy(source);
            g_source_unref(source);
        }
        close(fd);
        delete this;
    }

    static gboolean on_readable(int, GIOCondition, gpointer data) noexcept {
        static_cast<Connection*>(data)->read_some();
        return G_SOURCE_CONTINUE;  // read_some removes the source when it is done
    }

    // The timer starts at accept and arriving data does not renew it, so a slow sender has the
    // same limit as a silent one.
    static gboolean on_deadline(gpointer data) noexcept {
        log("dropped a hand-off from another launch that did not arrive within ",
            std::to_string(kRequestDeadlineMs), " ms");
        static_cast<Connection*>(data)->close_and_free();
        return G_SOURCE_REMOVE;
    }

    void read_some() {
        char chunk[4096];
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                log("dropped an incomplete hand-off from another launch");
                close_and_free();
                return;
            }
            // Checked before appending, so the buffer never grows past kMaxRequest.
            if (buffer.size() + static_cast<std::size_t>(n) > kMaxRequest) {
                log("dropped an oversized hand-off from another launch");
                close_and_free();
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            Relaunch launch;
            switch (decode(buffer, launch)) {
                case Parse::Incomplete:
                    continue;
                case Parse::Invalid:
                    log("dropped a malformed hand-off from another launch");
                    close_and_free();
                    return;
                case Parse::Complete:
                    (void)send(fd, &kAccepted, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    // The answer has already been sent, so the waiting launch does not depend on
                    // how long deliver_ takes. The callback must not destroy the Instance, whose
                    // destructor would free this connection while it is still in use.
                    owner->deliver_(std::move(launch));
                    close_and_free();
                    return;
            }
        }
    }
};

Instance::Claim Instance::claim(const std::string& root, const Relaunch& launch) {
    Claim out;
    Fd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        log("cannot open the root cache directory ", root, ": ", error_text(errno));
        out.exit_code = CEF_RESULT_CODE_INIT_FAILED;
        return out;
    }
    // Close-on-exec: a child the program starts must not keep the lock after the program died.
    Fd lock(openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        log("cannot open the single-instance lock in ", root, ": ", error_text(errno));
        out.exit_code = CEF_RESULT_CODE_INIT_FAILED;
        return out;
    }
    sockaddr_un addr = socket_address(root, dir.get());
    std::string request = encode(launch);
    if (request.size() > kMaxRequest) {
        log("this launch's arguments are too long to hand to the running instance");
        out.exit_code = CEF_RESULT_CODE_PROFILE_IN_USE;
        return out;
    }
    auto deadline = Clock::now() + kConnectDeadline;
    // Each round tries the lock before the socket. If the holder exits while this launch waits,
    // the lock falls free and this launch becomes the instance. If the holder has the lock but has
    // not bound its socket yet, a later round reaches it.
    for (;;) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            log("cannot lock ", root, "/", kLockName, ": ", error_text(errno));
            out.exit_code = CEF_RESULT_CODE_INIT_FAILED;
            return out;
        }
        HandOff result = hand_off(addr, request);
        if (result == HandOff::Accepted) {
            out.exit_code = CEF_RESULT_CODE_HANDED_TO_RUNNING_INSTANCE;
            return out;
        }
        // NoAnswer is not retried: the instance may have taken the request and answered late, and
        // a second attempt could deliver the launch twice. NotListening is retried every 50 ms for
        // about 3 seconds.
        if (result == HandOff::NoAnswer || Clock::now() >= deadline) {
            log("another instance holds ", root, holder_of(lock.get()),
                " but did not take this launch");
            out.exit_code = CEF_RESULT_CODE_PROFILE_IN_USE;
            return out;
        }
        std::this_thread::sleep_for(kRetryStep);
    }

    // This process holds the lock: a socket left by a dead holder goes first.
    std::string pid = std::to_string(getpid()) + "\n";
    // The file is emptied first because a shorter pid would leave old digits behind: "99\n"
    // written over "12345\n" would read "99\n45\n".
    if (ftruncate(lock.get(), 0) != 0 || pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
        // Only the holder's pid in later messages depends on it.
    }
    unlinkat(dir.get(), kSocketName, 0);
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0 ||
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 16) != 0) {
        log("cannot listen for other launches in ", root, ": ", error_text(errno));
        unlinkat(dir.get(), kSocketName, 0);
        out.exit_code = CEF_RESULT_CODE_INIT_FAILED;
        return out;
    }
    out.instance.reset(new Instance(dir.release(), lock.release(), listener.release()));
    return out;
}

// close_and_free takes the connection out of connections_, which ends the loop. The accept source
// is destroyed before listen_fd_ is closed, so GLib no longer polls that number once it can be
// reused.
Instance::~Instance() {
    while (!connections_.empty()) (*connections_.begin())->close_and_free();
    if (accept_source_) {
        g_source_destroy(accept_source_);
        g_source_unref(accept_source_);
    }
    close(listen_fd_);
    // The socket goes before the lock, so it never removes the socket of a next holder.
    unlinkat(dir_fd_, kSocketName, 0);
    close(lock_fd_);
    close(dir_fd_);
}

// claim has already put the socket in the listening state, so launches that connected before this
// call wait in its backlog and are accepted now. deliver_ is set first because callbacks can run
// as soon as the source is attached.
void Instance::listen(GMainContext* io, std::function<void(Relaunch)> deliver) {
    deliver_ = std::move(deliver);
    accept_source_ = g_unix_fd_source_new(listen_fd_, G_IO_IN);
    g_source_set_callback(accept_source_, fd_callback(&Instance::on_accept), this, nullptr);
    g_source_attach(accept_source_, io);
}

gboolean Instance::on_accept(int, GIOCondition, gpointer self) noexcept {
    static_cast<Instance*>(self)->accept_all();
    return G_SOURCE_CONTINUE;
}

void Instance::accept_all() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: all taken; anything else: the next readiness retries
        }
        ucred peer{};
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
            log("refused a hand-off from another user");
            close(fd);
            continue;
        }
        // A ninth connection at one time is closed unanswered, so that launch gets NoAnswer from
        // hand_off and ends with the profile-in-use code.
        if (connections_.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        auto* connection = new Connection(this, fd);
        connections_.insert(connection);
        connection->io = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP));
        g_source_set_callback(connection->io, fd_callback(&Connection::on_readable), connection,
                              nullptr);
        // Both sources join the context of accept_source_, so accepting, reading and timing out
        // are dispatched by one context, and connections_ is used without a lock.
        g_source_attach(connection->io, g_source_get_context(accept_source_));
        connection->timer = g_timeout_source_new(kRequestDeadlineMs);
        g_source_set_callback(connection->timer, &Connection::on_deadline, connection, nullptr);
        g_source_attach(connection->timer, g_source_get_context(accept_source_));
    }
}

}  // namespace engine
