#!/usr/bin/env node
'use strict';
// Local storage-service double.
//   node main.js --state-dir DIR [--workers N] [--no-h2] [--store-h2] [--ca-dir DIR] [--keep-stdin]
// Prints one JSON line {"service","store","control","ca",...} and runs until SIGTERM
// or until standard input closes.
//   node main.js session --state-dir DIR [--type 1|2|3] [--storage-id N] [--cset-id N]
//                [--token-kind Access|Platform] [--tenant-id T]
// Opens a server session in the kept state (through the running double when there
// is one) and prints its id and tokens as one JSON line.
const cluster = require('cluster');
const fs = require('fs');
const path = require('path');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const crypto = require('crypto');
const { execFileSync } = require('child_process');

function parseArgs(argv) {
  const o = { workers: 0, h2: true, storeH2: false, stdin: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => { if (i + 1 >= argv.length) fail(`${a} needs a value`); return argv[++i]; };
    if (a === '--state-dir') o.stateDir = path.resolve(val());
    else if (a === '--workers') o.workers = Number(val());
    else if (a === '--no-h2') o.h2 = false;
    else if (a === '--store-h2') o.storeH2 = true;
    else if (a === '--ca-dir') o.caDir = path.resolve(val());
    else if (a === '--ignore-stdin') o.stdin = false;
    else if (a === '--h2-settings') o.h2Settings = JSON.parse(val());
    else fail(`unknown option ${a}`);
  }
  if (!o.stateDir) fail('--state-dir DIR is required');
  if (!Number.isInteger(o.workers) || o.workers < 0 || o.workers > 64) fail('--workers takes 0 to 64');
  return o;
}

function fail(msg) { process.stderr.write(`storage-double: ${msg}\n`); process.exit(2); }

function tlsFiles(caDir) {
  return { key: fs.readFileSync(path.join(caDir, 'localhost.key')), cert: fs.readFileSync(path.join(caDir, 'localhost-chain.pem')) };
}

function storeServer(opts, handler) {
  const tls = tlsFiles(opts.caDir);
  const srv = opts.storeH2
    ? http2.createSecureServer({ ...tls, allowHTTP1: true, ALPNProtocols: ['h2', 'http/1.1'] }, handler)
    : https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] }, handler);
  srv.keepAliveTimeout = 60000;
  return srv;
}

// Tracks open connections so a stopped listener really drops them.
function track(srv) {
  const socks = new Set();
  srv.on('connection', (s) => { socks.add(s); s.on('close', () => socks.delete(s)); });
  srv.on('session', (s) => { socks.add(s); s.on('close', () => socks.delete(s)); });
  srv.dropAll = () => { for (const s of socks) s.destroy(); socks.clear(); };
  return srv;
}

// ---------------- store worker ----------------
function runWorker() {
  const opts = JSON.parse(process.env.STORAGE_DOUBLE_WORKER);
  const { storeHandler } = require('./lib/store');
  const { applyFault } = require('./lib/faultexec');
  let cfg = { minGen: 0, rulesActive: { store: false, cache: false } };
  let seq = 0;
  const waiting = new Map();
  const ask = (msg) => new Promise((resolve) => { const id = ++seq; waiting.set(id, resolve); process.send({ ...msg, id }); });
  const hubFor = (listener) => ({
    listener, secret: opts.secret, blobDir: opts.blobDir,
    minGen: () => cfg.minGen, rulesActive: () => cfg.rulesActive[listener],
    fault: (req) => ask({ t: 'fault', req }), stored: (obj) => ask({ t: 'stored', obj }), lookup: (key) => ask({ t: 'lookup', key }),
    log: (entry) => process.send({ t: 'log', entry }), violate: (v) => process.send({ t: 'violate', v }), applyFault,
  });
  const servers = {};
  const listen = (name, port) => {
    const srv = track(storeServer(name === 'cache' ? { ...opts, storeH2: false } : opts, storeHandler(hubFor(name))));
    servers[name] = srv;
    srv.on('connection', (sock) => {
      if (!cfg.rulesActive[name]) return;
      ask({ t: 'fault', req: { listener: name, phase: 'accept', source: sock.remoteAddress } }).then((a) => { if (a) sock.destroy(); });
    });
    srv.listen(port, '127.0.0.1', () => process.send({ t: 'listening', name, port: srv.address().port }));
  };
  process.on('message', (m) => {
    if (m.t === 'cfg') cfg = m.cfg;
    else if (m.t === 'reply') { const r = waiting.get(m.id); waiting.delete(m.id); if (r) r(m.value); }
    else if (m.t === 'stop') { servers[m.name].close(); servers[m.name].dropAll(); }
    else if (m.t === 'start') { if (!servers[m.name].listening) listen(m.name, m.port); }
  });
  listen('store', 0);
  listen('cache', 0);
}

// The full sync configuration kept in testing/fixtures, read exactly (64-bit values
// included) through the record table.
const SYNC_CONFIG_DIR = path.join(__dirname, '..', 'fixtures', 'sync-config');
function loadSyncConfig() {
  const json = require('./lib/json');
  const { readKind } = require('./lib/records');
  const node = json.decode(fs.readFileSync(path.join(SYNC_CONFIG_DIR, 'full.json'))).value;
  return readKind(node, 'R:GetSyncConfigRsp', { record: 'GetSyncConfigRsp', strict: false, codec: 'json' });
}

// ---------------- primary ----------------
async function runPrimary(opts) {
  const { State } = require('./lib/state');
  const { Faults } = require('./lib/faults');
  const { Service } = require('./lib/service');
  require('./lib/calls');
  require('./lib/restore');
  const { storeHandler } = require('./lib/store');
  const { controlHandler } = require('./lib/control');
  const { applyFault } = require('./lib/faultexec');
  const sign = require('./lib/sign');

  fs.mkdirSync(opts.stateDir, { recursive: true });
  opts.caDir = opts.caDir || path.join(opts.stateDir, 'ca');
  execFileSync(path.join(__dirname, '..', 'test-ca.sh'), ['init', opts.caDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  const secret = crypto.randomBytes(32).toString('hex');
  const state = new State(opts.stateDir);
  const faults = new Faults();
  const requestLog = [];
  const violations = [];
  const received = [];  // what the backup road received: object starts, commits, deletions, stored objects
  const LOG_MAX = 5000;
  const RECEIVED_MAX = 100000;
  const trim = (list, max) => { if (list.length >= 2 * max) list.splice(0, list.length - max); };
  const baseProfile = {
    strict: true, replyCodec: null, replyForm: {}, refreshAfter: 300, emptyRefreshToken: false, tokenLifetime: 3600,
    pageSize: 100, needUploadSize: false, bagPolicy: 'Bag', storeStyle: 's3', verifyOnCommit: true, checksumAlgo: 'SHA-256',
    compression: null, urlLifetime: 3600, resyncMode: 'Off', resyncStage: '', cacheResync: false, chunkBudget: 1000,
    cacheAttached: false, cacheCloudCopy: true, cacheFallback: true, syncConfigRaw: false,
    syncConfig: loadSyncConfig(),
  };
  let gen = 0;
  const ports = { service: 0, store: 0, cache: 0, control: 0 };
  const d = {
    state, faults, requestLog, violations, received,
    // Bounded lists, trimmed in batches (trimming one entry at a time moves the whole list per
    // request); `newest` gives readers the last `max` entries, as before.
    receive: (r) => { received.push({ time: new Date().toISOString(), ...r }); trim(received, RECEIVED_MAX); },
    log: (e) => { requestLog.push(e); trim(requestLog, LOG_MAX); },
    violate: (v) => { violations.push({ time: new Date().toISOString(), ...v }); trim(violations, LOG_MAX); },
    newest: (list) => {
      const max = list === received ? RECEIVED_MAX : LOG_MAX;
      return list.length > max ? list.slice(-max) : list;
    },
    profile: (cset) => ({ ...baseProfile, ...(state.profiles.get('default') || {}), ...((cset && state.profiles.get(cset)) || {}) }),
    setProfile: (cset, b) => {
      const key = cset || 'default';
      const merged = { ...(state.profiles.get(key) || {}), ...b };
      state.journal({ op: 'profile', cset: key, profile: merged });
      return d.profile(cset);
    },
    mintUrl: ({ style, method, key, expiresIn }) => sign.mint({ secret, style, method, key, expiresIn, gen,
      origin: `https://127.0.0.1:${style === 'cache' ? ports.cache : ports.store}` }),
    expireUrls: () => { gen += 1; broadcast(); return { generation: gen }; },
    applyFault,
    info: () => ({ ...ports, ca: path.join(opts.caDir, 'ca.pem'), caDir: opts.caDir, stateDir: opts.stateDir, pid: process.pid, workers: opts.workers }),
    rulesChanged: () => broadcast(),
    listener: (name, action) => listenerControl(name, action),
  };
  d.syncConfigRaw = {
    msgpack: fs.readFileSync(path.join(SYNC_CONFIG_DIR, 'full-map.msgpack')),
    json: fs.readFileSync(path.join(SYNC_CONFIG_DIR, 'full.json')),
  };
  const service = new Service(d);

  // The store hub: in-process for --workers 0, over IPC for the workers.
  const hubCore = {
    fault: async (req) => faults.take(req),
    stored: async (obj) => {
      d.receive({ what: 'stored', key: obj.key, size: obj.size });
      const old = state.objects.get(obj.key);
      state.journal({ op: 'object', ...obj });
      // A replaced object's blob is no longer reachable.
      if (old && old.blobId !== obj.blobId) fs.rm(path.join(state.blobDir, old.blobId), { force: true }, () => {});
      return true;
    },
    lookup: async (key) => state.objects.get(key) || null,
  };
  const broadcast = () => {
    const cfg = { minGen: gen, rulesActive: { store: faults.activeFor('store'), cache: faults.activeFor('cache') } };
    for (const w of Object.values(cluster.workers || {})) w.send({ t: 'cfg', cfg });
  };

  const tls = tlsFiles(opts.caDir);
  const serviceOptions = () => ({
    ...tls, allowHTTP1: true, ALPNProtocols: opts.h2 ? ['h2', 'http/1.1'] : ['http/1.1'],
    settings: { maxConcurrentStreams: 1000, initialWindowSize: 16 * 1024 * 1024, ...(opts.h2Settings || {}) },
  });
  let serviceSrv = null;
  const startService = (port) => new Promise((resolve, reject) => {
    const handler = (req, res) => service.handle(req, res);
    // Node's http2 server always offers h2, so the switch takes the HTTP/1.1 server.
    serviceSrv = track(opts.h2 ? http2.createSecureServer(serviceOptions(), handler)
      : https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] }, handler));
    serviceSrv.keepAliveTimeout = 90000;
    serviceSrv.on('connection', (sock) => {
      const a = faults.take({ listener: 'service', phase: 'accept', source: sock.remoteAddress });
      if (a) sock.destroy();
    });
    serviceSrv.on('error', reject);
    serviceSrv.listen(port, '127.0.0.1', () => { ports.service = serviceSrv.address().port; resolve(); });
  });
  await startService(0);

  const localSrv = {};
  let restarting = null;
  const workers = [];
  const startLocal = (name, port) => new Promise((resolve) => {
    const hub = { listener: name, secret, blobDir: state.blobDir, minGen: () => gen, rulesActive: () => faults.activeFor(name),
      ...hubCore, log: d.log, violate: d.violate, applyFault };
    const srv = track(storeServer(name === 'cache' ? { ...opts, storeH2: false } : opts, storeHandler(hub)));
    localSrv[name] = srv;
    srv.on('connection', (sock) => { if (faults.take({ listener: name, phase: 'accept', source: sock.remoteAddress })) sock.destroy(); });
    srv.listen(port, '127.0.0.1', () => { ports[name] = srv.address().port; resolve(); });
  });
  if (opts.workers === 0) { await startLocal('store', 0); await startLocal('cache', 0); }
  else {
    cluster.setupPrimary({ exec: __filename, args: [], silent: false });
    await new Promise((resolve) => {
      let ready = 0;
      const spawn = (port) => {
        const w = cluster.fork({ STORAGE_DOUBLE_WORKER: JSON.stringify({ secret, blobDir: state.blobDir, caDir: opts.caDir, storeH2: opts.storeH2, storePort: port }) });
        workers.push(w);
        w.on('message', async (m) => {
          if (m.t === 'listening') {
            if (restarting && restarting.name === m.name && --restarting.left === 0) { restarting.resolve(); restarting = null; }
            if (!ports[m.name]) ports[m.name] = m.port;
            if (++ready === 2 * opts.workers) resolve();
            return;
          }
          if (m.t === 'listening' || m.t === 'stopped') return;
          if (m.t === 'log') return d.log(m.entry);
          if (m.t === 'violate') return d.violate(m.v);
          if (m.t === 'stopped') return;
          let value = null;
          try { value = await hubCore[m.t](m.req ?? m.obj ?? m.key); } catch (e) { d.violate({ listener: 'store', record: 'internal', fault: String(e) }); }
          if (w.isConnected()) w.send({ t: 'reply', id: m.id, value });
        });
      };
      // Workers listening on port 0 share the primary's one handle (and port).
      for (let i = 0; i < opts.workers; i++) spawn(0);
    });
    broadcast();
  }

  const listenerControl = async (name, action) => {
    if (name === 'service') {
      if (action === 'stop') { serviceSrv.close(); serviceSrv.dropAll(); } else if (!serviceSrv.listening) await startService(ports.service);
    } else if (opts.workers === 0) {
      const srv = localSrv[name];
      if (action === 'stop') { srv.close(); srv.dropAll(); } else if (!srv.listening) await startLocal(name, ports[name]);
    } else {
      const started = action === 'start' ? new Promise((r) => { restarting = { name, left: workers.length, resolve: r }; }) : null;
      for (const w of workers) w.send({ t: action, name, port: ports[name] });
      if (started) await started;
    }
    return { [name]: action === 'stop' ? 'stopped' : 'started' };
  };

  const controlSrv = http.createServer(controlHandler(d));
  await new Promise((r) => controlSrv.listen(0, '127.0.0.1', r));
  ports.control = controlSrv.address().port;

  let ending = false;
  const end = () => {
    if (ending) return; ending = true;
    for (const w of workers) w.kill();
    state.close();
    process.exit(0);
  };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  if (opts.stdin) { process.stdin.on('end', end); process.stdin.on('close', end); process.stdin.resume(); }
  // Bad input must never stop the double: a stray failure is recorded, not fatal.
  process.on('uncaughtException', (e) => d.violate({ listener: 'double', record: 'internal', fault: `uncaught: ${e.stack || e}` }));
  process.on('unhandledRejection', (e) => d.violate({ listener: 'double', record: 'internal', fault: `unhandled: ${e && e.stack ? e.stack : e}` }));
  const infoFile = path.join(opts.stateDir, 'running.json');
  fs.writeFileSync(infoFile, JSON.stringify(d.info()));
  process.on('exit', () => { try { fs.rmSync(infoFile); } catch { /* gone */ } });
  process.stdout.write(JSON.stringify(d.info()) + '\n');
}

// The `session` command.
async function runSession(argv) {
  const o = { type: 1, storageId: 1, csetId: 1, tokenKind: 'Access', tenantId: '' };
  let stateDir;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => { if (i + 1 >= argv.length) fail(`${a} needs a value`); return argv[++i]; };
    if (a === '--state-dir') stateDir = path.resolve(val());
    else if (a === '--type') o.type = Number(val());
    else if (a === '--storage-id') o.storageId = Number(val());
    else if (a === '--cset-id') o.csetId = Number(val());
    else if (a === '--token-kind') o.tokenKind = val();
    else if (a === '--tenant-id') o.tenantId = val();
    else fail(`unknown option ${a}`);
  }
  if (!stateDir) fail('--state-dir DIR is required');
  const running = path.join(stateDir, 'running.json');
  if (fs.existsSync(running)) {
    const { control } = JSON.parse(fs.readFileSync(running, 'utf8'));
    const out = await new Promise((resolve, reject) => {
      const body = Buffer.from(JSON.stringify(o));
      const req = http.request({ host: '127.0.0.1', port: control, method: 'POST', path: '/sessions',
        headers: { 'content-type': 'application/json', 'content-length': body.length } }, (res) => {
        const parts = []; res.on('data', (c) => parts.push(c));
        res.on('end', () => (res.statusCode === 200 ? resolve(Buffer.concat(parts).toString()) : reject(new Error(Buffer.concat(parts).toString()))));
      });
      req.on('error', reject);
      req.end(body);
    });
    process.stdout.write(out + '\n');
    return;
  }
  const { State } = require('./lib/state');
  require('./lib/calls');
  const { controlHandler } = require('./lib/control');
  const state = new State(stateDir);
  const baseProfile = { tokenLifetime: 3600, refreshAfter: 300, emptyRefreshToken: false };
  const d = { state, profile: (cset) => ({ ...baseProfile, ...(state.profiles.get('default') || {}), ...((cset && state.profiles.get(cset)) || {}) }) };
  const res = { writeHead() {}, end(b) { process.stdout.write(b.toString() + '\n'); } };
  const req = require('stream').Readable.from([Buffer.from(JSON.stringify(o))]);
  Object.assign(req, { url: '/sessions', method: 'POST' });
  await controlHandler(d)(req, res);
  state.close();
}

if (cluster.isWorker && process.env.STORAGE_DOUBLE_WORKER) {
  process.on('uncaughtException', (e) => { process.stderr.write(`storage-double worker: ${e.stack || e}\n`); try { process.send({ t: 'violate', v: { listener: 'store', record: 'internal', fault: `uncaught: ${e.stack || e}` } }); } catch { /* primary gone */ } });
  runWorker();
} else if (process.argv[2] === 'session') {
  runSession(process.argv.slice(3)).catch((e) => fail(e.message || String(e)));
} else {
  runPrimary(parseArgs(process.argv.slice(2))).catch((e) => fail(e.stack || String(e)));
}
