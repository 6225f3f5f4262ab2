'use strict';
// The cache server: its own listener, Tarnhold URLs, resync calls 17/18, the cloud copy and its errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const { startDouble, Engine, Client, backupFile, deflate, buildBag } = require('../test-support/helpers');

const A = crypto.randomBytes(3000);
const B = crypto.randomBytes(2500);

async function http(d, url, method = 'GET', body) {
  const u = new URL(url);
  const c = new Client(Number(u.port), d.ca, 'h1');
  try { return await c.request({ method, path: u.pathname + u.search, body }); } finally { c.close(); }
}

for (const cacheCloudCopy of [true, false]) {
  test(`a backup through Tarnhold URLs, cloud copy ${cacheCloudCopy ? 'on' : 'off'}`, async () => {
    const d = await startDouble();
    const e = new Engine(d);
    try {
      await d.control('PUT', '/profiles/7/12', { cacheAttached: true, cacheCloudCopy });
      const ping = await http(d, `https://127.0.0.1:${d.info.cache}/datablock/v1/ping`);
      assert.equal(ping.status, 200);
      const b = await backupFile(e, '/c', { A, B, cacheSync: true });
      assert.equal(new URL(b.url).port, String(d.info.cache));
      await e.newSession({ type: 1 });
      const k = await e.call('POST', '/data/v1/qnobjs/fetchCacheUploadInfo', { blockIDs: b.blockIds, cacheBagSupport: true });
      assert.deepEqual(b.blockIds.map((id) => k.value.blockInfo[id].missing), [false, false]);
      await e.newSession({ type: 2 });
      const viaCache = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: b.blockIds, cacheBagSupport: true, cacheSync: true });
      assert.deepEqual(Object.values(viaCache.value.downloadInfo).map((x) => x.urlType), ['Tarnhold']);
      // The cache server stops: connections are refused, and the cloud copy is offered when the switch made one.
      await d.control('POST', '/listeners/cache/stop');
      await assert.rejects(http(d, `https://127.0.0.1:${d.info.cache}/datablock/v1/ping`), { code: 'ECONNREFUSED' });
      const cloud = await e.call('POST', '/data/v2/qnobjs/fetchDownloadInfo', { blockIDs: b.blockIds, cacheBagSupport: true, cacheSync: false });
      const info = cloud.value.blockInfoResponse[b.blockIds[0]];
      assert.equal(info.success, cacheCloudCopy);
      if (cacheCloudCopy) {
        const dl = cloud.value.downloadInfo[info.downloadID];
        assert.equal(dl.urlType, 'S3');
        const g = await http(d, dl.url);
        assert.equal(g.status, 200);
        assert.equal(g.body[0], 2); // the whole bag
      }
      await d.control('POST', '/listeners/cache/start');
      assert.equal((await http(d, `https://127.0.0.1:${d.info.cache}/datablock/v1/ping`)).status, 200);
      assert.deepEqual(await d.violations(), []);
    } finally { e.close(); await d.stop(); }
  });
}

test('the cache server refuses an expired URL as an object store does, also after a restart', async () => {
  const d = await startDouble();
  try {
    const mint = async (key, expiresIn) => (await d.control('POST', '/urls', { style: 'cache', method: 'PUT', key, expiresIn })).url;
    const old = await http(d, await mint('exp', -5), 'PUT', Buffer.from('x'));
    assert.equal(old.status, 403);
    assert.match(old.body.toString(), /<Code>AccessDenied<\/Code><Message>Request has expired<\/Message>/);
    await d.control('POST', '/listeners/cache/stop');
    await d.control('POST', '/listeners/cache/start');
    assert.equal((await http(d, await mint('fresh', 3600), 'PUT', Buffer.from('x'))).status, 200);
    assert.deepEqual(await d.violations(), []);
  } finally { await d.stop(); }
});

test('calls 17 and 18: a cloud block gets a cache copy', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { cacheAttached: true });
    const b = await backupFile(e, '/r', { A, B });
    await e.newSession({ type: 1 });
    const k = await e.call('POST', '/data/v1/qnobjs/fetchCacheUploadInfo', { blockIDs: [b.blockIds[0], 'unknown'], cacheBagSupport: true });
    const info = k.value.blockInfo[b.blockIds[0]];
    assert.equal(info.missing, true);
    assert.equal(k.value.blockInfo.unknown.success, false);
    const up = k.value.uploadInfo[info.uploadID];
    assert.equal(up.urlType, 'Tarnhold');
    const data = deflate(A);
    const put = await http(d, up.url, 'PUT', data);
    assert.equal(put.status, 200);
    const commit = (extra) => e.call('POST', '/data/v1/qnobjs/commitCacheUploadInfo', { commitInfo: [{ blockID: b.blockIds[0], compressedSize: data.length,
      cookie: info.cookie, uploadETag: put.headers.etag, blockOffset: '0', ...extra }], cacheBagSupport: true });
    await d.control('DELETE', '/violations');
    const bad = await commit({ blockOffset: '01' });
    assert.equal(bad.value.commitResp[0].success, false);
    assert.equal((await d.violations()).length, 1);
    await d.control('DELETE', '/violations');
    const ok = await commit({});
    assert.deepEqual(ok.value.commitResp.map((x) => [x.blockID, x.success]), [[b.blockIds[0], true]]);
    const again = await e.call('POST', '/data/v1/qnobjs/fetchCacheUploadInfo', { blockIDs: [b.blockIds[0]], cacheBagSupport: true });
    assert.equal(again.value.blockInfo[b.blockIds[0]].missing, false);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});

test('each cache-server XML error code on request', async () => {
  const d = await startDouble();
  try {
    for (const code of ['CacheVolumeFull', 'VolumeUnmounted', 'CacheIOError', 'DataIntegrityFailed', 'QuennarFS-1044', 'KztInvalidToken', 'SessionCancelled', 'SessionMarkedForDelete']) {
      await d.control('POST', '/faults', { match: { listener: 'cache' }, action: { xmlError: { status: 500, code, message: 'injected' } }, times: 1 });
      const r = await http(d, `https://127.0.0.1:${d.info.cache}/datablock/v1/ping`);
      assert.equal(r.status, 500);
      assert.match(r.body.toString(), new RegExp(`<Code>${code}</Code>`));
    }
    // Cloud URLs are not served by the cache server.
    const { url } = await d.control('POST', '/urls', { method: 'GET', key: 'x' });
    const u = new URL(url);
    assert.equal((await http(d, `https://127.0.0.1:${d.info.cache}${u.pathname}${u.search}`)).status, 404);
  } finally { await d.stop(); }
});

test('the profile attaches the cache server and allows fallback or not in the configuration', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await e.newSession();
    let cfg = (await e.syncConfig()).value;
    assert.equal(cfg.tarnholdAttached, false);
    await d.control('PUT', '/profiles/7/12', { cacheAttached: true, cacheFallback: false });
    cfg = (await e.syncConfig()).value;
    assert.equal(cfg.tarnholdAttached, true);
    assert.equal(cfg.cacheInfo.fallbackToCloud, false);
  } finally { e.close(); await d.stop(); }
});

test('cache resync: snapshot start says so, seeded blocks, one bag upload, a fresh cache URL for its upload id', async () => {
  const d = await startDouble();
  const e = new Engine(d);
  try {
    await d.control('PUT', '/profiles/7/12', { cacheAttached: true, cacheResync: true, resyncMode: 'Off', resyncStage: '', cacheBagPolicy: 'Bag', verifyOnCommit: true });
    const sum = (b) => crypto.createHash('sha1').update(b).digest('hex');
    await d.control('POST', '/blocks', { list: [
      { blockId: 'k1', compression: 'ZLib', checksum: sum(A) }, { blockId: 'k2', compression: 'ZLib', checksum: sum(B) },
      { blockId: 'k3', compression: 'ZLib', checksum: sum(A), checksumAlgo: 'SHA-256', cached: true }] });
    await e.newSession();
    assert.equal((await e.startSnapshot()).value.resyncInfo.cacheResync, true);
    const k = await e.call('POST', '/data/v1/qnobjs/fetchCacheUploadInfo', { blockIDs: ['k1', 'k2', 'k3'], cacheBagSupport: true });
    const [i1, i2, i3] = ['k1', 'k2', 'k3'].map((id) => k.value.blockInfo[id]);
    assert.deepEqual([i1.missing, i2.missing, i3.missing], [true, true, false]);
    assert.equal(i1.uploadID, i2.uploadID);
    assert.equal(k.value.uploadInfo[i1.uploadID].uploadType, 'Bag');
    const fresh = await e.call('POST', '/data/v2/qnobjs/fetchUploadInfo', { cacheSync: true, uploadObjs: [{ id: i1.uploadID, size: 0 }] });
    const up = fresh.value.uploadInfo[i1.uploadID];
    assert.deepEqual([up.urlType, up.uploadType], ['Tarnhold', 'Bag']);
    const units = [{ handleId: i1.handleID, data: deflate(A) }, { handleId: i2.handleID, data: deflate(B) }];
    const { bag, positions } = buildBag(units);
    const put = await e.put(up.url, bag);
    assert.equal(put.status, 200);
    const c = await e.call('POST', '/data/v1/qnobjs/commitCacheUploadInfo', { commitInfo: [
      { blockID: 'k1', compressedSize: units[0].data.length, cookie: i1.cookie, uploadETag: put.headers.etag, blockOffset: String(positions[i1.handleID]) },
      { blockID: 'k2', compressedSize: units[1].data.length, cookie: i2.cookie, uploadETag: put.headers.etag, blockOffset: String(positions[i2.handleID]) }], cacheBagSupport: true });
    assert.equal(c.status, 200, c.body.toString());
    assert.deepEqual(c.value.commitResp.map((x) => x.success), [true, true]);
    assert.deepEqual((await d.control('GET', '/cache-blocks')).sort(), ['k1', 'k2', 'k3']);
    assert.deepEqual(await d.violations(), []);
  } finally { e.close(); await d.stop(); }
});
