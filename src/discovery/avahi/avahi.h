#pragma once

// The mDNS/DNS-SD service browser: the system's avahi-daemon, reached over the system D-Bus by the
// Avahi client library. Everything runs on the thread that calls these functions: the library's
// callbacks run inside `Daemon::poll`, which stands in for a browser thread of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discovery/advert/advert.h"

// The library's TXT list, known here by name only.
struct AvahiStringList;

namespace discovery::avahi {

// The key of a service instance: "<instance>.<type>.<domain>." with the dots and backslashes of
// the instance name escaped as DNS names escape them, so that no two services share a key. None
// when the library refuses the parts.
std::optional<std::string> full_name(const char* instance, const char* type, const char* domain);

// The parts a full name was joined from, unescaped; none when it is not a full service name.
struct NameParts {
    std::string instance;
    std::string type;
    std::string domain;

    bool operator==(const NameParts&) const = default;
};
std::optional<NameParts> split_full_name(std::string_view full);

// A TXT list in the library's order, each string split at its first "=".
std::vector<TxtProperty> txt_properties(const AvahiStringList* list);

// What `Daemon::poll` ended with.
enum class Poll {
    Events,    // the listener was handed something
    TimedOut,  // nothing happened within the time given
    Closed,    // the daemon or its connection is gone; this Daemon is of no further use
};

class Daemon {
  public:
    // Told of each service as it resolves and as it leaves, from inside `poll`.
    class Listener {
      public:
        virtual void resolved(const ResolvedService& service) = 0;
        virtual void removed(const std::string& full_name) = 0;

      protected:
        ~Listener() = default;
    };

    // Connects to the daemon; fails when the system bus or the daemon is not there.
    static base::Result<std::unique_ptr<Daemon>> connect(Listener& listener);
    // Frees the connection and everything opened on it. On a connection that is gone, the only
    // kind the browse loop lets go of with a browse open, that sends nothing and waits for nothing.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Browses one service type, given in full ("_mirn._tcp.local.").
    base::Result<void> browse(std::string_view full_type);
    // Hands the listener every listed service that has resolved, as it now stands: all of them
    // are still advertised.
    void report_current();
    // Runs the library for at most `timeout`, returning once the listener was handed something.
    Poll poll(std::chrono::milliseconds timeout);

    struct State;

  private:
    explicit Daemon(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace discovery::avahi
