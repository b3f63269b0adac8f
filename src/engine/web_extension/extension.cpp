// The engine's web-process extension, loaded by WebKit into every web process of the engine's
// context. The UI-process API does not say which frame navigates or asks for a resource, so this
// reports each frame's identity (id, main-frame flag, URL) to the layer when a new document
// starts in it. It also carries the page's fetch and XMLHttpRequest calls to schemes registered
// CSP-bypassing: WebKit blocks those under a page policy like `connect-src 'self'`, so they go
// to the layer as a user message instead, which no page policy governs. The frame, its URL and
// the calling document's origin come from here, never from the page: the page's script only
// hands over method, URL, headers and body.
//
// The program's document-start scripts of a main frame come here too, for the one document they
// were chosen for: the layer sends them to every web process of the context (the process that
// commits a navigation may be a new one), before it lets the navigation commit, and this runs
// them in the first main-frame document of that page whose URL has the origin they were chosen
// for, before its own scripts; a document of another origin never gets them.
//
// When the command line says "no-pings", hyperlink-auditing pings are cancelled here, before
// they leave: WebKit's own setting for them does nothing since 2.50.

#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Names shared with the layer (engine/route.cpp).
constexpr char kFrameMessage[] = "mirn-engine-frame";
constexpr char kRouteMessage[] = "mirn-engine-route";
constexpr char kNavigateMessage[] = "mirn-engine-navigate";
constexpr char kDocumentMessage[] = "mirn-engine-document";
// The engine's input asks for an answer after each event it sends (see engine/input.h).
constexpr char kFenceMessage[] = "mirn-engine-fence";

// Tells the layer which frame a navigation it is about to decide comes from: the frame's own
// trusted navigate events, before WebKit asks for the policy.
// Without the Navigation API, a trusted click on a link and a trusted form submission name
// their target.
constexpr char kNavigateScript[] = R"JS((function (hint) {
'use strict';
if (window.navigation) {
  window.navigation.addEventListener('navigate', function (e) {
    if (e.isTrusted && e.destination) hint(String(e.destination.url));
  });
  return;
}
const closest = Element.prototype.closest;
window.addEventListener('click', function (e) {
  if (!e.isTrusted || !(e.target instanceof Element)) return;
  const a = closest.call(e.target, 'a[href], area[href]');
  if (a && (!a.target || a.target === '_self')) hint(String(a.href));
}, true);
window.addEventListener('submit', function (e) {
  if (!e.isTrusted || !(e.target instanceof HTMLFormElement)) return;
  try { hint(String(new URL(e.target.action, document.baseURI).href)); } catch (x) {}
}, true);
}))JS";

struct Script {
    std::string code;
    std::string url;
    int line = 0;
};

// Scripts for the next main-frame document of one page.
struct DocumentStart {
    std::string origin;  // of the URL they were chosen for
    std::vector<Script> scripts;
};

struct Extension {
    WebKitWebExtension* extension = nullptr;
    std::string schemes_json = "[]";  // the CSP-bypassing schemes, for the route script
    guint64 max_body = 0;             // the most of a request body the route carries
    gboolean refuse_pings = FALSE;
    // A world of our own, whose view of a document no page script can change.
    WebKitScriptWorld* own_world = nullptr;
    std::map<guint64, DocumentStart> document_start;  // by page id
};
Extension* g_extension = nullptr;

// "scheme://host:port" of a URL with a host; the URL up to its fragment otherwise.
std::string origin_key(const char* url) {
    std::string text = url ? url : "";
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!uri) return text.substr(0, text.find('#'));
    std::string key;
    const char* host = g_uri_get_host(uri);
    if (host && *host) {
        key = std::string(g_uri_get_scheme(uri)) + "://" + host + ":" +
              std::to_string(g_uri_get_port(uri));
    } else {
        key = text.substr(0, text.find('#'));
    }
    g_uri_unref(uri);
    return key;
}

// The origin of the document in `frame` as its scripts see `self.origin` ("null" for an opaque
// one), read in our own world.
std::string document_origin(WebKitFrame* frame) {
    JSCContext* context =
        webkit_frame_get_js_context_for_script_world(frame, g_extension->own_world);
    JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
    std::string origin = "null";
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        origin = text;
        g_free(text);
    }
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    if (value) g_object_unref(value);
    g_object_unref(context);
    return origin;
}

// Runs in the page's own world before any of its scripts, with the native `send` and the scheme
// list as arguments: nothing of it is reachable from the page afterwards. It keeps its own
// copies of the built-ins it needs, so later changes by the page do not reach into it.
constexpr char kRouteScript[] = R"JS((function (send, schemes) {
'use strict';
const nativeFetch = window.fetch;
const Req = window.Request, Res = window.Response, Hdrs = window.Headers, U = window.URL;
const P = Promise, TE = TypeError, stringify = JSON.stringify, parse = JSON.parse;
const then = P.prototype.then, push = Array.prototype.push, indexOf = Array.prototype.indexOf;
const XHR = window.XMLHttpRequest;
function routed(url) {
  try {
    const u = new U(url, document.baseURI);
    return indexOf.call(schemes, u.protocol.slice(0, -1)) >= 0 ? u.href : null;
  } catch (e) { return null; }
}
function call(method, url, headers, body) {
  return new P(function (resolve, reject) {
    send(method, url, stringify(headers), body, function (status, text, list, bytes, error) {
      if (error) reject(new TE(error));
      else resolve({ status: status, text: text, list: parse(list), bytes: bytes });
    });
  });
}
function nullBody(s) { return s === 101 || s === 204 || s === 205 || s === 304; }
function routedFetch(input, init) {
  // Only a routed call makes a Request here: making one takes over the body of a Request given.
  const url = routed(input instanceof Req ? input.url : String(input));
  if (url === null) return nativeFetch.apply(this, arguments);
  let req;
  try { req = new Req(input, init); } catch (e) { return P.reject(e); }
  const headers = [];
  req.headers.forEach(function (v, k) { push.call(headers, [k, v]); });
  const method = req.method;
  const body = method === 'GET' || method === 'HEAD' ? P.resolve(null)
    : then.call(req.arrayBuffer(), function (b) { return new Uint8Array(b); });
  return then.call(then.call(body, function (b) { return call(method, url, headers, b); }),
    function (r) {
      const h = new Hdrs();
      for (let i = 0; i < r.list.length; i++) h.append(r.list[i][0], r.list[i][1]);
      if (r.status < 200 || r.status > 599) throw new TE('unsupported status ' + r.status);
      return new Res(nullBody(r.status) ? null : r.bytes,
        { status: r.status, statusText: r.text, headers: h });
    });
}
Object.defineProperty(window, 'fetch',
  { value: routedFetch, writable: true, configurable: true, enumerable: true });
if (!XHR) return;
const open = XHR.prototype.open, setHeader = XHR.prototype.setRequestHeader,
  xsend = XHR.prototype.send, getHeader = XHR.prototype.getResponseHeader,
  allHeaders = XHR.prototype.getAllResponseHeaders;
const proto = XHR.prototype;
const state = new WeakMap();
function desc(name) { return Object.getOwnPropertyDescriptor(proto, name); }
const base = {};
['readyState', 'status', 'statusText', 'responseText', 'response', 'responseURL']
  .forEach(function (n) { base[n] = desc(n); });
proto.open = function (method, url) {
  const target = routed(url);
  if (target === null) { state.delete(this); return open.apply(this, arguments); }
  state.set(this, { method: String(method).toUpperCase(), url: target, headers: [],
    readyState: 1, status: 0, statusText: '', text: '', bytes: null, list: [] });
  this.dispatchEvent(new Event('readystatechange'));
};
proto.setRequestHeader = function (name, value) {
  const s = state.get(this);
  if (!s) return setHeader.apply(this, arguments);
  push.call(s.headers, [String(name), String(value)]);
};
proto.send = function (body) {
  const s = state.get(this);
  if (!s) return xsend.apply(this, arguments);
  const xhr = this;
  const bytes = body === undefined || body === null ? P.resolve(null)
    : then.call(new Res(body).arrayBuffer(), function (b) { return new Uint8Array(b); });
  then.call(then.call(bytes, function (b) { return call(s.method, s.url, s.headers, b); }),
    function (r) {
      s.status = r.status; s.statusText = r.text; s.list = r.list; s.bytes = r.bytes;
      s.text = new TextDecoder().decode(r.bytes || new Uint8Array(0));
      s.readyState = 4;
      xhr.dispatchEvent(new Event('readystatechange'));
      xhr.dispatchEvent(new ProgressEvent('load'));
      xhr.dispatchEvent(new ProgressEvent('loadend'));
    }, function () {
      s.readyState = 4;
      xhr.dispatchEvent(new Event('readystatechange'));
      xhr.dispatchEvent(new ProgressEvent('error'));
      xhr.dispatchEvent(new ProgressEvent('loadend'));
    });
};
proto.getResponseHeader = function (name) {
  const s = state.get(this);
  if (!s) return getHeader.apply(this, arguments);
  const n = String(name).toLowerCase();
  for (let i = 0; i < s.list.length; i++) if (s.list[i][0].toLowerCase() === n) return s.list[i][1];
  return null;
};
proto.getAllResponseHeaders = function () {
  const s = state.get(this);
  if (!s) return allHeaders.apply(this, arguments);
  let out = '';
  for (let i = 0; i < s.list.length; i++) out += s.list[i][0].toLowerCase() + ': ' + s.list[i][1] + '\r\n';
  return out;
};
function field(name, value) {
  Object.defineProperty(proto, name, { configurable: true, enumerable: true, get: function () {
    const s = state.get(this);
    return s ? value(s) : base[name].get.call(this);
  } });
}
field('readyState', function (s) { return s.readyState; });
field('status', function (s) { return s.status; });
field('statusText', function (s) { return s.statusText; });
field('responseText', function (s) { return s.text; });
field('response', function (s) { return s.text; });
field('responseURL', function (s) { return s.readyState === 4 ? s.url : ''; });
}))JS";

// One native `send` per document: it holds the frame weakly, so a frame that is gone fails.
struct Sender {
    GWeakRef frame;
    guint64 page_id = 0;
};

void free_sender(gpointer data) {
    auto* sender = static_cast<Sender*>(data);
    g_weak_ref_clear(&sender->frame);
    delete sender;
}

struct Call {
    JSCValue* done;  // the page-side continuation
};

void answer(JSCValue* done, int status, const char* text, const char* headers, JSCValue* body,
            const char* error) {
    JSCValue* result =
        jsc_value_function_call(done, G_TYPE_INT, status, G_TYPE_STRING, text, G_TYPE_STRING,
                                headers, JSC_TYPE_VALUE, body, G_TYPE_STRING, error, G_TYPE_NONE);
    if (result) g_object_unref(result);
}

void fail(JSCValue* done, const char* error) {
    JSCContext* context = jsc_value_get_context(done);
    JSCValue* none = jsc_value_new_null(context);
    answer(done, 0, "", "[]", none, error);
    g_object_unref(none);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(isssay)"))) {
        fail(call->done, error ? error->message : "no answer");
    } else {
        gint32 status = 0;
        const char *text = nullptr, *headers = nullptr, *why = nullptr;
        GVariant* bytes = nullptr;
        g_variant_get(params, "(i&s&s&s@ay)", &status, &text, &headers, &why, &bytes);
        if (*why) {
            fail(call->done, why);
        } else {
            gsize size = 0;
            const void* data = g_variant_get_fixed_array(bytes, &size, 1);
            JSCContext* context = jsc_value_get_context(call->done);
            JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
            if (size) std::memcpy(jsc_value_typed_array_get_data(array, nullptr), data, size);
            answer(call->done, status, text, headers, array, nullptr);
            g_object_unref(array);
        }
        g_variant_unref(bytes);
    }
    if (error) g_error_free(error);
    if (reply) g_object_unref(reply);
    g_object_unref(call->done);
    delete call;
}

// send(method, url, headersJson, body or null, done)
void send(GPtrArray* args, gpointer data) {
    auto* sender = static_cast<Sender*>(data);
    if (args->len < 5) return;
    auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
    JSCValue* done = arg(4);
    if (!jsc_value_is_function(done)) return;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&sender->frame));
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension->extension, sender->page_id);
    if (!frame || !page) {
        if (frame) g_object_unref(frame);
        return fail(done, "the frame is gone");
    }
    char* method = jsc_value_to_string(arg(0));
    char* url = jsc_value_to_string(arg(1));
    char* headers = jsc_value_to_string(arg(2));
    JSCValue* body = arg(3);
    bool has_body = jsc_value_is_typed_array(body);
    gsize size = 0;
    const void* bytes = has_body ? jsc_value_typed_array_get_data(body, &size) : nullptr;
    // A body over the limit is not copied at all: the layer learns only that it was left out.
    bool excluded = size > g_extension->max_body;
    if (excluded) size = 0;
    GVariant* payload = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes ? bytes : "", size, 1);
    const char* frame_url = webkit_frame_get_uri(frame);
    std::string origin = document_origin(frame);
    GVariant* params =
        g_variant_new("(tbsssssbb@ay)", webkit_frame_get_id(frame),
                      webkit_frame_is_main_frame(frame), frame_url ? frame_url : "", origin.c_str(),
                      method, url, headers, has_body, excluded, payload);
    g_free(method);
    g_free(url);
    g_free(headers);
    g_object_unref(frame);
    auto* call = new Call{JSC_VALUE(g_object_ref(done))};
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kRouteMessage, params),
                                         nullptr, &on_reply, call);
}

void report_frame(WebKitWebPage* page, WebKitFrame* frame) {
    const char* uri = webkit_frame_get_uri(frame);
    GVariant* params = g_variant_new("(tbs)", webkit_frame_get_id(frame),
                                     webkit_frame_is_main_frame(frame), uri ? uri : "");
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kFrameMessage, params),
                                         nullptr, nullptr, nullptr);
}

// Calls the function `script` evaluates to in `frame` with a native function that runs `native`
// for this frame, and `argument` (JSON) after it; `what` names the script in the warning when it
// throws.
void install(WebKitWebPage* page, WebKitFrame* frame, GCallback native, const char* script,
             const char* argument, const char* what) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    auto* sender = new Sender;
    g_weak_ref_init(&sender->frame, frame);
    sender->page_id = webkit_web_page_get_id(page);
    JSCValue* function = jsc_value_new_function_variadic(context, nullptr, native, sender,
                                                         &free_sender, G_TYPE_NONE);
    JSCValue* installer = jsc_context_evaluate(context, script, -1);
    JSCValue* value = jsc_value_new_from_json(context, argument);
    if (installer && jsc_value_is_function(installer)) {
        JSCValue* r = jsc_value_function_call(installer, JSC_TYPE_VALUE, function, JSC_TYPE_VALUE,
                                              value, G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    if (JSCException* e = jsc_context_get_exception(context)) {
        g_warning("mirn-engine: the %s did not install: %s", what, jsc_exception_get_message(e));
        jsc_context_clear_exception(context);
    }
    if (value) g_object_unref(value);
    if (installer) g_object_unref(installer);
    g_object_unref(function);
    g_object_unref(context);
}

// hint(url): a navigation of this frame is about to be decided.
void hint(GPtrArray* args, gpointer data) {
    auto* sender = static_cast<Sender*>(data);
    if (args->len < 1) return;
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&sender->frame));
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension->extension, sender->page_id);
    if (!frame || !page) {
        if (frame) g_object_unref(frame);
        return;
    }
    char* url = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, 0)));
    const char* frame_url = webkit_frame_get_uri(frame);
    GVariant* params =
        g_variant_new("(tbss)", webkit_frame_get_id(frame), webkit_frame_is_main_frame(frame),
                      frame_url ? frame_url : "", url);
    g_free(url);
    g_object_unref(frame);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kNavigateMessage, params),
                                         nullptr, nullptr, nullptr);
}

// The program's document-start scripts, when this is the document they were chosen for.
void run_document_start(WebKitWebPage* page, WebKitFrame* frame) {
    if (!webkit_frame_is_main_frame(frame)) return;
    auto& pending = g_extension->document_start;
    const std::string origin = origin_key(webkit_frame_get_uri(frame));
    auto it = pending.find(webkit_web_page_get_id(page));
    if (it == pending.end()) {
        // WebKit gives a page that it moves into a browsing context group of its own (a document
        // with a Cross-Origin-Opener-Policy) a new id: such a page takes the one entry of its
        // document's origin, when there is exactly one.
        auto match = [&](const auto& entry) { return entry.second.origin == origin; };
        it = std::find_if(pending.begin(), pending.end(), match);
        if (it == pending.end() || std::count_if(pending.begin(), pending.end(), match) != 1)
            return;
    }
    // Another document first (a new process's empty one): the scripts wait for theirs.
    if (origin != it->second.origin) return;
    std::vector<Script> scripts = std::move(it->second.scripts);
    pending.erase(it);
    JSCContext* context = webkit_frame_get_js_context(frame);
    for (const Script& script : scripts) {
        JSCValue* r = jsc_context_evaluate_with_source_uri(
            context, script.code.c_str(), -1, script.url.empty() ? nullptr : script.url.c_str(),
            static_cast<guint>(script.line > 0 ? script.line : 1));
        if (JSCException* e = jsc_context_get_exception(context)) {
            g_warning("mirn-engine: a document-start script threw: %s",
                      jsc_exception_get_message(e));
            jsc_context_clear_exception(context);
        }
        if (r) g_object_unref(r);
    }
    g_object_unref(context);
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    report_frame(page, frame);
    install(page, frame, G_CALLBACK(&hint), kNavigateScript, "null", "navigation hint");
    if (g_extension->schemes_json != "[]")
        install(page, frame, G_CALLBACK(&send), kRouteScript, g_extension->schemes_json.c_str(),
                "fetch route");
    run_document_start(page, frame);
}

// "(tsa(ssi))": a page, the URL its next document was chosen for (empty: none) and the scripts.
void take_document_start(GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(tsa(ssi))"))) return;
    guint64 page = 0;
    const char* url = nullptr;
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(t&sa(ssi))", &page, &url, &iter);
    DocumentStart next;
    next.origin = origin_key(url);
    const char *code = nullptr, *source = nullptr;
    gint32 line = 0;
    while (g_variant_iter_next(iter, "(&s&si)", &code, &source, &line))
        next.scripts.push_back({code, source, line});
    g_variant_iter_free(iter);
    if (*url)
        g_extension->document_start[page] = std::move(next);
    else
        g_extension->document_start.erase(page);
}

// A hyperlink-auditing ping is a POST whose body is "text/ping" (HTML's <a ping>); true cancels
// it.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) noexcept {
    if (g_strcmp0(webkit_uri_request_get_http_method(request), "POST") != 0) return FALSE;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    return g_ascii_strcasecmp(type ? type : "", "text/ping") == 0;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) noexcept {
    if (g_strcmp0(webkit_user_message_get_name(message), kFenceMessage) != 0) return FALSE;
    webkit_user_message_send_reply(message, webkit_user_message_new(kFenceMessage, nullptr));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) noexcept {
    if (g_extension->refuse_pings)
        g_signal_connect(page, "send-request", G_CALLBACK(&on_send_request), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kDocumentMessage) != 0) return FALSE;
    if (GVariant* params = webkit_user_message_get_parameters(message)) take_document_start(params);
    return TRUE;
}

}  // namespace

// The user data is "(astba(tsa(ssi)))": the schemes whose page requests take the route, the most
// of a request body it carries, whether pings are refused, and the document-start scripts of
// pages whose next document may commit in this process.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
    g_extension = new Extension;
    g_extension->extension = extension;
    g_extension->own_world = webkit_script_world_new_with_name("mirn-engine-origin");
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(astba(tsa(ssi)))"))) {
        GVariantIter* iter = nullptr;
        GVariantIter* pending = nullptr;
        g_variant_get(data, "(astba(tsa(ssi)))", &iter, &g_extension->max_body,
                      &g_extension->refuse_pings, &pending);
        GVariant* entry = nullptr;
        while ((entry = g_variant_iter_next_value(pending))) {
            take_document_start(entry);
            g_variant_unref(entry);
        }
        g_variant_iter_free(pending);
        std::string json = "[";
        const char* scheme = nullptr;
        while (g_variant_iter_next(iter, "&s", &scheme)) {
            // Scheme names are letters, digits, "+", "-" and ".": nothing to escape.
            if (json.size() > 1) json += ",";
            json += "\"" + std::string(scheme) + "\"";
        }
        g_variant_iter_free(iter);
        g_extension->schemes_json = json + "]";
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(&on_window_object_cleared), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(&on_message), nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
