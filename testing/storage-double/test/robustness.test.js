'use strict';
// Restart on a kept state directory, many concurrent transfers, and random input.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { encode } = require('@msgpack/msgpack');
const { startDouble, Engine, Client, sha256, buildBag, deflate, tmpDir } = require('../test-support/helpers');
const { CALLS } = require('../lib/service');

test('a restart keeps committed snapshots and blocks and drops a torn last journal line', async () => {
  const stateDir = tmpDir('restart');
  let d = await startDouble({ stateDir });
  let e = new Engine(d);
  const data = crypto.randomBytes(4000);
  const probe = { compressionAlgo: 'ZLib', checksum: sha256(data), offset: 0, size: data.length };
  const start = { cacheSync: false, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: true, path: '/r', probeAttrs: [], probeChunks: [probe], probeComponents: null, syncMethod: 'File1M' }] };
  let snapId;
  try {
    await e.newSession();
    snapId = (await e.startSnapshot()).value.snapshotID;
    const st = await e.objStart(start);
    const r = st.value.startInfo[0].probeChunks[0];
    const c = deflate(data);
    const { bag, positions } = buildBag([{ handleId: r.handleID, data: c }]);
    const put = await e.put(st.value.uploadInfo[r.uploadID].url, bag);
    const cm = await e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs: [], last: true, objCookie: '', path: '/r',
      postputChunks: [{ applianceObjectID: '', blockOffset: positions[r.handleID], cacheSync: false, checksum: sha256(data), chunkProbeCookie: r.chunkProbeCookie,
        compressedSize: c.length, offset: 0, size: data.length, uploadETag: put.headers.etag }], putBuf: null,
      stat: { size: 4000, dusize: 4096, mtime: 1, statAttr: Buffer.from([1, 2]), previousSize: 0, previousDUSize: 0, previousMtime: 0 },
      syncMethod: 'File1M', targetPath: null }], deleteObjs: [], cacheBagSupport: true });
    assert.equal(cm.value.commitInfo[0].postPutChunks[0].success, true);
    assert.equal((await e.commitSnapshot()).status, 200);
    // A second, uncommitted snapshot is dropped by the restart.
    await e.end();
    await e.newSession();
    await e.startSnapshot();
  } finally { e.close(); await d.stop(); }
  fs.appendFileSync(path.join(stateDir, 'journal.jsonl'), '{"op":"snapshot","cset":"7/12","sn');
  d = await startDouble({ stateDir });
  e = new Engine(d);
  try {
    const snaps = await d.control('GET', '/snapshots/7/12');
    assert.deepEqual(snaps.map((s) => s.id), [snapId]);
    assert.equal(snaps[0].files[0].stat.size, 4000);
    await e.newSession();
    await e.startSnapshot();
    const st = await e.objStart(start);
    assert.equal(st.value.startInfo[0].probeChunks[0].missing, false);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('500 concurrent HTTP/1.1 PUTs and 230 concurrent h2 streams complete', async () => {
  const d = await startDouble();
  const store = new Client(d.info.store, d.ca, 'h1');
  const e = new Engine(d, { proto: 'h2' });
  try {
    const urls = await Promise.all(Array.from({ length: 500 }, (_, i) => d.control('POST', '/urls', { method: 'PUT', key: `c/${i}` })));
    const body = crypto.randomBytes(64 * 1024);
    const puts = await Promise.all(urls.map(({ url }) => { const u = new URL(url); return store.request({ method: 'PUT', path: u.pathname + u.search, body }); }));
    assert.ok(puts.every((r) => r.status === 200));
    assert.equal(new Set(puts.map((r) => r.headers.etag)).size, 500);
    await e.newSession();
    const rs = await Promise.all(Array.from({ length: 230 }, () => e.syncConfig()));
    assert.ok(rs.every((r) => r.status === 200));
    assert.deepEqual(await d.violations(), []);
  } finally { store.close(); e.close(); await d.stop(); }
});

function randomValue(depth = 0) {
  const r = Math.random();
  if (depth > 3 || r < 0.3) return [null, true, 1, -5, 300, 70000, 2 ** 40, 1.5, 'x', 'storage_id', Buffer.from([0xff])][Math.floor(Math.random() * 11)];
  if (r < 0.6) return Array.from({ length: Math.floor(Math.random() * 4) }, () => randomValue(depth + 1));
  const o = {};
  // Keys near the real ones, but no body that a call would take as valid (one-key records left out).
  const keys = ['storage_id', 'cset_id', 'startObjs', 'commitObjs', 'path', 'z', 'uploadObjs', 'probeChunks'];
  for (let i = Math.floor(Math.random() * 4); i > 0; i--) o[keys[Math.floor(Math.random() * keys.length)]] = randomValue(depth + 1);
  return o;
}

test('1,000 random bodies per call all get 4xx and no internal error', async () => {
  const d = await startDouble();
  const e = new Engine(d, { proto: 'h2' });
  try {
    await e.newSession();
    const snap = (await e.startSnapshot()).value.snapshotID;
    for (const call of CALLS) {
      if (call.n === 11) continue;
      const p = call.segs.map((s) => ({ '{sid}': e.s.id, '{storage}': '7', '{cset}': '12', '{snap}': snap }[s] ?? s)).join('/')
        + (call.n === 2 ? '?sessionType=1&parentResourceID=7&resourceID=12' : call.n === 7 || call.n === 9 ? '?attributes=a' : '');
      const opts = call.n === 1 ? { token: 'refresh', sid: false } : call.n === 2 ? { sid: false } : {};
      const rs = [];
      let batch = [];
      for (let i = 0; i < 1000; i++) {
        let body;
        const k = i % 3;
        if (k === 0) body = crypto.randomBytes(1 + Math.floor(Math.random() * 200));
        else if (k === 1) { let v; do { v = randomValue(); } while (Array.isArray(v) && !v.length); body = Buffer.from(encode(v)); }
        else { body = Buffer.from(encode({ storage_id: 7, cset_id: 12, tenantID: 't1', stage: 'x' })); body[Math.floor(Math.random() * body.length)] ^= 0xff; }
        batch.push(e.call(call.method, p, body, opts));
        // At most 250 streams in flight, well under the double's stream limit.
        if (batch.length === 250) { rs.push(...await Promise.all(batch)); batch = []; }
      }
      rs.push(...await Promise.all(batch));
      const bad = rs.filter((r) => r.status < 400 || r.status >= 500);
      assert.equal(bad.length, 0, `call ${call.n}: ${bad.slice(0, 3).map((r) => r.status + ' ' + r.body.toString().slice(0, 200)).join(' | ')}`);
    }
    const v = await d.violations();
    assert.equal(v.filter((x) => x.record === 'internal').length, 0, JSON.stringify(v.filter((x) => x.record === 'internal').slice(0, 3)));
    // Still serving.
    assert.equal((await e.syncConfig()).status, 200);
  } finally { e.close(); await d.stop(); }
});
