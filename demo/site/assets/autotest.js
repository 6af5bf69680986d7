// Hooks for the end-to-end tests. They are active only when the demo server was started by a
// test, which puts <meta name="merivane-autotest" content="{...}"> into every page. The hooks
// never click anything: they report what the page shows and where its buttons are, and the
// test clicks those buttons with real pointer events.
(function () {
  var meta = document.querySelector('meta[name="merivane-autotest"]');
  var options = null;
  if (meta) {
    try { options = JSON.parse(meta.getAttribute("content") || "{}"); } catch (e) { options = {}; }
  }

  // Reports may reach the server out of order; "seq" gives the order in which the page sent them.
  var seq = 0;
  var load = Date.now() + "-" + Math.random().toString(36).slice(2);
  function report(obj) {
    if (!options) return;
    obj.page = location.pathname;
    obj.seq = ++seq;
    obj.load = load;
    fetch("/autotest/report", {
      method: "POST",
      keepalive: true,
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(obj)
    }).catch(function () {});
  }

  // Viewport rectangles of every element marked data-test, for pointer clicks.
  function layout() {
    var rects = {};
    document.querySelectorAll("[data-test]").forEach(function (el) {
      var r = el.getBoundingClientRect();
      rects[el.getAttribute("data-test")] = {
        x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
        width: Math.round(r.width), height: Math.round(r.height),
        disabled: !!el.disabled
      };
    });
    return rects;
  }

  // The test moves the pointer onto a button and waits for "hover" before it clicks, so it knows
  // that the page receives pointer events there; "click" tells it that the click landed.
  function marked(event) {
    var el = event.target.closest && event.target.closest("[data-test]");
    return el ? el.getAttribute("data-test") : null;
  }
  if (options) {
    document.addEventListener("mouseover", function (event) {
      var name = marked(event);
      if (name) report({ kind: "hover", name: name });
    });
    document.addEventListener("click", function (event) {
      var name = marked(event);
      if (name) report({ kind: "click", name: name });
    }, true);
  }

  // Content that arrives later (printer lists, results) moves buttons; report every change.
  var lastLayout = "";
  function watchLayout() {
    var now = JSON.stringify(layout());
    if (now !== lastLayout) {
      lastLayout = now;
      window.demoAutotest.reportLayout();
    }
  }
  if (options) setInterval(watchLayout, 200);

  window.demoAutotest = {
    enabled: !!options,
    options: options || {},
    report: report,
    reportLayout: function (extra) {
      if (!options) return;
      var obj = { kind: "layout", rects: layout(), dpr: window.devicePixelRatio };
      for (var k in extra || {}) obj[k] = extra[k];
      report(obj);
    }
  };
})();
