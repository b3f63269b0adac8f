/*
 * Asks a service on the session bus to hold off idling and withdraws the request when its holder
 * goes away. Held::take connects, tries the services in kInhibitors in order and stops at the
 * first whose Inhibit reply carries a cookie. The resulting Held owns the connection reference and
 * keeps the service and cookie beside it, since UnInhibit needs all three. Destruction and move
 * assignment both withdraw through release, where a null connection_ means there is nothing to
 * withdraw. The bus calls are synchronous and block the calling thread.
 */
#include "wakelock/inhibitor.h"

#include <gio/gio.h>

#include <utility>

#include "base/text.h"

namespace wakelock::linux {
namespace {

// Applies per call, so a take in which both services time out waits about 4 s after connecting,
// and destroying a Held can block for 2 s.
constexpr int kCallTimeoutMs = 2000;

constexpr const Inhibitor* kInhibitors[] = {&SCREEN_SAVER, &POWER_MANAGEMENT};

// GLib's text may quote what a service on the bus answered.
std::string message_of(GError* error) {
    // Copied before the error that owns the text is freed; the caller passes a non-null error and
    // must not use it again.
    std::string text = base::escaped(error->message ? error->message : "");
    g_error_free(error);
    return text;
}

base::Result<GDBusConnection*> connect(const std::optional<std::string>& address) {
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    if (address) {
        // The message-bus flag makes GIO send the Hello that a bus requires before it routes other
        // calls.
        connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    } else {
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // GIO's shared connection ends the process when the bus goes away; a player outlives it.
        if (connection) g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    if (!connection) return base::err("no session bus: " + message_of(error));
    return connection;
}

// The cookie of an Inhibit reply: a tuple whose first element is an unsigned 32-bit integer.
std::optional<std::uint32_t> cookie_of(GVariant* reply) {
    // The tuple test comes first because only a container has children to count; an empty tuple
    // gives no cookie.
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(reply) < 1)
        return std::nullopt;
    GVariant* first = g_variant_get_child_value(reply, 0);
    std::optional<std::uint32_t> cookie;
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32)) cookie = g_variant_get_uint32(first);
    g_variant_unref(first);
    return cookie;
}

}  // namespace

base::Result<Held> Held::take(const std::optional<std::string>& bus_address) {
    auto connection = connect(bus_address);
    if (!connection) return std::move(connection).take_error();
    std::string notes;
    for (const Inhibitor* inhibitor : kInhibitors) {
        GError* error = nullptr;
        // The reply type is checked here rather than by GIO, so a wrong one reads as such.
        GVariant* reply = g_dbus_connection_call_sync(
            *connection, inhibitor->bus_name, inhibitor->object_path, inhibitor->bus_name,
            "Inhibit", g_variant_new("(ss)", APPLICATION_NAME, REASON), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
        if (!notes.empty()) notes += "; ";
        if (!reply) {
            notes += std::string(inhibitor->bus_name) + ": " + message_of(error);
            continue;
        }
        auto cookie = cookie_of(reply);
        g_variant_unref(reply);
        if (!cookie) {
            notes += std::string(inhibitor->bus_name) + ": unreadable reply";
            continue;
        }
        // The Held takes over the connection reference, so only the path where both services
        // failed drops it below.
        return Held(*connection, *inhibitor, *cookie);
    }
    g_object_unref(*connection);
    return base::err("no session-bus idle inhibitor answered (" + notes + ")");
}

Held::Held(Held&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      inhibitor_(other.inhibitor_),
      cookie_(other.cookie_) {}

Held& Held::operator=(Held&& other) noexcept {
    // Without this test, self-assignment would send UnInhibit and leave the object empty.
    if (this != &other) {
        release();
        connection_ = std::exchange(other.connection_, nullptr);
        inhibitor_ = other.inhibitor_;
        cookie_ = other.cookie_;
    }
    return *this;
}

Held::~Held() {
    release();
}

void Held::release() noexcept {
    // Cleared first, so a second release finds null and sends nothing.
    GDBusConnection* connection = std::exchange(connection_, nullptr);
    if (!connection) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, inhibitor_->bus_name, inhibitor_->object_path, inhibitor_->bus_name,
        "UnInhibit", g_variant_new("(u)", cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(connection);
}

}  // namespace wakelock::linux
