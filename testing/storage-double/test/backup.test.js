'use strict';
// The backup road end to end, as the engine drives it, over h2 and HTTP/1.1 in both codecs.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const zlib = require('zlib');
const { startDouble, Engine, sha256, buildBag, deflate } = require('../test-support/helpers');

const A = crypto.randomBytes(3000);
const B = Buffer.alloc(2500, 7);
const PATH = '/data/f1';

function probe(data, offset) { return { compressionAlgo: 'ZLib', checksum: sha256(data), offset, size: data.length }; }
function startReq(chunks) {
  return { cacheSync: false, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: true, path: PATH, probeAttrs: [], probeChunks: chunks, probeComponents: null, syncMethod: 'File1M' }] };
}
function stat(size) { return { size, dusize: size, mtime: 1700000000, statAttr: null, previousSize: 0, previousDUSize: 0, previousMtime: 0 }; }
function commitReq(chunks, size) {
  return { commitObjs: [{ applianceID: 0, components: null, attrs: [], last: true, objCookie: 'oc', path: PATH, postputChunks: chunks, putBuf: null,
    stat: stat(size), syncMethod: 'File1M', targetPath: null }], deleteObjs: [], cacheBagSupport: true };
}
const pc = (data, offset, r, blockOffset, csize, etag) => ({ applianceObjectID: '', blockOffset, cacheSync: false, checksum: sha256(data),
  chunkProbeCookie: r.chunkProbeCookie, compressedSize: csize, offset, size: data.length, uploadETag: etag });

for (const proto of ['h2', 'h1']) {
  for (const codec of ['msgpack', 'json']) {
    test(`backup, dedup and read-back over ${proto} in ${codec}`, async () => {
      const d = await startDouble();
      const e = new Engine(d, { codec, proto });
      try {
        await e.newSession();
        assert.equal((await e.refresh()).status, 200);
        const cfg = await e.syncConfig();
        assert.equal(cfg.status, 200);
        assert.equal(cfg.value.bagInfo.default.maxBlockCount, 4);
        // 64-bit values travel exactly.
        if (codec === 'json') assert.ok(cfg.body.includes(Buffer.from('"chunkSize":18446744073709551615')));
        else assert.equal(BigInt(cfg.value.syncMethodMap.size[1].chunkSize), 18446744073709551615n);
        const snap = await e.startSnapshot();
        assert.equal(snap.status, 200, snap.body.toString());

        // Blocks A, B, A: the two A share ids and travel once in one bag.
        const st = await e.objStart(startReq([probe(A, 0), probe(B, 3000), probe(A, 5500)]));
        assert.equal(st.status, 200, st.body.toString());
        const [rA, rB, rA2] = st.value.startInfo[0].probeChunks;
        assert.ok(rA.missing && rB.missing);
        assert.equal(rA2.blockID, rA.blockID);
        assert.equal(rA2.handleID, rA.handleID);
        assert.equal(rA.uploadID, rB.uploadID);
        const up = st.value.uploadInfo[rA.uploadID];
        assert.equal(up.uploadType, 'Bag');
        const cA = deflate(A); const cB = deflate(B);
        const { bag, positions } = buildBag([{ handleId: rA.handleID, data: cA }, { handleId: rB.handleID, data: cB }]);
        const put = await e.put(up.url, bag);
        assert.equal(put.status, 200);
        const etag = put.headers.etag;
        assert.match(etag, /^"[0-9a-f]+"$/);

        const sp = await e.special([{ path: PATH, specialChunks: [{ rangeStart: 8000, size: 4096, specialChunkType: 'Zero' }], syncMethod: 'File1M' }]);
        assert.equal(sp.status, 200);
        assert.equal(sp.value[0].success, true);

        const cm = await e.commit(commitReq([pc(A, 0, rA, positions[rA.handleID], cA.length, etag), pc(B, 3000, rB, positions[rB.handleID], cB.length, etag),
          pc(A, 5500, rA2, positions[rA.handleID], cA.length, etag)], 12096));
        assert.equal(cm.status, 200, cm.body.toString());
        assert.deepEqual(cm.value.commitInfo[0].postPutChunks.map((x) => x.success), [true, true, true]);
        const done = await e.commitSnapshot();
        assert.equal(done.status, 200);
        assert.equal(done.value.id, snap.value.snapshotID);

        const snaps = await d.control('GET', '/snapshots/7/12');
        const f = snaps[0].files[0];
        assert.deepEqual(f.chunks.map((c) => [c.offset, c.kind]), [[0, 'Bag'], [3000, 'Bag'], [5500, 'Bag'], [8000, 'Zero']]);

        // The bag reads back byte for byte.
        const key = new URL(up.url).pathname.replace(/^\/[^/]+\//, '');
        const { url: getUrl } = await d.control('POST', '/urls', { method: 'GET', key });
        const got = await e.get(getUrl);
        assert.equal(got.status, 200);
        assert.ok(got.body.equals(bag));

        // A second backup deduplicates everything.
        await e.end();
        await e.newSession();
        await e.startSnapshot();
        const st2 = await e.objStart(startReq([probe(A, 0), probe(B, 3000)]));
        const chunks2 = st2.value.startInfo[0].probeChunks;
        assert.deepEqual(chunks2.map((c) => c.missing), [false, false]);
        assert.deepEqual(st2.value.uploadInfo, {});
        const cm2 = await e.commit(commitReq([pc(A, 0, chunks2[0], 0, 0, ''), pc(B, 3000, chunks2[1], 0, 0, '')], 5500));
        assert.deepEqual(cm2.value.commitInfo[0].postPutChunks.map((x) => x.success), [true, true]);
        assert.equal((await e.commitSnapshot()).status, 200);
        assert.deepEqual(await d.violations(), []);

        // Verify-on-commit catches a wrong offset inside the bag.
        await e.end();
        await e.newSession();
        await e.startSnapshot();
        const C = crypto.randomBytes(999);
        const st3 = await e.objStart(startReq([probe(C, 0)]));
        const rC = st3.value.startInfo[0].probeChunks[0];
        const cC = deflate(C);
        const b3 = buildBag([{ handleId: rC.handleID, data: cC }]);
        const put3 = await e.put(st3.value.uploadInfo[rC.uploadID].url, b3.bag);
        const cm3 = await e.commit(commitReq([pc(C, 0, rC, b3.positions[rC.handleID] - 1, cC.length, put3.headers.etag)], 999));
        assert.equal(cm3.value.commitInfo[0].postPutChunks[0].success, false);
        const v = await d.violations();
        assert.equal(v.length, 1);
        assert.match(v[0].fault, /bag header puts handle/);
      } finally {
        e.close();
        await d.stop();
      }
    });
  }
}

test('the chunks of one bag committed one call each: every commit checks its slice against the bag header', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    await e.startSnapshot();
    const parts = [crypto.randomBytes(1000), crypto.randomBytes(1100), crypto.randomBytes(1200)];
    const offsets = [0, 1000, 2100];
    const st = await e.objStart(startReq(parts.map((x, i) => probe(x, offsets[i]))));
    const rs = st.value.startInfo[0].probeChunks;
    assert.equal(new Set(rs.map((r) => r.uploadID)).size, 1);
    const cs = parts.map(deflate);
    const { bag, positions } = buildBag(rs.map((r, i) => ({ handleId: r.handleID, data: cs[i] })));
    const etag = (await e.put(st.value.uploadInfo[rs[0].uploadID].url, bag)).headers.etag;
    const one = (i, shift, last) => {
      const req = commitReq([pc(parts[i], offsets[i], rs[i], positions[rs[i].handleID] + shift, cs[i].length, etag)], 3300);
      req.commitObjs[0].last = last;
      return e.commit(req).then((r) => r.value.commitInfo[0].postPutChunks[0].success);
    };
    assert.equal(await one(0, 0, false), true);
    assert.equal(await one(1, 1, false), false);
    assert.match((await d.violations())[0].fault, /bag header puts handle/);
    assert.equal(await one(1, 0, false), true);
    assert.equal(await one(2, 0, true), true);
    assert.equal((await d.violations()).length, 1);
  } finally { e.close(); await d.stop(); }
});

test('a bag with a wrong payload fails verify-on-commit; without it only the layout is checked', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    for (const verifyOnCommit of [true, false]) {
      await d.control('DELETE', '/violations');
      await d.control('PUT', '/profiles/7/12', { verifyOnCommit });
      await e.newSession();
      await e.startSnapshot();
      const X = crypto.randomBytes(500);
      const st = await e.objStart(startReq([probe(X, 0)]));
      const r = st.value.startInfo[0].probeChunks[0];
      const wrong = deflate(crypto.randomBytes(500));
      const b = buildBag([{ handleId: r.handleID, data: wrong }]);
      const put = await e.put(st.value.uploadInfo[r.uploadID].url, b.bag);
      const cm = await e.commit(commitReq([pc(X, 0, r, b.positions[r.handleID], wrong.length, put.headers.etag)], 500));
      assert.equal(cm.value.commitInfo[0].postPutChunks[0].success, !verifyOnCommit);
      assert.equal((await d.violations()).length, verifyOnCommit ? 1 : 0);
      await e.end();
    }
  } finally { e.close(); await d.stop(); }
});

test('"Block" uploads are shared only by units of one checksum', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { bagPolicy: 'Block' });
    await e.newSession();
    await e.startSnapshot();
    const st = await e.objStart(startReq([probe(A, 0), probe(B, 3000), probe(A, 5500)]));
    const [rA, rB, rA2] = st.value.startInfo[0].probeChunks;
    assert.notEqual(rA.uploadID, rB.uploadID);
    assert.equal(rA.uploadID, rA2.uploadID);
    assert.equal(st.value.uploadInfo[rA.uploadID].uploadType, 'Block');
    const cA = deflate(A);
    const put = await e.put(st.value.uploadInfo[rA.uploadID].url, cA);
    const cm = await e.commit(commitReq([pc(A, 0, rA, 0, cA.length, put.headers.etag), pc(A, 5500, rA2, 0, cA.length, put.headers.etag)], 8000));
    assert.deepEqual(cm.value.commitInfo[0].postPutChunks.map((x) => x.success), [true, true]);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('reply forms by profile: positional or integer keys per call, or the other codec', async () => {
  const { decode } = require('@msgpack/msgpack');
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    await d.control('PUT', '/profiles/7/12', { replyForm: { 3: 'positional', 1: 'intkeys' } });
    const snap = await e.startSnapshot();
    const arr = decode(snap.body);
    assert.ok(Array.isArray(arr));
    assert.equal(arr[0], 'SHA-256');
    assert.equal(arr[2].length, 4);
    const r = await e.refresh();
    assert.deepEqual(Object.keys(decode(r.body, { useBigInt64: true })), ['0', '1', '2', '3']);
    await d.control('PUT', '/profiles/7/12', { replyForm: {}, replyCodec: 'json' });
    e.s.accessToken = decode(r.body, { useBigInt64: true })[0];
    const cfg = await e.syncConfig();
    assert.equal(cfg.headers['content-type'], 'application/json');
    assert.equal(cfg.value.weightingFactor, 1048576);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a block the service holds joins the object at object start; the record of what was received names it', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    await e.startSnapshot();
    const st = await e.objStart(startReq([probe(A, 0)]));
    const r = st.value.startInfo[0].probeChunks[0];
    const cA = deflate(A);
    const b = buildBag([{ handleId: r.handleID, data: cA }]);
    const put = await e.put(st.value.uploadInfo[r.uploadID].url, b.bag);
    await e.commit(commitReq([pc(A, 0, r, b.positions[r.handleID], cA.length, put.headers.etag)], A.length));
    await e.commitSnapshot();
    await e.end();

    // Another object with the same content: deduplicated at object start, committed without chunks.
    await d.control('DELETE', '/received');
    await e.newSession();
    await e.startSnapshot();
    const st2 = await e.objStart(startReq([probe(A, 0)]));
    assert.equal(st2.value.startInfo[0].probeChunks[0].missing, false);
    const cm = await e.commit(commitReq(null, A.length));
    assert.equal(cm.status, 200, cm.body.toString());
    await e.commitSnapshot();
    const snaps = await d.control('GET', '/snapshots/7/12');
    const f = snaps[snaps.length - 1].files[0];
    assert.deepEqual(f.chunks.map((c) => [c.offset, c.size, c.blockId]), [[0, A.length, r.blockID]]);
    const rec = await d.control('GET', '/received');
    assert.deepEqual(rec.map((x) => x.what), ['start', 'commit']);
    assert.equal(rec[0].missing, 0);
    assert.deepEqual(rec[1].objects.map((o) => [o.last, o.chunks]), [[true, 0]]);
    assert.deepEqual(await d.violations(), []);
  } finally {
    e.close();
    await d.stop();
  }
});

test('a large attribute gets a "Block" upload of its own, is checked on commit, then deduplicated', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { bagPolicy: 'Bag', verifyOnCommit: true });
    const V = crypto.randomBytes(20000);
    const cV = deflate(V);
    const start = () => e.objStart({ cacheSync: false, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: true, path: PATH,
      probeAttrs: [{ attrID: 'big', checksum: sha256(V), compressionAlgo: 'ZLib', size: V.length }], probeChunks: [probe(A, 0)],
      probeComponents: null, syncMethod: 'File1M' }] });
    const attrCommit = (r, compressedSize) => e.commit({ commitObjs: [{ applianceID: 0, components: null,
      attrs: [{ attrID: 'big', attrBuf: null, attrProbeCookie: r.attrProbeCookie, checksum: sha256(V), compressedSize, encrypt: null }],
      last: false, objCookie: '', path: PATH, postputChunks: [], putBuf: null, stat: null, syncMethod: 'File1M', targetPath: null }],
      deleteObjs: [], cacheBagSupport: true });
    await e.newSession();
    await e.startSnapshot();
    const st = await start();
    const [ra] = st.value.startInfo[0].probeAttrs;
    const [rc] = st.value.startInfo[0].probeChunks;
    assert.equal(ra.missing, true);
    assert.notEqual(ra.uploadID, rc.uploadID);
    assert.equal(st.value.uploadInfo[ra.uploadID].uploadType, 'Block');
    assert.equal(st.value.uploadInfo[rc.uploadID].uploadType, 'Bag');
    await e.put(st.value.uploadInfo[ra.uploadID].url, cV);
    // The plain length in place of the stored size is refused.
    const wrong = await attrCommit(ra, V.length);
    assert.equal(wrong.value.commitInfo[0].commitAttrs[0].success, false);
    assert.equal((await d.violations()).length, 1);
    await d.control('DELETE', '/violations');
    const right = await attrCommit(ra, cV.length);
    assert.equal(right.value.commitInfo[0].commitAttrs[0].success, true);
    await e.commitSnapshot();
    await e.end();
    await e.newSession();
    await e.startSnapshot();
    assert.equal((await start()).value.startInfo[0].probeAttrs[0].missing, false);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a large attribute the service holds joins the object at object start, beside the commit\'s own attributes', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { verifyOnCommit: true });
    const V = crypto.randomBytes(20000);
    const cV = deflate(V);
    const start = (p) => e.objStart({ cacheSync: false, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: false, path: p,
      probeAttrs: [{ attrID: 'big', checksum: sha256(V), compressionAlgo: 'ZLib', size: V.length }], probeChunks: [],
      probeComponents: null, syncMethod: 'File1M' }] });
    const small = { attrID: 's', attrBuf: Buffer.from('x'), attrProbeCookie: null, checksum: null, compressedSize: null, encrypt: null };
    const commit = (p, attrs) => e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs, last: true, objCookie: 'oc', path: p,
      postputChunks: [], putBuf: null, stat: stat(0), syncMethod: 'File1M', targetPath: null }], deleteObjs: [], cacheBagSupport: true });
    await e.newSession();
    await e.startSnapshot();
    const st = await start('/a');
    const [up] = st.value.startInfo[0].probeAttrs;
    assert.equal(up.missing, true);
    await e.put(st.value.uploadInfo[up.uploadID].url, cV);
    await commit('/a', [{ attrID: 'big', attrBuf: null, attrProbeCookie: up.attrProbeCookie, checksum: sha256(V), compressedSize: cV.length, encrypt: null }, small]);
    await e.commitSnapshot();
    await e.end();

    // Found held: nothing uploaded, the commit names only the small attribute.
    await e.newSession();
    const snap = (await e.startSnapshot()).value.snapshotID;
    const [rb] = (await start('/b')).value.startInfo[0].probeAttrs;
    assert.equal(rb.missing, false);
    const cm = await commit('/b', [small]);
    assert.equal(cm.status, 200, cm.body.toString());
    await e.commitSnapshot();
    const snaps = await d.control('GET', '/snapshots/7/12');
    const byPath = (s, p) => s.files.find((f) => Buffer.from(f.path.hex, 'hex').toString() === p);
    const [a, b] = [byPath(snaps[0], '/a'), byPath(snaps[1], '/b')];
    assert.deepEqual(b.attrs.map((x) => x.attrID).sort(), ['big', 's']);
    const [bigA, bigB] = [a.attrs.find((x) => x.attrID === 'big'), b.attrs.find((x) => x.attrID === 'big')];
    assert.ok(bigA.blockId);
    assert.equal(bigB.blockId, bigA.blockId);
    assert.deepEqual(bigB.checksum, bigA.checksum);

    // The listing names the held block with the value's plain size; the block serves the value.
    const ls = await e.call('POST', '/data/v2/qnobjs/fetch', { cookie: '', fetchBMap: true, includeAttrs: null, excludeAttrs: null, limit: null,
      path: '/b', recurse: false, resync: false, snapshotID: snap, fetchUncommittedQnObj: false, continueOnBlockError: null, diffFetch: null,
      excludeQuarantined: false, includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false });
    assert.equal(ls.status, 200, ls.body.toString());
    const listed = ls.value.paths[0].attrs.find((x) => x.attrID === 'big');
    assert.equal(listed.blockID, bigA.blockId);
    assert.equal(Number(listed.size), V.length);
    const di = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: [listed.blockID], cacheBagSupport: true, cacheSync: false });
    const bi = di.value.blockInfoResponse[listed.blockID];
    const got = await e.get(di.value.downloadInfo[bi.downloadID].url);
    assert.deepEqual(zlib.inflateSync(got.body), V);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a backup session lists its open snapshot; an empty root lists only the root folder', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    const snap = (await e.startSnapshot()).value.snapshotID;
    const list = (p) => e.call('POST', '/data/v2/qnobjs/fetch', { cookie: '', fetchBMap: true, includeAttrs: null, excludeAttrs: null, limit: null,
      path: p, recurse: true, resync: true, snapshotID: snap, fetchUncommittedQnObj: true, continueOnBlockError: null, diffFetch: null,
      excludeQuarantined: false, includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false });
    const names = (r) => r.value.paths.map((x) => Buffer.from(x.path).toString());
    const root = await list('/');
    assert.deepEqual(names(root), ['/']);
    assert.equal(root.value.nextCookie, '');
    assert.equal((await list('/nope')).value.paths[0].error.code, 'QuennarFS-1017');
    const cm = await e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs: [], last: true, objCookie: '', path: '/dir', postputChunks: [],
      putBuf: null, stat: stat(0), syncMethod: 'Folder', targetPath: null }], deleteObjs: [], cacheBagSupport: true });
    assert.equal(cm.status, 200);
    assert.deepEqual(names(await list('/')), ['/', '/dir']);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('a folder committed again keeps the attributes the new commit does not name; a file does not', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    const snap = (await e.startSnapshot()).value.snapshotID;
    const attr = (id, v) => ({ attrID: id, attrBuf: Buffer.from(v), attrProbeCookie: null, checksum: null, compressedSize: null, encrypt: null });
    const obj = (p, syncMethod, attrs) => ({ applianceID: 0, components: null, attrs, last: true, objCookie: '', path: p, postputChunks: [],
      putBuf: null, stat: stat(0), syncMethod, targetPath: null });
    const commit = async (objs) => assert.equal((await e.commit({ commitObjs: objs, deleteObjs: [], cacheBagSupport: true })).status, 200);
    await commit([obj('/set', 'Folder', [attr('CTime', 'walk'), attr('o', 'old')]), obj('/set/f', 'FileBlob', [attr('CTime', 'walk'), attr('a', 'x')])]);
    await commit([obj('/set', 'Folder', [attr('o', 'new'), attr('k', '')]), obj('/set/f', 'FileBlob', [attr('a', 'y')])]);
    const r = await e.call('POST', '/data/v2/qnobjs/fetch', { cookie: '', fetchBMap: false, includeAttrs: null, excludeAttrs: null, limit: null,
      path: '/set', recurse: true, resync: false, snapshotID: snap, fetchUncommittedQnObj: true, continueOnBlockError: null, diffFetch: null,
      excludeQuarantined: false, includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false });
    const attrsOf = (p) => Object.fromEntries(r.value.paths.find((x) => Buffer.from(x.path).toString() === p).attrs
      .map((a) => [a.attrID, Buffer.from(a.attrBuf).toString()]));
    assert.deepEqual(attrsOf('/set'), { CTime: 'walk', o: 'new', k: '' });
    assert.deepEqual(attrsOf('/set/f'), { a: 'y' });
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});
