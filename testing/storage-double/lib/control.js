'use strict';
// The control endpoint: HTTP/1.1 with JSON bodies on 127.0.0.1, for tests and tools.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const { rid } = require('./state');
const { issueTokens, maxBagBlocks } = require('./calls');
const { encode: msgpackEncode } = require('@msgpack/msgpack');

function json(res, status, v) {
  const b = Buffer.from(JSON.stringify(v, (_k, x) => {
    if (typeof x === 'bigint') return x.toString();
    if (x && x.type === 'Buffer' && Array.isArray(x.data)) return { hex: Buffer.from(x.data).toString('hex') };
    if (x instanceof Map) return Object.fromEntries(x);
    if (x === Infinity) return null;
    return x;
  }));
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': b.length });
  res.end(b);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const parts = []; let n = 0;
    req.on('data', (c) => { n += c.length; if (n > 16 * 1024 * 1024) { reject(new Error('body too large')); req.destroy(); } else parts.push(c); });
    req.on('end', () => {
      const t = Buffer.concat(parts).toString('utf8');
      if (!t) return resolve({});
      try { resolve(JSON.parse(t)); } catch (e) { reject(new Error(`body is not JSON: ${e.message}`)); }
    });
    req.on('error', reject);
  });
}

function controlHandler(d) {
  const routes = [
    ['GET', /^\/info$/, () => d.info()],
    ['POST', /^\/sessions$/, (_m, b) => createSession(d, b)],
    ['GET', /^\/sessions\/([^/]+)$/, (m) => sessionView(d, m[1])],
    ['POST', /^\/sessions\/([^/]+)\/expire$/, (m) => expireSession(d, m[1])],
    ['POST', /^\/sessions\/([^/]+)\/cancel$/, (m) => { const s = need(d, m[1]); s.state = 'cancelled'; s.open = null; d.state.saveSession(s); return sessionView(d, s.id); }],
    ['GET', /^\/profiles\/(default|\d+\/\d+)$/, (m) => d.profile(m[1] === 'default' ? null : m[1])],
    ['PUT', /^\/profiles\/(default|\d+\/\d+)$/, (m, b) => d.setProfile(m[1] === 'default' ? null : m[1], b)],
    ['POST', /^\/urls$/, (_m, b) => ({ url: d.mintUrl({ style: b.style || 's3', method: b.method || 'PUT', key: b.key || `t/${rid()}`, expiresIn: b.expiresIn ?? 3600 }) })],
    ['POST', /^\/urls\/expire$/, () => d.expireUrls()],
    ['POST', /^\/listeners\/(service|store|cache)\/(stop|start)$/, (m) => d.listener(m[1], m[2])],
    ['GET', /^\/log$/, () => d.newest(d.requestLog)],
    ['DELETE', /^\/log$/, () => { d.requestLog.length = 0; return {}; }],
    ['GET', /^\/received$/, () => d.newest(d.received)],
    ['DELETE', /^\/received$/, () => { d.received.length = 0; return {}; }],
    ['GET', /^\/violations$/, () => d.newest(d.violations)],
    ['DELETE', /^\/violations$/, () => { d.violations.length = 0; return {}; }],
    ['GET', /^\/faults$/, () => d.faults.list()],
    ['POST', /^\/faults$/, (_m, b) => { const r = d.faults.add(b); d.rulesChanged(); return { id: r.id }; }],
    ['DELETE', /^\/faults$/, () => { d.faults.clear(); d.rulesChanged(); return {}; }],
    ['POST', /^\/reset$/, () => { d.faults.clear(); d.rulesChanged(); d.violations.length = 0; d.requestLog.length = 0; d.received.length = 0; d.blockAnswers = new Map(); return {}; }],
    ['POST', /^\/block-answers$/, (_m, b) => setBlockAnswers(d, b)],
    ['DELETE', /^\/block-answers$/, () => { d.blockAnswers = new Map(); return {}; }],
    ['GET', /^\/objects\/(.+)$/, (m) => d.state.objects.get(decodeURIComponent(m[1])) || null],
    ['POST', /^\/snapshots\/(\d+\/\d+)$/, (m, b) => seedSnapshot(d, m[1], b)],
    ['POST', /^\/blocks$/, (_m, b) => seedBlocks(d, b)],
    ['POST', /^\/blocks\/damage$/, (_m, b) => damageBlock(d, b)],
    ['POST', /^\/cset-attrs\/(\d+\/\d+)$/, (m, b) => placeLargeCsetAttr(d, m[1], b)],
    ['GET', /^\/cache-blocks$/, () => [...d.state.cacheBlocks.keys()]],
    // The ids alone, with file counts: the full answer of a large snapshot is hundreds of MB of JSON.
    ['GET', /^\/snapshots\/(\d+\/\d+)\/ids$/, (m) => (d.state.snapshots.get(m[1]) || []).map((s) => ({ id: s.id, name: s.name,
      files: Object.keys(s.files).length }))],
    ['GET', /^\/snapshots\/(\d+\/\d+)$/, (m) => (d.state.snapshots.get(m[1]) || []).map((s) => ({ id: s.id, name: s.name, files: Object.values(s.files), expunged: Object.keys(s.expunged || {}) }))],
  ];
  return async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      const body = await readJson(req);
      for (const [method, re, fn] of routes) {
        const m = re.exec(url.pathname);
        if (!m || method !== req.method) continue;
        const out = await fn(m, body, url.searchParams);
        return json(res, 200, out === undefined ? {} : out);
      }
      return json(res, 404, { error: `no control route ${req.method} ${url.pathname}` });
    } catch (e) {
      return json(res, 400, { error: e.message });
    }
  };
}

// A committed snapshot made directly, for listing and restore tests and benchmarks: `files` as
// given (path text, syncMethod, stat {size, dusize, mtime, statAttr hex}, chunks [{offset, size, blockId, checksum}], attrs [{attrID,
// attrBuf hex | blockId, size}], components), `generate` {count, chunks, prefix} files of
// `chunks` 4 KiB chunks each, or `from` a local folder whose files are stored for real (see
// seedFolder).
function seedSnapshot(d, key, b) {
  const id = b.id || `snap-${rid()}`;
  const files = {};
  const stored = b.from ? seedFolder(d, key, b.from) : null;
  if (stored) b = { ...b, files: [...(b.files || []), ...stored.files] };
  const add = (f) => {
    const p = Buffer.from(f.path, 'utf8');
    const chunk = (c) => ({ offset: c.offset, size: c.size, blockId: c.blockId, checksum: c.checksum || '00', kind: c.kind || 'Block' });
    files[p.toString('hex')] = {
      path: p, syncMethod: f.syncMethod || 'File',
      stat: { size: f.stat?.size ?? 0, dusize: f.stat?.dusize ?? 0, mtime: f.stat?.mtime ?? 0,
        statAttr: f.stat?.statAttr ? Buffer.from(f.stat.statAttr, 'hex') : null },
      chunks: f.seeded || (f.chunks || []).map(chunk),
      attrs: (f.attrs || []).map((a) => (a.value !== undefined || a.stored !== undefined ? storeAttrBlock(d, a)
        : { attrID: a.attrID, attrBuf: a.attrBuf ? Buffer.from(a.attrBuf, 'hex') : null,
          blockId: a.blockId || null, checksum: a.checksum || null, compressedSize: a.size ?? null })),
      components: (f.components || []).map((c) => ({ id: c.id, syncMethod: c.syncMethod || 'File',
        stat: { size: c.stat?.size ?? 0, dusize: 0, mtime: 0, statAttr: null }, chunks: c.seeded || (c.chunks || []).map(chunk),
        attrs: (c.attrs || []).map((a) => ({ attrID: a.attrID, attrBuf: a.attrBuf ? Buffer.from(a.attrBuf, 'hex') : null,
          blockId: null, checksum: null, compressedSize: null })), error: c.error || null })),
      targetPath: null,
    };
  };
  for (const f of b.files || []) add(f);
  for (const f of b.files || []) {
    // Failures the listing reports for this file (lib/restore.js).
    const attrErrors = Object.fromEntries((f.attrs || []).filter((a) => a.error).map((a) => [a.attrID, a.error]));
    if (f.error || f.noStat || Object.keys(attrErrors).length)
      files[Buffer.from(f.path, 'utf8').toString('hex')].seededFailure = { error: f.error || null, noStat: !!f.noStat, attrErrors };
  }
  const g = b.generate;
  for (let i = 0; g && i < g.count; i++) {
    add({ path: `${g.prefix || '/gen'}/f${String(i).padStart(7, '0')}`, stat: { size: 4096 * (g.chunks || 0) },
      chunks: Array.from({ length: g.chunks || 0 }, (_x, j) => ({ offset: 4096 * j, size: 4096, blockId: `b${i}-${j}` })) });
  }
  const [storageId, csetId] = key.split('/').map(Number);
  const snap = { id, name: `seeded-${id}`, storageId, csetId, committedAt: Date.now(), checksumAlgo: 'sha256', sessionId: null,
    customTimestamp: 0, utcOffset: 0, tags: [], eventAttributes: [], files };
  d.state.journal({ op: 'snapshot', cset: key, snap });
  const out = { id, files: Object.keys(files).length };
  if (stored) {
    out.objects = stored.manifest.length;
    out.blocks = stored.blocks;
    if (b.from.manifest) fs.writeFileSync(b.from.manifest, JSON.stringify({ snapshot: id, objects: stored.manifest }));
    else out.manifest = stored.manifest;
  }
  return out;
}

// An attribute value kept as a block: `value` (plain hex) compressed with `compression`
// (ZStd, ZLib or None; ZStd by default), or `stored` (hex) kept exactly as given; `blockId`
// names the block (a new one by default). The listing then names the block and gives the
// plain size; the download-information call and the object store serve it.
function storeAttrBlock(d, a) {
  const algo = a.compression || 'ZStd';
  const plain = a.value !== undefined ? Buffer.from(a.value, 'hex') : null;
  const data = a.stored !== undefined ? Buffer.from(a.stored, 'hex') : compressBlock(algo, plain);
  const objKey = `seed/attr-${rid()}`;
  const blobId = crypto.randomBytes(12).toString('hex');
  fs.writeFileSync(path.join(d.state.blobDir, blobId), data);
  d.state.journal({ op: 'object', key: objKey, blobId, size: data.length, etag: crypto.createHash('md5').update(data).digest('hex') });
  const checksum = crypto.createHash('sha256').update(plain || data).digest('hex');
  const rec = { dedupKey: `attr:${rid()}`, blockId: a.blockId || `ab-${rid()}`, handleId: `h-${rid()}`, objectKey: objKey, uploadType: 'Block',
    blockOffset: 0, csize: data.length, size: a.size ?? (plain ? plain.length : data.length), compression: algo, checksum };
  d.state.journal({ op: 'blocks', list: [rec] });
  return { attrID: a.attrID, attrBuf: null, blockId: rec.blockId, checksum: null, compressedSize: rec.size };
}

const BLOCK_SIZE = { File64K: 1 << 16, File128K: 1 << 17, File256K: 1 << 18, File512K: 1 << 19, File1M: 1 << 20,
  File2M: 1 << 21, File4M: 1 << 22, File8M: 1 << 23 };

function compressBlock(algo, plain) {
  if (algo === 'None') return Buffer.from(plain);
  if (algo === 'ZLib') return zlib.deflateSync(plain);
  // The JavaScript zstd package only decodes: the command-line tool compresses.
  const r = spawnSync('zstd', ['-q', '-c', '-3'], { input: plain, maxBuffer: plain.length * 2 + 1024 });
  if (r.status !== 0) throw new Error(`zstd failed: ${r.stderr ? r.stderr.toString() : r.error}`);
  return r.stdout;
}

// Stores a local folder's files as a backup would: blocks of the sync method's size (a
// method without a block size, such as "FileBlob", stores the whole file as one block; "Folder"
// and "Container" store nothing), each compressed (`compression` ZStd, ZLib or None, or `blocks`
// {path: [hex, ...]} stored exactly as given under any compression name, damaged bytes
// included; a zero block without given bytes stays a range), identical blocks stored once, runs of zero blocks as "Zero" ranges and the zero
// blocks listed in `sparse` {path: [block index, ...]} as "Sparse" ones, blocks packed into
// bags when the profile's bagPolicy is "Bag", and with `cached` a copy of every object on the
// cache server; `cacheCopy` "noHandles" makes the cache server's copy of each bag differ from
// the cloud's: its header names other handle ids. Returns the snapshot's file records, the
// stored objects with pre-signed GET URLs and their blocks (the manifest), and the block count.
function seedFolder(d, key, from) {
  const profile = d.profile(key);
  const syncMethod = from.syncMethod || 'File64K';
  if (typeof syncMethod !== 'string' || !syncMethod) throw new Error('seed: syncMethod is a text');
  const noData = syncMethod === 'Folder' || syncMethod === 'Container';
  const bs = BLOCK_SIZE[syncMethod] || Infinity;  // one block per file when the method names no size
  const algo = from.compression || 'ZStd';
  if (!from.blocks && !['ZStd', 'ZLib', 'None'].includes(algo)) throw new Error('seed: compression is ZStd, ZLib or None');
  if (!from.dir || !fs.statSync(from.dir).isDirectory()) throw new Error(`seed: ${from.dir} is not a folder`);
  const bagMax = profile.bagPolicy === 'Bag' ? maxBagBlocks(profile, syncMethod) : 1;
  const known = new Map();  // checksum -> block record
  const blocks = []; const manifest = []; const files = []; const cacheMarks = [];
  let pending = [];  // {rec, data} of the open bag
  const storeObject = (objKey, data) => {
    const blobId = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(d.state.blobDir, blobId), data);
    const etag = crypto.createHash('md5').update(data).digest('hex');
    d.state.journal({ op: 'object', key: objKey, blobId, size: data.length, etag });
  };
  const flush = () => {
    if (!pending.length) return;
    const objKey = `seed/${rid()}`;
    const bag = profile.bagPolicy === 'Bag';
    let data;
    if (bag) {
      let off = 0;
      const entries = pending.map((p) => { const e = [p.rec.handleId, off, p.data.length]; off += p.data.length; return e; });
      const hdr = Buffer.from(msgpackEncode(entries));
      const pre = Buffer.alloc(9); pre[0] = 2; pre.writeBigUInt64BE(BigInt(hdr.length), 1);
      const start = 9 + hdr.length;
      pending.forEach((p, i) => { p.rec.blockOffset = start + entries[i][1]; });
      data = Buffer.concat([pre, hdr, ...pending.map((p) => p.data)]);
    } else {
      data = pending[0].data;
      pending[0].rec.blockOffset = 0;
    }
    storeObject(objKey, data);
    const type = bag ? 'Bag' : 'Block';
    for (const p of pending) { p.rec.objectKey = objKey; p.rec.uploadType = type; }
    if (from.cached) {
      let copy = data;
      if (bag && from.cacheCopy === 'noHandles') {
        // Same blocks, but the header names none of their handle ids.
        const hlen = Number(data.readBigUInt64BE(1));
        const entries = pending.map((p, i) => [`other-${i}`, p.rec.blockOffset - 9 - hlen, p.data.length]);
        const hdr = Buffer.from(msgpackEncode(entries));
        const pre = Buffer.alloc(9); pre[0] = 2; pre.writeBigUInt64BE(BigInt(hdr.length), 1);
        copy = Buffer.concat([pre, hdr, data.subarray(9 + hlen)]);
      }
      storeObject(`cache:${objKey}`, copy);
      for (const p of pending) cacheMarks.push({ blockId: p.rec.blockId, objectKey: `cache:${objKey}`, blockOffset: p.rec.blockOffset, csize: p.rec.csize, uploadType: type });
    }
    manifest.push({ key: objKey, type, size: data.length,
      url: d.mintUrl({ style: profile.storeStyle, method: 'GET', key: objKey, expiresIn: from.urlLifetime || 86400 }),
      blocks: pending.map((p) => ({ blockId: p.rec.blockId, handleId: p.rec.handleId, blockOffset: p.rec.blockOffset, csize: p.rec.csize,
        size: p.rec.size, compression: p.rec.compression, checksum: p.rec.checksum })) });
    pending = [];
  };
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1)).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return walk(full);
    return e.isFile() ? [full] : [];
  });
  // `containers` [relative folder]: each becomes one container; its own files are the
  // container's attributes, each subfolder a component whose file "data" holds its bytes and
  // whose other files are its attributes (attribute id = file name). `componentErrors`
  // {"container/component": {code, msg}} lists a component with that error record.
  const containers = new Map((from.containers || []).map((c) => [c.replace(/^\/+|\/+$/g, ''), {
    path: `${from.prefix || ''}/${c.replace(/^\/+|\/+$/g, '')}`, syncMethod: 'Container', stat: { size: 0 }, seeded: [], attrs: [], components: new Map() }]));
  const containerPart = (rel) => {
    for (const [c, rec] of containers) {
      if (!rel.startsWith(`${c}/`)) continue;
      const rest = rel.slice(c.length + 1).split('/');
      if (rest.length === 1) return { rec, attr: rest[0] };
      const comp = rec.components.get(rest[0]) || { id: rest[0], syncMethod, stat: { size: 0 }, seeded: [], attrs: [] };
      rec.components.set(rest[0], comp);
      if (from.componentErrors && from.componentErrors[`${c}/${rest[0]}`]) comp.error = from.componentErrors[`${c}/${rest[0]}`];
      const name = rest.slice(1).join('/');
      return name === 'data' ? { rec, comp } : { rec, comp, attr: name };
    }
    return null;
  };
  for (const c of containers.keys()) {
    if (!fs.statSync(path.join(from.dir, c), { throwIfNoEntry: false })?.isDirectory()) throw new Error(`seed: container ${c} is not a folder`);
    // Components in folder order, including those without files.
    for (const e of fs.readdirSync(path.join(from.dir, c), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      if (e.isDirectory()) containerPart(`${c}/${e.name}/data`);
    }
  }
  for (const full of walk(from.dir)) {
    const rel = path.relative(from.dir, full).split(path.sep).join('/');
    const plain = fs.readFileSync(full);
    const inContainer = containerPart(rel);
    if (inContainer && inContainer.attr !== undefined) {
      (inContainer.comp || inContainer.rec).attrs.push({ attrID: inContainer.attr, attrBuf: plain.toString('hex') });
      continue;
    }
    const given = from.blocks && from.blocks[rel];
    const sparse = new Set((from.sparse && from.sparse[rel]) || []);
    const chunks = [];
    for (let off = 0, i = 0; !noData && off < plain.length; off += bs, i++) {
      const part = plain.subarray(off, Math.min(off + bs, plain.length));
      const g = given ? given[i] : undefined;
      if (g === undefined && part.every((x) => x === 0)) {
        const kind = sparse.has(i) ? 'Sparse' : 'Zero';
        const last = chunks[chunks.length - 1];
        if (last && last.kind === kind) last.size += part.length;
        else chunks.push({ offset: off, size: part.length, kind });
        continue;
      }
      const checksum = crypto.createHash('sha256').update(part).digest('hex');
      let rec = known.get(checksum);
      if (!rec) {
        if (g === undefined && !['ZStd', 'ZLib', 'None'].includes(algo)) throw new Error(`seed: no bytes given for block ${i} of ${rel}`);
        const data = g !== undefined ? Buffer.from(g, 'hex') : compressBlock(algo, part);
        rec = { dedupKey: `sha256:${checksum}`, blockId: `sb-${rid()}`, handleId: `h-${rid()}`, objectKey: null, uploadType: 'Block',
          blockOffset: 0, csize: data.length, size: part.length, compression: algo, checksum };
        known.set(checksum, rec);
        blocks.push(rec);
        pending.push({ rec, data });
        if (pending.length >= bagMax) flush();
      }
      chunks.push({ offset: off, size: part.length, blockId: rec.blockId, checksum, kind: 'Block' });
    }
    flush();
    if (inContainer) {
      inContainer.comp.stat.size = plain.length;
      inContainer.comp.seeded = chunks;
      inContainer.rec.stat.size += plain.length;
    } else {
      files.push({ path: `${from.prefix || ''}/${rel}`, syncMethod, stat: { size: plain.length }, seeded: chunks });
    }
  }
  flush();
  for (const rec of containers.values()) files.push({ ...rec, components: [...rec.components.values()] });
  d.state.journal({ op: 'blocks', list: blocks });
  if (cacheMarks.length) d.state.journal({ op: 'cacheBlocks', list: cacheMarks });
  return { files, manifest, blocks: blocks.length };
}

// Scripted answers of the download-information call, per block id: `list` [{blockId,
// error {code, msg, retry, data} | fail (success false, no error) | missing (no entry) |
// noDownload (its download id left out), times (how many answers; absent: every one)}].
function setBlockAnswers(d, b) {
  d.blockAnswers = d.blockAnswers || new Map();
  for (const a of b.list || []) {
    if (!a.blockId) throw new Error('block answer without blockId');
    d.blockAnswers.set(a.blockId, { ...a, left: a.times ?? Infinity });
  }
  return { answers: d.blockAnswers.size };
}

// Damages the cloud copy of one committed block for restore tests: `blockId`, `how` "cut" (its
// stored bytes end halfway, the listed size stays), "garble" (random bytes of the stored size),
// "flip" (one decoded byte flipped, stored again under the block's compression, so it decodes
// but fails its checksum) or "gone" (its object is no longer in the store). The block moves to
// an object of its own, so the other blocks of its bag stay whole. With `copy` "cache" the cache
// server's copy is damaged instead.
function damageBlock(d, b) {
  const st = d.state;
  const cache = b.copy === 'cache';
  const block = st.blocksById.get(b.blockId);
  const rec = cache ? block && st.cacheBlocks.get(b.blockId) && { ...block, ...st.cacheBlocks.get(b.blockId) } : block;
  if (!rec || !rec.objectKey) throw new Error(`no block ${b.blockId} with a ${cache ? 'cache-server' : 'cloud'} copy`);
  const obj = st.objects.get(rec.objectKey);
  if (!obj) throw new Error(`block ${b.blockId}: object ${rec.objectKey} is not stored`);
  const { decompress } = require('./calls');
  const fd = fs.openSync(path.join(st.blobDir, obj.blobId), 'r');
  const stored = Buffer.alloc(rec.csize);
  try { fs.readSync(fd, stored, 0, rec.csize, rec.blockOffset); } finally { fs.closeSync(fd); }
  let data = null; let csize = rec.csize;
  if (b.how === 'cut') data = stored.subarray(0, Math.floor(rec.csize / 2));
  else if (b.how === 'garble') data = crypto.randomBytes(rec.csize);
  else if (b.how === 'flip') {
    const plain = Buffer.from(decompress(rec.compression, stored));
    plain[0] ^= 0xff;
    data = compressBlock(rec.compression, plain);
    csize = data.length;
  } else if (b.how !== 'gone') throw new Error('how is cut, garble, flip or gone');
  const objKey = `${cache ? 'cache:' : ''}damaged/${rid()}`;
  if (data) {
    const blobId = crypto.randomBytes(12).toString('hex');
    fs.writeFileSync(path.join(st.blobDir, blobId), data);
    st.journal({ op: 'object', key: objKey, blobId, size: data.length, etag: crypto.createHash('md5').update(data).digest('hex') });
  }
  const moved = { objectKey: objKey, uploadType: 'Block', blockOffset: 0, csize };
  if (cache) st.journal({ op: 'cacheBlocks', list: [{ blockId: rec.blockId, ...moved }] });
  else st.journal({ op: 'blocks', list: [{ ...block, ...moved }] });
  return { blockId: rec.blockId, objectKey: objKey, compression: rec.compression, stored: data ? data.length : 0 };
}

// Blocks the cloud holds, made directly for cache-resync tests: `list` [{blockId, handleId,
// compression, checksum (hex), checksumAlgo, cached}]; a cached block also sits on the cache server.
function seedBlocks(d, b) {
  const list = (b.list || []).map((x) => ({ dedupKey: `${x.checksumAlgo || 'SHA-1'}:${x.checksum}`, blockId: x.blockId,
    handleId: x.handleId || `h-${x.blockId}`, compression: x.compression || 'None', checksum: x.checksum, objectKey: null, uploadType: 'Block' }));
  d.state.journal({ op: 'blocks', list });
  const cached = (b.list || []).filter((x) => x.cached).map((x) => ({ blockId: x.blockId, objectKey: null, blockOffset: 0, csize: 0, uploadType: 'Block' }));
  if (cached.length) d.state.journal({ op: 'cacheBlocks', list: cached });
  return { blocks: list.length, cached: cached.length };
}

// A change-set attribute kept as a block, as the service keeps a large value: `name`, the
// stored bytes `stored` (hex, exactly as given) or `value` (plain hex, compressed with
// `compression`), `compression` and `size` (either may be left out). Call 7 answers it with
// download information instead of a value.
function placeLargeCsetAttr(d, key, b) {
  if (!b.name || (typeof b.stored !== 'string' && typeof b.value !== 'string')) throw new Error('a large cset attr needs name and stored or value (hex)');
  const data = typeof b.stored === 'string' ? Buffer.from(b.stored, 'hex') : compressBlock(b.compression || 'ZStd', Buffer.from(b.value, 'hex'));
  const objKey = `cset-attr/${rid()}`;
  const blobId = crypto.randomBytes(12).toString('hex');
  fs.writeFileSync(path.join(d.state.blobDir, blobId), data);
  d.state.journal({ op: 'object', key: objKey, blobId, size: data.length, etag: crypto.createHash('md5').update(data).digest('hex') });
  const map = new Map(d.state.csetAttrs.get(key) || []);
  map.set(b.name, { large: { objectKey: objKey, compression: b.compression ?? null, size: b.size ?? null } });
  d.state.journal({ op: 'csetAttrs', cset: key, attrs: [...map] });
  return { key: objKey, bytes: data.length };
}

function need(d, id) {
  const s = d.state.sessions.get(id);
  if (!s) throw new Error(`no session ${id}`);
  return s;
}

function createSession(d, b) {
  const type = Number(b.type ?? 1);
  if (![1, 2, 3].includes(type)) throw new Error('type is 1 (backup), 2 (read) or 3 (expunge)');
  const tokenKind = b.tokenKind || 'Access';
  if (!['Access', 'Platform'].includes(tokenKind)) throw new Error('tokenKind is Access or Platform');
  const storageId = Number(b.storageId ?? 1); const csetId = Number(b.csetId ?? 1);
  const s = { id: b.id || `sess-${rid()}`, type, tokenKind, storageId, csetId, tenantId: b.tenantId || '', state: 'open',
    tokens: {}, refreshInForce: null, refreshPrev: null, open: null };
  if (d.state.sessions.has(s.id)) throw new Error(`session ${s.id} exists`);
  const t = issueTokens(s, d.profile(`${storageId}/${csetId}`));
  s.refreshLogin = s.refreshInForce;
  let platformToken = '';
  if (tokenKind === 'Platform') {
    platformToken = `plt-${require('crypto').randomBytes(16).toString('hex')}`;
    s.tokens[platformToken] = { kind: 'Platform', expiresAt: Date.now() + d.profile(`${storageId}/${csetId}`).tokenLifetime * 1000 };
  }
  d.state.saveSession(s);
  return { id: s.id, accessToken: t.accessTokenJWT, refreshToken: t.refreshTokenJWT, platformToken, expiresAt: Number(t.expiresAt) };
}

function expireSession(d, id) {
  const s = need(d, id);
  for (const info of Object.values(s.tokens)) if (info.kind !== 'Refresh') info.expiresAt = Date.now() - 1;
  d.state.saveSession(s);
  return sessionView(d, id);
}

function sessionView(d, id) {
  const s = need(d, id);
  return { id: s.id, type: s.type, tokenKind: s.tokenKind, storageId: s.storageId, csetId: s.csetId, state: s.state,
    openSnapshot: s.open ? s.open.id : null, refreshToken: s.refreshInForce };
}

module.exports = { controlHandler };
