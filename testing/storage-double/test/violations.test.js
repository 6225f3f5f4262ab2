'use strict';
// Broken requests: each is answered 400 (or fails its item) and recorded as exactly one violation.
const test = require('node:test');
const assert = require('node:assert/strict');
const { encode } = require('@msgpack/msgpack');
const { startDouble, Engine, sha256 } = require('../test-support/helpers');

let d; let e;
test.before(async () => { d = await startDouble(); e = new Engine(d); });
test.after(async () => { e.close(); await d.stop(); });

const snapPath = () => e.base() + '/snapshots';
const rows = [
  ['key order', () => e.call('POST', snapPath(), { cset_id: 12, storage_id: 7 }), 'StartSnapReq', 'cset_id', /out of order/],
  ['missing key', () => e.call('POST', snapPath(), { storage_id: 7 }), 'StartSnapReq', 'cset_id', /missing key/],
  ['unknown key', () => e.call('POST', snapPath(), { storage_id: 7, cset_id: 12, extra: 1 }), 'StartSnapReq', 'extra', /unknown key/],
  ['array form', () => e.call('POST', snapPath(), Buffer.from(encode([7, 12]))), 'StartSnapReq', undefined, /array form/],
  ['integer keys', () => e.call('POST', snapPath(), Buffer.from([0x82, 0x00, 0x07, 0x01, 0x0c])), 'StartSnapReq', undefined, /key is int/],
  ['wider integer than needed', () => e.call('POST', snapPath(), Buffer.concat([Buffer.from([0x82, 0xaa]), Buffer.from('storage_id'), Buffer.from([0xcd, 0x00, 0x07, 0xa7]), Buffer.from('cset_id'), Buffer.from([0x0c])])),
    'StartSnapReq', 'storage_id', /uint 16, expected fixint/],
  ['out of range', () => e.call('POST', snapPath(), { storage_id: -1, cset_id: 12 }), 'StartSnapReq', 'storage_id', /out of range/],
  ['str for bin', () => e.call('POST', `${e.base()}/snapshots/x/attributes`, [{ name: 'a', value: 'abc' }]), 'SnapshotAttr', 'value', /expected bin, found str/],
  ['parameterised Content-Type', () => e.call('POST', snapPath(), { storage_id: 7, cset_id: 12 }, { extra: { 'content-type': 'application/msgpack; charset=binary' } }),
    'headers', 'content-type', /neither/],
  ['Accept differs', () => e.call('POST', snapPath(), { storage_id: 7, cset_id: 12 }, { extra: { accept: '*/*' } }), 'headers', 'accept', /differs/],
  ['session id on refresh', () => e.call('POST', `/control/v1/sessions/${e.s.id}/refresh`, { tenantID: 't1' }, { token: 'refresh', sid: true }),
    'headers', 'x-kzt-sessionid', /no session id/],
  ['access token on refresh', () => e.call('POST', `/control/v1/sessions/${e.s.id}/refresh`, { tenantID: 't1' }, { token: 'refresh', sid: false, extra: { 'x-kzt-accesstoken-jwt': 'x' } }),
    'headers', 'x-kzt-accesstoken-jwt', /only the refresh token/],
  ['headers on ping', () => e.raw('GET', '/control/v1/ping', { 'content-type': 'application/msgpack' }), 'headers', 'content-type', /ping carries no headers/],
  ['session id missing', () => e.call('POST', snapPath(), { storage_id: 7, cset_id: 12 }, { sid: false }), 'headers', 'x-kzt-sessionid', /missing/],
  ['end without all query values', () => e.call('PATCH', `/control/v1/sessions/${e.s.id}/end?sessionType=1&resourceID=12`, { state: 0 }, { sid: false }),
    'query', 'resourceID', /out of order or unknown/],
  ['nil for a required list', () => e.call('PATCH', snapPath(), { customTimestamp: 1, tags: null, utcOffset: 0, eventAttributes: [] }), 'CommitSnapReq', 'tags', /expected a list, found nil/],
  ['valid UTF-8 path sent as bin', () => e.call('POST', '/data/v1/qnobjs/specialchunks', [{ path: Buffer.from('/a'), specialChunks: [], syncMethod: 'File1M' }]),
    'SpecialChunkReq', 'path', /sent as bin/],
  ['truncated body', () => e.call('POST', snapPath(), Buffer.from([0x82, 0xaa, 0x73])), 'StartSnapReq', undefined, /does not decode/],
];

for (const [name, send, record, key, fault] of rows) {
  test(`violation: ${name}`, async () => {
    await e.newSession();
    await d.control('DELETE', '/violations');
    const r = await send();
    assert.equal(r.status, 400, r.body.toString());
    assert.equal(r.value.code, 'DoubleProtocolViolation');
    const v = await d.violations();
    assert.equal(v.length, 1, JSON.stringify(v));
    assert.equal(v[0].record, record);
    assert.equal(v[0].key, key);
    assert.match(v[0].fault, fault);
  });
}

test('an ObjStartPathReq with fixmap 0x87 is accepted; a path that is not UTF-8 travels as bin', async () => {
  await e.newSession();
  await e.startSnapshot();
  await d.control('DELETE', '/violations');
  const body = { cacheSync: false, cacheBagSupport: true, startObjs: [
    { applianceID: 0, first: true, path: '/a', probeAttrs: [], probeChunks: [], probeComponents: null, syncMethod: 'File1M' },
    { applianceID: 0, first: true, path: Buffer.from([0x2f, 0xff]), probeAttrs: [], probeChunks: [], probeComponents: null, syncMethod: 'File1M' }] };
  const bytes = Buffer.from(encode(body));
  assert.ok(bytes.includes(Buffer.from([0x87, 0xab])));
  const r = await e.objStart(bytes);
  assert.equal(r.status, 200, r.body.toString());
  assert.equal(r.value.startInfo.length, 2);
  assert.deepEqual(Buffer.from(r.value.startInfo[1].path), Buffer.from([0x2f, 0xff]));
  assert.deepEqual(await d.violations(), []);
});

test('a commit naming an upload that never came fails that item and is one violation', async () => {
  await e.newSession();
  await e.startSnapshot();
  const data = Buffer.alloc(100, 1);
  const st = await e.objStart({ cacheSync: false, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: true, path: '/n', probeAttrs: [],
    probeChunks: [{ compressionAlgo: 'None', checksum: sha256(data), offset: 0, size: 100 }], probeComponents: null, syncMethod: 'File1M' }] });
  const r = st.value.startInfo[0].probeChunks[0];
  await d.control('DELETE', '/violations');
  const cm = await e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs: [], last: false, objCookie: '', path: '/n',
    postputChunks: [{ applianceObjectID: '', blockOffset: 9, cacheSync: false, checksum: sha256(data), chunkProbeCookie: r.chunkProbeCookie,
      compressedSize: 100, offset: 0, size: 100, uploadETag: '"x"' }], putBuf: null, stat: null, syncMethod: 'File1M', targetPath: null }],
  deleteObjs: [], cacheBagSupport: true });
  assert.equal(cm.status, 200);
  assert.equal(cm.value.commitInfo[0].postPutChunks[0].success, false);
  const v = await d.violations();
  assert.equal(v.length, 1);
  assert.match(v[0].fault, /never stored/);
});

test('without strict checks, key order and array forms pass as the engine\'s reader would take them', async () => {
  await d.control('PUT', '/profiles/default', { strict: false });
  try {
    await e.newSession();
    await d.control('DELETE', '/violations');
    const r = await e.call('POST', snapPath(), Buffer.from(encode([7, 12])));
    assert.equal(r.status, 200, r.body.toString());
    assert.deepEqual(await d.violations(), []);
  } finally { await d.control('PUT', '/profiles/default', { strict: true }); }
});

test('a service body over 64 MiB gets 413 and the double keeps serving', async () => {
  await e.newSession();
  const r = await e.call('POST', snapPath(), Buffer.alloc(64 * 1024 * 1024 + 1, 0x90));
  assert.equal(r.status, 413);
  assert.equal((await e.syncConfig()).status, 200);
});
