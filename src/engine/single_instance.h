#pragma once

// One running instance per root cache directory. The instance holds an exclusive lock on a file
// in that directory for as long as it runs (the kernel drops it when the process dies) and
// listens on a local socket beside it; a second launch that finds the lock taken sends its
// arguments and working directory through the socket and ends.

#include <glib.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace engine {

// What a launch hands to the running instance.
struct Relaunch {
    std::vector<std::string> args;  // the program name first
    std::string cwd;
};

class Instance {
  public:
    struct Claim {
        std::unique_ptr<Instance> instance;  // set when this process holds the lock
        int exit_code = 0;                   // otherwise why not (24: handed over)
    };
    // Takes the lock of `root` (an existing directory), or hands `launch` to the instance that
    // holds it, waiting a bounded time for that instance to answer.
    static Claim claim(const std::string& root, const Relaunch& launch);

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    // Stops listening, removes the socket and releases the lock. The IO loop must have stopped.
    ~Instance();

    // Accepts hand-offs on `io`, the IO loop's context, from now on; `deliver` runs on the IO
    // thread with each complete request. Call before the IO thread starts.
    void listen(GMainContext* io, std::function<void(Relaunch)> deliver);

    struct Connection;  // one hand-off being received

  private:
    Instance(int dir_fd, int lock_fd, int listen_fd)
        : dir_fd_(dir_fd), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
    static gboolean on_accept(int fd, GIOCondition condition, gpointer self) noexcept;
    void accept_all();

    friend struct Connection;
    int dir_fd_;
    int lock_fd_;
    int listen_fd_;
    std::function<void(Relaunch)> deliver_;
    // IO thread only (and the destructor, once the IO loop stopped).
    GSource* accept_source_ = nullptr;
    std::set<Connection*> connections_;
};

}  // namespace engine
