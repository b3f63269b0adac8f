/*
 * Connects WebKit's web processes and scheme requests to the Schemes pipeline. Requests arrive two
 * ways: as user messages from the extension, which on_extension_message checks and hands to
 * route(), and as WebKit's own scheme requests in on_scheme_request. Both build an HttpRequest and
 * call serve(), then return to the main thread to answer; the first way applies the cross-origin
 * checks itself in reply_params. attach_schemes must have prepared a context before its pages use
 * either way, and its ExtensionData also keeps the document-start scripts for web processes that
 * start later.
 */
#include "engine/route.h"

#include <dlfcn.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/browser.h"
#include "engine/frames.h"
#include "engine/log.h"
#include "engine/main_queue.h"
#include "engine/resource.h"
#include "engine/view.h"

namespace engine {
namespace {

// Names shared with the extension (web_extension/extension.cpp).
constexpr char kFrameMessage[] = "mirn-engine-frame";
// Names both the request from the extension and the reply sent back to it.
constexpr char kRouteMessage[] = "mirn-engine-route";
constexpr char kNavigateMessage[] = "mirn-engine-navigate";
constexpr char kDocumentMessage[] = "mirn-engine-document";
// The context's extension data (ExtensionData), by this key.
constexpr char kExtensionKey[] = "mirn-engine-extension";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// The port an origin leaves out, or -1 for a scheme not known here. origin_of_url also uses -1 to
// tell that a scheme is not one of these built-in ones.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return -1;
}

// Headers a page may not set: the engine sets them, or the request has none of them.
bool forbidden_header(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kForbidden = {
        "origin", "host",       "cookie",     "cookie2",           "referer", "content-length",
        "date",   "connection", "keep-alive", "transfer-encoding", "via",     "expect"};
    // Lowered first, as the table and the two prefixes are in lower case and a page may write a
    // name in any case.
    std::string n = lower(name);
    if (n.rfind("proxy-", 0) == 0 || n.rfind("sec-", 0) == 0) return true;
    return std::find(kForbidden.begin(), kForbidden.end(), n) != kForbidden.end();
}

// Response headers a cross-origin page sees without Access-Control-Expose-Headers.
bool safelisted_response_header(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kSafe = {
        "cache-control", "content-language", "content-length", "content-type",
        "expires",       "last-modified",    "pragma"};
    std::string n = lower(name);
    return std::find(kSafe.begin(), kSafe.end(), n) != kSafe.end();
}

// The headers a page may read. The same origin gets all of them; another origin gets the
// safelisted ones and those the response exposes by name, or all of them when it exposes "*".
HeaderList visible_headers(const HttpResponse& response, bool cross_origin) {
    HeaderList all = response.headers;
    // The handler's MIME type is kept apart from its headers, so it is added here unless a
    // Content-Type header was set explicitly.
    if (!find_header(all, "Content-Type") && !response.mime.empty())
        all.emplace_back("Content-Type", response.mime);
    if (!cross_origin) return all;
    std::vector<std::string> exposed;
    bool every = false;
    if (const std::string* list = find_header(all, "Access-Control-Expose-Headers")) {
        gchar** parts = g_strsplit(list->c_str(), ",", -1);
        for (gchar** p = parts; *p; ++p) {
            // The list is split at commas, trimmed and lowered: "X-A, X-B" gives "x-a" and "x-b".
            // Empty parts are left out.
            std::string name = lower(g_strstrip(*p));
            every |= name == "*";
            if (!name.empty()) exposed.push_back(std::move(name));
        }
        g_strfreev(parts);
    }
    HeaderList out;
    for (auto& h : all) {
        std::string n = lower(h.first);
        if (every || safelisted_response_header(n) ||
            std::find(exposed.begin(), exposed.end(), n) != exposed.end())
            out.push_back(h);
    }
    return out;
}

// Builds the reply tuple: status, status text, headers as a JSON list of pairs, error text, body.
// A failure has status 0 and a text in the error field; a success leaves that field empty.
GVariant* reply_params(const HttpResponse& response, const std::string& origin,
                       const std::string& target_origin) {
    auto error = [](const std::string& why) {
        return g_variant_new("(isss@ay)", 0, "", "[]", why.c_str(),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1));
    };
    if (response.failed) return error(response.error);
    bool cross_origin = origin != target_origin;
    if (cross_origin) {
        // Across origins the response must name "*" or exactly the asking origin. Without that the
        // page gets an error, and neither status nor body reaches it.
        const std::string* allowed = find_header(response.headers, "Access-Control-Allow-Origin");
        if (!allowed || (*allowed != "*" && *allowed != origin))
            return error("the response does not allow the origin " + origin);
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& h : visible_headers(response, cross_origin))
        list.push_back({h.first, h.second});
    // The replace handler swaps invalid UTF-8 in a header for a replacement character, where the
    // default would throw.
    std::string headers = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return g_variant_new("(isss@ay)", response.status, response.status_text.c_str(),
                         headers.c_str(), "",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, response.body.data(),
                                                   response.body.size(), 1));
}

// Serves one page request sent by the extension. The parameter type must have been checked by the
// caller, since g_variant_get relies on a matching format. Refusals are answered at once;
// otherwise the answer follows from the main queue when the job is done.
void route(BrowserCore& core, WebKitUserMessage* message, GVariant* params) {
    guint64 frame_id = 0;
    gboolean main = FALSE, has_body = FALSE, excluded = FALSE;
    const char *frame_url = nullptr, *document_origin = nullptr, *method = nullptr, *url = nullptr,
               *headers_json = nullptr;
    GVariant* body = nullptr;
    // The `&s` strings are borrowed from `params` and not freed here, while `@ay` gives a
    // reference of its own that is released once the body is copied.
    g_variant_get(params, "(tb&s&s&s&s&sbb@ay)", &frame_id, &main, &frame_url, &document_origin,
                  &method, &url, &headers_json, &has_body, &excluded, &body);
    std::shared_ptr<Schemes> schemes = core.schemes();
    HttpRequest request;
    request.url = url;
    request.method = method;
    for (char& c : request.method) c = g_ascii_toupper(c);
    // Parsing without exceptions: bad JSON gives a discarded value, which is no array, and the
    // request simply goes on without page headers.
    nlohmann::json headers = nlohmann::json::parse(headers_json, nullptr, false);
    if (headers.is_array()) {
        for (const auto& h : headers) {
            // An entry that is not a pair of strings is skipped, and the rest are kept.
            if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string()) continue;
            std::string name = h[0].get<std::string>();
            if (!forbidden_header(name))
                request.headers.emplace_back(name, h[1].get<std::string>());
        }
    }
    // The calling document's own origin, which a sandboxed document has opaque whatever its URL.
    std::string origin = *document_origin ? document_origin : "null";
    // The page cannot supply a second one, because "origin" is among the names filtered out above.
    request.headers.emplace_back("Origin", origin);
    if (has_body) {
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(body, &size, 1);
        request.has_body = true;
        // Excluded either because the extension says so or because the size is over the limit;
        // exactly MAX_REQUEST_BODY bytes still pass. The request then has a body but carries no
        // bytes of it.
        request.body_excluded = excluded || size > MAX_REQUEST_BODY;
        if (!request.body_excluded) request.body.assign(static_cast<const char*>(data), size);
    }
    g_variant_unref(body);

    auto reply = [message](GVariant* p) {
        webkit_user_message_send_reply(message, webkit_user_message_new(kRouteMessage, p));
    };
    std::string scheme = lower(request.url.substr(0, request.url.find(':')));
    // The negative test has to come before the bit test: -1 for an unregistered scheme would pass
    // any bit test. Without a colon the whole URL was taken as the scheme, so that case is refused
    // separately.
    if (!schemes || request.url.find(':') == std::string::npos || schemes->options(scheme) < 0 ||
        !(schemes->options(scheme) & CEF_SCHEME_OPTION_CSP_BYPASSING)) {
        HttpResponse refused;
        refused.failed = true;
        refused.error = "this scheme is not served to pages";
        return reply(reply_params(refused, origin, ""));
    }
    // The frame of the document that sent the request, as its web process names it.
    Ref<cef_frame_t> frame;
    // A subframe is found by its id and URL. The main frame gets a reference made for the
    // document's URL, or a general one when the message gives no URL.
    if (!main) {
        frame = core.frames->sub_frame(frame_id, frame_url);
    } else if (*frame_url) {
        frame = Ref<cef_frame_t>::adopt(core.new_document_frame_ref(frame_url));
    } else {
        frame = Ref<cef_frame_t>::adopt(core.new_frame_ref());
    }
    // Worked out before the request is moved into serve(), which leaves its URL unusable here.
    std::string target_origin = origin_of_url(request.url, schemes.get());
    // The reply comes after this function has returned, so the message is held until the posted
    // task has answered it.
    g_object_ref(message);
    schemes->serve(
        std::move(request), Ref<cef_browser_t>::adopt(core.new_browser_ref()), std::move(frame),
        [message, origin = std::move(origin),
         target_origin = std::move(target_origin)](HttpResponse response) {
            // `done` usually runs on the IO thread, while WebKit's objects belong to the main
            // thread, so the reply is built and sent there.
            post_main([message, origin, target_origin, response = std::move(response)] {
                webkit_user_message_send_reply(
                    message, webkit_user_message_new(
                                 kRouteMessage, reply_params(response, origin, target_origin)));
                g_object_unref(message);
            });
        });
}

// ---- WebKit's URI-scheme requests ------------------------------------------------------

struct SchemeData {
    // Each registered scheme has its own SchemeData, so the pipeline lives at least as long as any
    // registration that can still call it.
    std::shared_ptr<Schemes> schemes;
};

void scheme_header_entry(const char* name, const char* value, gpointer data) {
    static_cast<HeaderList*>(data)->emplace_back(name, value);
}

// Answers a WebKit request on the main thread. A failed response becomes a GError, which the page
// sees as a network error and not as a status.
void finish(WebKitURISchemeRequest* request, const HttpResponse& response) {
    if (response.failed) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, response.error.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes are copied, and the stream keeps its own reference to them, so `response` may go
    // away while WebKit is still reading.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* r =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(
        r, static_cast<guint>(response.status),
        response.status_text.empty() ? nullptr : response.status_text.c_str());
    if (!response.mime.empty())
        webkit_uri_scheme_response_set_content_type(r, response.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // fetch() sees the headers, not WebKit's content type: Content-Type goes in as a header too.
    for (const auto& h : visible_headers(response, false))
        soup_message_headers_append(headers, h.first.c_str(), h.second.c_str());
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
}

// Takes a request from WebKit's own loader, copies what the pipeline needs and answers later
// through finish(). No origin check is made on this way; all headers are passed on to WebKit.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    const auto& schemes = static_cast<SchemeData*>(data)->schemes;
    HttpRequest r;
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        soup_message_headers_foreach(headers, &scheme_header_entry, &r.headers);
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        // Read no further than the limit: a larger body is left out whole.
        char buffer[16384];
        for (;;) {
            gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            // Tested before appending, so the gathered body never exceeds the limit of 16,777,216
            // bytes. Assigning a new string also gives up the memory gathered so far.
            if (r.body.size() + static_cast<size_t>(n) > MAX_REQUEST_BODY) {
                r.body_excluded = true;
                r.body = std::string();
                break;
            }
            r.body.append(buffer, static_cast<size_t>(n));
        }
        // A stream that turns out to be empty still counts as a body, one of zero length.
        r.has_body = true;
        g_object_unref(body);
    }
    Ref<cef_browser_t> browser;
    // Without a known browser for the view the reference stays empty, and the factory is called
    // without one.
    if (BrowserCore* core = browser_of(webkit_uri_scheme_request_get_web_view(request)))
        browser = Ref<cef_browser_t>::adopt(core->new_browser_ref());
    // Keeps the request alive across the IO thread until finish() has run; the posted task
    // releases it.
    g_object_ref(request);
    // WebKit does not say which frame asks: the factory gets none.
    schemes->serve(std::move(r), std::move(browser), {}, [request](HttpResponse response) {
        post_main([request, response = std::move(response)] {
            finish(request, response);
            g_object_unref(request);
        });
    });
}

void free_scheme_data(gpointer data) noexcept {
    delete static_cast<SchemeData*>(data);
}

// The scripts that go with one document URL, kept so that a web process started after the message
// was sent still gets them.
struct DocumentStart {
    std::string url;
    std::vector<Script> scripts;
};

// What a new web process's extension starts with (main thread).
struct ExtensionData {
    std::vector<std::string> routed;                  // the CSP-bypassing schemes
    bool refuse_pings = false;                        // "no-pings"
    std::map<guint64, DocumentStart> document_start;  // by page id, until the document commits
};

void free_extension_data(gpointer data) noexcept {
    delete static_cast<ExtensionData*>(data);
}

// The result is a floating reference, which the `@a(ssi)` slot of the caller's format takes over.
GVariant* scripts_variant(const std::vector<Script>& scripts) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssi)"));
    for (const Script& script : scripts)
        g_variant_builder_add(&list, "(ssi)", script.code.c_str(), script.url.c_str(),
                              static_cast<gint32>(script.line));
    return g_variant_builder_end(&list);
}

// "(astba(tsa(ssi)))": the routed schemes, the most of a request body the route carries, whether
// pings are refused, and the document-start scripts still on their way, by page.
void on_initialize_extensions(WebKitWebContext* context, gpointer data) noexcept {
    // Read when the signal fires, not when it was connected, so it includes the schemes and
    // scripts added since then.
    const auto& d = *static_cast<ExtensionData*>(data);
    GVariantBuilder routed, pending;
    g_variant_builder_init(&routed, G_VARIANT_TYPE("as"));
    for (const auto& name : d.routed) g_variant_builder_add(&routed, "s", name.c_str());
    g_variant_builder_init(&pending, G_VARIANT_TYPE("a(tsa(ssi))"));
    for (const auto& [page, start] : d.document_start)
        g_variant_builder_add(&pending, "(ts@a(ssi))", page, start.url.c_str(),
                              scripts_variant(start.scripts));
    // Passing the builders to g_variant_new ends them and takes over their contents, so neither
    // needs clearing.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(astba(tsa(ssi)))", &routed, static_cast<guint64>(MAX_REQUEST_BODY),
                               static_cast<gboolean>(d.refuse_pings), &pending));
}

// Null for a view whose context never went through attach_schemes; both callers test for that.
ExtensionData* extension_data(WebKitWebView* view) {
    return static_cast<ExtensionData*>(
        g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kExtensionKey));
}

}  // namespace

std::string extension_directory() {
    Dl_info info{};
    // dladdr on this function's own address finds the binary that contains it, so the extensions
    // are looked for beside the engine and not beside the program. A binary at /opt/app/lib.so
    // gives /opt/app/mirn-engine/web-extensions.
    if (!dladdr(reinterpret_cast<void*>(&extension_directory), &info) || !info.dli_fname) return {};
    gchar* dir = g_path_get_dirname(info.dli_fname);
    std::string out = std::string(dir) + "/mirn-engine/web-extensions";
    g_free(dir);
    return out;
}

// Gives the serialized origin, or "null" for an opaque one: a URL that does not parse, one without
// a host, or a scheme that is neither built in nor registered as standard. `schemes` may be null,
// and then only the built-in schemes count.
std::string origin_of_url(const std::string& url, const Schemes* schemes) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return "null";
    std::string scheme = lower(g_uri_get_scheme(uri));
    const char* host = g_uri_get_host(uri);
    int port = g_uri_get_port(uri);
    bool tuple =
        default_port(scheme) != -1 || (schemes && schemes->options(scheme) >= 0 &&
                                       (schemes->options(scheme) & CEF_SCHEME_OPTION_STANDARD));
    std::string origin = "null";
    if (tuple && host && *host) {
        std::string h = host;
        // GLib returns an IPv6 host without its brackets, and they are put back so that the port
        // can be told from the address.
        if (h.find(':') != std::string::npos) h = "[" + h + "]";
        origin = scheme + "://" + h;
        // The default port is left out, so http on port 80 and http without a port give the same
        // origin, while port 8080 is appended as ":8080".
        if (port > 0 && port != default_port(scheme)) origin += ":" + std::to_string(port);
    }
    g_uri_unref(uri);
    return origin;
}

// Prepares one context. The extension part is set up even without `schemes`; only the scheme
// registrations are then left out.
void attach_schemes(WebKitWebContext* context, const std::shared_ptr<Schemes>& schemes,
                    bool refuse_pings) {
    auto* data = new ExtensionData;
    data->refuse_pings = refuse_pings;
    // The context owns the data and frees it at its own end. The signal handler below uses the
    // same pointer, so nothing else may delete it.
    g_object_set_data_full(G_OBJECT(context), kExtensionKey, data, &free_extension_data);
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&on_initialize_extensions),
                     data);
    std::string dir = extension_directory();
    webkit_web_context_set_web_extensions_directory(context, dir.c_str());
    if (!schemes) return;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Each option bit is applied on its own. The CSP-bypassing schemes go into `routed`, which
    // tells new web processes which ones to send through the route; route() refuses the others.
    for (const auto& s : schemes->registered()) {
        webkit_web_context_register_uri_scheme(context, s.name.c_str(), &on_scheme_request,
                                               new SchemeData{schemes}, &free_scheme_data);
        if (s.options & CEF_SCHEME_OPTION_SECURE)
            webkit_security_manager_register_uri_scheme_as_secure(security, s.name.c_str());
        if (s.options & CEF_SCHEME_OPTION_CORS_ENABLED)
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.name.c_str());
        if (s.options & CEF_SCHEME_OPTION_CSP_BYPASSING) data->routed.push_back(s.name);
    }
}

void send_document_start(WebKitWebView* view, const std::string& url,
                         const std::vector<Script>& scripts) {
    const guint64 page = webkit_web_view_get_page_id(view);
    // Stored as well as sent, because the message reaches only web processes that already run; one
    // that starts later gets the entry with its initialization data. A second call for the same
    // page replaces the first.
    if (ExtensionData* data = extension_data(view)) data->document_start[page] = {url, scripts};
    // The page id travels along, as every extension of the context receives the message and has to
    // tell whether it is meant.
    GVariant* params = g_variant_new("(ts@a(ssi))", page, url.c_str(), scripts_variant(scripts));
    webkit_web_context_send_message_to_all_extensions(
        webkit_web_view_get_context(view), webkit_user_message_new(kDocumentMessage, params));
}

// Drops the stored scripts once they are no longer wanted, or a web process started later would be
// given them again. It does nothing when the page has no entry.
void forget_document_start(WebKitWebView* view) {
    if (ExtensionData* data = extension_data(view))
        data->document_start.erase(webkit_web_view_get_page_id(view));
}

// Sorts messages by name and returns true for the ones known here, even when their parameters are
// malformed; false leaves the message to the caller. Each type is checked before unpacking,
// because g_variant_get must not be given a format that does not match.
bool on_extension_message(BrowserCore& core, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (g_strcmp0(name, kFrameMessage) == 0) {
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tbs)"))) {
            guint64 id = 0;
            gboolean main = FALSE;
            const char* url = nullptr;
            g_variant_get(params, "(tb&s)", &id, &main, &url);
            core.frames->update(id, main != FALSE, url);
        }
        return true;
    }
    if (g_strcmp0(name, kNavigateMessage) == 0) {
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tbss)"))) {
            guint64 id = 0;
            gboolean main = FALSE;
            const char *frame_url = nullptr, *url = nullptr;
            g_variant_get(params, "(tb&s&s)", &id, &main, &frame_url, &url);
            // Passes on both the frame's present URL and the one it is about to go to; like the
            // frame message, this one gets no reply.
            core.frames->hint(id, main != FALSE, frame_url, url);
        }
        return true;
    }
    if (g_strcmp0(name, kRouteMessage) == 0) {
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(tbsssssbbay)"))) {
            route(core, message, params);
        } else {
            // A malformed route request is still answered, so the side that waits for a reply gets
            // an error.
            HttpResponse bad;
            bad.failed = true;
            bad.error = "a malformed request";
            webkit_user_message_send_reply(
                message, webkit_user_message_new(kRouteMessage, reply_params(bad, "", "")));
        }
        return true;
    }
    return false;
}

}  // namespace engine
