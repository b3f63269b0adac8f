/*
 * Builds the script that gives the page its command entry and wires the bridge together at
 * start-up. Installing puts the two document-start texts into a process-wide cell, stores the
 * bridge configuration, then registers the two scheme factories. The lookups read the texts
 * through an atomic pointer without locking. Which text a main-frame document gets also depends on
 * the stored configuration, so both cells must be filled before a page can receive the invoke key.
 */
#include "host/cef/ipc/ipc.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/immortal.h"
#include "framework/app.h"
#include "framework/names.h"
#include "framework/window.h"
#include "host/cef/abi/abi.h"
#include "host/cef/assets/assets.h"
#include "host/cef/ipc_config/config.h"
#include "host/cef/schemes/schemes.h"
#include "json/json.h"

namespace host::cef::ipc {
namespace {

// Both texts are set together, once, before the browser exists; read without locks after.
struct Scripts {
    std::string document_start;  // internals, "\n", bridge
    std::string bridge_only;
};

// `ready` stays null until `value` is fully built, so a reader sees either nothing or both
// finished texts.
struct ScriptCell {
    std::once_flag once;
    std::optional<Scripts> value;
    std::atomic<const Scripts*> ready{nullptr};
};

ScriptCell& scripts() {
    static base::Immortal<ScriptCell> cell;
    return cell.get();
}

// Later calls drop their argument. The release store pairs with the acquire loads in the lookups,
// and since `value` is not assigned again, pointers handed out stay valid.
void store_scripts(Scripts value) {
    ScriptCell& cell = scripts();
    std::call_once(cell.once, [&] {
        cell.value.emplace(std::move(value));
        cell.ready.store(&*cell.value, std::memory_order_release);
    });
}

// A JSON string doubles as a JavaScript literal, so a quote in the text does not end it early: a"b
// becomes "a\"b". A failed encoding yields an empty literal.
std::string string_literal(std::string_view text) {
    auto encoded = json::to_compact(json::Value(std::string(text)));
    return encoded ? std::move(encoded).value() : std::string("\"\"");
}

base::Result<void> register_factory(const char* scheme, cef_scheme_handler_factory_t* factory) {
    auto held = abi::Ref<cef_scheme_handler_factory_t>::adopt(factory);
    abi::Text name(scheme), domain("localhost");
    if (!cef_register_scheme_handler_factory(name.get(), domain.get(), held.get()))
        return base::err(std::string("could not register the ") + scheme + " handler");
    return {};
}

}  // namespace

std::string internals_script(std::string_view invoke_key, std::string_view origin) {
    const std::string global = string_literal(framework::INTERNALS_GLOBAL);
    const std::string key_header = string_literal(framework::INVOKE_KEY_HEADER);
    const std::string base = string_literal(std::string(IPC_SCHEME) + "://localhost/");
    std::string s;
    s += "(function () {\n\"use strict\";\n";
    // Read before any script of the document has run, so nothing of the page's answers it.
    s += "if (self.origin !== " + string_literal(origin) + ") return;\n";
    s += "var NAME = " + global + ";\n";
    s += "var existing = window[NAME];\n";
    // A second run in the same document stops at the marker left by the first; defining the
    // non-configurable property again would throw.
    s += "if (existing && existing.__mirnCef) return;\n";
    s += "var KEY = " + string_literal(invoke_key) + ";\n";
    s += "var BASE = " + base + ";\n";
    s += "function invoke(cmd, args) {\n";
    s += "  var headers = { \"Content-Type\": \"application/json\" };\n";
    s += "  headers[" + key_header + "] = KEY;\n";
    // The command is encoded as a single path segment, so a name such as `a/b` is sent as `a%2Fb`;
    // missing arguments are sent as `{}`.
    s += "  return fetch(BASE + encodeURIComponent(cmd), {\n";
    s += "    method: \"POST\", headers: headers, body: JSON.stringify(args || {})\n";
    s += "  }).then(function (res) {\n";
    s += "    return res.text().then(function (text) {\n";
    s += "      var value = null;\n";
    s += "      if (text !== \"\") {\n";
    // An empty body resolves to null, and text that is not JSON is kept as a plain string.
    s += "        try { value = JSON.parse(text); } catch (e) { value = text; }\n";
    s += "      }\n";
    s += "      if (res.ok) return value;\n";
    s += "      if (value instanceof Error) throw value;\n";
    s += "      throw new Error(typeof value === \"string\" ? value : JSON.stringify(value));\n";
    s += "    });\n";
    s += "  });\n";
    s += "}\n";
    s += "Object.defineProperty(window, NAME, {\n";
    s += "  value: Object.freeze({ __mirnCef: true, invoke: invoke }),\n";
    s += "  writable: false, enumerable: false, configurable: false\n";
    s += "});\n";
    s += "})();";
    return s;
}

const std::string* document_start() {
    const Scripts* s = scripts().ready.load(std::memory_order_acquire);
    return s ? &s->document_start : nullptr;
}

const std::string* document_start_for(std::string_view main_frame_url) {
    const Scripts* s = scripts().ready.load(std::memory_order_acquire);
    if (!s) return nullptr;
    const IpcConfig* c = config();
    // Without a stored configuration this is false, so a caller arriving between the two stores in
    // `install` gets the text without the key.
    bool own = c && on_origin(main_frame_url, c->origin);
    return own ? &s->document_start : &s->bridge_only;
}

base::Result<void> install(const framework::AppHandle& app, const framework::Window& window,
                           const std::string& origin, const std::string& bridge_script) {
    const framework::Context& context = app.context();
    // A second install drops its texts here and fails below.
    store_scripts(
        {internals_script(context.invoke_key(), origin) + "\n" + bridge_script, bridge_script});

    std::optional<std::string> csp;
    if (context.config().csp) csp = with_ipc_connect_src(*context.config().csp);
    // The configuration goes in before either factory is registered, because requests served
    // through them read it. A repeated install returns here and leaves the registered factories
    // alone.
    if (!store_config(IpcConfig{window.webview(), context.invoke_key(), origin, std::move(csp),
                                context.assets()}))
        return base::err("the CEF IPC bridge was installed twice");

    // If this registration fails, the second one is not attempted.
    if (auto r = register_factory(IPC_SCHEME, new_ipc_scheme_factory()); !r) return r;
    return register_factory(APP_SCHEME, assets::new_app_scheme_factory());
}

}  // namespace host::cef::ipc
