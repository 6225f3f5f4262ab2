'use strict';
// Pre-signed object stores in both styles.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const tls = require('tls');
const crypto = require('crypto');
const { startDouble, Client } = require('../test-support/helpers');

let d; let c;
test.before(async () => { d = await startDouble(); c = new Client(d.info.store, d.ca, 'h1'); });
test.after(async () => { c.close(); await d.stop(); });

const mint = async (style, method, key, expiresIn = 3600) => (await d.control('POST', '/urls', { style, method, key, expiresIn })).url;
const target = (url) => { const u = new URL(url); return u.pathname + u.search; };
const put = (url, body, headers = {}) => c.request({ method: 'PUT', path: target(url), headers, body });
const get = (url) => c.request({ method: 'GET', path: target(url) });
const AZ = { 'x-ms-blob-type': 'BlockBlob' };
const xmlCode = (r) => (/<Code>([^<]*)<\/Code>/.exec(r.body.toString()) || [])[1];

for (const style of ['s3', 'azure']) {
  const hdr = style === 'azure' ? AZ : {};
  test(`${style}: round trip with a quoted ETag, and ranges`, async () => {
    const body = crypto.randomBytes(300000);
    const r = await put(await mint(style, 'PUT', `rt-${style}`), body, hdr);
    assert.equal(r.status, style === 'azure' ? 201 : 200);
    assert.match(r.headers.etag, /^"[0-9a-f]{32}"$/);
    const g = await get(await mint(style, 'GET', `rt-${style}`));
    assert.equal(g.status, 200);
    assert.ok(g.body.equals(body));
    assert.equal(g.headers.etag, r.headers.etag);
    const part = await c.request({ method: 'GET', path: target(await mint(style, 'GET', `rt-${style}`)), headers: { range: 'bytes=10-19' } });
    assert.equal(part.status, 206);
    assert.ok(part.body.equals(body.subarray(10, 20)));
  });

  test(`${style}: expired URLs`, async () => {
    const old = await put(await mint(style, 'PUT', 'exp', -5), Buffer.from('x'), hdr);
    assert.equal(old.status, 403);
    const text = old.body.toString();
    if (style === 's3') {
      assert.equal(xmlCode(old), 'AccessDenied');
      assert.match(text, /<Message>Request has expired<\/Message>/);
    } else {
      assert.equal(xmlCode(old), 'AuthenticationFailed');
      assert.match(text, /<AuthenticationErrorDetail>[^<]*Request date header too old/);
      assert.doesNotMatch(/<Message>([^<]*)</.exec(text)[1], /Request date header too old/);
    }
    const fresh = await mint(style, 'PUT', 'exp2');
    await d.control('POST', '/urls/expire');
    assert.equal((await put(fresh, Buffer.from('x'), hdr)).status, 403);
    assert.equal((await put(await mint(style, 'PUT', 'exp3'), Buffer.from('x'), hdr)).status, style === 'azure' ? 201 : 200);
  });

  test(`${style}: a flipped signature character, a re-encoded or reordered query fail`, async () => {
    const url = await mint(style, 'PUT', 'sig');
    const t = target(url);
    const i = t.length - 3;
    const flipped = t.slice(0, i) + (t[i] === 'A' ? 'B' : 'A') + t.slice(i + 1);
    const reencoded = style === 's3' ? t.replace('%2F', '%2f') : t.replace('%3A', ':');
    const q = t.split('?')[1].split('&');
    const reordered = t.split('?')[0] + '?' + [q[1], q[0], ...q.slice(2)].join('&');
    for (const bad of [flipped, reencoded, reordered]) {
      assert.notEqual(bad, t);
      const r = await c.request({ method: 'PUT', path: bad, headers: hdr, body: Buffer.from('x') });
      assert.equal(r.status, 403, bad);
      assert.equal(xmlCode(r), style === 's3' ? 'SignatureDoesNotMatch' : 'AuthenticationFailed');
      if (style === 's3') assert.match(r.body.toString(), /<SignatureProvided>.*<StringToSign>.*<CanonicalRequest>/s);
      else assert.match(r.body.toString(), /<AuthenticationErrorDetail>Signature did not match/);
    }
    // A PUT URL is no GET URL.
    assert.equal((await get(url)).status, 403);
  });

  test(`${style}: a missing object`, async () => {
    const r = await get(await mint(style, 'GET', 'nothing-here'));
    assert.equal(r.status, 404);
    assert.equal(xmlCode(r), style === 's3' ? 'NoSuchKey' : 'BlobNotFound');
  });
}

test('azure: a PUT without the blob type header is refused', async () => {
  const r = await put(await mint('azure', 'PUT', 'nobt'), Buffer.from('x'));
  assert.equal(r.status, 400);
  assert.equal(xmlCode(r), 'MissingRequiredHeader');
});

test('a chunked PUT is refused', async () => {
  const r = await c.request({ method: 'PUT', path: target(await mint('s3', 'PUT', 'chunked')), headers: { 'transfer-encoding': 'chunked' } });
  assert.equal(r.status, 411);
});

test('a cut PUT leaves nothing behind', async () => {
  const url = new URL(await mint('s3', 'PUT', 'cut'));
  await new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port: d.info.store, ca: d.ca, servername: 'localhost' }, () => {
      s.write(`PUT ${url.pathname}${url.search} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n`);
      s.write(Buffer.alloc(5000, 1), () => setTimeout(() => s.destroy(), 100));
    });
    s.on('close', resolve);
  });
  // The double notices the cut; wait for its temporary file to go.
  const tmp = path.join(d.stateDir, 'blobs', 'tmp');
  for (let i = 0; i < 1000 && fs.readdirSync(tmp).length; i++) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(fs.readdirSync(tmp), []);
  assert.equal(await d.control('GET', '/objects/cut'), null);
  assert.equal((await get(await mint('s3', 'GET', 'cut'))).status, 404);
});

test('the store speaks only HTTP/1.1 unless h2 is switched on', async () => {
  const alpn = (port, ca = d.ca) => new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port, ca, servername: 'localhost', ALPNProtocols: ['h2', 'http/1.1'] }, () => { resolve(s.alpnProtocol); s.destroy(); });
    s.on('error', reject);
  });
  assert.equal(await alpn(d.info.store), 'http/1.1');
  const d2 = await startDouble({ args: ['--store-h2'] });
  try { assert.equal(await alpn(d2.info.store, d2.ca), 'h2'); } finally { await d2.stop(); }
  const d3 = await startDouble({ args: ['--no-h2'] });
  try { assert.equal(await alpn(d3.info.service, d3.ca), 'http/1.1'); } finally { await d3.stop(); }
  assert.equal(await alpn(d.info.service), 'h2');
});

test('the request log keeps the newest 5000 requests however many come', async () => {
  const ping = new Client(d.info.cache, d.ca, 'h1');
  try {
    await d.control('DELETE', '/log');
    for (let i = 0; i < 10050; i += 50) {
      await Promise.all(Array.from({ length: 50 }, (_x, k) => ping.request({ method: 'GET', path: `/datablock/v1/ping?n=${i + k}` })));
    }
    const log = await d.control('GET', '/log');
    assert.equal(log.length, 5000);
    assert.deepEqual(log.map((e) => Number(e.target.split('=')[1])).sort((a, b) => a - b),
      Array.from({ length: 5000 }, (_x, k) => 5050 + k));
  } finally { ping.close(); }
});

test('a URL whose signature held is still refused once past its expiry or generation, and a changed one is checked anew', () => {
  const sign = require('../lib/sign');
  const secret = crypto.randomBytes(16);
  const t0 = Date.UTC(2030, 0, 1, 12, 0, 0);
  for (const style of ['s3', 'azure', 'cache']) {
    const target = (url) => { const u = new URL(url); return u.pathname + u.search; };
    const url = target(sign.mint({ secret, style, method: 'GET', key: 'k/1', expiresIn: 60, gen: 2, origin: 'https://127.0.0.1:1', now: t0 }));
    const check = (over = {}) => sign.check({ secret, target: url, method: 'GET', minGen: 2, now: t0 + 1000, ...over });
    const cases = [
      [{}, true],
      [{}, true], // the kept verdict
      [{ now: t0 + 61000 }, false],
      [{ minGen: 3 }, false],
      [{ method: 'PUT' }, false],
      [{ target: url.replace('k/1', 'k/2') }, false],
      [{ secret: crypto.randomBytes(16) }, false],
      [{ target: url.slice(0, -2) + (url.endsWith('00') ? '11' : '00') }, false],
    ];
    for (const [over, ok] of cases) {
      const c = check(over);
      assert.equal(c.ok, ok, `${style} ${JSON.stringify(over)}`);
      if (ok) { assert.equal(c.key, 'k/1'); c.key = 'changed by the caller'; }
    }
    assert.equal(check({ now: t0 + 61000 }).error.status, 403);
    // A key its own target does not give back is never taken on trust from the mint.
    const odd = target(sign.mint({ secret, style, method: 'GET', key: 'odd?key', expiresIn: 60, gen: 2, origin: 'https://127.0.0.1:1', now: t0 }));
    assert.equal(sign.check({ secret, target: odd, method: 'GET', minGen: 2, now: t0 + 1000 }).ok, false, style);
  }
});

test('slices of more objects than the store keeps open read back right, in any order', async () => {
  const bodies = [];
  for (let i = 0; i < 80; i++) {
    const body = crypto.randomBytes(1000 + i);
    bodies.push(body);
    assert.equal((await put(await mint('s3', 'PUT', `many-${i}`), body)).status, 200);
  }
  const urls = await Promise.all(bodies.map((_b, i) => mint('s3', 'GET', `many-${i}`)));
  for (const order of [[...bodies.keys()], [...bodies.keys()].reverse(), [...bodies.keys()].map((i) => (i * 37) % 80)]) {
    for (const i of order) {
      const r = await c.request({ method: 'GET', path: target(urls[i]), headers: { range: `bytes=${i}-${i + 99}` } });
      assert.equal(r.status, 206);
      assert.ok(r.body.equals(bodies[i].subarray(i, i + 100)), `object ${i}`);
    }
  }
  // A replaced object answers with its new bytes under the same URL.
  const fresh = crypto.randomBytes(500);
  assert.equal((await put(await mint('s3', 'PUT', 'many-3'), fresh)).status, 200);
  assert.ok((await get(urls[3])).body.equals(fresh));
});
