// The print center: uses the Merivane bridge (a WebSocket on 127.0.0.1:16888) the way any CRM
// page would. The bridge answers the requests of one connection in the order they were sent and
// carries no request identifiers, so replies are matched to the oldest request still waiting.
// "printerList" (the greeting) and "updaterStatus" (pushed by an update run) are not replies.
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
    clearCache: ["clearCacheSuccess"]
  };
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
    var open = state === "open";
    ["btn-print", "btn-size", "btn-clear-folder", "btn-clear-cache", "btn-update"].forEach(function (id) {
      $(id).disabled = !open || (id === "btn-print" && printing);
    });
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
      (type === "updaterStatus" && message.data === "error");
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
    var body = document.querySelector("#printer-table tbody");
    body.innerHTML = "";
    currentPrinters.forEach(function (p) {
      var row = document.createElement("tr");
      [["name", p.displayName || p.name], ["", p.description || "—"],
       ["", PRINTER_STATUS[p.status] || p.status || "—"], ["", p.isDefault ? "默认" : ""]]
        .forEach(function (cell) {
          var td = document.createElement("td");
          td.className = cell[0];
          td.textContent = cell[1];
          row.appendChild(td);
        });
      body.appendChild(row);
    });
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
    updateRequestPreview();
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

  // ---- Printing ------------------------------------------------------------------------------

  var printing = false;

  function chosen(name) {
    var el = document.querySelector('input[name="' + name + '"]:checked');
    return el ? el.value : "";
  }

  function pdfUrl() {
    var doc = chosen("doc");
    var path = doc === "custom" ? $("custom-url").value.trim() : DOCS[doc].path;
    if (!path) return "";
    try { return new URL(path, location.href).href; } catch (e) { return path; }
  }

  function buildPrintRequest() {
    var options = { printer: $("printer").value };
    var paper = $("paper").value === "custom" ? $("custom-paper").value.trim() : $("paper").value;
    if (paper) options.paperSize = paper;
    options.orientation = chosen("orientation");
    var copies = parseInt($("copies").value, 10);
    options.copies = isFinite(copies) && copies > 0 ? copies : 1;
    options.grayscale = $("grayscale").checked;
    return { type: "printPdf", data: { pdfUrl: pdfUrl(), printerOptions: options } };
  }

  function updateRequestPreview() {
    var request = buildPrintRequest();
    $("print-request").textContent = JSON.stringify(request, null, 2);
    $("preview").href = request.data.pdfUrl || "#";
  }

  function selectDoc(doc) {
    var radio = document.querySelector('input[name="doc"][value="' + doc + '"]');
    if (!radio) return;
    radio.checked = true;
    $("custom-url-field").hidden = doc !== "custom";
    if (DOCS[doc]) $("paper").value = DOCS[doc].paper;
    $("custom-paper-field").hidden = $("paper").value !== "custom";
    updateRequestPreview();
  }

  function print(event) {
    event.preventDefault();
    var request = buildPrintRequest();
    var result = $("print-result");
    if (!request.data.pdfUrl) {
      setResult(result, "bad", ["请先填写 PDF 链接"]);
      return;
    }
    printing = true;
    $("btn-print").disabled = true;
    var printer = request.data.printerOptions.printer || "系统默认打印机";
    setResult(result, "busy", ["正在下载并打印到 ", { b: printer }, " …"]);
    send(request).then(function (reply) {
      if (reply.type === "printSuccess") {
        setResult(result, "ok", [{ b: "打印成功" }, " · " + printer + " · " + reply.data]);
      } else {
        setResult(result, "bad", [{ b: PRINT_FAILURES[reply.type] + "：" }, String(reply.data)]);
      }
    }, function (err) {
      setResult(result, "bad", [{ b: "未能打印：" }, err.message]);
    }).then(function () {
      printing = false;
      $("btn-print").disabled = !ws || ws.readyState !== WebSocket.OPEN;
      if (autotest.enabled) autotest.reportLayout();
    });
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
      $("custom-paper-field").hidden = $("paper").value !== "custom";
      updateRequestPreview();
    });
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
