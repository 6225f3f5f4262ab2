'use strict';
// Backup then restore: listing, download information, GET and slice give the same bytes back.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const zlib = require('zlib');
const { encode } = require('@msgpack/msgpack');
const { startDouble, Engine, Client, backupFile, tmpDir } = require('../test-support/helpers');

const A = crypto.randomBytes(3000);
const B = crypto.randomBytes(2500);

function listReq(p, snapshotID, extra = {}) {
  return { cookie: '', fetchBMap: true, includeAttrs: null, excludeAttrs: null, limit: null, path: p, recurse: true, resync: false,
    snapshotID, fetchUncommittedQnObj: false, continueOnBlockError: null, diffFetch: null, excludeQuarantined: false,
    includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false, ...extra };
}

// Restores one file through calls 21 and 26 and the object-store GETs.
async function restore(d, e, p, snapshotID, { cacheSync = false } = {}) {
  const items = [];
  let cookie = '';
  do {
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq(p, snapshotID, { cookie }));
    assert.equal(r.status, 200, r.body.toString());
    items.push(...r.value.paths);
    cookie = r.value.nextCookie;
  } while (cookie);
  const chunks = items.flatMap((i) => i.chunks || []);
  const ids = [...new Set(chunks.map((c) => c.blockID))];
  const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: ids, cacheBagSupport: true, cacheSync });
  assert.equal(di.status, 200, di.body.toString());
  const size = Number(items[0].stat.size);
  const out = Buffer.alloc(size, 0xee);
  const got = new Map();
  for (const c of chunks) {
    const b = di.value.blockInfoResponse[c.blockID];
    assert.equal(b.success, true);
    const dl = di.value.downloadInfo[b.downloadID];
    let plain;
    if (dl.downloadType === 'Zero' || dl.downloadType === 'Sparse') plain = Buffer.alloc(Number(c.size));
    else {
      if (!got.has(dl.url)) {
        const u = new URL(dl.url);
        const g = await new Client(Number(u.port), d.ca, 'h1').request({ method: 'GET', path: u.pathname + u.search });
        assert.equal(g.status, 200);
        got.set(dl.url, g.body);
      }
      const obj = got.get(dl.url);
      plain = zlib.inflateSync(obj.subarray(Number(b.blockOffset), Number(b.blockOffset) + Number(b.blockSize)));
    }
    plain.copy(out, Number(c.offset));
  }
  return { out, items, di };
}

for (const proto of ['h2', 'h1']) {
  for (const codec of ['msgpack', 'json']) {
    test(`backup then restore over ${proto} in ${codec}`, async () => {
      const d = await startDouble();
      const e = new Engine(d, { codec, proto });
      try {
        await d.control('PUT', '/profiles/7/12', { chunkBudget: 2 });
        const b = await backupFile(e, '/data/f1', { A, B });
        await e.newSession({ type: 2 });
        const { out, items, di } = await restore(d, e, '/data/f1', b.snap);
        assert.ok(out.equals(b.bytes));
        assert.deepEqual(items.map((i) => [i.chunks.length, i.last]), [[2, false], [2, true]]);
        const zero = Object.values(di.value.downloadInfo).find((x) => x.downloadType === 'Zero');
        assert.ok(zero);
        assert.deepEqual(Object.values(di.value.downloadInfo).map((x) => x.downloadType).sort(), ['Bag', 'Zero']);
        assert.deepEqual(await d.violations(), []);
      } finally { e.close(); await d.stop(); }
    });
  }
}

test('the 17-key ListObjectsRequest (map16) is accepted; a session id on a Platform fetch is one violation', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    const b = await backupFile(e, '/data/p', { A, B });
    await e.newSession({ type: 2, tokenKind: 'Platform' });
    const body = Buffer.from(encode(listReq('/data/p', b.snap)));
    assert.deepEqual([...body.subarray(0, 3)], [0xde, 0x00, 0x11]);
    const ok = await e.call('POST', '/data/v2/qnobjs/fetch', body, { token: 'platform', sid: false });
    assert.equal(ok.status, 200, ok.body.toString());
    assert.deepEqual(await d.violations(), []);
    const bad = await e.call('POST', '/data/v2/qnobjs/fetch', body, { token: 'platform', sid: true });
    assert.equal(bad.status, 400);
    const v = await d.violations();
    assert.equal(v.length, 1);
    assert.equal(v[0].key, 'x-kzt-sessionid');
  } finally { e.close(); await d.stop(); }
});

test('listing: a folder\'s entries come together, before those of its subfolders', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await backupFile(e, '/t/b/c/f', { A, B });
    await backupFile(e, '/t/b/z', { A, B });
    const last = await backupFile(e, '/t/a', { A, B });
    await e.newSession({ type: 2 });
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/t', last.snap, { fetchBMap: false }));
    assert.deepEqual(r.value.paths.map((x) => Buffer.from(x.path).toString()), ['/t/a', '/t/b/z', '/t/b/c/f']);
  } finally { e.close(); await d.stop(); }
});

test('listing: folders before their contents, paging, unknown paths, unknown blocks', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    const b1 = await backupFile(e, '/t/b/file', { A, B });
    const b2 = await backupFile(e, '/t/a', { A, B });
    await e.newSession({ type: 2 });
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/t', b2.snap, { fetchBMap: false, limit: 1 }));
    assert.deepEqual(r.value.paths.map((x) => Buffer.from(x.path).toString()), ['/t/a']);
    const r2 = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/t', b2.snap, { fetchBMap: false, cookie: r.value.nextCookie }));
    assert.deepEqual(r2.value.paths.map((x) => Buffer.from(x.path).toString()), ['/t/b/file']);
    assert.equal(r2.value.nextCookie, '');
    const missing = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/nope', b2.snap));
    assert.equal(missing.value.paths[0].success, false);
    assert.equal(missing.value.paths[0].error.code, 'QuennarFS-1017');
    const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: ['no-such-block', b1.blockIds[0]], cacheBagSupport: true, cacheSync: false });
    assert.equal(di.value.blockInfoResponse['no-such-block'].success, false);
    assert.equal(di.value.blockInfoResponse['no-such-block'].error.code, 'QuennarFS-1044');
    assert.equal(di.value.blockInfoResponse[b1.blockIds[0]].success, true);
    // Chunk lists (calls 22, 23) and versions (24, 25) from the stored state.
    const c22 = await e.call('POST', '/data/v2/qnobjs/fetchchunks', { cacheSync: null, includeDownloadInfo: true,
      paths: [{ path: '/t/a', size: 3500, startOffset: 2000 }], snapshotID: b2.snap });
    assert.deepEqual(c22.value.paths[0].chunks.map((c) => Number(c.offset)), [0, 3000]);
    const c23 = await e.call('POST', '/data/v3/qnobjs/fetchchunks', { cacheSync: null, cacheBagSupport: true, cookie: '', includeDownloadInfo: true,
      paths: [{ path: '/t/a', size: 1, startOffset: 8500, snapshotID: b2.snap }] });
    assert.equal(c23.value.paths[0].chunks[0].block.blockID, 'Zero-4096');
    const v25 = await e.call('POST', '/data/v2/qnobjs/multiSnapshotsFetch', { cookie: null, excludeQuarantined: null, filters: null, includeAttrs: null,
      includeDeletedRP: null, latestOnly: null, limit: null, path: '/t/b/file', pathSnapshotID: null, recurse: null, pathRange: null });
    assert.deepEqual(v25.value.paths[0].versions.map((x) => x.snapshotID), [b1.snap, b2.snap]);
    const v24 = await e.call('POST', '/data/v1/qnobjs/multiSnapshotsFetch', { cookie: null, filters: { latestOnly: false, startSnapshotID: null, endSnapshotID: null },
      includeAttrs: null, limit: null, path: '/nope', recurse: null });
    assert.equal(v24.value.paths[0].error.code, 'QuennarData-1003');
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

// A double and an engine with /t/a backed up and a new snapshot open; the caller stops both.
async function openAfterBackup() {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await backupFile(e, '/t/a', { A, B });
    await e.newSession();
    const open = (await e.startSnapshot()).value.snapshotID;
    return { d, e, open };
  } catch (err) {
    e.close();
    await d.stop();
    throw err;
  }
}

test('listing the open snapshot: it holds the last committed files', async () => {
  const { d, e, open } = await openAfterBackup();
  try {
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/t', open, { fetchUncommittedQnObj: true }));
    assert.equal(r.status, 200, r.body.toString());
    assert.deepEqual(r.value.paths.map((x) => Buffer.from(x.path).toString()), ['/t/a']);
    assert.equal(r.value.paths[0].chunks.length, 4);
  } finally { e.close(); await d.stop(); }
});

test('listing the open snapshot after a further commit holds the new object', async () => {
  const { d, e, open } = await openAfterBackup();
  try {
    const names = async () => (await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/t', open, { fetchUncommittedQnObj: true })))
      .value.paths.map((x) => Buffer.from(x.path).toString());
    assert.deepEqual(await names(), ['/t/a']);
    const cm = await e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs: [], last: true, objCookie: '', path: '/t/b',
      postputChunks: null, putBuf: null, stat: { size: 0, dusize: 0, mtime: 1700000000, statAttr: null, previousSize: 0, previousDUSize: 0,
        previousMtime: 0 }, syncMethod: 'Folder', targetPath: null }], deleteObjs: [{ path: '/t/a', previousSize: 0, previousDUSize: 0,
      previousMtime: 0, syncMethod: 'File1M', previousAttrs: null }], cacheBagSupport: true });
    assert.equal(cm.status, 200, cm.body.toString());
    assert.deepEqual(await names(), ['/t/b']);
  } finally { e.close(); await d.stop(); }
});

test('listing a large snapshot in small pages: every item once, in folder order, and a page token resumes mid-way', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    // 5,000 entries over three levels of folders; every seventh file has three chunks, two items at a budget of 2.
    const files = [];
    for (let i = 0; i < 50; i++) {
      files.push({ path: `/big/d${i % 10}/e${Math.floor(i / 10)}`, syncMethod: 'Folder' });
      for (let j = 0; j < 99; j++) {
        const n = j % 7 === 0 ? 3 : 1;
        files.push({ path: `/big/d${i % 10}/e${Math.floor(i / 10)}/f${(j * 37) % 99}`, stat: { size: 10 * n },
          chunks: Array.from({ length: n }, (_x, k) => ({ offset: 10 * k, size: 10, blockId: `b${i}-${j}-${k}` })) });
      }
    }
    for (let i = 0; i < 10; i++) files.push({ path: `/big/d${i}`, syncMethod: 'Folder' });
    files.push({ path: '/big', syncMethod: 'Folder' });
    files.push({ path: '/other/x', stat: { size: 0 } });
    assert.equal(files.length, 5012);
    const seeded = await d.control('POST', '/snapshots/7/12', { files: files.slice().reverse() });
    assert.deepEqual(await d.control('GET', '/snapshots/7/12/ids'), [{ id: seeded.id, name: `seeded-${seeded.id}`, files: 5012 }]);
    await d.control('PUT', '/profiles/7/12', { pageSize: 13, chunkBudget: 2 });
    await e.newSession({ type: 2 });
    // Expected: the folder first, then by parent folder, then by name; a three-chunk file as two items.
    const split = (p) => { const x = p.split('/').filter(Boolean); return [x.slice(0, -1), x.at(-1)]; };
    const cmp = (a, b) => { const [pa, na] = split(a); const [pb, nb] = split(b);
      for (let i = 0; i < Math.min(pa.length, pb.length); i++) if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
      return pa.length - pb.length || (na < nb ? -1 : na > nb ? 1 : 0); };
    const want = files.filter((f) => f.path.startsWith('/big')).sort((a, b) => cmp(a.path, b.path))
      .flatMap((f) => ((f.chunks || []).length === 3 ? [[f.path, false], [f.path, true]] : [[f.path, true]]));
    const pages = [];
    let cookie = '';
    do {
      const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/big', seeded.id, { cookie }));
      assert.equal(r.status, 200, r.body.toString());
      pages.push({ cookie, paths: r.value.paths });
      cookie = r.value.nextCookie;
    } while (cookie);
    const got = pages.flatMap((pg) => pg.paths.map((x) => [Buffer.from(x.path).toString(), x.last]));
    assert.equal(got.length, want.length);
    assert.deepEqual(got, want);
    assert.ok(pages.slice(0, -1).every((pg) => pg.paths.length === 13));
    // The second item of a split file carries its last chunk.
    const splitItem = pages.flatMap((pg) => pg.paths).find((x) => !x.last);
    assert.equal(splitItem.chunks.length, 2);
    // A token taken mid-way gives the same pages again, to the end.
    const mid = Math.floor(pages.length / 2);
    let again = pages[mid].cookie; let k = mid;
    do {
      const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/big', seeded.id, { cookie: again }));
      assert.deepEqual(r.value.paths.map((x) => [Buffer.from(x.path).toString(), x.last]),
        pages[k].paths.map((x) => [Buffer.from(x.path).toString(), x.last]), `page ${k}`);
      again = r.value.nextCookie; k += 1;
    } while (again);
    assert.equal(k, pages.length);
    // Past the end, not a number, or negative: a bad token.
    for (const bad of [String(want.length + 1), 'x', '-13']) {
      const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/big', seeded.id, { cookie: bad }));
      assert.equal(r.status, 400, bad);
      assert.equal(r.value.code, 'QuennarData-1001');
    }
    // One folder alone, without recursion: its own entry, then its files.
    const one = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/big/d3/e2', seeded.id, { recurse: false, limit: 200, fetchBMap: false }));
    assert.deepEqual(one.value.paths.map((x) => Buffer.from(x.path).toString()),
      want.filter(([p, last]) => last && (p === '/big/d3/e2' || p.startsWith('/big/d3/e2/'))).map(([p]) => p));
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('expunge: latest only for the newest snapshot, unknown paths, wrong cookies remove nothing', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    const b1 = await backupFile(e, '/x', { A, B });
    const b2 = await backupFile(e, '/x', { A, B });
    await e.newSession({ type: 3 });
    const st = await e.call('POST', '/data/v1/qnobjs/expungeDeleteStarts', { paths: [{ path: '/x', snapshotID: b1.snap }, { path: '/x', snapshotID: b2.snap }, { path: '/y', snapshotID: b2.snap }] });
    assert.deepEqual(st.value.paths.map((p) => [p.success, p.latest]), [[true, false], [true, true], [false, false]]);
    assert.equal(st.value.paths[2].error.code, 'QuennarFS-1017');
    const wrong = await e.call('POST', '/data/v1/qnobjs/expungeDeleteCommits', { paths: [{ cookie: 'nope', path: '/x', snapshotID: b1.snap }] });
    assert.equal(wrong.value.paths[0].success, false);
    assert.equal((await d.control('GET', '/snapshots/7/12'))[0].files.length, 1);
    const ok = await e.call('POST', '/data/v1/qnobjs/expungeDeleteCommits', { paths: [{ cookie: st.value.paths[0].cookie, path: '/x', snapshotID: b1.snap }] });
    assert.equal(ok.value.paths[0].success, true);
    const v = await e.call('POST', '/data/v2/qnobjs/multiSnapshotsFetch', { cookie: null, excludeQuarantined: null, filters: null, includeAttrs: null,
      includeDeletedRP: null, latestOnly: null, limit: null, path: '/x', pathSnapshotID: null, recurse: null, pathRange: null });
    assert.deepEqual(v.value.paths[0].versions.map((x) => x.snapshotID), [b2.snap]);
    // The deleted version is gone for a new start; the remaining one is now the newest.
    const again = await e.call('POST', '/data/v1/qnobjs/expungeDeleteStarts', { paths: [{ path: '/x', snapshotID: b1.snap }, { path: '/x', snapshotID: b2.snap }] });
    assert.deepEqual(again.value.paths.map((p) => [p.success, p.latest, p.error && p.error.code]), [[false, false, 'QuennarFS-1017'], [true, true, null]]);
    const unknown = await e.call('POST', '/data/v1/qnobjs/expungeDeleteStarts', { paths: [{ path: '/x', snapshotID: b2.snap }, { path: '/x', snapshotID: 'nope' }] });
    assert.equal(unknown.status, 404);
    assert.equal(unknown.value.code, 'QuennarData-1019');
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a restart on the same state directory lists and restores the same bytes', async () => {
  const stateDir = tmpDir('restore-restart');
  let d = await startDouble({ stateDir });
  let e = new Engine(d);
  let b;
  try { b = await backupFile(e, '/keep', { A, B }); } finally { e.close(); await d.stop(); }
  d = await startDouble({ stateDir });
  e = new Engine(d);
  try {
    await e.newSession({ type: 2 });
    const { out } = await restore(d, e, '/keep', b.snap);
    assert.ok(out.equals(b.bytes));
  } finally { e.close(); await d.stop(); }
});

module.exports = { restore, listReq };

test('a seeded snapshot: block-stored attribute values in call 21, pages and components in call 23', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    const chunks = (n) => Array.from({ length: n }, (_x, j) => ({ offset: 10 * j, size: 10, blockId: `blk-${j}` }));
    const seeded = await d.control('POST', '/snapshots/7/12', { files: [
      { path: '/s/a', stat: { size: 20 }, chunks: chunks(2), attrs: [{ attrID: 'small', attrBuf: '6869' },
        { attrID: 'big', blockId: 'attr-blk', checksum: 'abcd', size: 99 }] },
      { path: '/s/b', stat: { size: 10 }, chunks: chunks(1), components: [{ id: 'c1', chunks: chunks(1) }] },
      { path: '/s/c', stat: { size: 10 }, chunks: chunks(1) },
    ] });
    assert.equal(seeded.files, 3);
    await e.newSession({ type: 2 });
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/s', seeded.id, { limit: 2 }));
    assert.equal(r.status, 200, r.body.toString());
    assert.deepEqual(r.value.paths.map((x) => Buffer.from(x.path).toString()), ['/s/a', '/s/b']);
    assert.equal(r.value.nextCookie, '2');
    const attrs = r.value.paths[0].attrs;
    assert.deepEqual(attrs.map((a) => [a.attrID, a.blockID, a.attrBuf && Buffer.from(a.attrBuf).toString()]),
      [['small', null, 'hi'], ['big', 'attr-blk', null]]);
    for (const [includeAttrs, excludeAttrs, want] of [[['*'], null, ['small', 'big']], [['big'], null, ['big']],
      [['*'], ['small'], ['big']], [[], null, []]]) {
      const l = await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/s/a', seeded.id, { includeAttrs, excludeAttrs }));
      assert.deepEqual(l.value.paths[0].attrs.map((a) => a.attrID), want, JSON.stringify([includeAttrs, excludeAttrs]));
    }
    await d.control('PUT', '/profiles/7/12', { pageSize: 2 });
    const req = (cookie) => ({ cacheSync: false, cacheBagSupport: true, cookie, includeDownloadInfo: false,
      paths: ['/s/a', '/s/b', '/s/c'].map((p) => ({ path: p, size: 10, startOffset: 0, snapshotID: seeded.id })) });
    const p1 = await e.call('POST', '/data/v3/qnobjs/fetchchunks', req(''));
    assert.equal(p1.status, 200, p1.body.toString());
    assert.deepEqual(p1.value.paths.map((x) => Buffer.from(x.path).toString()), ['/s/a', '/s/b']);
    assert.equal(p1.value.nextCookie, '2');
    assert.deepEqual(p1.value.paths[1].components.map((c) => [c.id, c.chunks.length]), [['c1', 1]]);
    assert.equal(p1.value.paths[0].components, null);
    const p2 = await e.call('POST', '/data/v3/qnobjs/fetchchunks', req(p1.value.nextCookie));
    assert.deepEqual(p2.value.paths.map((x) => Buffer.from(x.path).toString()), ['/s/c']);
    assert.equal(p2.value.nextCookie, '');
    // A fault with logBody logs the body it refused, as the answered retry does.
    await d.control('DELETE', '/log');
    await d.control('POST', '/faults', { match: { listener: 'service', call: 21 }, after: 0, times: 1, action: { status: 503, logBody: true } });
    assert.equal((await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/s', seeded.id))).status, 503);
    assert.equal((await e.call('POST', '/data/v2/qnobjs/fetch', listReq('/s', seeded.id))).status, 200);
    const logged = (await d.control('GET', '/log')).filter((x) => x.call === 21);
    assert.deepEqual(logged.map((x) => x.status), [503, 200]);
    assert.ok(logged[0].bodyHex.length > 0);
    assert.equal(logged[0].bodyHex, logged[1].bodyHex);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a damaged block: cut, garbled, flipped or gone, its bag neighbours served as they were', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { bagPolicy: 'Bag' });
    const dir = tmpDir('damage');
    const fs = require('fs');
    const hows = ['cut', 'garble', 'flip', 'gone'];
    // One file of sixteen blocks in bags of four: per case a victim and its neighbour.
    const plain = Array.from({ length: 16 }, (_x, i) => Buffer.alloc(65536, 97 + i));
    fs.writeFileSync(`${dir}/f`, Buffer.concat(plain));
    const seeded = await d.control('POST', '/snapshots/7/12', { from: { dir, syncMethod: 'File64K', compression: 'ZLib', prefix: '/s', cached: true } });
    const bags = seeded.manifest.map((o) => o.blocks);
    assert.ok(bags.length >= 4 && bags.every((b) => b.length >= 2), JSON.stringify(bags.map((b) => b.length)));
    const index = new Map(bags.flat().map((b, i) => [b.blockId, i]));  // the block's place in the file
    await e.newSession({ type: 2 });
    const fetch = async (id, cacheSync = false) => {
      const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: [id], cacheBagSupport: true, cacheSync });
      const b = di.value.blockInfoResponse[id];
      const u = new URL(di.value.downloadInfo[b.downloadID].url);
      const g = await new Client(Number(u.port), d.ca, 'h1').request({ method: 'GET', path: u.pathname + u.search });
      return { b, status: g.status, bytes: g.status === 200 ? g.body.subarray(Number(b.blockOffset), Number(b.blockOffset) + Number(b.blockSize)) : null };
    };
    const checks = {
      cut: (r, v) => { assert.equal(Number(r.b.blockSize), v.csize); assert.equal(r.bytes.length, Math.floor(v.csize / 2)); },
      garble: (r) => assert.throws(() => zlib.inflateSync(r.bytes)),
      flip: (r, v, i) => {
        const p = zlib.inflateSync(r.bytes);
        assert.equal(p[0], plain[i][0] ^ 0xff);
        assert.ok(p.subarray(1).equals(plain[i].subarray(1)));
        assert.notEqual(crypto.createHash('sha256').update(p).digest('hex'), v.checksum);
      },
      gone: (r) => assert.equal(r.status, 404),
    };
    for (const [k, how] of hows.entries()) {
      const [v, n] = bags[k];
      const out = await d.control('POST', '/blocks/damage', { blockId: v.blockId, how });
      assert.equal(out.blockId, v.blockId, how);
      checks[how](await fetch(v.blockId), v, index.get(v.blockId));
      const left = await fetch(n.blockId);
      assert.ok(zlib.inflateSync(left.bytes).equals(plain[index.get(n.blockId)]), how);
    }
    // The cache server's copy alone: the cloud's stays whole.
    await d.control('PUT', '/profiles/7/12', { cacheAttached: true });
    const c = bags[0][1];
    await d.control('POST', '/blocks/damage', { blockId: c.blockId, how: 'garble', copy: 'cache' });
    const viaCache = await fetch(c.blockId, true);
    assert.equal(viaCache.b.downloadID.startsWith('dl-'), true);
    assert.throws(() => zlib.inflateSync(viaCache.bytes));
    assert.ok(zlib.inflateSync((await fetch(c.blockId)).bytes).equals(plain[index.get(c.blockId)]));
    await assert.rejects(d.control('POST', '/blocks/damage', { blockId: bags[0][1].blockId, how: 'melt' }), /how is cut/);
    await assert.rejects(d.control('POST', '/blocks/damage', { blockId: 'no-such', how: 'cut' }), /no block/);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});
