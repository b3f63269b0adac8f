/*
 * Decides whether a page's command call may run and sees that it gets a single answer.
 * `Webview::on_message` checks in turn that the app lives, the invoke key matches, a capability
 * admits the window and URL, and one of those capabilities holds the command's permission; the
 * first failed check rejects. The handler then receives the message together with the `Responder`.
 * A responder's first answer empties its sink, and one dropped with the sink still set sends an
 * error. `ArgReader` looks up arguments in a JSON payload and words the errors.
 */
#include "framework/invoke.h"

#include <algorithm>

#include "base/text.h"
#include "framework/app.h"
#include "framework/detail.h"
#include "framework/names.h"

namespace framework {
namespace {

constexpr char kUnanswered[] = "the command ended without an answer";
constexpr std::size_t kShownNameBytes = 64;

// A command name as the framework's answers show it: as it is when it is short printable ASCII,
// else quoted with its control characters escaped, as valid UTF-8 and cut short, so that the
// answer stays one short line that any JSON writer takes.
std::string shown_name(std::string_view name) {
    bool plain = name.size() <= kShownNameBytes &&
                 std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (plain) return std::string(name);
    // The cut comes before the conversion because it may split a multi-byte character, which the
    // conversion then repairs. A name of 70 letters shows its first 64, quoted, followed by "...".
    std::string shown = base::quoted(base::to_utf8_lossy(name.substr(0, kShownNameBytes)));
    if (name.size() > kShownNameBytes) shown += "...";
    return shown;
}

bool is_local_origin(const url::Url& url) {
    if (url.scheme == ASSET_SCHEME) return url.host && *url.host == "localhost";
    if (url.scheme == "http" || url.scheme == "https") return url.host && *url.host == ASSET_HOST;
    return false;
}

// Origin patterns: "scheme://host[:port]" where host and port may be "*". A pattern without a
// port matches only URLs on the scheme's default port.
bool matches_pattern(std::string_view pattern, const url::Url& url) {
    auto sep = pattern.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = pattern.substr(0, sep);
    std::string_view rest = pattern.substr(sep + 3);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host = rest;
    std::optional<std::string_view> port;
    // The last colon splits off the port, unless the host starts with "[": the colons of an IPv6
    // literal are no port separator.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.front() != '[') {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (url.scheme != scheme || !url.host || url.host->empty()) return false;
    // "*" stands only for a whole host; a pattern host such as "*.example.org" is compared
    // literally.
    if (host != "*" && *url.host != host) return false;
    if (!port) return !url.port.has_value();
    if (*port == "*") return true;
    auto effective = url.port_or_default();
    return effective && std::to_string(*effective) == *port;
}

// Both halves must hold: the window's label (or "*") is listed, and the URL is local or matches a
// remote pattern. With `local` false and no remote patterns, a capability admits nothing.
bool capability_admits(const Capability& cap, const std::string& label, const url::Url& url) {
    bool window = std::find(cap.windows.begin(), cap.windows.end(), label) != cap.windows.end() ||
                  std::find(cap.windows.begin(), cap.windows.end(), "*") != cap.windows.end();
    if (!window) return false;
    if (cap.local && is_local_origin(url)) return true;
    return std::any_of(cap.remote_urls.begin(), cap.remote_urls.end(),
                       [&](const std::string& p) { return matches_pattern(p, url); });
}

}  // namespace

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

// A moved-from std::function has an unspecified state, so the source is cleared explicitly;
// otherwise its destructor could send a second answer.
Responder::Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) {
    other.sink_ = nullptr;
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call this responder still owes an answer would lose its sink here, so it is answered
        // first.
        if (sink_) send({InvokeResponse::Kind::Error, json::Value(kUnanswered), {}});
        sink_ = std::move(other.sink_);
        other.sink_ = nullptr;
    }
    return *this;
}

// Covers a handler that drops its responder on some path: the page gets an error instead of
// waiting forever.
Responder::~Responder() {
    if (sink_) send({InvokeResponse::Kind::Error, json::Value(kUnanswered), {}});
}

void Responder::send(InvokeResponse response) {
    // The sink leaves the member before it is called, so a second answer, even one made from
    // within the sink, finds none and does nothing.
    auto sink = std::move(sink_);
    sink_ = nullptr;
    if (sink) sink(std::move(response));
}

void Responder::resolve(json::Value value) {
    send({InvokeResponse::Kind::Json, std::move(value), {}});
}

void Responder::resolve_raw(std::string bytes) {
    send({InvokeResponse::Kind::Raw, {}, std::move(bytes)});
}

void Responder::reject(json::Value error) {
    send({InvokeResponse::Kind::Error, std::move(error), {}});
}

void Responder::respond(base::Result<json::Value> result) {
    if (result) {
        resolve(std::move(result).value());
    } else {
        reject(result.error());
    }
}

const std::string& Webview::label() const {
    return window_->label;
}

Window Webview::window() const {
    return detail::Access::window(window_);
}

void Webview::on_message(InvokeRequest request, Responder responder) const {
    auto app = app_of(*window_);
    if (!app) {
        responder.reject("the app is gone");
        return;
    }
    if (!base::same_key(request.invoke_key, app->context.invoke_key())) {
        responder.reject("invalid invoke key");
        return;
    }
    const auto& caps = app->context.config().capabilities;
    // The pointers refer into the app's configuration, which is immutable after build and kept
    // alive by `app` for the whole call.
    std::vector<const Capability*> admitting;
    for (const auto& cap : caps) {
        if (capability_admits(cap, window_->label, request.url)) admitting.push_back(&cap);
    }
    if (admitting.empty()) {
        responder.reject("origin " + request.url.origin() + " may not call commands");
        return;
    }
    // Only a command name has a permission, and its permission names no other command.
    bool allowed = is_command_name(request.cmd);
    if (allowed) {
        // `allow_permission` panics on a malformed name, so it may be reached only after the check
        // above. Only admitting capabilities are searched: a permission granted to another window
        // or origin does not count.
        const std::string permission = allow_permission(request.cmd);
        allowed = std::any_of(admitting.begin(), admitting.end(), [&](const Capability* cap) {
            return std::find(cap->permissions.begin(), cap->permissions.end(), permission) !=
                   cap->permissions.end();
        });
    }
    if (!allowed) {
        responder.reject("command " + shown_name(request.cmd) + " is not allowed");
        return;
    }
    if (!app->invoke_handler) {
        responder.reject("command " + shown_name(request.cmd) + " not found");
        return;
    }
    // The command is copied because the fallback below still names it, while the body is moved and
    // must not be read from `request` again.
    Invoke invoke{detail::Access::message(request.cmd, std::move(request.body), window_),
                  std::move(responder)};
    bool handled = app->invoke_handler(invoke);
    // A handler that returns false may already have answered, and that answer stands.
    if (!handled && !invoke.resolver.answered()) {
        invoke.resolver.reject("command " + shown_name(request.cmd) + " not found");
    }
}

Window InvokeMessage::calling_window() const {
    return detail::Access::window(window_);
}

AppHandle InvokeMessage::app() const {
    // A window refers to its app weakly. During the handler `on_message` holds the app, but a
    // message kept beyond the app's lifetime panics here.
    auto inner = app_of(*window_);
    if (!inner) base::panic("the app is gone");
    return detail::Access::app_handle(std::move(inner));
}

// The two helpers nest, so a missing "id" for "open" reads "invalid args `id` for command `open`:
// command open missing required key id".
base::Result<json::Value> ArgReader::any(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return base::err(invalid(key, missing(key)));
    return *value;
}

// Null means that the payload is no JSON object or lacks the key; a key present with a JSON null
// is still found. The pointer leads into the payload and must not outlive it.
const json::Value* ArgReader::lookup(std::string_view key) const {
    const auto* object = std::get_if<json::Value>(&payload_);
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::string ArgReader::missing(std::string_view key) const {
    return "command " + command_ + " missing required key " + std::string(key);
}

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ +
           "`: " + std::string(reason);
}

}  // namespace framework
