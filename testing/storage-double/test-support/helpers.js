'use strict';
// Test helpers: start a double, talk to its control endpoint, and play the
// engine's side of calls 1-16 with an independent encoder (@msgpack/msgpack).
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const crypto = require('crypto');
const zlib = require('zlib');
const { encode: mpEncode, decode: mpDecode } = require('@msgpack/msgpack');

const MAIN = path.join(__dirname, '..', 'main.js');

// User plus system CPU seconds a live process has used (Linux), for the timing tools.
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const parts = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(parts[11]) + Number(parts[12])) / 100;
}

// Folders made here go when the test process ends, whatever the test's outcome.
const madeDirs = [];
process.on('exit', () => {
  for (const d of madeDirs) fs.rmSync(d, { recursive: true, force: true });
});
function tmpDir(name) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), `sd-${name}-`));
  madeDirs.push(d);
  return d;
}

// `nodeArgs`: options for the double's own node (a profile, say: ['--cpu-prof']).
async function startDouble({ stateDir, args = [], workers = 0, nodeArgs = [] } = {}) {
  stateDir = stateDir || tmpDir('state');
  const proc = spawn(process.execPath, [...nodeArgs, MAIN, '--state-dir', stateDir, '--workers', String(workers), ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const info = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (c) => {
      buf += c;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve(JSON.parse(buf.slice(0, i)));
    });
    proc.on('exit', (code) => reject(new Error(`double exited ${code}: ${err}`)));
  });
  const ca = fs.readFileSync(info.ca);
  const d = {
    info, proc, stateDir, ca,
    control: (method, p, body) => control(info.control, method, p, body),
    async stop() {
      if (proc.exitCode !== null) return proc.exitCode;
      const done = new Promise((r) => proc.on('exit', r));
      proc.stdin.end();
      return done;
    },
    async violations() { return control(info.control, 'GET', '/violations'); },
    async clearViolations() { return control(info.control, 'DELETE', '/violations'); },
  };
  return d;
}

function control(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request({ host: '127.0.0.1', port, method, path: p, agent: false, headers: data ? { 'content-type': 'application/json', 'content-length': data.length } : {} }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const v = JSON.parse(Buffer.concat(parts).toString() || 'null');
        if (res.statusCode !== 200) reject(new Error(`control ${method} ${p}: ${res.statusCode} ${JSON.stringify(v)}`)); else resolve(v);
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

// One HTTP client over h2 or HTTP/1.1 with the double's CA.
class Client {
  constructor(port, ca, proto) {
    this.port = port; this.ca = ca; this.proto = proto;
    this.agent = proto === 'h1' ? new https.Agent({ keepAlive: true, ca, maxSockets: 1000 }) : null;
  }
  session() {
    if (!this.h2 || this.h2.closed || this.h2.destroyed) {
      this.h2 = http2.connect(`https://127.0.0.1:${this.port}`, { ca: this.ca });
      this.h2.on('error', () => {});
    }
    return this.h2;
  }
  request({ method, path: p, headers = {}, body }) {
    body = body ? Buffer.from(body) : null;
    if (this.proto === 'h2') {
      return new Promise((resolve, reject) => {
        const h = { ':method': method, ':path': p, ...headers };
        if (body) h['content-length'] = body.length;
        const s = this.session().request(h, { endStream: !body });
        let head = null; const parts = [];
        s.on('response', (hh) => { head = hh; });
        s.on('data', (c) => parts.push(c));
        s.on('end', () => { if (head) resolve({ status: head[':status'], headers: head, body: Buffer.concat(parts), proto: 'h2' }); });
        s.on('error', reject);
        s.on('close', () => { if (!head || s.rstCode) reject(Object.assign(new Error(`stream closed with code ${s.rstCode}`), { rstCode: s.rstCode })); });
        if (body) s.end(body);
      });
    }
    return new Promise((resolve, reject) => {
      const h = { ...headers };
      if (body) h['content-length'] = body.length;
      const req = https.request({ host: '127.0.0.1', port: this.port, method, path: p, headers: h, agent: this.agent, ca: this.ca }, (res) => {
        const parts = [];
        res.on('data', (c) => parts.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts), proto: 'h1' }));
        res.on('error', reject);
        res.on('aborted', () => reject(new Error('response aborted')));
      });
      req.on('error', reject);
      req.end(body);
    });
  }
  close() { if (this.h2) this.h2.close(); if (this.agent) this.agent.destroy(); }
}

const CT = { msgpack: 'application/msgpack', json: 'application/json' };

// JSON as the engine writes it: bytes as arrays of numbers, BigInt exact.
function toJson(v) {
  if (v === null || v === undefined) return 'null';
  if (Buffer.isBuffer(v) || v instanceof Uint8Array) return '[' + Array.from(v).join(',') + ']';
  if (typeof v === 'bigint') return v.toString();
  if (Array.isArray(v)) return '[' + v.map(toJson).join(',') + ']';
  if (typeof v === 'object') return '{' + Object.entries(v).map(([k, x]) => JSON.stringify(k) + ':' + toJson(x)).join(',') + '}';
  return JSON.stringify(v);
}

function encodeBody(codec, v) { return codec === 'json' ? Buffer.from(toJson(v)) : Buffer.from(mpEncode(v)); }
function decodeBody(codec, b) {
  if (codec === 'json') return JSON.parse(b.toString());
  return mpDecode(b, { useBigInt64: false });
}

// Plays the engine: right headers per call, body in the codec.
class Engine {
  constructor(d, { codec = 'msgpack', proto = 'h2' } = {}) {
    this.d = d; this.codec = codec; this.proto = proto;
    this.client = new Client(d.info.service, d.ca, proto);
    this.store = new Client(d.info.store, d.ca, 'h1');
  }
  async newSession(opts = {}) {
    this.s = await this.d.control('POST', '/sessions', { type: 1, storageId: 7, csetId: 12, tenantId: 't1', ...opts });
    this.storage = opts.storageId ?? 7; this.cset = opts.csetId ?? 12;
    return this.s;
  }
  headers({ token = 'access', sid = true, extra = {} } = {}) {
    const h = { 'content-type': CT[this.codec], accept: CT[this.codec] };
    if (token === 'access') h['x-kzt-accesstoken-jwt'] = this.s.accessToken;
    if (token === 'refresh') h['x-kzt-refreshtoken-jwt'] = this.s.refreshToken;
    if (token === 'platform') h['x-kzt-platform-jwt'] = this.s.platformToken;
    if (sid) h['x-kzt-sessionid'] = this.s.id;
    return { ...h, ...extra };
  }
  async raw(method, p, headers, body) {
    const r = await this.client.request({ method, path: p, headers, body });
    const ct = r.headers['content-type'];
    r.value = ct === CT.json ? JSON.parse(r.body.toString()) : ct === CT.msgpack ? mpDecode(r.body, { useBigInt64: true }) : null;
    return r;
  }
  async call(method, p, body, opts = {}) {
    return this.raw(method, p, this.headers(opts), body === undefined ? undefined : (Buffer.isBuffer(body) ? body : encodeBody(this.codec, body)));
  }
  base() { return `/control/v1/storages/${this.storage}/csets/${this.cset}`; }
  refresh(tenantID = 't1') { return this.call('POST', `/control/v1/sessions/${this.s.id}/refresh`, { tenantID }, { token: 'refresh', sid: false }); }
  end(state = 0) { return this.call('PATCH', `/control/v1/sessions/${this.s.id}/end?sessionType=1&parentResourceID=${this.storage}&resourceID=${this.cset}`, { state }, { sid: false }); }
  startSnapshot() { return this.call('POST', `${this.base()}/snapshots`, { storage_id: this.storage, cset_id: this.cset }); }
  commitSnapshot() { return this.call('PATCH', `${this.base()}/snapshots`, { customTimestamp: 1700000000, tags: ['t'], utcOffset: -3600, eventAttributes: [] }); }
  syncConfig() { return this.call('POST', `/control/v2/storages/${this.storage}/csets/${this.cset}/syncconfig`, { workloadName: 'fs' }); }
  objStart(body) { return this.call('POST', '/data/v3/qnobjs/starts', body); }
  commit(body) { return this.call('POST', '/data/v2/qnobjs/commits', body); }
  special(body) { return this.call('POST', '/data/v1/qnobjs/specialchunks', body); }
  storeFor(u) {
    this.stores = this.stores || new Map([[this.d.info.store, this.store]]);
    const port = Number(u.port);
    if (!this.stores.has(port)) this.stores.set(port, new Client(port, this.d.ca, 'h1'));
    return this.stores.get(port);
  }
  async put(url, body, headers = {}) {
    const u = new URL(url);
    return this.storeFor(u).request({ method: 'PUT', path: u.pathname + u.search, headers, body });
  }
  async get(url) {
    const u = new URL(url);
    return this.storeFor(u).request({ method: 'GET', path: u.pathname + u.search });
  }
  close() { this.client.close(); for (const c of (this.stores || new Map([[0, this.store]])).values()) c.close(); }
}

const sha256 = (b) => crypto.createHash('sha256').update(b).digest();

// A bag as the engine builds it: format byte 2, u64 header length, header, payload.
function buildBag(units) {
  let off = 0;
  const header = Buffer.from(mpEncode(units.map((u) => { const e = [u.handleId, off, u.data.length]; off += u.data.length; return e; })));
  const pre = Buffer.alloc(9); pre[0] = 2; pre.writeBigUInt64BE(BigInt(header.length), 1);
  const bag = Buffer.concat([pre, header, ...units.map((u) => u.data)]);
  const positions = {}; let p = 9 + header.length;
  for (const u of units) { positions[u.handleId] = p; p += u.data.length; }
  return { bag, positions };
}

const deflate = (b) => zlib.deflateSync(b, { level: 4 });

module.exports = { cpuSeconds, startDouble, Client, Engine, encodeBody, decodeBody, toJson, tmpDir, sha256, buildBag, deflate, CT, control };

// Backs up one file of blocks A, B, A and a Zero range in one bag, as the engine does;
// returns the file's bytes and the snapshot id.
async function backupFile(e, filePath, { A, B, zero = 4096, cacheSync = false } = {}) {
  const probe = (data, offset) => ({ compressionAlgo: 'ZLib', checksum: sha256(data), offset, size: data.length });
  await e.newSession();
  const snap = (await e.startSnapshot()).value.snapshotID;
  const st = await e.objStart({ cacheSync, cacheBagSupport: true, startObjs: [{ applianceID: 0, first: true, path: filePath, probeAttrs: [],
    probeChunks: [probe(A, 0), probe(B, A.length), probe(A, A.length + B.length)], probeComponents: null, syncMethod: 'File1M' }] });
  if (st.status !== 200) throw new Error(`object start: ${st.status} ${st.body}`);
  const [rA, rB, rA2] = st.value.startInfo[0].probeChunks;
  const up = st.value.uploadInfo[rA.uploadID];
  const cA = deflate(A); const cB = deflate(B);
  const { bag, positions } = buildBag([{ handleId: rA.handleID, data: cA }, { handleId: rB.handleID, data: cB }]);
  // Blocks the service already holds are committed without an upload.
  const dedup = !rA.missing && !rB.missing;
  const etag = dedup ? '' : (await e.put(up.url, bag, up.header || {})).headers.etag;
  const zeroAt = 2 * A.length + B.length;
  await e.special([{ path: filePath, specialChunks: [{ rangeStart: zeroAt, size: zero, specialChunkType: 'Zero' }], syncMethod: 'File1M' }]);
  const pc = (data, offset, r, c) => ({ applianceObjectID: '', blockOffset: dedup ? 0 : positions[r.handleID], cacheSync: dedup ? false : cacheSync,
    checksum: sha256(data), chunkProbeCookie: r.chunkProbeCookie, compressedSize: dedup ? 0 : c.length, offset, size: data.length, uploadETag: etag });
  const size = zeroAt + zero;
  const cm = await e.commit({ commitObjs: [{ applianceID: 0, components: null, attrs: [], last: true, objCookie: '', path: filePath,
    postputChunks: [pc(A, 0, rA, cA), pc(B, A.length, rB, cB), pc(A, A.length + B.length, rA2, cA)], putBuf: null,
    stat: { size, dusize: size, mtime: 1700000000, statAttr: null, previousSize: 0, previousDUSize: 0, previousMtime: 0 },
    syncMethod: 'File1M', targetPath: null }], deleteObjs: [], cacheBagSupport: true });
  if (!cm.value.commitInfo[0].postPutChunks.every((x) => x.success)) throw new Error('commit failed');
  await e.commitSnapshot();
  await e.end();
  return { bytes: Buffer.concat([A, B, A, Buffer.alloc(zero)]), snap, blockIds: [rA.blockID, rB.blockID], url: up && up.url };
}

module.exports.backupFile = backupFile;
