/*
 * Browses for services through avahi-daemon and passes what it finds to a Listener. `connect`
 * builds the event loop and client, `browse` starts the search, and `poll` then runs the loop,
 * inside which the callbacks fire. `on_browse` enters each sighting in the instance table and
 * starts a resolver when the table has a place for it; `on_resolve` gives the table the details.
 * The table answers with reports, which State::report turns into listener calls. State owns the
 * library handles and is the data pointer of the callbacks.
 */
#include "discovery/avahi/avahi.h"

#include <cstring>
#include <map>
#include <utility>

#include "discovery/avahi/instances.h"
#include "discovery/avahi/libavahi.h"

namespace discovery::avahi {

// Lock order: none. Every member is touched only by the thread that drives the Daemon, the
// library's callbacks included (they run inside avahi_simple_poll_iterate).
struct Daemon::State {
    explicit State(Listener& l) : listener(l) {}
    // The library holds this object's address as callback data, so it must stay where it was
    // built.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    // Not owned: it must outlive the Daemon.
    Listener& listener;
    AvahiSimplePoll* loop = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Keyed by full name and place, since one service seen on two interfaces is two instances with
    // a resolver each. An entry owns its resolver until the instance goes or the state is
    // destroyed.
    std::map<std::pair<std::string, Where>, AvahiServiceResolver*> resolvers;
    InstanceTable instances;
    // Set when the client, the browser or the loop fails and never cleared, so each later `poll`
    // returns Closed and the caller has to connect anew.
    bool closed = false;
    bool handed = false;  // the listener got something in this poll

    void report(Report report);
    // Starts the resolver of one instance of `key`, a full name of the browsed type, unless it
    // runs already.
    void resolve(const std::string& key, Where where, const char* instance, const char* type,
                 const char* domain);
    // Resolves the services that waited for a place in the list, once there is one.
    void list_waiting();
};

namespace {

std::string error_text(int code) {
    return avahi_strerror(code);
}

// Anything but IPv4 is read as IPv6.
Address address_of(const AvahiAddress& address) {
    if (address.proto == AVAHI_PROTO_INET) {
        Ipv4 v4{};
        std::memcpy(v4.data(), &address.data.ipv4.address, v4.size());  // network byte order
        return v4;
    }
    Ipv6 v6{};
    std::memcpy(v6.data(), address.data.ipv6.address, v6.size());
    return v6;
}

// The library may call this from within avahi_client_new, before `client` is assigned, so it
// touches nothing but the flag.
void on_client(AvahiClient*, AvahiClientState client_state, void* data) noexcept {
    if (client_state == AVAHI_CLIENT_FAILURE) static_cast<Daemon::State*>(data)->closed = true;
}

void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                AvahiLookupResultFlags, void* data) noexcept {
    // A resolver that fails stays until its instance goes: the instance still counts.
    if (event != AVAHI_RESOLVER_FOUND) return;
    auto* state = static_cast<Daemon::State*>(data);
    auto key = full_name(name, type, domain);
    if (!key) return;
    ResolvedService one;
    one.full_name = *key;
    one.port = port;
    one.txt = txt_properties(txt);
    if (address) one.addresses.push_back(address_of(*address));
    // Each call carries at most one address. The table, not this function, decides whether the
    // listener hears of it.
    state->report(state->instances.resolved(*key, Where{interface, protocol}, std::move(one)));
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* data) noexcept {
    auto* state = static_cast<Daemon::State*>(data);
    if (event == AVAHI_BROWSER_FAILURE) {
        state->closed = true;
        return;
    }
    // The remaining events tell about the progress of the search and name no service.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    auto key = full_name(name, type, domain);
    if (!key) return;
    Where where{interface, protocol};
    if (event == AVAHI_BROWSER_REMOVE) {
        // No resolver is found here when the service was still waiting for a place or its resolver
        // could not be created. Freeing it before the table forgets the instance means no late
        // result can arrive for it.
        if (auto resolver = state->resolvers.find({*key, where});
            resolver != state->resolvers.end()) {
            avahi_service_resolver_free(resolver->second);
            state->resolvers.erase(resolver);
        }
        state->report(state->instances.vanished(*key, where));
        // Comes after `vanished`, since it is the departure that may free a place.
        state->list_waiting();
        return;
    }
    // A service that waits for a place is resolved once it gets one.
    if (state->instances.appeared(*key, where)) state->resolve(*key, where, name, type, domain);
}

}  // namespace

// A report holding neither alternative calls nobody and leaves `handed` alone, so `poll` goes on
// waiting.
void Daemon::State::report(Report report) {
    if (auto* service = std::get_if<ResolvedService>(&report)) {
        handed = true;
        listener.resolved(*service);
    } else if (auto* removed = std::get_if<Removed>(&report)) {
        handed = true;
        listener.removed(removed->full_name);
    }
}

void Daemon::State::resolve(const std::string& key, Where where, const char* instance,
                            const char* type, const char* domain) {
    // Without this check a second resolver would be created, `emplace` would refuse it, and
    // nothing would be left to free it.
    if (resolvers.contains({key, where})) return;
    // Any address family: an advert reached only over IPv6 is still an advert.
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(client, where.interface, where.protocol, instance, type, domain,
                                   AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), on_resolve, this);
    // Without a resolver the instance never resolves, but still counts until it goes.
    if (resolver) resolvers.emplace(std::pair{key, where}, resolver);
}

// Each round takes one service from the table and starts a resolver for every instance it was seen
// as, until the table has none to give.
void Daemon::State::list_waiting() {
    while (auto next = instances.list_waiting()) {
        auto parts = split_full_name(next->name);
        if (!parts) continue;  // never: the name was joined from such parts
        for (Where where : next->instances) {
            resolve(next->name, where, parts->instance.c_str(), parts->type.c_str(),
                    parts->domain.c_str());
        }
    }
}

// Frees in reverse order of creation: freeing the client also frees its browsers and resolvers, so
// they must go first, and the client uses the loop until its own end. The null checks cover a
// `connect` or `browse` that failed halfway.
Daemon::State::~State() {
    for (auto& [key, resolver] : resolvers) avahi_service_resolver_free(resolver);
    if (browser) avahi_service_browser_free(browser);
    if (client) avahi_client_free(client);
    if (loop) avahi_simple_poll_free(loop);
}

// The join escapes dots inside the instance name, so "A.B" with "_mirn._tcp" and "local" becomes
// "A\.B._mirn._tcp.local." and can be split again. The final dot is added here; `split_full_name`
// takes it off.
std::optional<std::string> full_name(const char* instance, const char* type, const char* domain) {
    char joined[AVAHI_DOMAIN_NAME_MAX];
    if (!instance || !type || !domain ||
        avahi_service_name_join(joined, sizeof joined, instance, type, domain) < 0) {
        return std::nullopt;
    }
    return std::string(joined) + ".";
}

std::optional<NameParts> split_full_name(std::string_view full) {
    if (full.ends_with('.')) full.remove_suffix(1);
    // The copy supplies the terminating zero that the C call needs and a view lacks.
    std::string joined(full);
    char instance[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_split(joined.c_str(), instance, sizeof instance, type, sizeof type,
                                 domain, sizeof domain) < 0) {
        return std::nullopt;
    }
    return NameParts{instance, type, domain};
}

std::vector<TxtProperty> txt_properties(const AvahiStringList* list) {
    std::vector<TxtProperty> out;
    // The cast is only for the library's getter, which takes a non-const pointer; the list is not
    // changed.
    for (auto* item = const_cast<AvahiStringList*>(list); item;
         item = avahi_string_list_get_next(item)) {
        // Built from the stored size because a TXT string may contain zero bytes.
        std::string_view text(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                              avahi_string_list_get_size(item));
        auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            out.push_back(TxtProperty{std::string(text), std::nullopt});
        } else {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c". "a=" has an empty value,
            // unlike "a", which has none.
            out.push_back(TxtProperty{std::string(text.substr(0, equals)),
                                      std::string(text.substr(equals + 1))});
        }
    }
    return out;
}

Daemon::Daemon(std::unique_ptr<State> state) : state_(std::move(state)) {}

Daemon::~Daemon() = default;

// Every early return destroys `state`, which frees what was created so far. Moving the pointer
// into the Daemon leaves the State at the same address, so the callback data stays valid.
base::Result<std::unique_ptr<Daemon>> Daemon::connect(Listener& listener) {
    auto state = std::make_unique<State>(listener);
    state->loop = avahi_simple_poll_new();
    if (!state->loop) return base::err("could not create the mDNS event loop");
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL: a missing daemon is a failure here, and the caller's retry
    // decides when to look again.
    state->client = avahi_client_new(avahi_simple_poll_get(state->loop), AvahiClientFlags(0),
                                     on_client, state.get(), &error);
    if (!state->client) return base::err("could not reach avahi-daemon: " + error_text(error));
    return std::unique_ptr<Daemon>(new Daemon(std::move(state)));
}

base::Result<void> Daemon::browse(std::string_view full_type) {
    if (state_->browser) return base::err("already browsing");
    // "_mirn._tcp.local." is the type "_mirn._tcp" in the domain "local".
    if (full_type.ends_with('.')) full_type.remove_suffix(1);
    // For "_mirn._tcp.local" the dots are at 5 and 10, so the type is the first 10 characters and
    // the domain starts at 11. A name with a single dot, such as "_tcp.local", is refused.
    auto first = full_type.find('.');
    auto second = first == std::string_view::npos ? first : full_type.find('.', first + 1);
    if (second == std::string_view::npos) return base::err("not a full service type");
    std::string type(full_type.substr(0, second));
    std::string domain(full_type.substr(second + 1));
    state_->browser =
        avahi_service_browser_new(state_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                  domain.c_str(), AvahiLookupFlags(0), on_browse, state_.get());
    if (!state_->browser) {
        return base::err("could not browse " + type + ": " +
                         error_text(avahi_client_errno(state_->client)));
    }
    return {};
}

// Repeats the table's current services to the listener without waiting for the network and without
// touching `handed`.
void Daemon::report_current() {
    for (const auto& service : state_->instances.current()) state_->listener.resolved(service);
}

Poll Daemon::poll(std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    auto deadline = steady_clock::now() + timeout;
    state_->handed = false;
    for (;;) {
        // Checked before `handed`: when one iteration brings both a report and a failure, the
        // listener has had the report and the caller learns of the failure.
        if (state_->closed) return Poll::Closed;
        if (state_->handed) return Poll::Events;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired. The test
        // below also keeps negative values from the library, which would take them as waiting
        // without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return Poll::TimedOut;
        // One iteration may handle events that report nothing; the loop then waits again for the
        // time left. A non-zero result means an error or a request to quit.
        if (avahi_simple_poll_iterate(state_->loop, static_cast<int>(left.count())) != 0) {
            state_->closed = true;
        }
    }
}

}  // namespace discovery::avahi
