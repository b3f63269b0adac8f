#pragma once

// What the browser process's command line, as the app edited it, asks of the renderer: the
// switches and "disable-features" entries that have a WebKit counterpart. Every other switch
// stays on the command line and changes nothing: WebKit has no such part (sync, component
// updates, translation, ...), or the engine does that part another way (the host smooths the
// wheel itself, so WebKit's own scroll animation stays off).

#include <string>
#include <vector>

typedef struct _WebKitSettings WebKitSettings;

namespace engine {

class CommandLine;

struct Switches {
    // "no-pings": hyperlink-auditing pings never leave the web process (WebKit's own setting for
    // them does nothing since 2.50).
    bool refuse_pings = false;
    // "disable-spell-checking", or SpellCheck or SpellCheckService among the disabled features.
    bool spell_checking_off = false;
    // PasswordManager: the network process keeps no HTTP credentials in the user's keyring.
    bool credential_storage_off = false;
    // WebKit features turned off in every page's settings, by identifier, each once:
    // "disable-notifications" turns off Notifications, NotificationEvent and PushAPI;
    // PushMessaging turns off PushAPI; SafeBrowsing SafeBrowsing; LocalNetworkAccessChecks
    // LocalNetworkAccess.
    std::vector<std::string> features_off;

    static Switches from(const CommandLine& line);
    bool operator==(const Switches&) const = default;
};

// Main thread. Turns the features off in a page's settings; a feature this WebKit does not list
// is skipped.
void apply_features(const Switches& switches, WebKitSettings* settings);

// Main thread. What `switches` turn off, as one line's words ("hyperlink-auditing pings, spell
// checking, ..."), naming only features this WebKit lists; empty when nothing.
std::string describe(const Switches& switches);

}  // namespace engine
