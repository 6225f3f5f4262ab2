'use strict';
// Fault injection: one row per action, rule matching, close at accept per source address.
const test = require('node:test');
const assert = require('node:assert/strict');
const tls = require('tls');
const { startDouble, Engine, Client } = require('../test-support/helpers');

let d; let e; let e1;
test.before(async () => { d = await startDouble(); e = new Engine(d, { proto: 'h2' }); e1 = new Engine(d, { proto: 'h1' }); await e.newSession(); e1.s = e.s; e1.storage = 7; e1.cset = 12; });
test.after(async () => { e.close(); e1.close(); await d.stop(); });
test.afterEach(async () => { await d.control('DELETE', '/faults'); });

const rule = (action, match = {}, extra = {}) => d.control('POST', '/faults', { match: { listener: 'service', call: 6, ...match }, action, ...extra });
const outcome = (p) => p.then((r) => ({ status: r.status, body: r.body, value: r.value, headers: r.headers }), (err) => ({ error: err }));

const serviceRows = [
  ['status with a body and content type', { status: 503, body: '<html>busy</html>', contentType: 'text/html' }, 'h2',
    (o) => { assert.equal(o.status, 503); assert.equal(o.body.toString(), '<html>busy</html>'); assert.equal(o.headers['content-type'], 'text/html'); }],
  ['200 without a content type', { status: 200, body: '' }, 'h1', (o) => { assert.equal(o.status, 200); assert.equal(o.headers['content-type'], undefined); }],
  ['delay then normal answer', { delayMs: 150 }, 'h2', (o, ms) => { assert.equal(o.status, 200); assert.ok(ms >= 140, `${ms}`); }],
  ['cut body (h1)', { status: 200, body: 'x'.repeat(1000), contentType: 'application/json', cutAfter: 10 }, 'h1', (o) => assert.ok(o.error, 'expected a broken body')],
  ['cut body (h2)', { status: 200, body: 'x'.repeat(1000), contentType: 'application/json', cutAfter: 10 }, 'h2', (o) => assert.ok(o.error || o.body.length < 1000)],
  ['stall after the head', { status: 200, body: 'xxxx', stallMs: 50 }, 'h1', (o) => assert.ok(o.error)],
  ['RST_STREAM with a code', { rst: 8 }, 'h2', (o) => { assert.ok(o.error); assert.equal(o.error.rstCode, 8); }],
  ['GOAWAY with a code', { goaway: 2 }, 'h2', (o) => assert.ok(o.error)],
  ['close the connection', { close: true }, 'h1', (o) => assert.ok(o.error)],
  ['expired token', { expiredToken: true }, 'h2', (o) => { assert.equal(o.status, 401); assert.equal(o.value.code, 'QuennarControl-1022'); }],
];

for (const [name, action, proto, check] of serviceRows) {
  test(`service fault: ${name}`, async () => {
    await rule(action);
    const eng = proto === 'h2' ? e : e1;
    const t0 = Date.now();
    const o = await outcome(eng.syncConfig());
    check(o, Date.now() - t0);
    // The rule fired once... no: without `times` it fires for all; the double keeps serving other calls.
    assert.equal((await eng.startSnapshot()).status, 200);
  });
}

test('rules match the 2nd and 3rd requests only', async () => {
  await rule({ status: 500, body: 'no', contentType: 'text/plain' }, {}, { after: 1, times: 2 });
  const got = [];
  for (let i = 0; i < 5; i++) got.push((await e.syncConfig()).status);
  assert.deepEqual(got, [200, 500, 500, 200, 200]);
});

test('rules match by method, path and source', async () => {
  await d.control('POST', '/faults', { match: { listener: 'service', method: 'PATCH', path: '/control/v1/storages' }, action: { status: 502 } });
  assert.equal((await e.syncConfig()).status, 200);
  assert.equal((await e.call('PATCH', `${e.base()}/resync`, { stage: 'x' })).status, 502);
  await d.control('DELETE', '/faults');
  await d.control('POST', '/faults', { match: { listener: 'service', source: '127.0.0.2' }, action: { status: 502 } });
  assert.equal((await e.syncConfig()).status, 200);
});

test('close at accept for one source address only', async () => {
  await d.control('POST', '/faults', { match: { listener: 'service', source: '127.0.0.2' }, action: { closeAtAccept: true } });
  const connect = (localAddress) => new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port: d.info.service, localAddress, ca: d.ca, servername: 'localhost' }, () => { s.destroy(); resolve('connected'); });
    s.on('error', (err) => resolve(err.code || 'error'));
  });
  assert.notEqual(await connect('127.0.0.2'), 'connected');
  assert.equal(await connect('127.0.0.1'), 'connected');
});

for (const workers of [0, 2]) {
  test(`store faults with ${workers} workers`, async () => {
    const dd = workers ? await startDouble({ workers }) : d;
    const c = new Client(dd.info.store, dd.ca, 'h1');
    try {
      const mint = async (method, key) => { const u = new URL((await dd.control('POST', '/urls', { method, key })).url); return u.pathname + u.search; };
      const srule = (action, extra = {}) => dd.control('POST', '/faults', { match: { listener: 'store', method: 'PUT' }, action, times: 1, ...extra });
      const put = async () => c.request({ method: 'PUT', path: await mint('PUT', 'f'), body: Buffer.from('hello') });
      await srule({ expiredUrl: true });
      const x = await put();
      assert.equal(x.status, 403);
      assert.match(x.body.toString(), /Request has expired/);
      await srule({ etag: 'missing' });
      const m = await put();
      assert.equal(m.status, 200);
      assert.equal(m.headers.etag, undefined);
      await srule({ etag: 'bad' });
      assert.match((await put()).headers.etag, /-bad"$/);
      await srule({ xmlError: { status: 503, code: 'SlowDown', message: 'Please reduce your request rate.', bom: true } });
      const s = await put();
      assert.equal(s.status, 503);
      assert.deepEqual([...s.body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      assert.match(s.body.toString(), /<Code>SlowDown<\/Code>/);
      const ok = await put();
      assert.equal(ok.status, 200);
      await dd.control('POST', '/faults', { match: { listener: 'store', method: 'GET' }, action: { cutAfter: 2 }, times: 1 });
      const g = await outcome(c.request({ method: 'GET', path: await mint('GET', 'f') }));
      assert.ok(g.error);
      assert.equal((await c.request({ method: 'GET', path: await mint('GET', 'f') })).body.toString(), 'hello');
      await dd.control('POST', '/faults', { match: { listener: 'store', method: 'PUT' }, action: { cutRequest: true, cutAfter: 1 }, times: 1 });
      assert.ok((await outcome(c.request({ method: 'PUT', path: await mint('PUT', 'g'), body: Buffer.alloc(100000) }))).error);
      assert.equal(await dd.control('GET', '/objects/g'), null);
      assert.deepEqual(await dd.violations(), []);
    } finally {
      c.close();
      await dd.control('DELETE', '/faults');
      if (workers) await dd.stop();
    }
  });
}

test('a stopped listener refuses connections until started again', async () => {
  await d.control('POST', '/listeners/service/stop');
  const c = new Client(d.info.service, d.ca, 'h1');
  const o = await outcome(c.request({ method: 'GET', path: '/control/v1/ping' }));
  assert.equal(o.error && o.error.code, 'ECONNREFUSED');
  await d.control('POST', '/listeners/service/start');
  assert.equal((await c.request({ method: 'GET', path: '/control/v1/ping' })).status, 200);
  c.close();
});
