// The "mirn-ipc" scheme handler: every page command arrives here as one request on the engine's
// IO thread, is checked, and is handed to the framework's message entry on a blocking-pool thread;
// the command's answer continues the request from whichever thread it comes.
//
// Lock order: one Pending slot per request, never held while the engine's callback runs or while
// anything else is locked.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/slot.h"
#include "base/text.h"
#include "framework/invoke.h"
#include "framework/names.h"
#include "host/cef/abi/abi.h"
#include "host/cef/ipc/ipc.h"
#include "host/cef/ipc_config/config.h"
#include "json/json.h"
#include "runtime/runtime.h"
#include "url/url.h"

namespace host::cef::ipc {
namespace {

// The response being built for one request.
struct Pending {
    std::string content_type;
    std::string body;
    std::size_t position = 0;
    std::uint16_t status = 0;
    bool done = false;
    bool ok = false;
    bool preflight = false;
};

using Shared = std::shared_ptr<base::Slot<Pending>>;

struct HandlerValue {
    std::optional<std::string> frame_url;  // read-only after create
    Shared shared;
};
using Handler = abi::Counted<cef_resource_handler_t, HandlerValue>;

// Records the first response; a later one changes nothing. Continues the engine's request
// outside the lock.
void finish(const Shared& shared, abi::Ref<cef_callback_t> callback, std::uint16_t status,
            std::string content_type, std::string body) {
    {
        auto pending = shared->lock();
        if (!pending || pending->done) return;  // the callback reference goes with `callback`
        pending->done = true;
        pending->status = status;
        pending->ok = status >= 200 && status < 300;
        pending->content_type = std::move(content_type);
        pending->body = std::move(body);
    }
    if (callback) callback->cont(callback.get());
}

// The request header `name`; an empty value counts as absent.
std::optional<std::string> header(cef_request_t* request, std::string_view name) {
    abi::Text text(name);
    std::string value = abi::take_utf8(request->get_header_by_name(request, text.get()));
    if (value.empty()) return std::nullopt;
    return value;
}

struct Refusal {
    std::uint16_t status;
    std::string body;
};

// Every check of a POST, in order; the framework's invoke request when all pass.
std::variant<framework::InvokeRequest, Refusal> build_invoke(
    cef_request_t* request, const std::optional<std::string>& frame_url) {
    const IpcConfig* config = ipc::config();
    if (!config) return Refusal{503, "IPC not ready"};
    auto origin = header(request, "Origin");
    if (!origin) return Refusal{403, "missing Origin"};
    // An opaque origin (a sandboxed document) never calls, whatever its URL.
    if (*origin == "null" || *origin != config->origin) return Refusal{403, "origin not allowed"};
    if (frame_url && !on_origin(*frame_url, config->origin))
        return Refusal{403, "frame origin not allowed"};
    auto key = header(request, framework::INVOKE_KEY_HEADER);
    if (!key) return Refusal{400, std::string("missing ") + framework::INVOKE_KEY_HEADER};
    if (!base::same_key(*key, config->invoke_key)) return Refusal{403, "invalid invoke key"};
    auto target = url::parse(abi::take_utf8(request->get_url(request)));
    if (!target) return Refusal{400, "bad request URL"};
    std::string_view path = target->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string command = command_name(path);
    if (command.empty()) return Refusal{400, "no command"};

    framework::InvokeBody body = json::Value::object();
    std::optional<std::string> bytes = abi::post_body(request, MAX_REQUEST_BODY);
    if (!bytes) return Refusal{413, BODY_TOO_LARGE};
    if (!bytes->empty()) {
        if (auto parsed = json::parse_strict(*bytes)) {
            body = std::move(parsed).value();
        } else {
            body = std::move(*bytes);
        }
    }
    std::optional<url::Url> calling;
    if (frame_url) {
        if (auto parsed = url::parse(*frame_url)) calling = std::move(parsed).value();
    }
    if (!calling) {
        if (auto parsed = url::parse(config->origin)) calling = std::move(parsed).value();
    }
    if (!calling) return Refusal{500, "no frame URL"};

    framework::InvokeRequest invoke;
    invoke.cmd = std::move(command);
    invoke.callback = 0;
    invoke.error = 1;
    invoke.url = std::move(*calling);
    invoke.body = std::move(body);
    invoke.headers = {{"Content-Type", "application/json"}};
    invoke.invoke_key = std::move(*key);
    return invoke;
}

// The command's answer as the page reads it.
void answer(const Shared& shared, abi::Ref<cef_callback_t> callback,
            framework::InvokeResponse response) {
    using Kind = framework::InvokeResponse::Kind;
    switch (response.kind) {
        case Kind::Json: {
            if (auto text = json::to_compact(response.value)) {
                finish(shared, std::move(callback), 200, "application/json", std::move(*text));
                return;
            }
            // A value no JSON writer takes reaches the page as a failed call, never as a 200.
            auto error = json::to_compact(json::Value("the command's answer cannot be sent"));
            finish(shared, std::move(callback), 400, "application/json",
                   error ? std::move(*error) : std::string("null"));
            return;
        }
        case Kind::Raw:
            finish(shared, std::move(callback), 200, "application/octet-stream",
                   std::move(response.raw));
            return;
        case Kind::Error: {
            auto text = json::to_compact(response.value);
            finish(shared, std::move(callback), 400, "application/json",
                   text ? std::move(*text) : std::string("null"));
            return;
        }
    }
}

int open(cef_resource_handler_t* self, cef_request_t* request, int* handle_request,
         cef_callback_t* callback) noexcept {
    auto held = abi::Ref<cef_request_t>::adopt(request);
    auto cont = abi::Ref<cef_callback_t>::adopt(callback);
    const HandlerValue& value = Handler::value_of(self);
    auto at_once = [&](std::uint16_t status, std::string body) {
        finish(value.shared, {}, status, "text/plain", std::move(body));
        if (handle_request) *handle_request = 1;  // the engine asks for the headers now
        return 1;
    };
    if (!held) return at_once(500, "no request");
    std::string method = abi::take_utf8(held->get_method(held.get()));
    std::transform(method.begin(), method.end(), method.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    if (method == "OPTIONS") {
        if (auto pending = value.shared->lock()) pending->preflight = true;
        return at_once(204, "");
    }
    if (method != "POST") return at_once(405, "only POST and OPTIONS");

    auto built = build_invoke(held.get(), value.frame_url);
    if (auto* refused = std::get_if<Refusal>(&built))
        return at_once(refused->status, std::move(refused->body));
    const IpcConfig* config = ipc::config();
    if (!config) return at_once(503, "IPC not ready");

    // The responder may answer on any thread, or from its destructor when a command drops it
    // (a panicking task): the engine's callback travels with it.
    auto callback_ref = std::make_shared<abi::Ref<cef_callback_t>>(std::move(cont));
    framework::Responder responder(
        [shared = value.shared, callback_ref](framework::InvokeResponse response) {
            answer(shared, std::move(*callback_ref), std::move(response));
        });
    runtime::spawn_blocking([webview = config->webview,
                             request = std::move(std::get<framework::InvokeRequest>(built)),
                             responder = std::move(responder)]() mutable {
        webview.on_message(std::move(request), std::move(responder));
    });
    if (handle_request) *handle_request = 0;  // the engine waits for the callback
    return 1;
}

void set_header(cef_response_t* response, std::string_view name, std::string_view value) {
    abi::Text n(name), v(value);
    response->set_header_by_name(response, n.get(), v.get(), 1);
}

void get_response_headers(cef_resource_handler_t* self, cef_response_t* response,
                          int64_t* response_length, cef_string_t*) noexcept {
    auto held = abi::Ref<cef_response_t>::adopt(response);
    auto pending = Handler::value_of(self).shared->lock();
    if (!pending || !held) return;
    held->set_status(held.get(), pending->status);
    abi::Text mime(pending->content_type);
    held->set_mime_type(held.get(), mime.get());
    if (const IpcConfig* config = ipc::config())
        set_header(held.get(), "Access-Control-Allow-Origin", config->origin);
    set_header(held.get(), "Vary", "Origin");
    set_header(held.get(), "Access-Control-Expose-Headers", framework::RESPONSE_STATUS_HEADER);
    set_header(held.get(), framework::RESPONSE_STATUS_HEADER, pending->ok ? "ok" : "error");
    set_header(held.get(), "Cache-Control", "no-store");
    if (pending->preflight) {
        set_header(held.get(), "Access-Control-Allow-Methods", "POST, OPTIONS");
        set_header(held.get(), "Access-Control-Allow-Headers",
                   std::string("Content-Type, ") + framework::INVOKE_KEY_HEADER);
        set_header(held.get(), "Access-Control-Max-Age", "600");
    }
    if (response_length) *response_length = static_cast<int64_t>(pending->body.size());
}

int read(cef_resource_handler_t* self, void* data_out, int bytes_to_read, int* bytes_read,
         cef_resource_read_callback_t* callback) noexcept {
    abi::release(callback);
    auto pending = Handler::value_of(self).shared->lock();
    if (!pending) {
        if (bytes_read) *bytes_read = 0;
        return 0;
    }
    return abi::read_piece(pending->body, pending->position, data_out, bytes_to_read, bytes_read);
}

// A hand-off in flight still runs to its finish; the engine drops the request meanwhile.
void cancel(cef_resource_handler_t*) noexcept {}

cef_resource_handler_t* create(cef_scheme_handler_factory_t*, cef_browser_t* browser,
                               cef_frame_t* frame, const cef_string_t*,
                               cef_request_t* request) noexcept {
    abi::release(browser);
    abi::release(request);
    auto held = abi::Ref<cef_frame_t>::adopt(frame);
    HandlerValue value;
    if (held) {
        std::string url = abi::take_utf8(held->get_url(held.get()));
        if (!url.empty()) value.frame_url = std::move(url);
    }
    value.shared = std::make_shared<base::Slot<Pending>>();
    cef_resource_handler_t* h = Handler::create(std::move(value));
    h->open = &open;
    h->process_request = &abi::no_process_request;
    h->get_response_headers = &get_response_headers;
    h->skip = &abi::no_skip;
    h->read = &read;
    h->read_response = &abi::no_read_response;
    h->cancel = &cancel;
    return h;
}

}  // namespace

std::string command_name(std::string_view path) {
    return base::to_utf8_lossy(url::percent_decode(path));
}

cef_scheme_handler_factory_t* new_ipc_scheme_factory() {
    cef_scheme_handler_factory_t* f = abi::Counted<cef_scheme_handler_factory_t>::create();
    f->create = &create;
    return f;
}

}  // namespace host::cef::ipc
