/*
 * Serves the scheme's requests from memory. For each request the engine calls `create`, which
 * reads the URL, has `respond` build a complete `Body` and hands it to a new handler. `respond`
 * gets its lookup key from `asset_path`, falls back to the index page for paths that look like
 * page routes, and picks the policy header for HTML. The engine then calls `open`,
 * `get_response_headers` and `read` on that handler; the last two lock the one `Body` they share,
 * whose `position` moves on as bytes are delivered.
 */
#include "host/cef/assets/assets.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/slot.h"
#include "host/cef/abi/abi.h"
#include "host/cef/ipc_config/config.h"
#include "url/url.h"

// The factory and every handler slot run on the engine's IO thread; a handler's Body is built in
// `create` and then guarded by its own slot (several requests are in flight at once).

namespace host::cef::assets {
namespace {

constexpr char kIndex[] = "index.html";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Lower-cased, with every "%2e" read as ".".
std::string folded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // The size test keeps both look-ahead reads inside the view; `i < s.size()` means the
        // subtraction cannot wrap. "a%2E" becomes "a.", while a cut-off "%2" at the end is copied
        // as it is.
        if (c == '%' && s.size() - i >= 3 && s[i + 1] == '2' &&
            (s[i + 2] == 'e' || s[i + 2] == 'E')) {
            out += '.';
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

// Query and fragment are cut first, so "/a?x=/../" is no traversal. The rest is split at both
// kinds of slash and compared piece by piece: "/a/%2E./b" folds to "/a/../b" and matches, while
// "/a..b" does not, because a piece must be exactly "..".
bool has_dot_dot_piece(std::string_view url) {
    const std::string head = folded(url.substr(0, url.find_first_of("?#")));
    std::size_t start = 0;
    for (;;) {
        std::size_t end = head.find_first_of("/\\", start);
        std::string_view piece =
            std::string_view(head).substr(start, end == std::string::npos ? end : end - start);
        if (piece == "..") return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

using Shared = std::shared_ptr<base::Slot<Body>>;
using Handler = abi::Counted<cef_resource_handler_t, Shared>;

int open(cef_resource_handler_t*, cef_request_t* request, int* handle_request,
         cef_callback_t* callback) noexcept {
    // The arguments arrive with a reference that the callee must give back, so even unused ones
    // are released.
    abi::release(request);
    abi::release(callback);
    if (handle_request) *handle_request = 1;  // the response is ready at once
    return 1;
}

void get_response_headers(cef_resource_handler_t* self, cef_response_t* response,
                          int64_t* response_length, cef_string_t*) noexcept {
    auto held = abi::Ref<cef_response_t>::adopt(response);
    auto body = Handler::value_of(self)->lock();
    // Without the body there is nothing to describe, and the response keeps whatever the engine
    // put in it.
    if (!body) return;
    if (held) {
        held->set_status(held.get(), body->status);
        abi::Text mime(body->mime);
        held->set_mime_type(held.get(), mime.get());
        if (body->csp) {
            abi::Text name("Content-Security-Policy"), value(*body->csp);
            held->set_header_by_name(held.get(), name.get(), value.get(), 1);
        }
        abi::Text name("Cache-Control"), value("no-cache");
        held->set_header_by_name(held.get(), name.get(), value.get(), 1);
    }
    // The exact length is known up front because the body is complete before the handler exists.
    if (response_length) *response_length = static_cast<int64_t>(body->bytes.size());
}

int read(cef_resource_handler_t* self, void* data_out, int bytes_to_read, int* bytes_read,
         cef_resource_read_callback_t* callback) noexcept {
    abi::release(callback);
    // The lock is held while the piece is copied and `position` advances, so two reads cannot
    // deliver the same bytes.
    auto body = Handler::value_of(self)->lock();
    if (!body) return 0;
    return abi::read_piece(body->bytes, body->position, data_out, bytes_to_read, bytes_read);
}

// Nothing to stop: no work is pending behind a handler.
void cancel(cef_resource_handler_t*) noexcept {}

cef_resource_handler_t* new_handler(Body body) {
    auto shared = std::make_shared<base::Slot<Body>>(std::move(body));
    cef_resource_handler_t* h = Handler::create(std::move(shared));
    h->open = &open;
    h->process_request = &abi::no_process_request;
    h->get_response_headers = &get_response_headers;
    h->skip = &abi::no_skip;
    h->read = &read;
    h->read_response = &abi::no_read_response;
    h->cancel = &cancel;
    return h;
}

cef_resource_handler_t* create(cef_scheme_handler_factory_t*, cef_browser_t* browser,
                               cef_frame_t* frame, const cef_string_t*,
                               cef_request_t* request) noexcept {
    abi::release(browser);
    abi::release(frame);
    // `held` gives the request's reference back on return. A null request leaves the URL empty,
    // and `respond` still yields an answer.
    auto held = abi::Ref<cef_request_t>::adopt(request);
    std::string url = held ? abi::take_utf8(held->get_url(held.get())) : std::string();
    return new_handler(respond(url));
}

// Compares only the first nine characters, so "Text/HTML; charset=utf-8" counts as HTML too.
bool is_html(std::string_view mime) {
    return mime.size() >= 9 && lower_ascii(mime.substr(0, 9)) == "text/html";
}

}  // namespace

Body not_found() {
    return Body{404, "text/plain", std::nullopt, "not found", 0};
}

std::string asset_path(std::string_view url) {
    // Tested on the raw text before parsing, so the verdict does not depend on what the parser
    // does with dot segments.
    if (has_dot_dot_piece(url)) return kIndex;
    auto parsed = url::parse(url);
    if (!parsed) return kIndex;
    std::string_view path = parsed->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // `path` is a view into `parsed`, so the result has to be a copy.
    return path.empty() ? std::string(kIndex) : std::string(path);
}

Body respond(std::string_view url) {
    const std::string path = asset_path(url);
    const ipc::IpcConfig* config = ipc::config();
    if (!config) return not_found();
    auto asset = config->assets.get(path);
    if (!asset) {
        // Only the last piece decides. "app/settings" has no dot there and gets the index page
        // with status 200; "img/logo.png" is not found. Without any "/", `rfind` gives npos, and
        // npos + 1 wraps to 0, which takes the whole path.
        std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
        if (last.find('.') != std::string_view::npos) return not_found();
        asset = config->assets.get(kIndex);
        if (!asset) return not_found();
    }
    Body body{200, asset->mime_type(), std::nullopt, std::string(asset->bytes()), 0};
    if (is_html(body.mime)) {
        // The asset's own policy goes first, extended for the IPC connection; the configuration's
        // is used only when that leaves none. An empty policy sends no header.
        std::optional<std::string> csp;
        if (asset->csp()) csp = ipc::with_ipc_connect_src(*asset->csp());
        if (!csp) csp = config->csp;
        if (csp && !csp->empty()) body.csp = std::move(csp);
    }
    return body;
}

cef_scheme_handler_factory_t* new_app_scheme_factory() {
    cef_scheme_handler_factory_t* f = abi::Counted<cef_scheme_handler_factory_t>::create();
    f->create = &create;
    return f;
}

}  // namespace host::cef::assets
