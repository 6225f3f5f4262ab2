'use strict';
// A snapshot seeded from a local folder restores byte for byte through calls 21 and 26 and
// the object store; scripted block answers change call 26 only for their blocks.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { startDouble, Engine, Client, tmpDir } = require('../test-support/helpers');

// One file through calls 21 and 26 and the store's GETs, cloud copies of ZLib blocks.
async function restore(d, e, p, snapshotID) {
  const r = await e.call('POST', '/data/v2/qnobjs/fetch', { cookie: '', fetchBMap: true, includeAttrs: null, excludeAttrs: null,
    limit: null, path: p, recurse: true, resync: false, snapshotID, fetchUncommittedQnObj: false, continueOnBlockError: null,
    diffFetch: null, excludeQuarantined: false, includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false });
  assert.equal(r.status, 200, r.body.toString());
  const items = r.value.paths;
  const chunks = items.flatMap((i) => i.chunks || []);
  const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: chunks.map((c) => c.blockID), cacheBagSupport: true, cacheSync: false });
  const out = Buffer.alloc(Number(items[0].stat.size), 0xee);
  for (const c of chunks) {
    const b = di.value.blockInfoResponse[c.blockID];
    const dl = di.value.downloadInfo[b.downloadID];
    let plain = Buffer.alloc(Number(c.size));
    if (dl.downloadType !== 'Zero') {
      const u = new URL(dl.url);
      const g = await new Client(Number(u.port), d.ca, 'h1').request({ method: 'GET', path: u.pathname + u.search });
      assert.equal(g.status, 200);
      plain = zlib.inflateSync(g.body.subarray(Number(b.blockOffset), Number(b.blockOffset) + Number(b.blockSize)));
    }
    plain.copy(out, Number(c.offset));
  }
  return { out, items, di };
}

function folder() {
  const dir = tmpDir('seed');
  const a = Buffer.concat([crypto.randomBytes(70000), Buffer.alloc(3 * 65536), crypto.randomBytes(100)]);
  fs.writeFileSync(path.join(dir, 'a'), a);
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.writeFileSync(path.join(dir, 'sub', 'b'), a.subarray(0, 65536));  // the same block as a's first
  return { dir, a };
}

for (const [compression, bagPolicy] of [['ZLib', 'Block'], ['ZStd', 'Bag'], ['ZLib', 'Bag']]) {
  test(`seed from a folder: ${compression} blocks, ${bagPolicy} objects`, async () => {
    const d = await startDouble();
    const e = new Engine(d);
    const { dir, a } = folder();
    try {
      await d.control('PUT', '/profiles/7/12', { bagPolicy });
      const manifest = path.join(dir, '..', `${path.basename(dir)}.json`);
      const r = await d.control('POST', '/snapshots/7/12', { from: { dir, syncMethod: 'File64K', compression, prefix: '/r', manifest, cached: true } });
      assert.equal(r.files, 2);
      assert.equal(r.blocks, 3);  // a's two data blocks (the zeros are a range), b shares the first
      const m = JSON.parse(fs.readFileSync(manifest, 'utf8'));
      assert.equal(m.snapshot, r.id);
      assert.equal(m.objects.flatMap((o) => o.blocks).length, 3);
      for (const o of m.objects) assert.equal(o.type, bagPolicy);
      await e.newSession({ type: 2 });
      if (compression === 'ZLib') {
        const { out, items, di } = await restore(d, e, '/r/a', r.id);
        assert.ok(out.equals(a));
        const kinds = items[0].chunks.map((c) => c.blockID.startsWith('Zero-') ? 'Zero' : 'Block');
        assert.deepEqual(kinds, ['Block', 'Block', 'Zero', 'Block']);
        assert.equal(di.value.downloadInfo[`Zero-${2 * 65536}`].downloadType, 'Zero');
      }
      // With the cache server attached the same blocks come from it.
      await d.control('PUT', '/profiles/7/12', { bagPolicy, cacheAttached: true });
      const ids = m.objects.flatMap((o) => o.blocks.map((b) => b.blockId));
      const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: ids, cacheBagSupport: true, cacheSync: true });
      for (const id of ids) assert.equal(di.value.downloadInfo[di.value.blockInfoResponse[id].downloadID].urlType, 'Tarnhold');
      assert.deepEqual(await d.violations(), []);
    } finally { e.close(); await d.stop(); fs.rmSync(dir, { recursive: true, force: true }); fs.rmSync(`${dir}.json`, { force: true }); }
  });
}

test('scripted block answers', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  const { dir } = folder();
  try {
    const r = await d.control('POST', '/snapshots/7/12', { from: { dir, compression: 'ZLib' } });
    const ids = r.manifest.flatMap((o) => o.blocks.map((b) => b.blockId));
    assert.equal(ids.length, 3);
    await d.control('POST', '/block-answers', { list: [
      { blockId: ids[0], error: { code: 'QuennarFS-1036', msg: 'flush', retry: true, data: { duration: '5' } }, times: 1 },
      { blockId: ids[1], missing: true },
      { blockId: ids[2], noDownload: true },
    ] });
    await e.newSession({ type: 2 });
    const ask = () => e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: ids, cacheBagSupport: true, cacheSync: false });
    const first = (await ask()).value;
    const b0 = first.blockInfoResponse[ids[0]];
    assert.equal(b0.success, false);
    assert.deepEqual({ ...b0.error }, { code: 'QuennarFS-1036', msg: 'flush', retry: true, data: { duration: '5' } });
    assert.equal(first.blockInfoResponse[ids[1]], undefined);
    assert.equal(first.downloadInfo[first.blockInfoResponse[ids[2]].downloadID], undefined);
    const second = (await ask()).value;
    assert.equal(second.blockInfoResponse[ids[0]].success, true);  // its one answer is used up
    await d.control('POST', '/block-answers', { list: [{ blockId: ids[0], fail: true }] });
    const third = (await ask()).value;
    assert.equal(third.blockInfoResponse[ids[0]].success, false);
    assert.equal(third.blockInfoResponse[ids[0]].error, null);
    await d.control('POST', '/reset');
    assert.equal((await ask()).value.blockInfoResponse[ids[1]].success, true);
  } finally { e.close(); await d.stop(); fs.rmSync(dir, { recursive: true, force: true }); }
});

test('seed options: stored bytes as given, sparse beside zero ranges, any sync method, a differing cache copy', async () => {
  const d = await startDouble();
  try {
    const dir = tmpDir('seed-opts');
    const block = crypto.randomBytes(65536);
    fs.writeFileSync(path.join(dir, 'z'), Buffer.concat([block, Buffer.alloc(3 * 65536)]));
    // Sparse and zero ranges side by side; given bytes kept as they are under any name.
    const damaged = 'deadbeef';
    await d.control('PUT', '/profiles/7/12', { bagPolicy: 'Block' });
    let r = await d.control('POST', '/snapshots/7/12', { from: { dir, compression: 'LZ4', blocks: { z: [damaged] }, sparse: { z: [2] }, prefix: '/o' } });
    assert.equal(r.blocks, 1);
    assert.equal(r.manifest[0].blocks[0].compression, 'LZ4');
    assert.equal(r.manifest[0].size, 4);
    let files = (await d.control('GET', '/snapshots/7/12')).at(-1).files;
    assert.deepEqual(files[0].chunks.map((c) => c.kind), ['Block', 'Zero', 'Sparse', 'Zero']);
    // A method without a block size stores the file as one block; "None" stores it plain.
    const one = tmpDir('seed-blob');
    fs.writeFileSync(path.join(one, 'blob'), block);
    r = await d.control('POST', '/snapshots/7/12', { from: { dir: one, syncMethod: 'FileBlob', compression: 'None', prefix: '/b' } });
    assert.equal(r.manifest.length, 1);
    assert.equal(r.manifest[0].size, 65536);
    files = (await d.control('GET', '/snapshots/7/12')).at(-1).files;
    assert.equal(files[0].syncMethod, 'FileBlob');
    r = await d.control('POST', '/snapshots/7/12', { from: { dir: one, syncMethod: 'Folder', prefix: '/f' } });
    assert.equal(r.blocks, 0);
    // A cache copy whose bag header names none of the blocks.
    await d.control('PUT', '/profiles/7/12', { bagPolicy: 'Bag' });
    fs.writeFileSync(path.join(one, 'blob2'), crypto.randomBytes(1000));
    r = await d.control('POST', '/snapshots/7/12', { from: { dir: one, syncMethod: 'File64K', compression: 'ZLib', prefix: '/c', cached: true, cacheCopy: 'noHandles' } });
    const bag = r.manifest[0];
    const get = async (style) => {
      const { url } = await d.control('POST', '/urls', { style, method: 'GET', key: bag.key });
      const u = new URL(url);
      const g = await new Client(Number(u.port), d.ca, 'h1').request({ method: 'GET', path: u.pathname + u.search });
      assert.equal(g.status, 200);
      return g.body;
    };
    const header = (b) => { const h = Number(b.readBigUInt64BE(1)); return { ids: b.subarray(9, 9 + h).toString('latin1'), rest: b.subarray(9 + h) }; };
    const cloud = header(await get('s3'));
    const cache = header(await get('cache'));
    assert.ok(cloud.ids.includes(bag.blocks[0].handleId));
    assert.ok(!cache.ids.includes(bag.blocks[0].handleId));
    assert.ok(cache.rest.equals(cloud.rest));
    assert.deepEqual(await d.violations(), []);
  } finally { await d.stop(); }
});

test('seeded containers: subfolders are components, spread one item per page by the chunk budget', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  const dir = tmpDir('seed-cont');
  try {
    const comp = (c, bytes, attrs = {}) => {
      fs.mkdirSync(path.join(dir, 'd', 'x', c), { recursive: true });
      if (bytes) fs.writeFileSync(path.join(dir, 'd', 'x', c, 'data'), bytes);
      for (const [k, v] of Object.entries(attrs)) fs.writeFileSync(path.join(dir, 'd', 'x', c, k), v);
    };
    const a = crypto.randomBytes(3 * 65536 - 10);
    comp('a', a, { ca: 'A' });
    comp('b', crypto.randomBytes(100));
    comp('e', null);
    fs.writeFileSync(path.join(dir, 'd', 'x', 'meta'), 'M');
    fs.writeFileSync(path.join(dir, 'd', 'y'), 'plain file');
    await d.control('PUT', '/profiles/7/12', { chunkBudget: 2, pageSize: 10 });
    const r = await d.control('POST', '/snapshots/7/12', { from: { dir, syncMethod: 'File64K', compression: 'ZLib', prefix: '/r', containers: ['d/x'],
      componentErrors: { 'd/x/e': { code: 'QuennarFS-77', msg: 'no such component' } } } });
    assert.equal(r.files, 2);
    assert.equal(r.blocks, 5);  // a three, b one, the plain file one
    await e.newSession({ type: 2 });
    const list = async (cookie, extra = {}) => {
      const q = { cookie, fetchBMap: true, includeAttrs: null, excludeAttrs: null, limit: null, path: '/r', recurse: true, resync: false,
        snapshotID: r.id, fetchUncommittedQnObj: false, continueOnBlockError: null, diffFetch: null, excludeQuarantined: false,
        includeComponents: true, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false, ...extra };
      const x = await e.call('POST', '/data/v2/qnobjs/fetch', q);
      assert.equal(x.status, 200, x.body.toString());
      return x.value;
    };
    // Units: attr meta, a's three chunks, b's chunk, e without chunks: three items of two.
    const pages = [];
    for (let cookie = ''; ;) {
      const p = await list(cookie);
      pages.push(p.paths.map((i) => ({ path: Buffer.from(i.path).toString(), last: i.last, stat: i.stat.syncMethod,
        attrs: (i.attrs || []).map((x) => x.attrID),
        comps: (i.components || []).map((c) => [c.id, (c.chunks || []).map((k) => Number(k.offset)), c.last, c.attrs.map((x) => x.attrID)]) })));
      if (!p.nextCookie) break;
      cookie = p.nextCookie;
    }
    const errs = [];
    for (let cookie = ''; ;) {
      const p = await list(cookie);
      for (const i of p.paths) for (const c of i.components || []) if (c.error) errs.push([c.id, c.error.code, c.error.msg]);
      if (!p.nextCookie) break;
      cookie = p.nextCookie;
    }
    assert.deepEqual(errs, [['e', 'QuennarFS-77', 'no such component']]);
    assert.deepEqual(pages, [
      [{ path: '/r/d/x', last: false, stat: 'Container', attrs: ['meta'], comps: [['a', [0], false, ['ca']]] }],
      [{ path: '/r/d/x', last: false, stat: 'Container', attrs: [], comps: [['a', [65536, 131072], true, []]] }],
      [{ path: '/r/d/x', last: true, stat: 'Container', attrs: [], comps: [['b', [0], true, []], ['e', [], true, []]] },
        { path: '/r/d/y', last: true, stat: 'File64K', attrs: [], comps: [] }],
    ]);
    // Without block maps every component counts one; without components the container is one item.
    const flat = await list('', { fetchBMap: false, includeComponents: false });
    assert.deepEqual(flat.paths.map((i) => [Buffer.from(i.path).toString(), i.last, i.components]), [['/r/d/x', true, null], ['/r/d/y', true, null]]);
    assert.equal((await d.control('GET', '/snapshots/7/12')).at(-1).files.find((f) => f.syncMethod === 'Container').stat.size, a.length + 100);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); fs.rmSync(dir, { recursive: true, force: true }); }
});
