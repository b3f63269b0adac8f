/*
 * Runs a small HTTP server on the IPv4 loopback address that describes the engine as JSON. `start`
 * creates the server, gives it one handler for all paths and listens; on success the returned
 * object owns the server, and its destructor closes it. Requests arrive in `answer`, which checks
 * the path, then the method, and builds the body afresh for each reply.
 */
#include "engine/devtools.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/engine.h"
#include "engine/log.h"
#include "engine/version.h"

namespace engine {
namespace {

constexpr char kVersionPath[] = "/json/version";

std::string version_body() {
    nlohmann::ordered_json body = {
        {"Browser", std::string("mirn-engine/") + version_text()},
        {"Remote-Debugging", "not offered by this engine"},
    };
    return body.dump();
}

void answer(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
            gpointer) noexcept {
    const char* method = soup_server_message_get_method(message);
    // The path is checked before the method, so a POST to an unknown path gets 404 and a POST to
    // the version path gets 405.
    if (std::string_view(path) != kVersionPath) {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
        return;
    }
    if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    std::string body = version_body();
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    // Copied because `body` is a local that ends with this call, before the reply is sent; the
    // literal above can be passed as static memory.
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, body.data(),
                                     body.size());
}

}  // namespace

std::unique_ptr<Devtools> Devtools::start(int port) {
    SoupServer* server = soup_server_new("server-header", "mirn-engine", nullptr);
    soup_server_add_handler(server, nullptr, &answer, nullptr, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    // The socket address keeps its own reference to the loopback address.
    g_object_unref(loopback);
    GError* error = nullptr;
    gboolean ok =
        soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    if (!ok) {
        log("devtools: could not listen on 127.0.0.1:", std::to_string(port), " (",
            error ? error->message : "unknown error", "); this run has no devtools endpoint");
        if (error) g_error_free(error);
        g_object_unref(server);
        return nullptr;
    }
    log("devtools: 127.0.0.1:", std::to_string(port),
        " answers /json/version; this engine offers no remote debugger");
    return std::unique_ptr<Devtools>(new Devtools(server));
}

Devtools::~Devtools() {
    // Closes the listening socket and open connections first, so no request reaches the handler
    // while the reference is given up.
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

}  // namespace engine
