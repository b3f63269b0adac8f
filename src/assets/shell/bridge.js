// The page bridge: window.__MIRN_DESKTOP__, defined before any page script runs. Its methods turn
// page calls into the shell's named commands through the framework's internals `invoke`; its two
// emit functions are how the shell pushes player and shell events into the page.
//
// A template: the shell fills in the placeholders (the desktop identity, the drag flag and the
// framework's two reserved names) before it injects the text.
(function () {
  "use strict";

  if (window.__MIRN_DESKTOP__) return;

  var INFO = __MIRN_DESKTOP_INFO__;
  var SHELL_DRAG = __MIRN_DESKTOP_SHELL_DRAG__;
  var INTERNALS_GLOBAL = __MIRN_FRAMEWORK_INTERNALS__;
  var DRAG_REGION_ATTRIBUTE = __MIRN_FRAMEWORK_DRAG_REGION__;

  // Taken now: page scripts that run later may replace the globals.
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var isArray = Array.isArray;
  var PromiseCtor = Promise;
  var ErrorCtor = Error;
  var TypeErrorCtor = TypeError;
  var StringFn = String;

  var UNAVAILABLE = "mirn desktop IPC is unavailable on this origin";
  var TEXT_FIELD = "input,textarea,[contenteditable=true]";
  var INTERACTIVE =
    "a,button,input,select,textarea,label,[role=button],[role=menuitem],[role=tab]," +
    "[contenteditable=true]";

  var playerListeners = [];
  var batchListeners = [];
  var shellListeners = [];

  function copyOf(list) {
    var out = [];
    for (var i = 0; i < list.length; i++) out.push(list[i]);
    return out;
  }

  function asError(value) {
    if (value instanceof ErrorCtor) return value;
    var message = value && value.message;
    return new ErrorCtor(message ? StringFn(message) : StringFn(value));
  }

  function invoke(command, args) {
    var internals = window[INTERNALS_GLOBAL];
    if (!internals || typeof internals.invoke !== "function") {
      return PromiseCtor.reject(new ErrorCtor(UNAVAILABLE));
    }
    var pending;
    try {
      pending = internals.invoke(command, args === undefined ? {} : args);
    } catch (e) {
      return PromiseCtor.reject(asError(e));
    }
    return PromiseCtor.resolve(pending).then(undefined, function (reason) {
      throw asError(reason);
    });
  }

  // A page method: its arguments object is built inside, so that a page value that cannot be
  // shaped (a missing target, a value that refuses conversion) rejects the promise instead of
  // throwing at the caller.
  function method(command, shape) {
    return function () {
      var args;
      try {
        args = shape ? shape.apply(undefined, arguments) : {};
      } catch (e) {
        return PromiseCtor.reject(asError(e));
      }
      return invoke(command, args);
    };
  }

  function generationOf(value) {
    return typeof value === "number" ? value : null;
  }

  function targetUrl(target) {
    return target && target.url ? StringFn(target.url) : "";
  }

  function subscriber(list, name) {
    return function (listener) {
      if (typeof listener !== "function") {
        throw new TypeErrorCtor(name + "(listener): listener must be a function");
      }
      list.push(listener);
      var active = true;
      return function () {
        if (!active) return;
        active = false;
        for (var i = 0; i < list.length; i++) {
          if (list[i] === listener) {
            list.splice(i, 1);
            return;
          }
        }
      };
    };
  }

  function deliver(listeners, item) {
    for (var i = 0; i < listeners.length; i++) {
      try {
        listeners[i](item);
      } catch (e) {
        // A listener's failure is its own; the others still get the item.
      }
    }
  }

  function emit(events) {
    var batch = isArray(events) ? events : [events];
    var whole = copyOf(batchListeners);
    for (var i = 0; i < whole.length; i++) {
      try {
        whole[i](copyOf(batch));
      } catch (e) {
        // As in deliver.
      }
    }
    for (var j = 0; j < batch.length; j++) deliver(copyOf(playerListeners), batch[j]);
  }

  function emitShell(events) {
    var items = isArray(events) ? events : [events];
    for (var i = 0; i < items.length; i++) deliver(copyOf(shellListeners), items[i]);
  }

  var subscribeShell = subscriber(shellListeners, "subscribe");

  var mpv = freeze({
    init: method("mpv_init", function (config) {
      return { config: config || {} };
    }),
    load: method("mpv_load", function (url, opts, generation) {
      var o = opts || {};
      return {
        url: url,
        startSec: typeof o.startSec === "number" ? o.startSec : null,
        headers: o.headers || null,
        generation: generationOf(generation),
      };
    }),
    command: method("mpv_command", function (args, generation) {
      return { args: args, generation: generationOf(generation) };
    }),
    getProperty: method("mpv_get_property", function (name, generation) {
      return { name: name, generation: generationOf(generation) };
    }),
    setProperty: method("mpv_set_property", function (name, value, generation) {
      return { name: name, value: value, generation: generationOf(generation) };
    }),
    observe: method("mpv_observe", function (names, generation) {
      return { names: names, generation: generationOf(generation) };
    }),
    setGeometry: method("mpv_set_geometry", function (rect, generation) {
      return {
        rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
        generation: generationOf(generation),
      };
    }),
    destroy: method("mpv_destroy", function (generation) {
      return { generation: generationOf(generation) };
    }),
    subscribe: subscriber(playerListeners, "subscribe"),
    subscribeBatch: subscriber(batchListeners, "subscribeBatch"),
  });

  var windowApi = freeze({
    setFullscreen: method("window_set_fullscreen", function (on) {
      return { on: !!on };
    }),
    isFullscreen: method("window_is_fullscreen"),
    minimize: method("window_minimize"),
    toggleMaximize: method("window_toggle_maximize"),
    isMaximized: method("window_is_maximized"),
    close: method("window_close"),
    openTrailer: method("trailer_open", function (videoId, title) {
      return { videoId: StringFn(videoId), title: StringFn(title) };
    }),
    openExternal: method("window_open_external", function (url) {
      return { url: StringFn(url) };
    }),
  });

  var auth = freeze({
    getState: method("auth_get_state"),
    storedIdentity: method("auth_stored_identity"),
    sessionEnded: method("auth_session_ended"),
    signIn: method("auth_sign_in", function (options) {
      return { showCode: !!(options && options.showCode) };
    }),
    refreshToken: method("auth_refresh_token"),
    signOut: method("auth_sign_out"),
    subscribe: subscribeShell,
  });

  var session = freeze({
    setActiveStop: method("session_set_active_stop", function (target) {
      return { url: targetUrl(target) };
    }),
    clearActiveStop: method("session_clear_active_stop"),
    setActiveRelease: method("session_set_active_release", function (target) {
      return { url: targetUrl(target), headers: (target && target.headers) || {} };
    }),
    clearActiveRelease: method("session_clear_active_release"),
  });

  var updates = freeze({
    getState: method("updates_get_state"),
    check: method("updates_check"),
    install: method("updates_install"),
    getDiagnostics: method("updates_get_diagnostics"),
    subscribe: subscribeShell,
  });

  var discovery = freeze({
    list: method("discovery_list"),
    subscribe: subscribeShell,
  });

  var diagnostics = freeze({
    pendingCrashRecords: method("crash_records_pending"),
    markCrashRecordsSent: method("crash_records_mark_sent", function (ids) {
      var out = [];
      if (isArray(ids)) {
        for (var i = 0; i < ids.length; i++) out.push(StringFn(ids[i]));
      }
      return { ids: out };
    }),
  });

  var bridge = {};
  function constant(name, value) {
    defineProperty(bridge, name, {
      value: value,
      writable: false,
      enumerable: true,
      configurable: false,
    });
  }
  constant("bridgeVersion", INFO.bridgeVersion);
  constant("appVersion", INFO.appVersion);
  constant("platform", INFO.platform);
  constant("capabilities", freeze(copyOf(INFO.capabilities)));
  constant("mpv", mpv);
  constant("window", windowApi);
  constant("auth", auth);
  constant("session", session);
  constant("updates", updates);
  constant("discovery", discovery);
  constant("diagnostics", diagnostics);
  constant("__emit", emit);
  constant("__emitShell", emitShell);
  freeze(bridge);

  if (SHELL_DRAG) {
    var dragRegion = "[" + DRAG_REGION_ATTRIBUTE + "]";
    window.addEventListener(
      "pointerdown",
      function (event) {
        if (event.button !== 0 || event.defaultPrevented) return;
        var target = event.target;
        if (!target || typeof target.closest !== "function") return;
        if (!target.closest(dragRegion)) return;
        if (target.closest(INTERACTIVE)) return;
        invoke("window_start_drag", {}).then(undefined, function () {
          // A drag that cannot start leaves the press an ordinary click.
        });
      },
      true
    );
    // A press on a drag region selects nothing, as on a window's title bar. WebKit would select
    // the text nearest the region, and go on selecting while the window follows the pointer. Text
    // fields inside one keep their own selection.
    window.addEventListener(
      "selectstart",
      function (event) {
        var target = event.target;
        if (target && target.nodeType !== 1) target = target.parentNode;
        if (!target || typeof target.closest !== "function") return;
        if (!target.closest(dragRegion) || target.closest(TEXT_FIELD)) return;
        event.preventDefault();
      },
      true
    );
  }

  defineProperty(window, "__MIRN_DESKTOP__", {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
