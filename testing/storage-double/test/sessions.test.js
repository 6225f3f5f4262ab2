'use strict';
// Server sessions: tokens, refresh, expiry, ended and cancelled sessions, foreign ids.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startDouble, Engine } = require('../test-support/helpers');

let d; let e;
test.before(async () => { d = await startDouble(); e = new Engine(d); });
test.after(async () => {
  assert.deepEqual(await d.violations(), []);
  e.close(); await d.stop();
});

const dataCall = () => e.call('POST', '/data/v2/qnobjs/fetchUploadInfo', { cacheSync: false, uploadObjs: [] });

test('refresh: new tokens in seconds; the login token is always taken, a refreshed token once', async () => {
  await d.control('PUT', '/profiles/7/12', { refreshAfter: 42, emptyRefreshToken: false });
  await e.newSession();
  const first = e.s.refreshToken;
  const r = await e.refresh();
  assert.equal(r.status, 200);
  assert.equal(Number(r.value.refreshAfter), 42);
  const now = Math.floor(Date.now() / 1000);
  assert.ok(Number(r.value.expiresAt) > now && Number(r.value.expiresAt) < now + 7200);
  assert.notEqual(r.value.refreshTokenJWT, first);
  // A second engine session of the same job starts again from the login token.
  const again = await e.refresh();
  assert.equal(again.status, 200);
  assert.notEqual(again.value.refreshTokenJWT, r.value.refreshTokenJWT);
  // Each engine session refreshes on its own chain: the first one's token is still taken after
  // the second refreshed, and a refreshed token is taken once.
  e.s.refreshToken = r.value.refreshTokenJWT;
  const next = await e.refresh();
  assert.equal(next.status, 200);
  e.s.refreshToken = r.value.refreshTokenJWT;
  const stale = await e.refresh();
  assert.equal(stale.status, 401);
  assert.equal(stale.value.code, 'QuennarControl-1016');
  e.s.refreshToken = again.value.refreshTokenJWT;
  e.s.accessToken = again.value.accessTokenJWT;
  assert.equal((await e.syncConfig()).status, 200);
  assert.equal((await e.refresh()).status, 200);
  const wrong = await e.call('POST', `/control/v1/sessions/${e.s.id}/refresh`, { tenantID: 't1' }, { token: 'refresh', sid: false, extra: { 'x-kzt-refreshtoken-jwt': 'bogus' } });
  assert.equal(wrong.status, 401);
  assert.equal(wrong.value.code, 'QuennarControl-1016');
});

test('an empty refresh token in the answer leaves the previous one in force', async () => {
  await e.newSession();
  await d.control('PUT', '/profiles/7/12', { emptyRefreshToken: true });
  try {
    const r = await e.refresh();
    assert.equal(r.value.refreshTokenJWT, '');
    assert.equal((await e.refresh()).status, 200);
  } finally { await d.control('PUT', '/profiles/7/12', { emptyRefreshToken: false }); }
});

test('expired and unknown access tokens', async () => {
  await e.newSession();
  await d.control('POST', `/sessions/${e.s.id}/expire`);
  const c = await e.syncConfig();
  assert.equal(c.status, 401);
  assert.equal(c.value.code, 'QuennarControl-1022');
  const dc = await dataCall();
  assert.equal(dc.status, 401);
  assert.equal(dc.value.code, 'QuennarData-1014');
  // A refresh brings a working token back.
  const r = await e.refresh();
  e.s.accessToken = r.value.accessTokenJWT;
  assert.equal((await e.syncConfig()).status, 200);
  e.s.accessToken = 'nobody';
  const u = await e.syncConfig();
  assert.equal(u.status, 401);
  assert.equal(u.value.code, 'KztInvalidToken');
});

for (const [how, control, data] of [['ended', 'QuennarControl-1010', 'QuennarData-1011'], ['cancelled', 'QuennarControl-1023', 'QuennarData-1012']]) {
  test(`a ${how} session answers 400 with its codes`, async () => {
    await e.newSession();
    if (how === 'ended') assert.equal((await e.end(3)).status, 200);
    else await d.control('POST', `/sessions/${e.s.id}/cancel`);
    const c = await e.syncConfig();
    assert.equal(c.status, 400);
    assert.equal(c.value.code, control);
    const dc = await dataCall();
    assert.equal(dc.status, 400);
    assert.equal(dc.value.code, data);
  });
}

test('foreign ids get 404', async () => {
  await e.newSession();
  const other = await d.control('POST', '/sessions', { type: 1, storageId: 8, csetId: 1 });
  const r = await e.call('POST', '/control/v2/storages/8/csets/1/syncconfig', { workloadName: 'fs' });
  assert.equal(r.status, 404);
  const s = await e.call('POST', '/control/v2/storages/7/csets/12/syncconfig', { workloadName: 'fs' }, { extra: { 'x-kzt-sessionid': other.id } });
  assert.equal(s.status, 404);
  const end = await e.call('PATCH', `/control/v1/sessions/${other.id}/end?sessionType=1&parentResourceID=8&resourceID=1`, { state: 0 }, { sid: false });
  assert.equal(end.status, 404);
});

test('an open snapshot stays uncommitted when the session ends', async () => {
  await e.newSession();
  const snap = await e.startSnapshot();
  assert.equal((await e.startSnapshot()).value.snapshotID, snap.value.snapshotID);
  const before = (await d.control('GET', '/snapshots/7/12')).length;
  await e.end();
  await e.newSession();
  const next = await e.startSnapshot();
  assert.notEqual(next.value.snapshotID, snap.value.snapshotID);
  assert.equal((await d.control('GET', '/snapshots/7/12')).length, before);
});

test('attributes: pages of the profile\'s size over sessions', async () => {
  await d.control('PUT', '/profiles/7/12', { pageSize: 2 });
  await e.newSession();
  const set = await e.call('POST', `${e.base()}/attributes`, [{ name: 'a', value: Buffer.from('1') }, { name: 'b', value: Buffer.from('2') }, { name: 'c', value: Buffer.from([]) }]);
  assert.equal(set.status, 200);
  await e.end();
  await e.newSession();
  const base = `/control/v2/storages/7/csets/12/attributes?attributes=a,b,c`;
  const p1 = await e.call('GET', base);
  assert.deepEqual(p1.value.attributes.map((x) => x.name), ['a', 'b']);
  assert.equal(p1.value.nextPageToken, '2');
  const p2 = await e.call('GET', `${base}&pageToken=${p1.value.nextPageToken}`);
  assert.deepEqual(p2.value.attributes.map((x) => x.name), ['c']);
  assert.equal(p2.value.nextPageToken, '');
});

test('the session command opens a session in a kept state directory, with or without a running double', async () => {
  const { execFileSync } = require('child_process');
  const path = require('path');
  const { tmpDir, startDouble: start } = require('../test-support/helpers');
  const stateDir = tmpDir('session');
  const main = path.join(__dirname, '..', 'main.js');
  const offline = JSON.parse(execFileSync(process.execPath, [main, 'session', '--state-dir', stateDir, '--type', '1', '--storage-id', '7', '--cset-id', '12']));
  const dd = await start({ stateDir });
  try {
    assert.equal((await dd.control('GET', `/sessions/${offline.id}`)).storageId, 7);
    const online = JSON.parse(execFileSync(process.execPath, [main, 'session', '--state-dir', stateDir, '--type', '2']));
    assert.equal((await dd.control('GET', `/sessions/${online.id}`)).type, 2);
    const eng = new Engine(dd);
    eng.s = { ...offline }; eng.storage = 7; eng.cset = 12;
    assert.equal((await eng.syncConfig()).status, 200);
    eng.close();
  } finally { await dd.stop(); }
});
