// The print center: uses the Merivane bridge (a WebSocket on 127.0.0.1:16888) the way any CRM
// page would. The bridge answers the requests of one connection in the order they were sent and
// carries no request identifiers, so replies are matched to the oldest request still waiting.
// "printerList" (the greeting), "updaterStatus" (pushed by an update run) and "printJobStatus"
// (pushed for a print sent with "track": true, matched by its requestId) are not replies.
// A "cancelPrintJob" that worked gets no reply (its job's "canceled" status follows); one that
// failed gets an "error" whose text says so.
(function () {
  "use strict";

  var BRIDGE_URL = "ws://127.0.0.1:16888";
  var CRM_ORIGIN = "http://127.0.0.1:18080";
  var RECONNECT_MS = 3000;
  var DEFAULT_FOLDER = "taviroprint";
  var DOCS = {
    invoice: { path: "/samples/invoice-a4.pdf", paper: "210x297mm" },
    receipt: { path: "/samples/receipt-80x200.pdf", paper: "80x200mm" }
  };
  var REPLIES = {
    printPdf: ["printSuccess", "printError", "downloadError", "directoryCreationError"],
    getDirectorySize: ["getDirectorySize", "error"],
    clearDirectory: ["clearDirectory", "error"],
    clearCache: ["clearCacheSuccess"],
    getPrinterCapabilities: ["getPrinterCapabilities", "error"],
    cancelPrintJob: ["error"]
  };
  var CANCEL_FAILED = "取消打印任务失败";
  var PRINT_FAILURES = {
    printError: "打印失败",
    downloadError: "下载失败",
    directoryCreationError: "无法创建打印文件夹"
  };
  var UPDATE_WORDS = {
    checking: ["检查中", "warn"], latest: ["已是最新", "ok"], available: ["发现新版本", "warn"],
    downloaded: ["已下载", "warn"], installing: ["安装中", "warn"], cancelled: ["已取消", "bad"],
    error: ["更新失败", "bad"]
  };
  var PRINTER_STATUS = { idle: "空闲", processing: "打印中", stopped: "已停止" };
  var JOB_STATES = {
    queued: ["排队中", "warn"], held: ["已挂起", "warn"], printing: ["正在打印", "warn"],
    completed: ["已完成", "ok"], failed: ["失败", "bad"], canceled: ["已取消", "bad"]
  };
  var FINAL_STATES = ["completed", "failed", "canceled"];
  var DUPLEX = { none: "单面", "long-edge": "双面（长边翻转）", "short-edge": "双面（短边翻转）" };
  // Waiting this long for a tracked print's first status means the client does not report any.
  var FIRST_STATUS_MS = 10000;

  var $ = function (id) { return document.getElementById(id); };
  var autotest = window.demoAutotest;

  // ---- Small helpers -------------------------------------------------------------------------

  function now() {
    var d = new Date();
    var pad = function (n, w) { return String(n).padStart(w || 2, "0"); };
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds()) + "." + pad(d.getMilliseconds(), 3);
  }

  function formatBytes(n) {
    var text = Number(n).toLocaleString("en-US") + " 字节";
    if (n >= 1024 * 1024) return text + "（" + (n / 1024 / 1024).toFixed(1) + " MB）";
    if (n >= 1024) return text + "（" + (n / 1024).toFixed(1) + " KB）";
    return text;
  }

  function setResult(el, state, html) {
    el.setAttribute("data-state", state);
    el.innerHTML = "";
    html.forEach(function (part) {
      if (typeof part === "string") el.appendChild(document.createTextNode(part));
      else { var b = document.createElement("b"); b.textContent = part.b; el.appendChild(b); }
    });
  }

  function view() {
    return {
      connection: $("conn-state").textContent,
      printers: currentPrinters.map(function (p) { return p.name; }),
      printerSource: $("printer-source").textContent,
      printResult: $("print-result").textContent,
      options: optionsView(),
      jobs: jobs.map(jobView),
      folderResult: $("folder-result").textContent,
      cacheResult: $("cache-result").textContent,
      updateState: $("update-pill").textContent,
      updateMessage: $("update-message").textContent
    };
  }

  // ---- Message log ---------------------------------------------------------------------------

  var logCount = 0;
  function log(dir, type, text, bad) {
    var li = document.createElement("li");
    li.className = dir + (bad ? " bad" : "");
    [["time", now()], ["dir", { out: "→", "in": "←", event: "•" }[dir]], ["type", type], ["text", text]]
      .forEach(function (cell) {
        var span = document.createElement("span");
        span.className = cell[0];
        span.textContent = cell[1];
        if (cell[0] === "type") span.title = type;
        li.appendChild(span);
      });
    var list = $("log");
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 500) list.removeChild(list.lastChild);
    $("log-count").textContent = String(++logCount);
    if (autotest.enabled) {
      // After the message has been handled (replies settle their promises in later tasks).
      var entry = { dir: dir, type: type, text: text, bad: !!bad };
      setTimeout(function () { autotest.report({ kind: "log", entry: entry, view: view() }); }, 0);
    }
  }

  // ---- The bridge connection -----------------------------------------------------------------

  var ws = null;
  var wanted = true;
  var retryTimer = null;
  var pending = [];   // requests waiting for their reply, oldest first

  function setConnection(state, detail) {
    var pill = $("conn-state");
    var labels = { connecting: ["连接中…", "warn"], open: ["已连接", "ok"], closed: ["未连接", "bad"] };
    pill.textContent = labels[state][0];
    pill.className = "pill " + labels[state][1];
    $("conn-detail").textContent = detail;
    ["btn-size", "btn-clear-folder", "btn-clear-cache", "btn-update"].forEach(function (id) {
      $(id).disabled = state !== "open";
    });
    refreshPrintButton();
    $("btn-disconnect").disabled = state === "closed";
    if (autotest.enabled) autotest.reportLayout({ connection: state });
  }

  function connect() {
    clearTimeout(retryTimer);
    wanted = true;
    if (ws && ws.readyState <= WebSocket.OPEN) return;
    var socket;
    try {
      socket = new WebSocket(BRIDGE_URL);
    } catch (e) {
      setConnection("closed", "无法创建连接: " + e.message);
      return;
    }
    ws = socket;
    setConnection("connecting", "正在连接 " + BRIDGE_URL);
    socket.onopen = function () {
      if (ws !== socket) return;
      setConnection("open", "已连接，等待打印机列表");
      log("event", "open", "已连接到 " + BRIDGE_URL);
    };
    socket.onmessage = function (event) {
      if (ws === socket) receive(event.data);
    };
    socket.onclose = function (event) {
      if (ws !== socket) return;
      ws = null;
      var failed = pending;
      pending = [];
      failed.forEach(function (p) { p.reject(new Error("连接已断开，未收到回复")); });
      detachJobs();
      var why = "连接已关闭（代码 " + event.code + "）";
      if (wanted) {
        why += "，" + RECONNECT_MS / 1000 + " 秒后重试。请确认 Merivane 客户端正在运行";
        // The bridge accepts pages of the CRM's own origin only.
        why += location.origin === CRM_ORIGIN ? "。" : "，并通过 " + CRM_ORIGIN + " 打开本页。";
        retryTimer = setTimeout(connect, RECONNECT_MS);
      }
      setConnection("closed", why);
      log("event", "close", "代码 " + event.code + (event.reason ? "，" + event.reason : ""), event.code !== 1000);
    };
  }

  // Drops the current connection (its waiting requests fail) and opens a new one.
  function reconnect() {
    var old = ws;
    ws = null;
    if (old) {
      old.onclose = null;
      old.close(1000, "reconnect");
      var failed = pending;
      pending = [];
      failed.forEach(function (p) { p.reject(new Error("连接已重建，未收到回复")); });
      detachJobs();
      log("event", "close", "页面重新连接");
    }
    connect();
  }

  function disconnect() {
    wanted = false;
    clearTimeout(retryTimer);
    if (ws) ws.close(1000, "page");
  }

  // Sends one request; resolves with its reply (or at once for requests without a reply).
  function send(message) {
    return new Promise(function (resolve, reject) {
      if (!ws || ws.readyState !== WebSocket.OPEN) {
        reject(new Error("未连接到本机桥接，请确认 Merivane 客户端正在运行"));
        return;
      }
      var text = JSON.stringify(message);
      var expects = REPLIES[message.type];
      if (expects) pending.push({ type: message.type, expects: expects, resolve: resolve, reject: reject });
      ws.send(text);
      log("out", message.type, text);
      if (!expects) resolve(null);
    });
  }

  function receive(text) {
    var message = null;
    try { message = JSON.parse(text); } catch (e) { /* shown below */ }
    if (!message || typeof message !== "object" || typeof message.type !== "string") {
      log("in", "（无法识别）", text, true);
      return;
    }
    var type = message.type;
    var bad = type === "error" || !!PRINT_FAILURES[type] ||
      (type === "updaterStatus" && message.data === "error") ||
      (type === "printJobStatus" && message.data && message.data.state === "failed");
    log("in", type, text, bad);
    if (type === "printerList") {
      showPrinters(Array.isArray(message.data) ? message.data : [], "连接问候（printerList）");
      $("conn-detail").textContent = "已连接";
      return;
    }
    if (type === "updaterStatus") {
      showUpdate(message);
      return;
    }
    if (type === "printJobStatus") {
      showJobStatus(message.data);
      return;
    }
    if (type === "error" && typeof message.message === "string" && message.message.indexOf(CANCEL_FAILED) === 0) {
      for (var i = 0; i < pending.length; i++) {
        if (pending[i].type === "cancelPrintJob") {
          pending.splice(i, 1)[0].resolve(message);
          return;
        }
      }
    }
    // A cancel still waiting when another request's reply comes has worked.
    while (pending.length && pending[0].type === "cancelPrintJob") pending.shift().resolve(null);
    var head = pending[0];
    if (head && head.expects.indexOf(type) >= 0) {
      pending.shift();
      head.resolve(message);
    } else {
      log("event", "未匹配", "收到 " + type + "，但没有等待它的请求", true);
    }
  }

  // ---- Printers ------------------------------------------------------------------------------

  var currentPrinters = [];
  var presetPrinter = null;

  function showPrinters(list, source) {
    currentPrinters = list.filter(function (p) { return p && typeof p.name === "string"; });
    $("printer-empty").hidden = currentPrinters.length > 0;
    $("printer-empty").textContent = "本机没有可用的打印机。";
    $("printer-count").textContent = currentPrinters.length + " 台";
    $("printer-count").className = "pill " + (currentPrinters.length ? "ok" : "warn");
    $("printer-source").textContent = "来自" + source + " · " + now().slice(0, 8);

    var select = $("printer");
    var keep = presetPrinter !== null ? presetPrinter : select.value;
    select.innerHTML = "";
    var def = document.createElement("option");
    def.value = "";
    def.textContent = "系统默认打印机";
    select.appendChild(def);
    currentPrinters.forEach(function (p) {
      var option = document.createElement("option");
      option.value = p.name;
      option.textContent = (p.displayName || p.name) + (p.isDefault ? "（默认）" : "");
      select.appendChild(option);
    });
    if (currentPrinters.some(function (p) { return p.name === keep; })) {
      select.value = keep;
      presetPrinter = null;
    }
    showPrinterTable();
    printerChosen();
  }

  function showPrinterTable() {
    var body = document.querySelector("#printer-table tbody");
    body.innerHTML = "";
    var chosenName = $("printer").value;
    currentPrinters.forEach(function (p) {
      var row = document.createElement("tr");
      if (p.name === chosenName) row.className = "chosen";
      [["name", p.displayName || p.name], ["", p.description || "—"],
       ["", PRINTER_STATUS[p.status] || p.status || "—"], ["", p.isDefault ? "默认" : ""]]
        .forEach(function (cell) {
          var td = document.createElement("td");
          td.className = cell[0];
          td.textContent = cell[1];
          row.appendChild(td);
        });
      var td = document.createElement("td");
      var button = document.createElement("button");
      button.type = "button";
      button.className = "small-button";
      button.setAttribute("data-test", "choose:" + p.name);
      button.textContent = p.name === chosenName ? "已选用" : "选用";
      button.disabled = p.name === chosenName;
      button.addEventListener("click", function () {
        $("printer").value = p.name;
        printerChosen();
      });
      td.appendChild(button);
      row.appendChild(td);
      body.appendChild(row);
    });
  }

  function getPrinters() {
    if (!window.__MERIVANE__) return;
    log("out", "get_printers", "页面命令 window.__MERIVANE__.invoke(\"get_printers\")");
    window.__MERIVANE__.invoke("get_printers").then(function (list) {
      log("in", "get_printers", JSON.stringify(list));
      showPrinters(Array.isArray(list) ? list : [], "页面命令 get_printers");
    }, function (err) {
      log("in", "get_printers", "失败: " + err, true);
      $("get-printers-note").textContent = "读取失败: " + err;
    });
  }

  // ---- What the chosen printer can do --------------------------------------------------------

  // caps: the chosen printer's getPrinterCapabilities data once it came; state: "idle" (not
  // asked yet), "loading", "ok" or "bad" (the bridge's error text in `error`).
  var capability = { state: "idle", printer: null, caps: null, error: "" };
  var capabilityAsks = 0;
  var paperPicked = false;  // by the user, since the document was chosen

  function printerChosen() {
    showPrinterTable();
    var printer = $("printer").value;
    var ask = ++capabilityAsks;
    capability = { state: "loading", printer: printer, caps: null, error: "" };
    showCapabilities();
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      capability.state = "idle";
      showCapabilities();
      return;
    }
    var message = { type: "getPrinterCapabilities" };
    if (printer) message.printer = printer;
    send(message).then(function (reply) {
      if (ask !== capabilityAsks) return;  // another printer was chosen meanwhile
      if (reply.type === "error") {
        capability = { state: "bad", printer: printer, caps: null, error: String(reply.message) };
      } else {
        capability = { state: "ok", printer: printer, caps: reply.data || {}, error: "" };
      }
      showCapabilities();
    }, function (err) {
      if (ask !== capabilityAsks) return;
      capability = { state: "bad", printer: printer, caps: null, error: err.message };
      showCapabilities();
    });
  }

  function mm(n) {
    return String(Math.round(Number(n) * 10) / 10);
  }

  function fillSelect(select, choices, keep) {
    select.innerHTML = "";
    choices.forEach(function (c) {
      var option = document.createElement("option");
      option.value = c[0];
      option.textContent = c[1];
      select.appendChild(option);
    });
    if (choices.some(function (c) { return c[0] === keep; })) select.value = keep;
  }

  // A size given as "W x H unit" in millimetres, or null.
  function sizeInMm(text) {
    var m = /^\s*([\d.]+)\s*[x×*]\s*([\d.]+)\s*(mm|cm|in)?\s*$/i.exec(text || "");
    if (!m) return null;
    var unit = { mm: 1, cm: 10, "in": 25.4 }[(m[3] || "mm").toLowerCase()];
    return [parseFloat(m[1]) * unit, parseFloat(m[2]) * unit];
  }

  // The paper choice for a document of `size` (mm) on this printer: one of its media (within
  // 1 mm, either way round, as the bridge matches), else a custom size inside its range, else
  // the printer's default paper.
  function paperFor(size, caps) {
    if (!size) return { value: "" };
    var near = function (a, b) { return Math.abs(a - b) <= 1; };
    var media = Array.isArray(caps.media) ? caps.media : [];
    for (var i = 0; i < media.length; i++) {
      var m = media[i];
      if ((near(m.width, size[0]) && near(m.height, size[1])) ||
          (near(m.width, size[1]) && near(m.height, size[0]))) return { value: m.name };
    }
    var c = caps.customMedia;
    if (c && size[0] >= c.minWidth && size[0] <= c.maxWidth && size[1] >= c.minHeight && size[1] <= c.maxHeight) {
      return { value: "custom", text: mm(size[0]) + "x" + mm(size[1]) + "mm" };
    }
    return { value: "" };
  }

  function showCapabilities() {
    var caps = capability.caps;
    var paper = $("paper"), tray = $("tray"), duplex = $("duplex"), copies = $("copies");
    var gray = $("grayscale");
    var line = $("caps");
    var who = capability.printer || "系统默认打印机";

    if (capability.state !== "ok") {
      var waiting = capability.state === "loading" ? "正在读取…" : "—";
      fillSelect(paper, capability.state === "bad" ? [["", "打印机默认纸张"], ["custom", "自定义…"]]
        : [["", waiting]], paper.value);
      fillSelect(tray, [["", capability.state === "bad" ? "自动选择" : waiting]], "");
      fillSelect(duplex, [["", capability.state === "bad" ? "打印机默认" : waiting]], "");
      tray.disabled = duplex.disabled = true;
      paper.disabled = capability.state !== "bad";
      copies.min = 1;
      copies.max = 99;
      gray.disabled = false;
      $("grayscale-label").textContent = "黑白打印";
      $("custom-range").textContent = "";
      if (capability.state === "bad") {
        line.setAttribute("data-state", "bad");
        line.textContent = "读取 " + who + " 的能力失败：" + capability.error;
      } else {
        line.setAttribute("data-state", capability.state === "loading" ? "busy" : "idle");
        line.textContent = capability.state === "loading" ? "正在读取 " + who + " 的能力…" : "连接桥接后读取打印机能力。";
      }
    } else {
      var media = Array.isArray(caps.media) ? caps.media : [];
      var choices = media.map(function (m) {
        return [m.name, (m.displayName || m.name) + "（" + mm(m.width) + " × " + mm(m.height) + " mm）"];
      });
      choices.push(["", "打印机默认纸张"]);
      var custom = caps.customMedia;
      if (custom) choices.push(["custom", "自定义…"]);
      // The paper the user picked stays when this printer offers it too; otherwise the one
      // that fits the chosen document.
      var before = paper.value;
      fillSelect(paper, choices, null);
      paper.disabled = false;
      if (paperPicked && choices.some(function (c) { return c[0] === before; })) {
        paper.value = before;
      } else {
        var wish = paperFor(sizeInMm(docPaper()), caps);
        if (wish.value === "custom") $("custom-paper").value = wish.text;
        paper.value = wish.value;
      }
      $("custom-range").textContent = custom
        ? "可用 " + mm(custom.minWidth) + "×" + mm(custom.minHeight) + " 至 " +
          mm(custom.maxWidth) + "×" + mm(custom.maxHeight) + " mm" : "";

      var trays = Array.isArray(caps.trays) ? caps.trays : [];
      if (trays.length) {
        fillSelect(tray, [["", "自动选择"]].concat(trays.map(function (t) {
          return [t.name, t.displayName || t.name];
        })), tray.value);
        tray.disabled = false;
      } else {
        fillSelect(tray, [["", "打印机未报告纸盒"]], "");
        tray.disabled = true;
      }

      if (caps.duplex) {
        fillSelect(duplex, ["none", "long-edge", "short-edge"].map(function (d) { return [d, DUPLEX[d]]; }),
          duplex.value);
        duplex.disabled = false;
      } else {
        fillSelect(duplex, [["none", "单面（不支持双面）"]], "none");
        duplex.disabled = true;
      }

      var range = caps.copies || {};
      copies.min = range.min > 0 ? range.min : 1;
      copies.max = range.max > 0 ? range.max : 99;
      var n = parseInt(copies.value, 10);
      if (!(n >= copies.min)) copies.value = copies.min;
      else if (n > copies.max) copies.value = copies.max;
      copies.disabled = Number(copies.max) <= Number(copies.min);

      if (caps.color === false) {
        gray.checked = true;
        gray.disabled = true;
        $("grayscale-label").textContent = "仅黑白（打印机不支持彩色）";
      } else {
        gray.disabled = false;
        $("grayscale-label").textContent = "黑白打印";
      }

      line.setAttribute("data-state", "ok");
      line.textContent = (caps.name || who) + " 的能力：" + media.length + " 种纸张" +
        (custom ? "，可自定义尺寸" : "") + " · " + (trays.length ? trays.length + " 个纸盒" : "无纸盒") +
        " · " + (caps.duplex ? "可双面" : "仅单面") + " · " + (caps.color === false ? "仅黑白" : "彩色") +
        " · " + copies.min + "–" + copies.max + " 份";
    }
    $("custom-paper-field").hidden = paper.value !== "custom";
    refreshPrintButton();
    updateRequestPreview();
  }

  function optionsView() {
    var values = function (select) {
      return Array.prototype.map.call(select.options, function (o) { return { value: o.value, label: o.textContent }; });
    };
    return {
      capabilities: capability.state,
      printer: capability.printer,
      error: capability.error,
      summary: $("caps").textContent,
      paper: values($("paper")),
      paperChosen: $("paper").value,
      trays: $("tray").disabled ? [] : values($("tray")).filter(function (o) { return o.value; }),
      duplex: values($("duplex")).map(function (o) { return o.value; }),
      duplexEnabled: !$("duplex").disabled,
      copies: { min: Number($("copies").min), max: Number($("copies").max) },
      grayscaleOnly: $("grayscale").disabled
    };
  }

  // ---- Printing ------------------------------------------------------------------------------

  var printing = false;
  var printCount = 0;

  function chosen(name) {
    var el = document.querySelector('input[name="' + name + '"]:checked');
    return el ? el.value : "";
  }

  // The paper size of the chosen sample document ("W x H mm"), null for another PDF.
  function docPaper() {
    var doc = DOCS[chosen("doc")];
    return doc ? doc.paper : null;
  }

  function pdfUrl() {
    var doc = chosen("doc");
    var path = doc === "custom" ? $("custom-url").value.trim() : DOCS[doc].path;
    if (!path) return "";
    try { return new URL(path, location.href).href; } catch (e) { return path; }
  }

  function refreshPrintButton() {
    var open = !!ws && ws.readyState === WebSocket.OPEN;
    $("btn-print").disabled = !open || printing || capability.state === "loading";
  }

  function buildPrintRequest(requestId) {
    var options = { printer: $("printer").value };
    var paper = $("paper").value === "custom" ? $("custom-paper").value.trim() : $("paper").value;
    if (paper) options.paperSize = paper;
    if (!$("tray").disabled && $("tray").value) options.tray = $("tray").value;
    if (!$("duplex").disabled && $("duplex").value) options.duplex = $("duplex").value;
    options.orientation = chosen("orientation");
    var copies = parseInt($("copies").value, 10);
    options.copies = isFinite(copies) && copies > 0 ? copies : 1;
    options.grayscale = $("grayscale").checked;
    return {
      type: "printPdf",
      data: { pdfUrl: pdfUrl(), printerOptions: options, requestId: requestId, track: true }
    };
  }

  function updateRequestPreview() {
    var request = buildPrintRequest("pc-" + (printCount + 1));
    $("print-request").textContent = JSON.stringify(request, null, 2);
    $("preview").href = request.data.pdfUrl || "#";
  }

  function selectDoc(doc) {
    var radio = document.querySelector('input[name="doc"][value="' + doc + '"]');
    if (!radio) return;
    radio.checked = true;
    $("custom-url-field").hidden = doc !== "custom";
    paperPicked = false;
    if (capability.state === "ok" && DOCS[doc]) {
      var wish = paperFor(sizeInMm(DOCS[doc].paper), capability.caps);
      if (wish.value === "custom") $("custom-paper").value = wish.text;
      $("paper").value = wish.value;
    }
    $("custom-paper-field").hidden = $("paper").value !== "custom";
    updateRequestPreview();
  }

  function print(event) {
    event.preventDefault();
    var request = buildPrintRequest("pc-" + (printCount + 1));
    var result = $("print-result");
    if (!request.data.pdfUrl) {
      setResult(result, "bad", ["请先填写 PDF 链接"]);
      return;
    }
    printCount++;
    printing = true;
    refreshPrintButton();
    var printer = request.data.printerOptions.printer || "系统默认打印机";
    var job = addJob(request, printer);
    setResult(result, "busy", ["正在下载并打印到 ", { b: printer }, " …"]);
    send(request).then(function (reply) {
      if (reply.type === "printSuccess") {
        setResult(result, "ok", [{ b: "打印成功" }, " · " + printer + " · " + reply.data]);
        jobSubmitted(job, String(reply.data));
      } else {
        setResult(result, "bad", [{ b: PRINT_FAILURES[reply.type] + "：" }, String(reply.data)]);
        jobRefused(job, PRINT_FAILURES[reply.type] + "：" + String(reply.data));
      }
    }, function (err) {
      setResult(result, "bad", [{ b: "未能打印：" }, err.message]);
      jobRefused(job, "未能打印：" + err.message);
    }).then(function () {
      printing = false;
      refreshPrintButton();
      updateRequestPreview();
      if (autotest.enabled) autotest.reportLayout();
    });
  }

  // ---- What became of each print -------------------------------------------------------------

  // Newest first. A job follows the bridge's printJobStatus messages for its requestId until
  // a final state; its steps are the states and reasons in the order they came.
  var jobs = [];

  function addJob(request, printer) {
    var doc = chosen("doc");
    var title = { invoice: "销售发票", receipt: "收银小票" }[doc] ||
      decodeURIComponent(request.data.pdfUrl.split("/").pop() || request.data.pdfUrl);
    var job = {
      requestId: request.data.requestId, jobId: null, printer: printer, title: title,
      state: "sending", final: false, steps: [], note: "正在下载并提交…", noteBad: false,
      canceling: false, detached: false, el: null
    };
    jobs.unshift(job);
    renderJob(job);
    return job;
  }

  function jobSubmitted(job, text) {
    if (job.state === "sending") job.state = "submitted";
    if (!job.steps.length) job.note = "已提交（" + text + "），等待打印系统的任务状态…";
    renderJob(job);
    setTimeout(function () {
      if (!job.steps.length && !job.detached) {
        job.note = "客户端没有报告这个任务的状态（它可能不支持跟踪打印任务）。";
        renderJob(job);
      }
    }, FIRST_STATUS_MS);
  }

  function jobRefused(job, text) {
    job.state = "refused";
    job.final = true;
    job.note = text;
    job.noteBad = true;
    renderJob(job);
  }

  function showJobStatus(data) {
    if (!data || typeof data !== "object") return;
    var job = null;
    for (var i = 0; i < jobs.length && !job; i++) {
      var j = jobs[i];
      if ((data.requestId !== undefined && j.requestId === data.requestId) ||
          (data.requestId === undefined && data.jobId !== undefined && j.jobId === data.jobId)) job = j;
    }
    if (!job) {
      log("event", "未匹配", "任务状态不属于本页的任何打印", true);
      return;
    }
    if (typeof data.jobId === "number") job.jobId = data.jobId;
    var state = String(data.state);
    job.state = state;
    job.steps.push({ time: now(), state: state, reason: typeof data.reason === "string" ? data.reason : "" });
    job.final = FINAL_STATES.indexOf(state) >= 0;
    if (job.final) job.canceling = false;
    if (job.final || (!job.noteBad && !job.canceling)) { job.note = ""; job.noteBad = false; }
    renderJob(job);
  }

  function cancelJob(job) {
    if (job.final || job.jobId === null || job.canceling) return;
    job.canceling = true;
    job.note = "正在取消任务 " + job.jobId + " …";
    job.noteBad = false;
    renderJob(job);
    send({ type: "cancelPrintJob", data: { jobId: job.jobId } }).then(function (reply) {
      job.canceling = false;
      if (reply && reply.type === "error") {
        job.note = String(reply.message);
        job.noteBad = true;
      } else if (!job.final) {
        job.note = "已请求取消，等待打印系统确认…";
        job.canceling = true;  // until "canceled" comes
      }
      renderJob(job);
    }, function (err) {
      job.canceling = false;
      job.note = "取消失败：" + err.message;
      job.noteBad = true;
      renderJob(job);
    });
  }

  // The connection that followed the jobs is gone; the client reports nothing more on them.
  function detachJobs() {
    jobs.forEach(function (job) {
      if (job.final || job.detached) return;
      job.detached = true;
      job.canceling = false;
      job.note = "连接已断开，客户端不再报告这个任务的状态。";
      job.noteBad = true;
      renderJob(job);
    });
  }

  function renderJob(job) {
    var li = job.el;
    if (!li) {
      li = job.el = document.createElement("li");
      li.className = "job";
      li.innerHTML = '<div class="job-head"><b class="job-title"></b><span class="job-meta muted small"></span>' +
        '<span class="spacer"></span><span class="pill job-state"></span>' +
        '<button type="button" class="small-button danger job-cancel">取消</button></div>' +
        '<ol class="steps job-steps"></ol><div class="job-note small"></div>';
      li.querySelector(".job-cancel").setAttribute("data-test", "cancel:" + job.requestId);
      li.querySelector(".job-cancel").addEventListener("click", function () { cancelJob(job); });
      var list = $("jobs");
      list.insertBefore(li, list.firstChild);
      $("jobs-empty").hidden = true;
    }
    li.querySelector(".job-title").textContent = job.title;
    li.querySelector(".job-meta").textContent = "→ " + job.printer +
      (job.jobId !== null ? " · 任务 " + job.jobId : "") + " · " + job.requestId;
    var look = JOB_STATES[job.state] || ({ sending: ["提交中", "warn"], submitted: ["已提交", "warn"],
      refused: ["未能打印", "bad"] })[job.state] || [job.state, ""];
    var pill = li.querySelector(".job-state");
    pill.textContent = look[0];
    pill.className = "pill job-state " + look[1];
    // A final job has nothing left to cancel: its button goes.
    var cancel = li.querySelector(".job-cancel");
    if (cancel && job.final) cancel.parentNode.removeChild(cancel);
    else if (cancel) {
      cancel.disabled = job.jobId === null || job.canceling || job.detached;
      cancel.textContent = job.canceling ? "取消中…" : "取消";
    }
    var steps = li.querySelector(".job-steps");
    steps.innerHTML = "";
    job.steps.forEach(function (step) {
      var s = document.createElement("li");
      var stepLook = JOB_STATES[step.state] || [step.state, ""];
      s.innerHTML = '<span class="time"></span><span class="word pill"></span><span class="msg"></span>';
      s.children[0].textContent = step.time;
      s.children[1].textContent = stepLook[0];
      s.children[1].title = step.state;
      s.children[1].className = "word pill " + stepLook[1];
      s.children[2].textContent = step.reason ? "原因：" + step.reason : "";
      steps.appendChild(s);
    });
    var note = li.querySelector(".job-note");
    note.textContent = job.note;
    note.className = "job-note small " + (job.noteBad ? "bad" : "muted");
  }

  function jobView(job) {
    return {
      requestId: job.requestId, jobId: job.jobId, printer: job.printer, state: job.state,
      final: job.final, note: job.note,
      steps: job.steps.map(function (s) { return { time: s.time, state: s.state, reason: s.reason }; }),
      cancelable: !!job.el.querySelector(".job-cancel:enabled")
    };
  }

  // ---- Folder and cache ----------------------------------------------------------------------

  function folderRequest(type) {
    var name = $("folder").value;
    var message = { type: type };
    if (name !== DEFAULT_FOLDER) message.directory = name;
    var result = $("folder-result");
    setResult(result, "busy", [type === "getDirectorySize" ? "正在统计 " : "正在清空 ", { b: name }, " …"]);
    send(message).then(function (reply) {
      if (reply.type === "error") {
        setResult(result, "bad", [{ b: (type === "getDirectorySize" ? "统计失败：" : "清空失败：") }, reply.message]);
      } else if (reply.type === "getDirectorySize") {
        setResult(result, "ok", [name + " 当前大小：", { b: formatBytes(reply.data) }]);
      } else {
        setResult(result, "ok", [{ b: name + " 已清空" }]);
      }
    }, function (err) {
      setResult(result, "bad", [err.message]);
    });
  }

  function clearCache() {
    var result = $("cache-result");
    setResult(result, "busy", ["正在清除缓存…"]);
    send({ type: "clearCache" }).then(function () {
      setResult(result, "ok", [{ b: "浏览器缓存已清除" }, " · " + now().slice(0, 8)]);
    }, function (err) {
      setResult(result, "bad", [err.message]);
    });
  }

  // ---- Update --------------------------------------------------------------------------------

  function startUpdate() {
    $("update-steps").innerHTML = "";
    send({ type: "autoUpdater" }).then(function () {
      $("update-pill").textContent = "已请求";
      $("update-pill").className = "pill warn";
      $("update-message").textContent = "已请求客户端检查更新，等待进度…";
    }, function (err) {
      $("update-message").textContent = err.message;
    });
  }

  function showUpdate(message) {
    var word = typeof message.data === "string" ? message.data : String(message.data);
    var text = typeof message.message === "string" ? message.message : "";
    var look = UPDATE_WORDS[word] || [word, ""];
    $("update-pill").textContent = look[0];
    $("update-pill").className = "pill " + look[1];
    $("update-message").textContent = text;
    var li = document.createElement("li");
    li.innerHTML = '<span class="time"></span><span class="word pill"></span><span class="msg"></span>';
    li.children[0].textContent = now();
    li.children[1].textContent = word;
    li.children[1].className = "word pill " + look[1];
    li.children[2].textContent = text;
    $("update-steps").appendChild(li);
  }

  // ---- Start ---------------------------------------------------------------------------------

  function start() {
    $("bridge-url").textContent = BRIDGE_URL;
    $("user-name").textContent = sessionStorage.getItem("demo-user") || "demo";
    var inClient = !!window.__MERIVANE__;
    $("runtime").textContent = inClient ? "Merivane 客户端（页面接口可用）" : "普通浏览器（仅使用本机桥接）";
    $("btn-get-printers").disabled = !inClient;
    $("get-printers-note").textContent = inClient ? "" : "页面命令只在 Merivane 客户端中可用";

    // A CRM page may open the print center for one document and printer:
    // /print-center/?doc=receipt&printer=NAME. The test hooks can preset the same two values.
    var query = new URLSearchParams(location.search);
    var doc = autotest.options.doc || query.get("doc");
    var printer = autotest.options.printer || query.get("printer");
    if (printer) presetPrinter = printer;

    document.querySelectorAll('input[name="doc"]').forEach(function (r) {
      r.addEventListener("change", function () { selectDoc(r.value); });
    });
    $("paper").addEventListener("change", function () {
      paperPicked = true;
      $("custom-paper-field").hidden = $("paper").value !== "custom";
      updateRequestPreview();
    });
    $("printer").addEventListener("change", printerChosen);
    $("print-form").addEventListener("input", updateRequestPreview);
    $("print-form").addEventListener("change", updateRequestPreview);
    $("print-form").addEventListener("submit", print);
    $("btn-connect").addEventListener("click", reconnect);
    $("btn-disconnect").addEventListener("click", disconnect);
    $("btn-get-printers").addEventListener("click", getPrinters);
    $("btn-size").addEventListener("click", function () { folderRequest("getDirectorySize"); });
    $("btn-clear-folder").addEventListener("click", function () { folderRequest("clearDirectory"); });
    $("btn-clear-cache").addEventListener("click", clearCache);
    $("btn-update").addEventListener("click", startUpdate);
    $("btn-clear-log").addEventListener("click", function () {
      $("log").innerHTML = "";
      logCount = 0;
      $("log-count").textContent = "0";
    });

    selectDoc(DOCS[doc] ? doc : "invoice");
    setConnection("closed", "尚未连接");
    connect();
  }

  start();
})();
