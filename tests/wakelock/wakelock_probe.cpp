// Two roles for the keep-awake tests, each in a process of its own.
//
//   wakelock_probe serve ADDRESS SERVICE...
//     Fake idle inhibitors on the bus at ADDRESS. SERVICE is "screensaver" or "power", then ":"
//     and how it answers Inhibit: "cookie=N" (N, then N+1, ...), "error", or "wrong" (a text
//     instead of a cookie). Prints "ready" once it owns every name, then one line per call:
//     "{bus name} {object path} Inhibit {application}|{reason}" or "... UnInhibit {cookie}".
//
//   wakelock_probe hold FLAG
//     The keep-awake watcher on the session bus (DBUS_SESSION_BUS_ADDRESS) while the default main
//     context runs, as in the program: busy until it holds ("held {bus name} {cookie}"); once FLAG
//     exists (the test has stopped the bus), waits for the connection to notice, lets its close
//     run, goes idle ("released"), busy again ("busy again"), and exits 0.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/main_loop.h"
#include "wakelock/wakelock.h"

namespace {

using namespace std::chrono_literals;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "wakelock_probe: %s\n", why.c_str());
    std::exit(2);
}

struct Service {
    std::string bus_name;
    std::string path;
    std::string answer;  // "cookie", "error", "wrong"
    guint32 next_cookie = 0;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<Service*>(data);
    std::string line = service->bus_name + " " + service->path + " " + method + " ";
    if (std::string(method) == "Inhibit") {
        const gchar* application = nullptr;
        const gchar* reason = nullptr;
        g_variant_get(parameters, "(&s&s)", &application, &reason);
        say(line + application + "|" + reason);
        if (service->answer == "error") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.Failed", "inhibiting is refused here");
        } else if (service->answer == "wrong") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "seven"));
        } else {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u)", service->next_cookie++));
        }
        return;
    }
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    say(line + std::to_string(cookie));
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

int serve(const std::string& address, const std::vector<std::string>& specs) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) die(std::string("cannot connect: ") + error->message);
    std::vector<Service*> services;
    for (const std::string& spec : specs) {
        auto colon = spec.find(':');
        if (colon == std::string::npos) die("bad service " + spec);
        std::string kind = spec.substr(0, colon);
        std::string answer = spec.substr(colon + 1);
        const wakelock::linux::Inhibitor& inhibitor = kind == "screensaver"
                                                          ? wakelock::linux::SCREEN_SAVER
                                                          : wakelock::linux::POWER_MANAGEMENT;
        auto* service = new Service{inhibitor.bus_name, inhibitor.object_path, answer};
        if (answer.rfind("cookie=", 0) == 0) {
            service->answer = "cookie";
            service->next_cookie = static_cast<guint32>(std::stoul(answer.substr(7)));
        }
        // A wrong answer is declared as such, so GDBus sends it as it is.
        std::string out = service->answer == "wrong" ? "s" : "u";
        std::string xml = "<node><interface name='" + service->bus_name +
                          "'><method name='Inhibit'><arg type='s' direction='in'/>"
                          "<arg type='s' direction='in'/><arg type='" +
                          out +
                          "' direction='out'/></method><method name='UnInhibit'>"
                          "<arg type='u' direction='in'/></method></interface></node>";
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
        if (!node) die(std::string("bad introspection: ") + error->message);
        if (!g_dbus_connection_register_object(bus, service->path.c_str(), node->interfaces[0],
                                               &kVTable, service, nullptr, &error)) {
            die(std::string("cannot register: ") + error->message);
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", service->bus_name.c_str(), 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) die(std::string("cannot own the name: ") + error->message);
        guint32 owned = 0;
        g_variant_get(reply, "(u)", &owned);
        if (owned != 1) die("not the primary owner of " + service->bus_name);
        g_variant_unref(reply);
        services.push_back(service);
    }
    say("ready");
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

int hold(const std::filesystem::path& flag) {
    wakelock::Watcher watcher;
    // One deadline for all the waits together.
    const auto deadline = std::chrono::steady_clock::now() + support::kReaper;
    auto wait = [&](const char* what, const std::function<bool()>& done) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!support::pump_until(done, left)) die(std::string("gave up on ") + what);
    };
    wait("the inhibitor", [&] {
        watcher.cycle(true);
        return watcher.held().has_value();
    });
    say("held " + std::string(watcher.held()->inhibitor().bus_name) + " " +
        std::to_string(watcher.held()->cookie()));
    wait("the flag file", [&] { return std::filesystem::exists(flag); });
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) die("no shared connection");
    wait("the connection to close", [&] { return g_dbus_connection_is_closed(bus) != 0; });
    support::drain();  // the connection's closed signal runs here, in the default main context
    watcher.cycle(false);
    say("released");
    watcher.cycle(true);
    say("busy again");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "serve")
        return serve(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 2 && args[0] == "hold") return hold(args[1]);
    die("usage: wakelock_probe serve ADDRESS SERVICE... | hold FLAG");
}
