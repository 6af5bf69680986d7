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

  function report(obj) {
    if (!options) return;
    obj.page = location.pathname;
    fetch("/autotest/report", {
      method: "POST",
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
