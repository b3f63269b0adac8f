// Layout probe: reports scrolling and layout facts of the document through debug_report.
(function () {
  "use strict";
  function report(message) {
    try {
      var internals = window.__DESKAPP_INTERNALS__;
      internals.invoke("debug_report", { message: String(message) }).catch(function () {
        console.log("debug_report rejected");
      });
    } catch (e) {
      console.log("debug_report rejected");
    }
  }
  function name(el) {
    if (!el || !el.tagName) return String(el);
    var cls = typeof el.className === "string" ? el.className.split(/\s+/)[0] : "";
    return el.tagName.toLowerCase() + (cls ? "." + cls : "");
  }
  function describe(el) {
    if (!el) return null;
    var style = getComputedStyle(el);
    return {
      t: name(el),
      sh: el.scrollHeight,
      ch: el.clientHeight,
      st: el.scrollTop,
      oy: style.overflowY,
      pos: style.position
    };
  }
  function tall(limit) {
    var found = [];
    if (!document.body) return found;
    var all = document.body.querySelectorAll("*");
    for (var i = 0; i < all.length && found.length < limit; i++) {
      if (all[i].scrollHeight - all[i].clientHeight > 40) found.push(all[i]);
    }
    return found;
  }
  try {
    if (!window.__mirnProbe) {
      window.__mirnProbe = true;
      window.addEventListener("wheel", function (ev) {
        report("wheel dY=" + ev.deltaY + " mode=" + ev.deltaMode + " prevented=" +
               ev.defaultPrevented + " target=" + name(ev.target));
      }, { capture: true, passive: true });
      window.addEventListener("scroll", function (ev) {
        report("scrolled: " + (ev.target === document ? "document" : name(ev.target)));
      }, { capture: true, passive: true });
      var targets = [document.scrollingElement].concat(tall(3)).filter(Boolean);
      var before = targets.map(function (el) { return el.scrollTop; });
      targets.forEach(function (el) { el.scrollBy(0, 120); });
      setTimeout(function () {
        var after = targets.map(function (el) { return el.scrollTop; });
        report("scrollBy test before=" + JSON.stringify(before) + " after=" + JSON.stringify(after));
        targets.forEach(function (el, i) { el.scrollTop = before[i]; });
      }, 250);
    }
    report(JSON.stringify({
      doc: describe(document.scrollingElement),
      body: describe(document.body),
      tall: tall(5).map(describe)
    }));
  } catch (e) {
    report("probe failed: " + e);
  }
})();
