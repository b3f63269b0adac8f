// The start page shown when no server is set: its own title bar and window controls (the window
// has no decorations), a player for a local file or a URL, and one panel for each feature the
// shell offers without a server (media servers on the network, the cloud account, updates, crash
// reports). It talks only to window.__MIRN_DESKTOP__; without it (a plain browser) it says so and
// does nothing else.
(function () {
  "use strict";

  var desktop = window.__MIRN_DESKTOP__;
  var root = document.documentElement;

  function $(id) {
    return document.getElementById(id);
  }

  function reason(error) {
    return error && error.message ? String(error.message) : String(error);
  }

  // The shell's texts are lower-case phrases; shown alone they read as sentences.
  function sentence(text) {
    var s = String(text).trim();
    if (!s) return "";
    s = s.charAt(0).toUpperCase() + s.slice(1);
    return /[.!?…]$/.test(s) ? s : s + ".";
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // A button whose action returns a promise; the button stays disabled until it settles.
  function button(label, action, className) {
    var b = el("button", className, label);
    b.type = "button";
    b.addEventListener("click", function () {
      b.disabled = true;
      Promise.resolve()
        .then(action)
        .then(undefined, function () {})
        .then(function () {
          b.disabled = false;
        });
    });
    return b;
  }

  function when(value) {
    var date = new Date(value);
    return isNaN(date.getTime()) ? String(value) : date.toLocaleString();
  }

  function bytes(n) {
    if (typeof n !== "number") return "";
    if (n < 1024 * 1024) return Math.round(n / 1024) + " KB";
    return (n / (1024 * 1024)).toFixed(1) + " MB";
  }

  if (!desktop) {
    $("notice").hidden = false;
    $("window-controls").hidden = true;
    return;
  }
  $("start").hidden = false;
  $("about").textContent = "mirn desktop " + desktop.appVersion;

  // ---- Panels: a status line, a body and actions ----

  function panel(id) {
    var section = $(id);
    return {
      status: section.querySelector(".status"),
      body: section.querySelector(".body"),
      actions: section.querySelector(".actions"),
    };
  }

  function say(p, text, kind) {
    p.status.className = "status" + (kind ? " " + kind : "");
    p.status.textContent = text;
  }

  // The feature's command refused: the panel says so, with the shell's reason, and offers nothing.
  function unavailable(p, error) {
    p.body.replaceChildren();
    p.actions.replaceChildren();
    p.status.className = "status unavailable";
    p.status.replaceChildren(el("span", "label", "Not available."), " " + sentence(reason(error)));
  }

  function failed(p) {
    return function (error) {
      say(p, sentence(reason(error)), "error");
    };
  }

  // The shell's failure texts read "what failed: the technical cause", the cause often an HTTP
  // client's line with a URL in it: what comes before the first ": " is the plain part. A head
  // of one word ("update: …") names a module, not what failed, and is no sentence of its own.
  function headline(text) {
    var s = String(text);
    var at = s.indexOf(": ");
    return at > 0 && s.slice(0, at).indexOf(" ") > 0 ? s.slice(0, at) : s;
  }

  // A failure in a panel: one plain sentence as its status, and the shell's own text behind a
  // "Details" toggle in its body when it says more than the sentence. `calm`: nobody asked for
  // what failed (a scheduled check), so nothing about it looks alarming.
  // An opened toggle stays open while the panel shows the same text again.
  function trouble(p, plain, raw, calm) {
    say(p, sentence(plain), calm ? "calm" : "error");
    if (!raw || sentence(raw) === sentence(plain)) return;
    var details = el("details", "details");
    details.open = p.opened === raw;
    details.addEventListener("toggle", function () {
      p.opened = details.open ? raw : null;
    });
    details.append(el("summary", null, "Details"), el("p", "raw", raw));
    p.body.append(details);
  }

  // Only the answer of the latest call of `fetch` is shown.
  function latest(fetch, show, refused) {
    var last = 0;
    return function () {
      var mine = ++last;
      return fetch().then(
        function (value) {
          if (mine === last) show(value);
        },
        function (error) {
          if (mine === last) refused(error);
        }
      );
    };
  }

  // ---- Window controls ----

  var windowControls = (function () {
    var api = desktop.window;
    var maximize = $("window-maximize");
    var fullscreen = $("window-fullscreen");
    var note = $("window-note");
    var state = { maximized: false, fullscreen: false };
    var noteTimer = 0;

    function label(b, text) {
      b.title = text;
      b.setAttribute("aria-label", text);
    }

    function show() {
      maximize.classList.toggle("on", state.maximized);
      label(maximize, state.maximized ? "Restore" : "Maximise");
      fullscreen.classList.toggle("on", state.fullscreen);
      label(fullscreen, state.fullscreen ? "Leave fullscreen" : "Fullscreen");
      root.classList.toggle("fullscreen", state.fullscreen);
    }

    function refused(what) {
      return function (error) {
        note.textContent = what + ": " + sentence(reason(error));
        clearTimeout(noteTimer);
        noteTimer = setTimeout(function () {
          note.textContent = "";
        }, 6000);
      };
    }

    // The window manager may change the window on its own; a resize is when to ask again.
    function refresh() {
      api.isMaximized().then(function (on) {
        state.maximized = on === true;
        show();
      }, function () {});
      api.isFullscreen().then(function (on) {
        state.fullscreen = on === true;
        show();
      }, function () {});
    }

    function setFullscreen(on) {
      return api.setFullscreen(on).then(function () {
        state.fullscreen = on;
        show();
      }, refused(on ? "Could not enter fullscreen" : "Could not leave fullscreen"));
    }

    $("window-minimize").addEventListener("click", function () {
      api.minimize().then(undefined, refused("Could not minimise the window"));
    });
    function toggleMaximize() {
      api.toggleMaximize().then(function (on) {
        state.maximized = on === true;
        show();
      }, refused(state.maximized ? "Could not restore the window" : "Could not maximise the window"));
    }
    maximize.addEventListener("click", toggleMaximize);
    // A double click on the title bar maximises or restores, as a desktop's title bar does. On its
    // second press: each press on the bar also starts a window move, which may keep the release
    // (and so a dblclick) from the page.
    document.addEventListener("mousedown", function (event) {
      if (event.button !== 0 || event.detail !== 2 || state.fullscreen) return;
      var target = event.target;
      if (!target || !target.closest || !target.closest(".titlebar")) return;
      if (target.closest("a, button, input, select, textarea, label")) return;
      toggleMaximize();
    });
    fullscreen.addEventListener("click", function () {
      setFullscreen(!state.fullscreen);
    });
    $("window-close").addEventListener("click", function () {
      api.close().then(undefined, refused("Could not close the window"));
    });
    document.addEventListener("keydown", function (event) {
      if (event.key === "Escape" && state.fullscreen) {
        event.preventDefault();
        setFullscreen(false);
      }
    });
    var resizeTimer = 0;
    window.addEventListener("resize", function () {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(refresh, 150);
    });
    refresh();
    return {
      toggleFullscreen: function () {
        setFullscreen(!state.fullscreen);
      },
    };
  })();

  // ---- Player ----

  (function () {
    var mpv = desktop.mpv;
    var form = $("play-form");
    var input = $("play-url");
    var submit = $("play-submit");
    var status = $("player-status");
    var video = $("video");
    var playPause = $("play-pause");
    var seek = $("seek");
    var time = $("time");
    var volume = $("volume");
    var stop = $("stop");

    // generation: of the open player, or null; starting: an init is on its way, whose events
    // (stamped with the new generation before the answer comes) wait in `early`. The rest is
    // what the player last reported: paused, ended (at the end of the file, which the player
    // keeps open), loaded (a file is open), time and duration.
    var player = {
      generation: null,
      starting: false,
      paused: false,
      ended: false,
      loaded: false,
      time: 0,
      duration: 0,
    };
    var early = [];
    var seeking = false;
    var placed = "";
    // The load the form started, until its file is open: then the keys go to the player (Space
    // plays and pauses, not a space in the field), as in a desktop player.
    var handOff = null;

    function keysToPlayer() {
      var active = document.activeElement;
      // Unless the user has gone on to something else meanwhile.
      if (active && active !== document.body && active !== input && active !== submit) return;
      video.focus({ preventScroll: true });
    }

    function tell(text, kind) {
      status.className = "status" + (kind ? " " + kind : "");
      status.textContent = text;
    }

    function clock(seconds) {
      var s = Math.max(0, Math.floor(seconds || 0));
      var h = Math.floor(s / 3600);
      var m = Math.floor((s % 3600) / 60);
      var rest = (s % 60 < 10 ? "0" : "") + (s % 60);
      return h ? h + ":" + (m < 10 ? "0" : "") + m + ":" + rest : m + ":" + rest;
    }

    function showTime() {
      var at = seeking ? Number(seek.value) : player.time;
      time.textContent = clock(at) + " / " + clock(player.duration);
    }

    function showPause() {
      playPause.textContent = player.paused || player.ended ? "Play" : "Pause";
      wake();
    }

    // A refusal of a call made for the player `generation`, unless another player has come since.
    function failedFor(generation) {
      return function (error) {
        if (generation === player.generation) tell(sentence(reason(error)), "error");
      };
    }

    function enable(on) {
      [playPause, seek, volume, stop].forEach(function (control) {
        control.disabled = !on;
      });
    }

    // The video rectangle in CSS pixels from the window's top-left, sent when it changes.
    function place() {
      if (player.generation === null) return;
      var box = video.getBoundingClientRect();
      var rect = { x: box.left, y: box.top, width: box.width, height: box.height };
      var key = [rect.x, rect.y, rect.width, rect.height].join(",");
      if (key === placed) return;
      placed = key;
      var generation = player.generation;
      mpv.setGeometry(rect, generation).then(undefined, function (error) {
        placed = "";
        if (generation === player.generation) tell(sentence(reason(error)), "error");
      });
    }

    var placing = false;
    function schedulePlace() {
      if (placing) return;
      placing = true;
      requestAnimationFrame(function () {
        placing = false;
        place();
      });
    }
    new ResizeObserver(schedulePlace).observe(video);
    window.addEventListener("resize", schedulePlace);

    function reset() {
      handOff = null;
      player.generation = null;
      player.paused = false;
      player.ended = false;
      player.loaded = false;
      player.time = 0;
      player.duration = 0;
      placed = "";
      seek.max = 0;
      seek.value = 0;
      root.classList.remove("playing");
      enable(false);
      showPause();
      showTime();
    }

    function begin(result) {
      player.generation = result.generation;
      root.classList.add("playing");
      enable(true);
      place();
      var waiting = early;
      early = [];
      waiting.forEach(handle);
      return result.generation;
    }

    function open() {
      if (player.generation !== null) return Promise.resolve(player.generation);
      player.starting = true;
      return mpv.init({}).then(
        function (result) {
          player.starting = false;
          return begin(result);
        },
        function (error) {
          player.starting = false;
          early = [];
          status.className = "status unavailable";
          status.replaceChildren(el("span", "label", "Not available."), " " + sentence(reason(error)));
          return null;
        }
      );
    }

    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var url = input.value.trim();
      if (!url) {
        tell("Enter the path of a file or a URL first.");
        input.focus();
        return;
      }
      submit.disabled = true;
      tell("Opening…");
      open()
        .then(function (generation) {
          if (generation === null) return;
          var load = (handOff = { generation: generation });
          // The player stays paused from one file to the next (it pauses by itself at an end).
          return mpv
            .load(url, null, generation)
            .then(function () {
              return mpv.setProperty("pause", false, generation);
            })
            .then(undefined, function (error) {
              if (handOff === load) handOff = null;
              failedFor(generation)(error);
            });
        })
        .then(function () {
          submit.disabled = false;
        });
    });

    // The button shows what the player reports, never what was asked of it: at the end of a file
    // the player pauses by itself, and asking it to go on there does nothing, so Play there
    // starts the file again.
    function togglePause() {
      var generation = player.generation;
      if (generation === null) return Promise.resolve();
      var asked;
      if (player.ended) {
        asked = mpv.command(["seek", "0", "absolute"], generation).then(function () {
          return mpv.setProperty("pause", false, generation);
        });
      } else {
        asked = mpv.setProperty("pause", !player.paused, generation);
      }
      return asked.then(undefined, failedFor(generation));
    }

    function seekBy(seconds) {
      if (player.generation === null || !player.loaded) return;
      var generation = player.generation;
      mpv.command(["seek", String(seconds), "relative"], generation).then(undefined, failedFor(generation));
    }

    playPause.addEventListener("click", function () {
      togglePause();
    });

    seek.addEventListener("input", function () {
      seeking = true;
      showTime();
    });
    seek.addEventListener("change", function () {
      seeking = false;
      var to = Number(seek.value);
      player.time = to;
      showTime();
      mpv.command(["seek", String(to), "absolute"], player.generation).then(undefined, function (e) {
        tell(sentence(reason(e)), "error");
      });
    });

    volume.addEventListener("input", function () {
      mpv.setProperty("volume", Number(volume.value), player.generation).then(undefined, function (e) {
        tell(sentence(reason(e)), "error");
      });
    });

    stop.addEventListener("click", function () {
      var generation = player.generation;
      // The slot is empty once the destroy has run, whatever it answers.
      mpv.destroy(generation).then(
        function () {
          if (generation !== player.generation) return;
          reset();
          tell("Stopped.");
        },
        function (error) {
          if (generation !== player.generation) return;
          reset();
          tell(sentence(reason(error)), "error");
        }
      );
    });

    // The keys of a desktop player: Space plays and pauses, F toggles fullscreen, the arrows seek
    // 10 s. Not while the user types in a field; the volume slider keeps its own arrows.
    function typing(target) {
      return !!(
        target &&
        target.closest &&
        target.closest("input:not([type=range]), textarea, select, [contenteditable]:not([contenteditable=false])")
      );
    }

    document.addEventListener("keydown", function (event) {
      if (event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
      if (typing(event.target)) return;
      var open = player.generation !== null;
      switch (event.key) {
        case " ":
          if (!open) return;
          // Also keeps a focused button from taking the key as a click.
          event.preventDefault();
          if (!event.repeat) togglePause();
          break;
        case "f":
        case "F":
          event.preventDefault();
          if (!event.repeat) windowControls.toggleFullscreen();
          break;
        case "ArrowLeft":
        case "ArrowRight":
          if (!open || event.target === volume) return;
          event.preventDefault();
          seekBy(event.key === "ArrowLeft" ? -10 : 10);
          break;
      }
    });

    // A click on the video plays or pauses, a double click toggles fullscreen. The video box lies
    // under the page's other content, so a click is the video's by where it lands.
    function onVideo(event) {
      if (player.generation === null || event.button !== 0) return false;
      var target = event.target;
      if (target && target.closest && target.closest("a, button, input, label, .titlebar, .controls, .status")) {
        return false;
      }
      var box = video.getBoundingClientRect();
      return (
        event.clientX >= box.left && event.clientX < box.right && event.clientY >= box.top && event.clientY < box.bottom
      );
    }

    // The first click of a double click has already played or paused: the double click undoes
    // that, once the first request has gone through.
    var firstClick = null;
    document.addEventListener("click", function (event) {
      if (event.detail > 1 || !onVideo(event)) return;
      firstClick = {
        generation: player.generation,
        paused: player.paused,
        ended: player.ended,
        asked: togglePause(),
      };
    });
    document.addEventListener("dblclick", function (event) {
      if (!onVideo(event)) return;
      var first = firstClick;
      firstClick = null;
      if (first && first.generation === player.generation && !first.ended) {
        first.asked.then(function () {
          if (first.generation !== player.generation) return;
          mpv.setProperty("pause", first.paused, first.generation).then(undefined, failedFor(first.generation));
        });
      }
      windowControls.toggleFullscreen();
    });

    // In fullscreen the title bar, the status line and the controls float over the video; while it
    // plays they hide when the pointer has rested for a while, and come back when it moves.
    var IDLE_MS = 3000;
    var idleTimer = 0;
    var pointer = null;
    var overControls = false;

    function floating() {
      return root.classList.contains("fullscreen") && root.classList.contains("playing");
    }

    function wake() {
      clearTimeout(idleTimer);
      root.classList.remove("idle");
      if (!floating() || player.paused || player.ended) return;
      idleTimer = setTimeout(function () {
        if (floating() && !player.paused && !player.ended && !overControls) root.classList.add("idle");
      }, IDLE_MS);
    }

    document.addEventListener("mousemove", function (event) {
      // WebKit also sends moves of its own when the layout changes under a resting pointer.
      if (pointer && pointer.x === event.screenX && pointer.y === event.screenY) return;
      pointer = { x: event.screenX, y: event.screenY };
      var target = event.target;
      overControls = !!(target && target.closest && target.closest(".titlebar, .controls"));
      wake();
    });
    // A pointer that left the window rests over nothing of ours. It leaves also when another
    // window comes over it, which is no move: controls already hidden stay so.
    document.documentElement.addEventListener("mouseleave", function () {
      overControls = false;
      if (!root.classList.contains("idle")) wake();
    });
    var wasFloating = false;
    new MutationObserver(function () {
      if (floating() === wasFloating) return;
      wasFloating = floating();
      wake();
    }).observe(root, { attributes: true, attributeFilter: ["class"] });

    function number(value) {
      return typeof value === "number" && isFinite(value) ? value : 0;
    }

    function property(name, value) {
      if (name === "time-pos") {
        player.time = number(value);
        if (!seeking) seek.value = player.time;
        showTime();
      } else if (name === "duration") {
        player.duration = number(value);
        seek.max = player.duration;
        showTime();
      } else if (name === "pause") {
        player.paused = value === true;
        showPause();
      } else if (name === "eof-reached") {
        var ended = value === true;
        if (ended === player.ended) return;
        player.ended = ended;
        if (ended) tell("Finished.");
        else if (status.textContent === "Finished.") tell("");
        showPause();
      } else if (name === "volume" && typeof value === "number") {
        volume.value = value;
      }
    }

    function handle(event) {
      if (event.generation !== player.generation) return;
      switch (event.type) {
        case "property":
          property(event.name, event.value);
          break;
        case "start-file":
          player.loaded = false;
          tell("Opening…");
          break;
        case "file-loaded":
          player.loaded = true;
          tell("");
          if (handOff && handOff.generation === event.generation) {
            handOff = null;
            keysToPlayer();
          }
          break;
        case "eof":
          if (event.reason === "eof") tell("Finished.");
          else if (event.reason === "error") {
            handOff = null;
            tell("The file could not be played.", "error");
          }
          break;
        case "error":
          handOff = null;
          tell(sentence(event.message || "the player reported an error"), "error");
          break;
      }
    }

    mpv.subscribe(function (event) {
      if (!event || typeof event !== "object") return;
      if (player.generation === null && player.starting) early.push(event);
      else handle(event);
    });

    reset();
    tell("Enter the path of a local file or a URL to play it here.");
  })();

  // ---- Media servers on the network ----

  (function () {
    var p = panel("servers");

    function address(server) {
      if (server.advertisedLanUrl) return server.advertisedLanUrl;
      if (!server.addresses || !server.addresses.length) return null;
      return (server.tls ? "https://" : "http://") + server.addresses[0] + ":" + server.port + "/";
    }

    function show(list) {
      var servers = Array.isArray(list) ? list : [];
      p.body.replaceChildren();
      if (!servers.length) {
        say(p, "No media servers found yet.");
        return;
      }
      say(p, servers.length === 1 ? "1 server found." : servers.length + " servers found.");
      var items = el("ul", "list");
      servers.forEach(function (server) {
        var url = address(server);
        var info = el("div", "info");
        info.append(el("span", "name", server.name));
        // The address and the version each get a line: one line cut the version off.
        if (url) {
          var where = el("span", "detail", url);
          where.title = url;
          info.append(where);
        }
        if (server.version) info.append(el("span", "detail", "version " + server.version));
        var item = el("li", "item");
        item.append(info);
        if (url) {
          item.append(
            button("Open", function () {
              return desktop.window.openExternal(url).then(undefined, failed(p));
            })
          );
        }
        items.append(item);
      });
      p.body.append(items);
    }

    var load = latest(desktop.discovery.list, show, function (error) {
      unavailable(p, error);
    });
    desktop.discovery.subscribe(function (event) {
      if (event && event.kind === "discovery-changed") load();
    });
    load();
  })();

  // ---- Account ----

  // The stored identity shows at once, without the network, so that an offline start still says
  // who is signed in; the refresh that confirms the session with the cloud follows, and its
  // answer replaces what is shown.
  (function () {
    var p = panel("account");
    var auth = desktop.auth;
    var generation = 0; // only the latest load, sign-in or sign-out shows its answer
    var signingIn = false;

    function who(identity) {
      return identity.name || identity.email || identity.id;
    }

    function signedIn(identity, note) {
      p.body.replaceChildren();
      say(p, "Signed in as " + who(identity) + ".");
      if (identity.name && identity.email) p.body.append(el("p", "detail", identity.email));
      if (note) p.body.append(el("p", "detail note", note));
      p.actions.replaceChildren(button("Sign out", signOut));
    }

    function signedOut(ended) {
      p.body.replaceChildren();
      say(p, ended ? "The session of " + who(ended) + " has ended. Sign in again." : "Not signed in.");
      p.actions.replaceChildren(button("Sign in", signIn, "primary"));
    }

    function optional(promise) {
      return promise.then(undefined, function () {
        return null;
      });
    }

    // No live session: the cloud ended it, it is still stored (the cloud could not confirm it
    // just now), or there is none. `stored` is whether to look for it again.
    function withoutLiveState(mine, stored) {
      var asks = [optional(auth.sessionEnded()), stored ? optional(auth.storedIdentity()) : null];
      return Promise.all(asks).then(function (found) {
        if (mine !== generation) return;
        if (found[0]) signedOut(found[0]);
        else if (found[1]) signedIn(found[1], "Not confirmed with the mirn cloud just now.");
        else signedOut(null);
      });
    }

    function load() {
      var mine = ++generation;
      return auth.storedIdentity().then(
        function (stored) {
          if (mine !== generation) return;
          if (!stored) return withoutLiveState(mine, false);
          signedIn(stored);
          return auth.getState().then(
            function (state) {
              if (mine !== generation) return;
              if (state && state.identity) signedIn(state.identity);
              else return withoutLiveState(mine, true);
            },
            function (error) {
              if (mine === generation) signedIn(stored, sentence(reason(error)));
            }
          );
        },
        function (error) {
          if (mine === generation) unavailable(p, error);
        }
      );
    }

    function signIn() {
      var mine = ++generation;
      signingIn = true;
      p.body.replaceChildren();
      say(p, "Waiting for you to approve the sign-in in your browser…");
      return auth.signIn({ showCode: true }).then(
        function (state) {
          signingIn = false;
          if (mine !== generation) return;
          if (state && state.identity) signedIn(state.identity);
          else load();
        },
        function (error) {
          signingIn = false;
          if (mine !== generation) return;
          p.body.replaceChildren();
          var raw = reason(error);
          // The desktop's own text for a request that got no answer from the cloud.
          var offline = raw.indexOf("could not reach the mirn cloud: ") === 0;
          trouble(p, offline ? "No connection to the mirn cloud." : headline(raw), raw, false);
        }
      );
    }

    function signOut() {
      var mine = ++generation;
      return auth.signOut().then(
        function () {
          if (mine === generation) signedOut(null);
        },
        function (error) {
          if (mine === generation) failed(p)(error);
        }
      );
    }

    // The code of the sign-in that runs; a late event of one that ended shows nothing.
    function showCode(code) {
      if (!signingIn || !code || !code.user_code) return;
      if (!code.browser_opened) say(p, "Waiting for you to approve the sign-in…");
      var box = el("div", "code");
      box.append(
        el(
          "p",
          null,
          code.browser_opened
            ? "Your browser opens the approval page. If it asks for a code, enter:"
            : "Open this address in a browser and enter the code:"
        )
      );
      box.append(el("p", "user-code", code.user_code));
      box.append(el("p", "detail", code.verification_uri));
      p.body.replaceChildren(box);
    }

    auth.subscribe(function (event) {
      if (event && event.kind === "auth-sign-in-code") showCode(event.value);
    });
    load();
  })();

  // ---- Updates ----

  (function () {
    var p = panel("updates");
    var updates = desktop.updates;
    // Every change of the state arrives as an event too, so an answer is shown only when no event
    // came while it was on its way: the events are as new as the answer, or newer.
    var events = 0;

    function unlessNewer(show) {
      var at = events;
      return function (state) {
        if (events === at) show(state);
      };
    }

    // A check the user asked for shows "Checking…" at once and for long enough to be seen (one
    // without a connection fails within milliseconds), then its result: the answer, or the
    // latest event when any came meanwhile (every change comes as an event, the last one too;
    // only a check that changed nothing comes back as the answer alone).
    var CHECKING_MS = 700;
    var asked = null;
    var newest = null;

    function check() {
      var mine = (asked = { since: Date.now(), events: events });
      show({ state: "checking" });
      function done(outcome) {
        setTimeout(function () {
          if (asked !== mine) return;
          asked = null;
          if (events > mine.events) show(newest);
          else outcome();
        }, Math.max(0, mine.since + CHECKING_MS - Date.now()));
      }
      return updates.check().then(
        function (state) {
          done(function () {
            show(state);
          });
        },
        function (error) {
          done(function () {
            show(null);
            trouble(p, headline(reason(error)), reason(error), false);
          });
        }
      );
    }

    function install() {
      say(p, "Installing…");
      return updates.install().then(undefined, function (error) {
        var raw = reason(error);
        // A failed install also comes as the error state, which says it as well or better.
        if (newest && newest.state === "error" && newest.message === raw) return;
        var shown = p.body.querySelector("details.details");
        if (shown) shown.remove();
        trouble(p, headline(raw), raw, false);
      });
    }

    function show(state) {
      var kind = state && state.state;
      var checkButton = button("Check for updates", check);
      var actions = [checkButton];
      p.body.replaceChildren();
      if (kind === "idle") {
        say(p, state.last_checked_ms ? "Up to date (checked " + when(state.last_checked_ms) + ")." : "Not checked yet.");
      } else if (kind === "checking") {
        say(p, "Checking for updates…");
        checkButton.disabled = true;
      } else if (kind === "available") {
        say(p, "Version " + state.version + " is available.");
        if (state.notes) p.body.append(el("p", "notes", state.notes));
        actions = [button("Install and restart", install, "primary"), checkButton];
      } else if (kind === "downloading") {
        say(p, "Downloading version " + state.version + "…");
        var bar = el("progress");
        if (typeof state.total === "number" && state.total > 0) {
          bar.max = state.total;
          bar.value = state.received;
        }
        p.body.append(bar);
        p.body.append(el("p", "detail", bytes(state.received) + (typeof state.total === "number" ? " of " + bytes(state.total) : "")));
        checkButton.disabled = true;
      } else if (kind === "ready") {
        say(p, "Version " + state.version + " is installed. Restarting…");
        actions = [];
      } else if (kind === "error") {
        // The desktop says when no answer came from the update host at all.
        var plain = state.unreachable === true ? "No connection to the update server." : headline(state.message);
        trouble(p, plain, state.message, state.user_initiated !== true);
      } else {
        say(p, "No update information.");
      }
      p.actions.replaceChildren.apply(p.actions, actions);
    }

    updates.subscribe(function (event) {
      if (!event || event.kind !== "update-state") return;
      events++;
      newest = event.value;
      // While a check the user asked for runs, its result waits until "Checking…" was seen.
      if (!asked) show(event.value);
    });
    updates.getState().then(unlessNewer(show), function (error) {
      unavailable(p, error);
    });
  })();

  // ---- Crash reports ----

  (function () {
    var p = panel("crashes");
    var diagnostics = desktop.diagnostics;
    var KINDS = { crash: "Crash", panic: "Internal error", unclean_exit: "Unexpected exit" };

    // A signal another process sent (kill, sigqueue, tgkill: si_code 0, -1 or -6) carries no
    // fault address: the kernel's record holds the sender's pid there (its low 32 bits, the
    // sender's uid above them), so the reason names the sender instead.
    function readable(line) {
      return line.replace(/\(si_code (0|-1|-6), address 0x([0-9a-fA-F]+)\)/, function (all, code, hex) {
        return "(si_code " + code + ", sent by process " + parseInt(hex.slice(-8), 16) + ")";
      });
    }

    function show(list) {
      var records = Array.isArray(list) ? list : [];
      p.body.replaceChildren();
      p.actions.replaceChildren();
      if (!records.length) {
        say(p, "No pending crash reports.");
        return;
      }
      say(p, records.length === 1 ? "1 crash report is pending." : records.length + " crash reports are pending.");
      var items = el("ul", "list");
      records.forEach(function (record) {
        var info = el("div", "info");
        info.append(el("span", "name", (KINDS[record.exit_kind] || record.exit_kind) + " · " + when(record.occurred_at)));
        var firstLine = readable(String(record.crash_reason || "").split("\n")[0]);
        var line = el("span", "detail", firstLine);
        line.title = readable(String(record.crash_reason || ""));
        info.append(line);
        info.append(el("span", "detail", "version " + record.app_version));
        var item = el("li", "item");
        item.append(info);
        items.append(item);
      });
      p.body.append(items);
      var ids = records.map(function (record) {
        return record.id;
      });
      // The start page has nowhere to send a report: the button takes them off this list.
      var dismiss = button("Dismiss", function () {
        return diagnostics.markCrashRecordsSent(ids).then(load, failed(p));
      });
      dismiss.title = "Take these reports off the list. Nothing is sent.";
      p.actions.append(dismiss);
    }

    var load = latest(diagnostics.pendingCrashRecords, show, function (error) {
      unavailable(p, error);
    });
    load();
  })();
})();
