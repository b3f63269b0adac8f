// Engine start-up's parts in one process: the payload lookup, the private cache directories, the
// remote-debugging port choice over real loopback listeners and its probes against real peers,
// the mallinfo limits, the app object, and merge_switch on the engine's own command line.
#include "host/cef/bootstrap/bootstrap.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/program_objects.h"
#include "host/cef/bootstrap/app.h"
#include "host/cef/bootstrap/mallinfo/mallinfo.h"
#include "support/child.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace bootstrap = host::cef::bootstrap;
using namespace std::chrono_literals;

// The parents come first because opening an ofstream creates the file but no directories.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "payload";
}

// The mask keeps the set-id and sticky bits as well, so a directory expected to be 0700 also fails
// on a stray special bit.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---- payload ----

struct LayoutCase {
    std::string name;
    std::vector<std::string> payload_files;  // under the scratch directory
    std::optional<std::string> cef_dir;      // relative to the scratch directory
    std::string dir;                         // expected, relative; empty: an error
    // Compared only when a layout is found; error cases leave the loop before it is looked at.
    bool packaged = false;
    std::string error = {};  // the beginning of the error
};

TEST(Payload, FoundByVariableInstalledPlaceOrBesideTheExecutable) {
    const LayoutCase cases[] = {
        {"installed_wins_over_beside",
         {"lib/mirn-desktop/cef/icudtl.dat", "bin/icudtl.dat"},
         std::nullopt,
         "lib/mirn-desktop/cef",
         true},
        {"beside_is_unpackaged", {"bin/icudtl.dat"}, std::nullopt, "bin", false},
        {"variable",
         {"other/icudtl.dat", "lib/mirn-desktop/cef/icudtl.dat"},
         "other",
         "other",
         true},
        // The variable is the only place looked at when it is set.
        {"variable_without_payload",
         {"lib/mirn-desktop/cef/icudtl.dat", "bin/icudtl.dat", "empty/x"},
         "empty",
         "",
         false,
         "MIRN_DESKTOP_CEF_DIR does not contain icudtl.dat"},
        {"icudtl_not_a_regular_file",
         {"bin/icudtl.dat/x"},
         std::nullopt,
         "",
         false,
         "no CEF payload found: looked for icudtl.dat in "},
        {"nothing", {}, std::nullopt, "", false, "no CEF payload found: looked for icudtl.dat in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's payload from satisfying the next case's
        // lookup.
        auto scratch = support::ScratchDir::create();
        ASSERT_TRUE(scratch) << scratch.error();
        // The expected paths are compared exactly, so a symbolic link in the temporary directory's
        // own path has to be resolved first.
        fs::path root = fs::canonical(scratch->path());
        // The installed place is reached through "bin/..", which the system resolves only if bin
        // exists, so it is created even for cases that put nothing in it.
        fs::create_directories(root / "bin");
        for (const auto& file : c.payload_files) touch(root / file);
        // Stays unset when the case has no variable, which differs from an empty one: an unset
        // variable lets the search go on to the installed place and the executable's directory.
        std::optional<std::string> cef_dir;
        if (c.cef_dir) cef_dir = (root / *c.cef_dir).string();

        auto layout = bootstrap::Layout::resolve_in(root / "bin", cef_dir);
        if (c.dir.empty()) {
            ASSERT_FALSE(layout);
            EXPECT_TRUE(layout.error().starts_with(c.error)) << layout.error();
            continue;
        }
        ASSERT_TRUE(layout) << layout.error();
        EXPECT_EQ(layout->dir, root / c.dir);  // canonical: no "bin/.." left in it
        EXPECT_EQ(layout->locales, root / c.dir / "locales");
        EXPECT_EQ(layout->packaged, c.packaged);
    }
}

TEST(Payload, MissingPayloadNamesBothPlaces) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    // Neither created nor made canonical: the error is expected to show the path as it was given,
    // with "/.." still in it.
    fs::path bin = scratch->path() / "bin";
    auto layout = bootstrap::Layout::resolve_in(bin, std::nullopt);
    ASSERT_FALSE(layout);
    std::string start = "no CEF payload found: looked for icudtl.dat in " + bin.string() +
                        "/../lib/mirn-desktop/cef and " + bin.string() + ". ";
    EXPECT_TRUE(layout.error().starts_with(start)) << layout.error();
    // The message has to stay on one line.
    EXPECT_EQ(layout.error().find('\n'), std::string::npos) << layout.error();
}

TEST(Payload, EmptyVariableNamesTheWorkingDirectory) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    touch(scratch->path() / "icudtl.dat");
    // The working directory is shared by the whole process. It is restored before the first
    // assertion on the result, since a failing ASSERT returns at once and would leave later tests
    // in a directory that is about to go.
    fs::path before = fs::current_path();
    fs::current_path(scratch->path());
    auto layout = bootstrap::Layout::resolve_in("/nonexistent/bin", "");
    fs::current_path(before);
    ASSERT_TRUE(layout) << layout.error();
    // An empty variable counts as set: the relative path "" leads to the working directory, and
    // the executable's directory, which does not exist here, plays no part.
    EXPECT_EQ(layout->dir, fs::canonical(scratch->path()));
    EXPECT_TRUE(layout->packaged);
}

TEST(Payload, ExecutableDirectoryIsThisProgramsOwn) {
    auto dir = bootstrap::exe_dir();
    ASSERT_TRUE(dir) << dir.error();
    // The kernel's link to the running program gives an independent answer to compare with.
    EXPECT_EQ(*dir, fs::canonical("/proc/self/exe").parent_path());
}

// ---- cache ----

TEST(CacheDirs, BaseFromXdgCacheHomeElseHome) {
    struct Case {
        // nullopt is a variable that is not set, "" one that is set but empty. The table expects
        // the same of both: an empty XDG value falls back to HOME, and without HOME there is an
        // error.
        std::optional<std::string_view> xdg, home;
        std::string root;  // empty: "no HOME"
    };
    const Case cases[] = {
        {"/x", "/h", "/x/app.id/cef"},
        {"/x", std::nullopt, "/x/app.id/cef"},
        {"", "/h", "/h/.cache/app.id/cef"},
        {std::nullopt, "/h", "/h/.cache/app.id/cef"},
        {"", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg.value_or("<unset>")) + " " +
                     std::string(c.home.value_or("<unset>")));
        auto dirs = bootstrap::cache_dirs(c.xdg, c.home, "app.id");
        if (c.root.empty()) {
            ASSERT_FALSE(dirs);
            EXPECT_EQ(dirs.error(), "no HOME");
            continue;
        }
        ASSERT_TRUE(dirs) << dirs.error();
        EXPECT_EQ(dirs->root, fs::path(c.root));
        EXPECT_EQ(dirs->profile, fs::path(c.root) / "default");
    }
}

// The profile holds the server's cookies and storage: private whatever the umask lets through.
TEST(CacheDirs, CreatedPrivateWithTheirParentsAndExistingOnesLeftAlone) {
    auto scratch = support::ScratchDir::create();
    ASSERT_TRUE(scratch) << scratch.error();
    fs::path existing = scratch->path() / "cache";
    fs::create_directory(existing);
    fs::permissions(existing, fs::perms(0755));
    fs::path profile = existing / "app.id" / "cef" / "default";

    // With a umask of 0 nothing is masked away, so the 0700 found below can come only from the
    // function itself. The old umask returns before any assertion can leave the test early.
    mode_t old_umask = umask(0);
    auto created = bootstrap::create_private_dirs(profile);
    // The second call finds every directory in place and must still succeed.
    auto again = bootstrap::create_private_dirs(profile);
    umask(old_umask);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(mode_of(existing), 0755u);
    // Every new level is checked, not just the last, because the parents are created by the same
    // call and must be as private as the profile.
    for (const fs::path& dir : {existing / "app.id", existing / "app.id" / "cef", profile}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }

    touch(scratch->path() / "file");
    // "file" is a regular file, so creating a directory below it fails with ENOTDIR, whose text
    // ends up in the error.
    auto blocked = bootstrap::create_private_dirs(scratch->path() / "file" / "cef");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "cef cache dir: Not a directory");
}

// ---- remote-debugging port ----

TEST(Devtools, ExplicitPortParsing) {
    // Surrounding white space, one plus sign and leading zeros are accepted, and the value must
    // lie in 1024..65535. The 20-digit number is too large even for 64 bits and must be refused,
    // not wrapped. The \xff literal is split because the digits after it would otherwise join the
    // escape.
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"", std::nullopt},
        {"word", std::nullopt},
        {"1023", std::nullopt},
        {"1024", 1024},
        {" +9333 ", 9333},
        {"\t9333\n", 9333},
        {"009333", 9333},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-9333", std::nullopt},
        {"+", std::nullopt},
        {"++9333", std::nullopt},
        {"9333x", std::nullopt},
        {"93 33", std::nullopt},
        {"\xff"
         "9333",
         std::nullopt},
    };
    for (const auto& [value, port] : cases) {
        EXPECT_EQ(bootstrap::explicit_devtools_port(value), port) << '"' << value << '"';
    }
}

// A TCP listener on a loopback address; port 0 picks a free one.
class Listener {
  public:
    // Gives nullopt when the socket cannot be created, bound or listened on, which callers read as
    // "port not available". On success the Listener owns the descriptor and holds the port until
    // it is destroyed.
    static std::optional<Listener> open(int family, std::uint16_t port) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        int rc;
        if (family == AF_INET) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(port);
            addr.sin6_addr = in6addr_loopback;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        // No Listener owns the descriptor yet, so the failure path closes it by hand.
        if (rc != 0 || listen(fd, 16) != 0) {
            close(fd);
            return std::nullopt;
        }
        return Listener(fd);
    }
    // The source is left with -1, which its destructor skips. Otherwise both objects would close
    // the same number, and the second close could hit a descriptor opened in between.
    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    // Asks the kernel for the bound address, the only way to learn the port after binding to 0.
    // sockaddr_storage has room for either family, and ss_family tells which layout to read.
    std::uint16_t port() const {
        sockaddr_storage addr{};
        socklen_t size = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        if (addr.ss_family == AF_INET)
            return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }

  private:
    explicit Listener(int fd) : fd_(fd) {}
    int fd_;
};

// The first port of eight consecutive ones this test could listen on, all released again.
std::uint16_t free_block() {
    std::mt19937 random(std::random_device{}());
    // The highest start, 60000, plus the last offset, 7, still fits in 16 bits.
    std::uniform_int_distribution<int> pick(20000, 60000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto first = static_cast<std::uint16_t>(pick(random));
        // The listeners of one attempt are held together, which shows that the whole block is free
        // at the same time. Leaving the iteration, by a retry or by the return, closes them all.
        std::vector<Listener> held;
        for (int i = 0; i < bootstrap::DEVTOOLS_PORT_COUNT; ++i) {
            auto l = Listener::open(AF_INET, static_cast<std::uint16_t>(first + i));
            if (!l) break;
            held.push_back(std::move(*l));
        }
        if (held.size() == bootstrap::DEVTOOLS_PORT_COUNT) return first;
    }
    ADD_FAILURE() << "no block of eight free loopback ports";
    return 0;
}

TEST(Devtools, PortChoiceOverARealRange) {
    struct Case {
        std::string name;
        std::optional<std::string> value;  // "{P}" stands for the range's first port
        std::vector<int> busy;             // offsets into the range held by listeners
        // For example, 3 with a block starting at 30000 means port 30003 is expected.
        int chosen;                        // offset; -1: no remote debugging (0)
        std::function<std::string(int)> err;
    };
    auto none = [](int) { return std::string(); };
    // With the first three ports busy the automatic choice moves on to P+3 and says so. With all
    // eight busy it returns P with a warning whose range ends at P+8, one past the last port
    // tried. A port named explicitly is kept even when busy, and no other is tried.
    const Case cases[] = {
        {"unset", std::nullopt, {0, 1}, -1, none},
        {"automatic_first_free", "", {}, 0, none},
        {"word_means_automatic",
         "word",
         {0, 1, 2},
         3,
         [](int p) {
             return "mirn: cef devtools port " + std::to_string(p) + " is busy, using " +
                    std::to_string(p + 3) + " instead\n";
         }},
        {"low_number_means_automatic",
         "80",
         {0},
         1,
         [](int p) {
             return "mirn: cef devtools port " + std::to_string(p) + " is busy, using " +
                    std::to_string(p + 1) + " instead\n";
         }},
        {"all_busy",
         "",
         {0, 1, 2, 3, 4, 5, 6, 7},
         0,
         [](int p) {
             return "mirn: WARNING no free remote-debugging port in " + std::to_string(p) + ".." +
                    std::to_string(p + 8) + ". Asking chromium for " + std::to_string(p) +
                    " anyway; devtools will probably not come up.\n";
         }},
        {"explicit_free", "{P}", {1}, 0, none},
        {"explicit_busy",
         " +{P} ",
         {0},
         0,
         [](int p) {
             return "mirn: WARNING MIRN_DESKTOP_DEVTOOLS=" + std::to_string(p) +
                    " is already in use. Trying it anyway because you named it explicitly. If "
                    "chromium cannot bind it the app still starts, and this run will have no "
                    "devtools.\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t first = free_block();
        ASSERT_NE(first, 0);
        // Keeps the busy ports occupied until the end of this case, across the call under test.
        std::vector<Listener> held;
        for (int offset : c.busy) {
            auto l = Listener::open(AF_INET, static_cast<std::uint16_t>(first + offset));
            ASSERT_TRUE(l) << first + offset;
            held.push_back(std::move(*l));
        }
        std::optional<std::string> value = c.value;
        // The block is known only at run time, so the placeholder's three characters are replaced
        // here: " +{P} " becomes " +30000 " for a block at 30000.
        if (value) {
            if (auto at = value->find("{P}"); at != std::string::npos)
                value->replace(at, 3, std::to_string(first));
        }
        // Capture spans only the call, so the comparison below sees exactly what the choice
        // printed, including nothing at all.
        testing::internal::CaptureStderr();
        std::uint16_t port =
            bootstrap::choose_devtools_port(value, first, bootstrap::loopback_free);
        std::string err = testing::internal::GetCapturedStderr();
        // A negative offset stands for the result 0, not for a port below the block.
        EXPECT_EQ(port, c.chosen < 0 ? 0 : first + c.chosen);
        EXPECT_EQ(err, c.err(first));
    }
}

TEST(Devtools, LoopbackFreeOnBothFamilies) {
    auto v4 = Listener::open(AF_INET, 0);
    ASSERT_TRUE(v4);
    EXPECT_FALSE(bootstrap::loopback_free(v4->port()));

    auto v6 = Listener::open(AF_INET6, 0);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    std::uint16_t port = v6->port();
    // The port must be free on IPv4, or a "busy" answer would not prove that IPv6 was looked at.
    // The trial listener lives only as long as this if statement, so it is closed again before the
    // check below.
    if (auto clash = Listener::open(AF_INET, port); !clash) GTEST_SKIP() << "port taken on IPv4";
    EXPECT_FALSE(bootstrap::loopback_free(port));
    // Closing the IPv6 listener is the only change between the two checks, so the answer has to
    // turn to free.
    v6.reset();
    EXPECT_TRUE(bootstrap::loopback_free(port));
}

// A loopback peer that reads each request and then does what the case says with the connection.
class Peer {
  public:
    using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit Peer(Behaviour behaviour) : listener_(Listener::open(AF_INET, 0)) {
        EXPECT_TRUE(listener_);
        // Started in the constructor's body, when all members, including the mutex declared
        // further down, are already built. The thread uses them through this, which is why a Peer
        // can be neither copied nor moved.
        thread_ = std::thread([this, behaviour = std::move(behaviour)] {
            while (!stop_) {
                pollfd p{listener_->fd(), POLLIN, 0};
                // Waiting at most 50 ms at a time lets the loop notice stop_ even when nobody
                // connects.
                if (poll(&p, 1, 50) <= 0) continue;
                int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                ++connections_;
                // The request is read before answering, because closing a socket with unread data
                // can reset the connection and lose the answer on its way. Connections are served
                // one after another on this thread.
                read_request(fd);
                behaviour(fd, stop_);
                close(fd);
            }
        });
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        // The flag is set before the join, and the behaviour gets the same flag, so one that loops
        // until told to stop can return. Joining here also ends the thread before the members it
        // uses are destroyed.
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return listener_->port(); }
    int connections() const { return connections_; }
    // Returns a copy made under the lock, as the peer's thread may be storing a request at the
    // same time.
    std::string first_request() {
        std::lock_guard lock(mutex_);
        return first_request_;
    }

  private:
    void read_request(int fd) {
        std::string request;
        char buf[512];
        // TCP may deliver the request in pieces, so reading goes on to the blank line that ends
        // the headers. A second of silence, an error or a closed connection ends it too, leaving
        // whatever had arrived.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        // Later probes do not overwrite the first request.
        if (first_request_.empty()) first_request_ = request;
    }

    std::optional<Listener> listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string first_request_;
    std::thread thread_;
};

Peer::Behaviour answer(std::string text) {
    // The closure owns the text, since the peer's thread uses it after this function has returned.
    // MSG_NOSIGNAL turns a send to a prober that has hung up into an error; a SIGPIPE would end
    // the whole test program.
    return [text = std::move(text)](int fd, const std::atomic<bool>&) {
        (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    };
}

// Runs the probes off the test's thread, so that a probe that never ends fails the test instead
// of hanging it.
std::optional<bool> probe(std::uint16_t port, const bootstrap::ProbePlan& plan,
                          std::source_location where = std::source_location::current()) {
    // Captured by value, so that a probe still running after the wait has given up does not refer
    // to this call's arguments. The default for where is evaluated at the caller, which lets a
    // failure point to the test.
    return support::on_thread([=] { return bootstrap::devtools_live(port, plan); })
        .get(support::kReaper, where);
}

TEST(Devtools, ProbesAcceptOnlyADebuggerAnswer) {
    const std::string padding(3000, 'x');
    // A live answer needs both parts: an HTTP response without the marker is refused, and so is
    // the marker without an HTTP status line. The padded case puts 3000 bytes ahead of the marker,
    // so stopping after a short first read would miss it.
    const std::pair<std::string, bool> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
         R"({"webSocketDebuggerUrl": "ws://127.0.0.1/devtools/browser/1"})",
         true},
        // The marker beyond the first chunk still counts.
        {"HTTP/1.1 200 OK\r\n\r\n" + padding + "webSocketDebuggerUrl", true},
        {"HTTP/1.1 200 OK\r\n\r\n"
         R"({"Browser": "mirn-engine"})",
         false},
        {"junk webSocketDebuggerUrl", false},
        {"HTTP/1", false},
    };
    bootstrap::ProbePlan plan;
    plan.probes = 3;
    for (const auto& [text, live] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        Peer peer(answer(text));
        EXPECT_EQ(probe(peer.port(), plan), live);
        // A good answer ends the probing at the first connection, while a bad one uses up all
        // three probes.
        EXPECT_EQ(peer.connections(), live ? 1 : 3);
        EXPECT_EQ(peer.first_request(),
                  "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                      "\r\nConnection: close\r\n\r\n");
    }
}

TEST(Devtools, ProbesOfANoOneAndOfASlowPeerEnd) {
    bootstrap::ProbePlan plan;
    plan.probes = 2;
    std::uint16_t closed;
    {
        auto l = Listener::open(AF_INET, 0);
        ASSERT_TRUE(l);
        // The port was just in use by this test and its listener closes with this block, so a
        // connection to it is refused.
        closed = l->port();
    }
    EXPECT_EQ(probe(closed, plan), false);

    // One byte at a time, each well inside the read time-out, and never closing: only the whole
    // probe's deadline ends each probe.
    Peer trickle([](int fd, const std::atomic<bool>& stop) {
        (void)send(fd, "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL);
        while (!stop) {
            // Sending fails once the prober has hung up. Returning then frees the peer's thread to
            // accept the next probe.
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_EQ(probe(trickle.port(), plan), false);
    // Two connections show that the first probe was ended and the second one was really made.
    EXPECT_EQ(trickle.connections(), 2);

    // A peer that accepts and says nothing.
    Peer silent([](int, const std::atomic<bool>& stop) {
        while (!stop) std::this_thread::sleep_for(20ms);
    });
    // This peer stays with its first connection until it is stopped. The second probe still
    // connects, because the kernel completes connections waiting in the listen queue, but it gets
    // no answer either.
    EXPECT_EQ(probe(silent.port(), plan), false);
}

// ---- mallinfo ----

TEST(Mallinfo, FiguresAreLimitedNotCut) {
    constexpr std::size_t GiB = std::size_t{1} << 30;
    struct mallinfo2 in {};
    // 3 GiB does not fit in an int and becomes INT_MAX. The limit covers arena and hblkhd
    // together, so with arena at the limit nothing is left for hblkhd, and its 1 GiB becomes 0
    // although it would fit by itself.
    in.arena = 3 * GiB;
    in.hblkhd = 1 * GiB;
    in.ordblks = 5;
    in.uordblks = 5 * GiB;
    in.keepcost = 7;
    struct mallinfo out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ(out.arena, INT_MAX);
    EXPECT_EQ(out.hblkhd, 0);
    EXPECT_EQ(out.ordblks, 5);
    EXPECT_EQ(out.uordblks, INT_MAX);
    EXPECT_EQ(out.keepcost, 7);

    in = {};
    in.arena = 1 * GiB;
    // 1.5 GiB fits in an int by itself, but not on top of arena's 1 GiB. hblkhd gets what remains:
    // 2147483647 - 1073741824 = 1073741823.
    in.hblkhd = 3 * GiB / 2;
    out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ(out.arena, static_cast<int>(GiB));
    EXPECT_EQ(out.hblkhd, INT_MAX - static_cast<int>(GiB));

    in = {};
    // Small figures pass unchanged, and each field has a different value so that two swapped
    // fields would show.
    in.arena = 100;
    in.hblkhd = 200;
    in.smblks = 1;
    in.hblks = 2;
    in.usmblks = 3;
    in.fsmblks = 4;
    in.fordblks = 6;
    out = bootstrap::clamp_mallinfo(in);
    EXPECT_EQ((std::vector<int>{out.arena, out.hblkhd, out.smblks, out.hblks, out.usmblks,
                                out.fsmblks, out.fordblks}),
              (std::vector<int>{100, 200, 1, 2, 3, 4, 6}));
}

// Programs linking engine start-up carry the override and export it, so the engine library's
// calls resolve to it.
TEST(Mallinfo, TheProcessWideNameIsTheOverride) {
    // RTLD_DEFAULT searches in the global symbol order, so it finds the definition that a
    // library's call by this name would normally reach.
    void* found = dlsym(RTLD_DEFAULT, "mallinfo");
    ASSERT_NE(found, nullptr);
    Dl_info where{}, self{};
    ASSERT_TRUE(dladdr(found, &where));
    // free_block is just a function known to be in this program. Equal load addresses mean that
    // mallinfo comes from the same binary and not from the C library.
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&free_block), &self));
    EXPECT_EQ(where.dli_fbase, self.dli_fbase) << where.dli_fname;
}

// ---- the app object ----

TEST(App, CallbacksAndCounts) {
    cef_app_t* app = bootstrap::new_app();
    ASSERT_NE(app, nullptr);
    // The engine reads the size to tell which layout of the table it was handed.
    EXPECT_EQ(app->base.size, sizeof(cef_app_t));
    EXPECT_EQ(app->base.has_one_ref(&app->base), 1);
    EXPECT_EQ(app->get_resource_bundle_handler(app), nullptr);
    EXPECT_EQ(app->get_render_process_handler(app), nullptr);
    app->on_register_custom_schemes(app, nullptr);  // no registrar: nothing to do
    app->on_before_command_line_processing(app, nullptr, nullptr);

    // Each call makes a separate handler with one reference that belongs to the caller, hence the
    // two releases further down.
    cef_browser_process_handler_t* a = app->get_browser_process_handler(app);
    cef_browser_process_handler_t* b = app->get_browser_process_handler(app);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->base.has_one_ref(&a->base), 1);
    EXPECT_EQ(b->base.has_one_ref(&b->base), 1);

    testing::internal::CaptureStderr();
    // Returning 1 reports the relaunch as handled, so the engine does not go on to its default
    // handling.
    EXPECT_EQ(a->on_already_running_app_relaunch(a, nullptr, nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mirn: cef another mirn desktop tried to start; this instance keeps running\n");

    EXPECT_EQ(a->base.release(&a->base), 1);
    EXPECT_EQ(b->base.release(&b->base), 1);
    // release returns 1 only when the last reference goes. The count runs 1, 2 after add_ref, 1
    // after the first release (which returns 0), then gone; app must not be touched after that.
    app->base.add_ref(&app->base);
    EXPECT_EQ(app->base.has_one_ref(&app->base), 0);
    EXPECT_EQ(app->base.release(&app->base), 0);
    EXPECT_EQ(app->base.release(&app->base), 1);
}

TEST(App, VersionTextNamesTheEngineAndItsRenderer) {
    EXPECT_EQ(bootstrap::version(), std::string(CEF_VERSION) + "+webkitgtk-" + MIRN_WEBKIT_VERSION);
    // The text names the renderer really used, so "chromium" must not appear in it.
    EXPECT_EQ(bootstrap::version().find("chromium"), std::string::npos);
}

// ---- merge_switch on the engine's command line ----

struct MergeCase {
    std::string name;
    std::optional<std::string> existing;  // the switch on the command line ("" without a value)
    std::string items;
    std::string merged;
};

// The engine calls back through a plain function pointer without room for test data, so the
// current case and its result travel through these two globals.
const MergeCase* g_merge = nullptr;
std::string g_merged;

// Runs inside cef_execute_process while the engine still lets the command line be changed. It is
// noexcept because an exception must not unwind into the engine's C interface.
void merge_in_callback(cef_app_t*, const cef_string_t*, cef_command_line_t* line) noexcept {
    bootstrap::merge_switch(line, "disable-features", g_merge->items);
    g_merged = engine_test::switch_value(line, "disable-features");
    // An object passed to a callback comes with a reference that the callee has to give back.
    line->base.release(&line->base);
}

TEST(MergeSwitch, ExistingPiecesFirstThenNewTrimmedOnes) {
    // In "fresh", the items trim to A, B, nothing, A and C; the empty piece and the second A drop
    // out, leaving A,B,C. Existing pieces are kept as they are, repeats and spaces included, so "
    // Translate " does not match the new "Translate" and both remain.
    const MergeCase cases[] = {
        {"fresh", std::nullopt, " A, B,,A ,C ", "A,B,C"},
        {"existing_first_no_repeat", "Translate,FooBar", "X,Translate,Y", "Translate,FooBar,X,Y"},
        {"empty_existing_pieces_dropped", "a,,b,", "", "a,b"},
        {"existing_compared_untrimmed", " Translate ", "Translate", " Translate ,Translate"},
        {"existing_repeats_kept", "a,a", "a,b", "a,a,b"},
        {"switch_without_value", "", "A", "A"},
        {"nothing_at_all", std::nullopt, " , ", ""},
    };
    // Tells the engine which API version this program was built for, which has to happen before
    // any other call into it.
    ASSERT_NE(cef_api_hash(CEF_API_VERSION, 0), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first element stands for the program's name. The type switch makes this a
        // child-process command line, so cef_execute_process handles it and returns an exit code,
        // where the main process would get -1.
        std::vector<std::string> argv = {"probe", "--type=renderer"};
        if (c.existing) {
            argv.push_back(c.existing->empty() ? "--disable-features"
                                               : "--disable-features=" + *c.existing);
        }
        // Filled only after the last push_back on argv: growing the vector moves its strings, and
        // short ones keep their characters inside the string object, so earlier pointers would
        // dangle.
        std::vector<char*> pointers;
        for (auto& arg : argv) pointers.push_back(arg.data());
        cef_main_args_t args{static_cast<int>(argv.size()), pointers.data()};

        auto* app = new engine_test::Counted<cef_app_t>();
        app->table.on_before_command_line_processing = &merge_in_callback;
        g_merge = &c;
        // The last case expects an empty result, so an empty start value could not tell a correct
        // merge from a callback that never ran.
        g_merged = "<not called>";
        EXPECT_EQ(cef_execute_process(&args, &app->table, nullptr), 0);
        EXPECT_EQ(g_merged, c.merged);
        // The test gives up its own reference only after the engine has returned, because the
        // table is in use during the call.
        engine_test::release(&app->table);
    }
}

}  // namespace
