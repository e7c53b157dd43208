// Demo web UI, local files and the log: pick a file and read it in chunks (its
// SHA-256 digest is computed over the chunks as they arrive), save a copy beside it
// or on the desktop chunk by chunk, and ask the shell to upload its log.
// Section keys (see demo.js for the element ids): propPickOpen, propBeginSave,
// propBeginSaveToDesktop, propCleanup, uploadLog.
(function () {
  'use strict';

  var demo = window.demo;
  if (!demo) return;
  var callBridge = demo.callBridge;

  // The file picked last: { id, name, size }.
  var picked = null;

  // ---- SHA-256, fed chunk by chunk, so that a large file never sits in memory whole.
  var K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ]);

  function Sha256() {
    this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    this.block = new Uint8Array(64);
    this.used = 0;
    this.total = 0;
    this.w = new Uint32Array(64);
  }

  function rotr(x, n) { return (x >>> n) | (x << (32 - n)); }

  Sha256.prototype.compress = function (b) {
    var w = this.w, h = this.h, i;
    for (i = 0; i < 16; i++)
      w[i] = (b[4 * i] << 24) | (b[4 * i + 1] << 16) | (b[4 * i + 2] << 8) | b[4 * i + 3];
    for (i = 16; i < 64; i++) {
      var s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      var s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    var a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (i = 0; i < 64; i++) {
      var t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
      var t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & bb) ^ (a & c) ^ (bb & c))) | 0;
      hh = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = bb; bb = a; a = (t1 + t2) | 0;
    }
    h[0] += a; h[1] += bb; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  };

  Sha256.prototype.update = function (bytes) {
    this.total += bytes.length;
    var i = 0;
    while (i < bytes.length) {
      var take = Math.min(64 - this.used, bytes.length - i);
      this.block.set(bytes.subarray(i, i + take), this.used);
      this.used += take;
      i += take;
      if (this.used === 64) { this.compress(this.block); this.used = 0; }
    }
  };

  Sha256.prototype.hex = function () {
    var bits = this.total * 8;
    var tail = new Uint8Array((this.used < 56 ? 64 : 128) - this.used);
    tail[0] = 0x80;
    var n = tail.length;
    var high = Math.floor(bits / 0x100000000), low = bits >>> 0;
    tail[n - 8] = high >>> 24; tail[n - 7] = high >>> 16; tail[n - 6] = high >>> 8; tail[n - 5] = high;
    tail[n - 4] = low >>> 24; tail[n - 3] = low >>> 16; tail[n - 2] = low >>> 8; tail[n - 1] = low;
    this.update(tail);
    var out = '';
    for (var i = 0; i < 8; i++) out += ('00000000' + this.h[i].toString(16)).slice(-8);
    return out;
  };

  function fromBase64(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function chunkSizeOf(values) {
    var size = parseInt(values.chunkSize, 10);
    if (!(size > 0)) throw new Error('分块大小必须是正整数');
    return size;
  }

  function needPicked() {
    if (!picked) throw new Error('请先用 propPickOpen 选择文件');
    return picked;
  }

  // Copies the picked file chunk by chunk into a save job, then finishes it.
  function copyInto(saveId, chunkSize) {
    var file = picked;
    return callBridge('propChunkCount', file.id, chunkSize).then(function (count) {
      var index = 0;
      function next() {
        if (index >= count) return callBridge('propFinishSave', saveId);
        return callBridge('propReadChunk', file.id, index, chunkSize).then(function (chunk) {
          return callBridge('propAppendSave', saveId, chunk);
        }).then(function (ok) {
          if (!ok) throw new Error('propAppendSave 失败（第 ' + index + ' 块）');
          index += 1;
          return next();
        });
      }
      return next();
    }).then(function (path) {
      if (!path) throw new Error('propFinishSave 失败：目标文件可能被占用');
      return { saveJobId: saveId, path: path };
    }).catch(function (error) {
      // A save that did not finish keeps its temporary file until it is cleaned up.
      return callBridge('propCleanup', saveId).then(function () { throw error; });
    });
  }

  function saveCopy(begin) {
    return function (values) {
      var file = needPicked();
      var chunkSize = chunkSizeOf(values);
      var name = values.name || '副本-' + file.name;
      return begin(file, name).then(function (saveId) {
        if (!saveId) throw new Error('无法开始保存：文件名无效或无法创建临时文件');
        return copyInto(saveId, chunkSize);
      });
    };
  }

  demo.addSection('propPickOpen — 选择文件，分块读取并计算 SHA-256',
    [{ name: 'chunkSize', label: '分块大小（字节）', value: '1048576' }],
    function (values) {
      var chunkSize = chunkSizeOf(values);
      return callBridge('propPickOpen').then(function (answer) {
        if (!answer) return '已取消';
        var parts = answer.split('|');
        if (picked) callBridge('propCleanup', picked.id).catch(function () {});
        picked = { id: parts[0], name: parts[1], size: Number(parts[2]) };
        return callBridge('propChunkCount', picked.id, chunkSize).then(function (count) {
          var hash = new Sha256();
          var index = 0;
          function next() {
            if (index >= count) return null;
            return callBridge('propReadChunk', picked.id, index, chunkSize).then(function (chunk) {
              hash.update(fromBase64(chunk));
              index += 1;
              return next();
            });
          }
          return next().then(function () {
            return { jobId: picked.id, name: picked.name, size: picked.size, chunks: count,
                     bytesRead: hash.total, sha256: hash.hex() };
          });
        });
      });
    });

  demo.addSection('propBeginSave — 在原文件旁保存副本',
    [{ name: 'name', label: '文件名（空：副本-原文件名）', value: '' },
     { name: 'chunkSize', label: '分块大小（字节）', value: '1048576' }],
    saveCopy(function (file, name) { return callBridge('propBeginSave', file.id, name); }));

  demo.addSection('propBeginSaveToDesktop — 保存副本到桌面',
    [{ name: 'name', label: '文件名（空：副本-原文件名）', value: '' },
     { name: 'chunkSize', label: '分块大小（字节）', value: '1048576' }],
    saveCopy(function (file, name) { return callBridge('propBeginSaveToDesktop', name); }));

  demo.addSection('propCleanup — 释放所选文件', [], function () {
    var file = needPicked();
    picked = null;
    return callBridge('propCleanup', file.id).then(function () { return '已释放 ' + file.name; });
  });

  demo.addSection('uploadLog — 上传日志',
    [{ name: 'reason', label: '原因', value: '演示页上传' },
     { name: 'token', label: '令牌', value: 'demo-token' }],
    function (values) {
      return callBridge('uploadLog', values.reason, values.token).then(function () {
        return '已请求上传；结果记录在 shell.log';
      });
    });
})();
