// Demo web UI: one section per bridge method, plus links and editable fields.
// Element ids are stable so that tests can drive the page:
//   run-<key>, out-<key>, in-<key>-<name>   for a section whose title starts with <key>
//   btn-minimize, btn-close, drag-area       the title bar
//   link-foreign, link-vlopen, link-inside, link-same-host, btn-window-open,
//   link-download, link-blank, link-vlopen-mail, btn-console,
//   edit-input, edit-area                    navigation, downloads, popups and editing
// window.demo = { addSection, callBridge, bridgeReady } lets later pages extend it.
(function () {
  'use strict';

  var CHANNEL_SCRIPT = 'qrc:///qtwebchannel/qwebchannel.js';
  var bridge = null;
  var sectionCount = 0;
  var resolveReady;
  var bridgeReady = new Promise(function (resolve) { resolveReady = resolve; });

  function byId(id) { return document.getElementById(id); }

  function setBridgeState(text) { byId('bridge-state').textContent = text; }

  // Calls a bridge method by name; the promise resolves with its result
  // (undefined for methods without one).
  function callBridge(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return new Promise(function (resolve, reject) {
      if (!bridge) { reject(new Error('shellBridge 未连接')); return; }
      if (typeof bridge[name] !== 'function') { reject(new Error('shellBridge 没有方法 ' + name)); return; }
      bridge[name].apply(bridge, args.concat([resolve]));
    });
  }

  function showResult(out, ok, value) {
    out.className = 'out ' + (ok ? 'ok' : 'bad');
    if (!ok) out.textContent = '错误: ' + (value && value.message ? value.message : String(value));
    else out.textContent = value === undefined || value === null ? '（无返回值）' : JSON.stringify(value);
    out.dataset.runs = String(Number(out.dataset.runs || 0) + 1);
  }

  // Adds a card with one input per control, a run button and an output box.
  // controls: [{ name, label, value, multiline }]; runFn(values) returns a value or a promise.
  function addSection(title, controls, runFn) {
    sectionCount += 1;
    var match = /^[A-Za-z_]\w*/.exec(title);
    var key = match ? match[0] : 'section' + sectionCount;
    var card = document.createElement('div');
    card.className = 'card';
    card.id = 'sec-' + key;
    var heading = document.createElement('h3');
    heading.textContent = title;
    card.appendChild(heading);

    var inputs = {};
    (controls || []).forEach(function (c) {
      var label = document.createElement('label');
      label.textContent = c.label || c.name;
      var input = document.createElement(c.multiline ? 'textarea' : 'input');
      if (!c.multiline) input.type = 'text';
      input.id = 'in-' + key + '-' + c.name;
      input.value = c.value || '';
      label.appendChild(input);
      card.appendChild(label);
      inputs[c.name] = input;
    });

    var button = document.createElement('button');
    button.id = 'run-' + key;
    button.textContent = '调用';
    var out = document.createElement('pre');
    out.className = 'out';
    out.id = 'out-' + key;
    card.appendChild(button);
    card.appendChild(out);

    button.addEventListener('click', function () {
      var values = {};
      Object.keys(inputs).forEach(function (n) { values[n] = inputs[n].value; });
      out.className = 'out';
      out.textContent = '…';
      Promise.resolve()
        .then(function () { return runFn(values); })
        .then(function (v) { showResult(out, true, v); }, function (e) { showResult(out, false, e); });
    });
    byId('sections').appendChild(card);
    return card;
  }

  function method(name) { return function () { return callBridge(name); }; }

  addSection('mac — 设备标识', [], method('mac'));
  addSection('appVersion — 客户端版本', [], method('appVersion'));
  addSection('minimize — 最小化窗口', [], method('minimize'));
  addSection('closeWindow — 关闭窗口', [], method('closeWindow'));
  addSection('copyToClipboard — 复制到剪贴板', [{ name: 'text', label: '文本', value: '标书检查 copy' }],
    function (v) { return callBridge('copyToClipboard', v.text); });
  addSection('openExternal — 在浏览器中打开', [{ name: 'url', label: '地址', value: 'https://example.com/' }],
    function (v) { return callBridge('openExternal', v.url); });
  addSection('openExternalDiag — 打开并返回诊断', [{ name: 'url', label: '地址', value: 'https://example.com/' }],
    function (v) { return callBridge('openExternalDiag', v.url); });
  addSection('startWindowDrag — 拖动窗口', [], method('startWindowDrag'));
  addSection('canPreparePagemap — 版面计算可用', [], method('canPreparePagemap'));
  addSection('canFileIo — 本地文件可用', [], method('canFileIo'));

  // Title bar: the page draws its own, the shell window has none.
  function quietly(promise) { promise.catch(function () {}); }
  byId('btn-minimize').addEventListener('click', function () { quietly(callBridge('minimize')); });
  byId('btn-close').addEventListener('click', function () { quietly(callBridge('closeWindow')); });
  byId('drag-area').addEventListener('mousedown', function (e) {
    if (e.button === 0) quietly(callBridge('startWindowDrag'));
  });

  byId('link-vlopen').href = 'vlopen://' + encodeURIComponent('https://example.com/x');
  byId('btn-window-open').addEventListener('click', function () {
    window.open('https://example.com/popup', '_blank');
  });
  byId('btn-console').addEventListener('click', function () {
    console.log('演示页控制台输出');
    console.error('演示页控制台错误');
  });

  function connect() {
    if (!window.qt || !window.qt.webChannelTransport) {
      setBridgeState('（浏览器模式，无 shellBridge）');
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.shellBridge || null;
      window.shellBridge = bridge;
      setBridgeState(bridge ? '已连接 shellBridge' : '通道中没有 shellBridge');
      if (bridge) resolveReady(bridge);
    });
  }

  // The shell injects the channel script before the page's own scripts; load it
  // here only inside the shell when that did not happen, so a browser is unaffected.
  if (typeof QWebChannel === 'undefined' && window.qt) {
    var script = document.createElement('script');
    script.src = CHANNEL_SCRIPT;
    script.onload = connect;
    script.onerror = function () { setBridgeState('无法加载 qwebchannel.js'); };
    document.head.appendChild(script);
  } else {
    connect();
  }

  window.demo = { addSection: addSection, callBridge: callBridge, bridgeReady: bridgeReady };
})();
