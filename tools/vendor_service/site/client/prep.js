// Demo web UI, layout section: uploads a local document as a layout job through
// the bridge, shows the stages as they arrive and the result, and reads back the
// page map and the paginated .docx.
// Element ids: prep-file, prep-chunk, prep-run, prep-job, prep-stages, prep-result,
//              prep-pagemap-run, prep-pagemap, prep-docx-run, prep-docx, prep-cleanup
(function () {
  'use strict';

  var demo = window.demo;
  if (!demo) return;

  var jobId = '';
  var finished = false;

  function element(tag, props, parent) {
    var node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) { node[k] = props[k]; });
    if (parent) parent.appendChild(node);
    return node;
  }

  var card = element('div', { className: 'card', id: 'sec-prep' }, document.getElementById('sections'));
  element('h3', { textContent: 'prepBegin … prepCleanup — 文档排版' }, card);
  var fileLabel = element('label', { textContent: '本地文档（.docx / .doc / .wps）' }, card);
  var fileInput = element('input', { type: 'file', id: 'prep-file' }, fileLabel);
  var chunkLabel = element('label', { textContent: '上传分块大小（KiB）' }, card);
  var chunkInput = element('input', { type: 'text', id: 'prep-chunk', value: '1024' }, chunkLabel);
  var runButton = element('button', { id: 'prep-run', textContent: '上传并排版' }, card);
  var jobOut = element('pre', { className: 'out', id: 'prep-job' }, card);
  var stagesOut = element('pre', { className: 'out', id: 'prep-stages' }, card);
  var resultOut = element('pre', { className: 'out', id: 'prep-result' }, card);
  var pagemapButton = element('button', { id: 'prep-pagemap-run', textContent: '读取页码映射' }, card);
  var pagemapOut = element('pre', { className: 'out', id: 'prep-pagemap' }, card);
  var docxButton = element('button', { id: 'prep-docx-run', textContent: '读取 .docx' }, card);
  var docxOut = element('pre', { className: 'out', id: 'prep-docx' }, card);
  var cleanupButton = element('button', { id: 'prep-cleanup', textContent: '删除任务' }, card);

  function show(out, ok, text) {
    out.className = 'out ' + (ok ? 'ok' : 'bad');
    out.textContent = text;
  }

  // base64 of a slice of the file, by the browser's own encoder.
  function sliceBase64(file, from, to) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = function () { reject(reader.error); };
      reader.readAsDataURL(file.slice(from, to));
    });
  }

  demo.bridgeReady.then(function (bridge) {
    bridge.prepStage.connect(function (id, stage, extra) {
      if (id !== jobId) return;
      stagesOut.className = 'out';
      stagesOut.textContent += stage + (extra ? ' ' + extra : '') + '\n';
    });
    bridge.prepFinished.connect(function (id, ok, error) {
      if (id !== jobId) return;
      finished = true;
      show(resultOut, ok, ok ? '排版完成' : '排版失败：' + error);
      resultOut.dataset.ok = ok ? '1' : '0';
    });
  });

  runButton.addEventListener('click', function () {
    var file = fileInput.files && fileInput.files[0];
    if (!file) { show(jobOut, false, '请先选择文档'); return; }
    var chunk = Math.max(1, Number(chunkInput.value) || 1024) * 1024;
    jobId = '';
    finished = false;
    stagesOut.textContent = '';
    resultOut.textContent = '';
    delete resultOut.dataset.ok;
    pagemapOut.textContent = '';
    docxOut.textContent = '';
    var started = performance.now();
    demo.callBridge('prepBegin', file.name).then(function (id) {
      if (!id) throw new Error('prepBegin 返回空');
      jobId = id;
      var offset = 0;
      function next() {
        if (offset >= file.size) return Promise.resolve();
        var to = Math.min(file.size, offset + chunk);
        return sliceBase64(file, offset, to)
          .then(function (text) { return demo.callBridge('prepAppend', id, text); })
          .then(function (ok) {
            if (!ok) throw new Error('prepAppend 失败');
            offset = to;
            show(jobOut, true, '任务 ' + id + '：已上传 ' + offset + ' / ' + file.size + ' 字节');
            return next();
          });
      }
      return next().then(function () {
        var seconds = (performance.now() - started) / 1000;
        show(jobOut, true, '任务 ' + id + '：已上传 ' + file.size + ' 字节，' + seconds.toFixed(2) + ' 秒');
        return demo.callBridge('prepStart', id);
      }).then(function (ok) {
        if (!ok && !finished) show(resultOut, false, 'prepStart 返回 false');
      });
    }).catch(function (e) { show(jobOut, false, '错误：' + (e && e.message ? e.message : e)); });
  });

  pagemapButton.addEventListener('click', function () {
    if (!jobId) { show(pagemapOut, false, '没有任务'); return; }
    Promise.all([demo.callBridge('prepTakePagemap', jobId), demo.callBridge('prepEngine', jobId)])
      .then(function (r) {
        if (!r[0]) { show(pagemapOut, false, '没有页码映射'); return; }
        var map = JSON.parse(r[0]);
        show(pagemapOut, true,
          '引擎：' + (r[1] || '（未知）') + '\n总页数：' + map.totalPages +
          '\n段落：' + map.paragraphs.length + '，节：' + map.sections.length +
          '\n每页行数：' + map.linesPerPage.join(',') +
          '\n段落页码（前 20 个）：' + JSON.stringify(map.paragraphs.slice(0, 20)));
      })
      .catch(function (e) { show(pagemapOut, false, '错误：' + e); });
  });

  docxButton.addEventListener('click', function () {
    if (!jobId) { show(docxOut, false, '没有任务'); return; }
    var chunk = 1024 * 1024;
    demo.callBridge('prepDocxChunkCount', jobId, chunk).then(function (count) {
      var parts = [];
      var size = 0;
      function read(i) {
        if (i >= count) return Promise.resolve();
        return demo.callBridge('prepDocxChunk', jobId, i, chunk).then(function (text) {
          var binary = atob(text);
          var bytes = new Uint8Array(binary.length);
          for (var k = 0; k < binary.length; k++) bytes[k] = binary.charCodeAt(k);
          parts.push(bytes);
          size += bytes.length;
          return read(i + 1);
        });
      }
      return read(0).then(function () {
        if (count === 0) { show(docxOut, false, '没有 .docx'); return; }
        var blob = new Blob(parts, { type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' });
        var zip = parts[0][0] === 0x50 && parts[0][1] === 0x4b;
        show(docxOut, true, count + ' 块，' + size + ' 字节' + (zip ? '（ZIP 格式）' : '') + '  ');
        docxOut.dataset.size = String(size);
        element('a', { href: URL.createObjectURL(blob), download: 'layout.docx', textContent: '保存' }, docxOut);
      });
    }).catch(function (e) { show(docxOut, false, '错误：' + e); });
  });

  cleanupButton.addEventListener('click', function () {
    if (!jobId) return;
    var id = jobId;
    demo.callBridge('prepCleanup', id).then(function () {
      show(jobOut, true, '任务 ' + id + ' 已删除');
      jobId = '';
    });
  });
})();
