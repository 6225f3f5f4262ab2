'use strict';
// Calls 1-16: sessions, configuration, snapshots, attributes and the backup road.
const crypto = require('crypto');
const zlib = require('zlib');
const fs = require('fs');
const path = require('path');
const fzstd = require('fzstd');
const { Violation } = require('./records');
const { Service, ApiErr, num, hex, pathKey, RAW } = require('./service');
const { rid } = require('./state');
const msgpack = require('./msgpack');

const P = Service.prototype;

// Item-level failures: success false in the reply and a recorded violation, since
// the engine ignores some per-item flags.
function itemFail(svc, call, record, key, fault) {
  svc.ctx.violate({ listener: 'service', call, target: null, record, key, fault });
  return { code: 'DoubleItemRejected', data: null, msg: `${record}${key ? ' "' + key + '"' : ''}: ${fault}`, retry: false };
}

function issueTokens(s, profile) {
  const now = Date.now();
  const access = `acc-${crypto.randomBytes(16).toString('hex')}`;
  const expiresAt = now + profile.tokenLifetime * 1000;
  s.tokens[access] = { kind: 'Access', expiresAt };
  let refresh = '';
  if (!profile.emptyRefreshToken) {
    refresh = `ref-${crypto.randomBytes(16).toString('hex')}`;
    s.tokens[refresh] = { kind: 'Refresh', expiresAt: Number.MAX_SAFE_INTEGER };
    s.refreshPrev = s.refreshInForce;
    s.refreshInForce = refresh;
  }
  return { accessTokenJWT: access, expiresAt: BigInt(Math.floor(expiresAt / 1000)), refreshTokenJWT: refresh, refreshAfter: BigInt(profile.refreshAfter) };
}

P.call1 = function ({ params, body, headers }) {
  const st = this.ctx.state;
  const s = st.sessions.get(params.sid);
  if (!s) throw new ApiErr(404, 'QuennarControl-1007', `no session ${params.sid}`);
  const given = headers['x-kzt-refreshtoken-jwt'];
  // The client's own token stays good for the session: every engine session a job opens (a
  // backup, a listing beside it, an estimate, one per restore path) starts from it, and each
  // then refreshes on a chain of its own. A token a refresh handed out is taken once: the
  // refresh that uses it retires it, unless the answer carries no new token.
  const handed = s.tokens[given];
  const live = given === s.refreshLogin || (handed && handed.kind === 'Refresh' && !handed.retired);
  if (!live) throw new ApiErr(401, 'QuennarControl-1016', 'refresh token is not the one in force');
  const { checkOpen } = require('./service');
  checkOpen(s, true);
  if (s.tenantId && body.tenantID !== s.tenantId) throw new Violation('RefreshTokenReq', 'tenantID', `"${body.tenantID}" is not the session's tenant`);
  const out = issueTokens(s, this.profileFor(s));
  if (out.refreshTokenJWT && given !== s.refreshLogin) handed.retired = true;
  st.saveSession(s);
  return out;
};

P.call2 = function ({ s, params, q }) {
  if (params.sid !== s.id) throw new ApiErr(404, 'QuennarControl-1007', `session ${params.sid} is not the token's session`);
  const want = { sessionType: s.type, parentResourceID: s.storageId, resourceID: s.csetId };
  for (const [k, v] of Object.entries(want)) {
    if (q[k] !== String(v)) throw new Violation('query', k, `"${q[k]}" does not match the session (${v})`);
  }
  s.state = 'ended';
  s.open = null; // an open snapshot stays uncommitted
  this.ctx.state.saveSession(s);
  return {};
};

function needBackup(s) {
  if (s.type !== 1) throw new ApiErr(400, 'QuennarControl-1016', 'not a backup session');
}

P.call3 = function ({ s, body, profile }) {
  needBackup(s);
  if (body.storage_id !== s.storageId || body.cset_id !== s.csetId) {
    throw new Violation('StartSnapReq', 'storage_id', 'ids differ from the path');
  }
  if (!s.open) {
    const base = this.ctx.state.lastSnapshot(`${s.storageId}/${s.csetId}`);
    s.open = {
      id: `snap-${rid()}`, checksumAlgo: profile.checksumAlgo,
      files: new Map(base ? Object.entries(base.files) : []),
      uploads: new Map(), byCookie: new Map(), byHandle: new Map(), pending: new Map(), attrs: new Map(),
    };
  }
  return { checksumAlgo: s.open.checksumAlgo, snapshotID: s.open.id,
    resyncInfo: { mode: profile.resyncMode, stage: profile.resyncStage, cacheResync: !!profile.cacheResync, id: 0n } };
};

P.call4 = function ({ s, body }) {
  needBackup(s);
  if (!s.open) throw new ApiErr(400, 'QuennarControl-1016', 'no open snapshot in this session');
  const o = s.open;
  const snap = {
    id: o.id, name: `snapshot-${new Date().toISOString()}`, storageId: s.storageId, csetId: s.csetId,
    committedAt: Date.now(), checksumAlgo: o.checksumAlgo, sessionId: s.id,
    customTimestamp: body.customTimestamp, utcOffset: body.utcOffset, tags: body.tags,
    eventAttributes: body.eventAttributes.map((a) => [a.name, a.value]),
    files: Object.fromEntries(o.files),
  };
  this.ctx.state.journal({ op: 'snapshot', cset: `${s.storageId}/${s.csetId}`, snap });
  if (o.attrs.size) this.ctx.state.journal({ op: 'snapAttrs', snapshotId: o.id, attrs: [...o.attrs] });
  s.open = null;
  return { id: snap.id, name: snap.name };
};

P.call5 = function ({ s, body }) {
  needBackup(s);
  s.resyncStage = body.stage;
  this.ctx.state.saveSession(s);
  return {};
};

// The configuration follows the profile's cache-server settings.
P.call6 = function ({ profile, codec }) {
  // The fixture's own bytes (shuffled keys, an unknown nested key) when the profile asks for them.
  if (profile.syncConfigRaw) return { [RAW]: this.ctx.syncConfigRaw[codec] };
  const cfg = { ...profile.syncConfig, tarnholdAttached: !!profile.cacheAttached };
  if (cfg.cacheInfo) cfg.cacheInfo = { ...cfg.cacheInfo, fallbackToCloud: profile.cacheFallback !== false };
  if (cfg.cacheInfo && profile.cacheRetryMs !== undefined) {
    // How long the engine retries the cache server before it turns to the cloud.
    const r = cfg.cacheInfo.apiRetryInfo;
    cfg.cacheInfo.apiRetryInfo = { ...r, duration: typeof r.duration === 'bigint' ? BigInt(profile.cacheRetryMs) : profile.cacheRetryMs };
  }
  return cfg;
};

function page(map, names, token, size) {
  const found = names.filter((n) => map.has(n));
  const start = token ? Number(token) : 0;
  if (!Number.isInteger(start) || start < 0 || start > found.length) throw new ApiErr(400, 'QuennarControl-1001', `bad page token "${token}"`);
  const items = found.slice(start, start + size);
  const next = start + size < found.length ? String(start + size) : '';
  return { items, next };
}

P.call7 = function ({ s, q, profile }) {
  const map = this.ctx.state.csetAttrs.get(`${s.storageId}/${s.csetId}`) || new Map();
  const { items, next } = page(map, q.attributeNames, q.pageToken, profile.pageSize);
  return { attributes: items.map((n) => {
    const v = map.get(n);
    if (!v || !v.large) return { name: n, value: v, downloadInfo: null, compressionAlgo: null, size: null };
    // Kept as a block (placed through the control endpoint): fetched through its own GET.
    const url = this.ctx.mintUrl({ style: profile.storeStyle, method: 'GET', key: v.large.objectKey, expiresIn: profile.urlLifetime });
    return { name: n, value: null, downloadInfo: { downloadType: 'Block', header: null, url, urlType: 'Cloud' },
      compressionAlgo: v.large.compression, size: v.large.size };
  }), nextPageToken: next };
};

P.call8 = function ({ s, body }) {
  const key = `${s.storageId}/${s.csetId}`;
  const map = new Map(this.ctx.state.csetAttrs.get(key) || []);
  for (const a of body) map.set(a.name, a.value);
  this.ctx.state.journal({ op: 'csetAttrs', cset: key, attrs: [...map] });
  return {};
};

function snapAttrMap(svc, s, snapId) {
  if (s.open && s.open.id === snapId) return { map: s.open.attrs, open: true };
  const list = svc.ctx.state.snapshots.get(`${s.storageId}/${s.csetId}`) || [];
  if (!list.some((x) => x.id === snapId)) throw new ApiErr(404, 'QuennarControl-1007', `no snapshot ${snapId} in this cset`);
  return { map: svc.ctx.state.snapAttrs.get(snapId) || new Map(), open: false };
}

P.call9 = function ({ s, q, params, profile }) {
  const { map } = snapAttrMap(this, s, params.snap);
  const { items, next } = page(map, q.attributeNames, q.pageToken, profile.pageSize);
  return { attributes: items.map((n) => ({ name: n, value: map.get(n), size: null, compressionAlgo: null, downloadInfo: null })), nextPageToken: next };
};

P.call10 = function ({ s, body, params }) {
  const { map, open } = snapAttrMap(this, s, params.snap);
  const next = new Map(map);
  for (const a of body) next.set(a.name, a.value);
  if (open) { s.open.attrs = next; return {}; }
  this.ctx.state.journal({ op: 'snapAttrs', snapshotId: params.snap, attrs: [...next] });
  return {};
};

// ---- the backup road ----

function openSnap(s) {
  needBackup(s);
  if (!s.open) throw new ApiErr(400, 'QuennarData-1013', 'no open snapshot in this session');
  return s.open;
}

function maxBagBlocks(profile, syncMethod) {
  const bi = profile.syncConfig.bagInfo;
  const d = bi.syncMethods instanceof Map ? bi.syncMethods.get(syncMethod) : bi.syncMethods && bi.syncMethods[syncMethod];
  return (d ? d.maxBlockCount : bi.default.maxBlockCount) || 1;
}

P.newUpload = function (s, type, profile, cache = false) {
  const u = { id: `up-${rid()}`, type, key: `u/${rid()}`, units: [], size: null, style: cache ? 'cache' : profile.storeStyle, cache };
  s.open.uploads.set(u.id, u);
  return u;
};

P.putUrl = function (u, profile, withUrl) {
  const azure = u.style === 'azure';
  return {
    error: null, header: azure ? { 'x-ms-blob-type': 'BlockBlob' } : null,
    url: withUrl ? this.ctx.mintUrl({ style: u.style, method: 'PUT', key: u.key, expiresIn: profile.urlLifetime }) : '',
    success: true, uploadType: u.type, urlType: u.cache ? 'Tarnhold' : azure ? 'Azure' : 'S3', needUploadSize: !!profile.needUploadSize,
  };
};

P.call12 = function ({ s, body, profile }) {
  const o = openSnap(s);
  const st = this.ctx.state;
  const shared = new Map();  // dedup key -> unit, within this request
  const bags = new Map();    // sync method -> open bag upload of this request
  const fresh = [];
  const viaCache = body.cacheSync && profile.cacheAttached;
  const assign = (checksum, compressionAlgo, size, syncMethod, kind) => {
    const dkey = `${o.checksumAlgo}:${hex(checksum)}`;
    const have = st.blocks.get(dkey);
    if (have) return { dedup: have };
    if (shared.has(dkey)) return { unit: shared.get(dkey) };
    let u;
    // A large attribute gets an upload of its own: attributes never travel in a bag.
    if (profile.bagPolicy === 'Bag' && kind !== 'attr') {
      u = bags.get(syncMethod);
      if (!u || u.units.length >= maxBagBlocks(profile, syncMethod)) { u = this.newUpload(s, 'Bag', profile, viaCache); bags.set(syncMethod, u); fresh.push(u); }
    } else { u = this.newUpload(s, 'Block', profile, viaCache); fresh.push(u); }
    const unit = { blockId: `blk-${rid()}`, handleId: `h-${rid()}`, cookie: `ck-${rid()}`, uploadId: u.id,
      compression: profile.compression || compressionAlgo, checksum: hex(checksum), dedupKey: dkey, size: num(size, 'size'), kind };
    u.units.push(unit);
    o.byCookie.set(unit.cookie, unit);
    o.byHandle.set(unit.handleId, unit);
    shared.set(dkey, unit);
    return { unit };
  };
  const chunkRsp = (c, syncMethod, key) => {
    const a = assign(c.checksum, c.compressionAlgo, c.size, syncMethod, 'chunk');
    if (a.dedup && key) {
      // A block the service holds joins the object here: its commit names only uploaded blocks.
      const pend = o.pending.get(key) || { chunks: {}, specials: [], attrs: [], components: [] };
      const b = a.dedup;
      pend.chunks[String(num(c.offset, 'offset'))] = { offset: num(c.offset, 'offset'), size: num(c.size, 'size'), kind: b.uploadType,
        blockId: b.blockId, compression: b.compression, csize: b.csize, checksum: b.checksum };
      o.pending.set(key, pend);
    }
    if (a.dedup) {
      return { blockID: a.dedup.blockId, handleID: a.dedup.handleId, chunkProbeCookie: `ck-${rid()}`, compressionAlgo: a.dedup.compression,
        error: null, missing: false, offset: c.offset, success: true, uploadID: '' };
    }
    const u = a.unit;
    return { blockID: u.blockId, handleID: u.handleId, chunkProbeCookie: u.cookie, compressionAlgo: u.compression,
      error: null, missing: true, offset: c.offset, success: true, uploadID: u.uploadId };
  };
  const attrRsp = (a, syncMethod, key) => {
    const r = assign(a.checksum, a.compressionAlgo, a.size, syncMethod, 'attr');
    if (r.dedup) {
      // A value the service holds joins the object here, as a held block does: the engine
      // neither uploads it nor names it in the commit.
      const pend = o.pending.get(key) || { chunks: {}, specials: [], attrs: [], components: [] };
      const b = r.dedup;
      pend.attrs = pend.attrs.filter((x) => x.attrID !== a.attrID).concat([{ attrID: a.attrID, attrBuf: null, attrProbeCookie: null,
        checksum: a.checksum, compressedSize: b.csize, encrypt: null, blockId: b.blockId, size: num(a.size, 'size') }]);
      o.pending.set(key, pend);
    }
    if (r.dedup) return { attrID: a.attrID, attrProbeCookie: `ck-${rid()}`, compressionAlgo: r.dedup.compression, missing: false, success: true, uploadID: '' };
    return { attrID: a.attrID, attrProbeCookie: r.unit.cookie, compressionAlgo: r.unit.compression, missing: true, success: true, uploadID: r.unit.uploadId };
  };
  const startInfo = body.startObjs.map((p) => {
    if (p.applianceID !== 0) throw new Violation('ObjStartPathReq', 'applianceID', `${p.applianceID}, expected 0`);
    const objCookie = `oc-${rid()}`;
    return {
      objCookie, path: p.path,
      probeAttrs: p.probeAttrs ? p.probeAttrs.map((a) => attrRsp(a, p.syncMethod, pathKey(p.path))) : null,
      probeChunks: p.probeChunks ? p.probeChunks.map((c) => chunkRsp(c, p.syncMethod, pathKey(p.path))) : null,
      probeComponents: p.probeComponents ? p.probeComponents.map((c) => ({
        id: c.id, probeAttrs: null,
        probeChunks: c.probeChunks ? c.probeChunks.map((x) => chunkRsp(x, c.syncMethod)) : null,
      })) : null,
    };
  });
  const uploadInfo = new Map(fresh.map((u) => [u.id, this.putUrl(u, profile, !profile.needUploadSize)]));
  if (this.ctx.receive) {
    this.ctx.receive({ what: 'start', session: s.id, snapshot: o.id, paths: body.startObjs.map((p) => p.path),
      missing: startInfo.reduce((n, i) => n + (i.probeChunks || []).filter((c) => c.missing).length
        + (i.probeAttrs || []).filter((a) => a.missing).length, 0) });
  }
  return { startInfo, uploadInfo };
};

P.call13 = function ({ s, body, profile }) {
  const uploadInfo = new Map();
  // A cache-server resync upload (call 17) gets a fresh cache URL while the cache server is asked for.
  const cached = body.uploadObjs.every((it) => s.cacheUploadIds && s.cacheUploadIds.has(it.id));
  if (cached) {
    for (const item of body.uploadObjs) {
      const u = s.cacheUploadIds.get(item.id);
      uploadInfo.set(item.id, body.cacheSync
        ? { error: null, header: null, url: this.ctx.mintUrl({ style: 'cache', method: 'PUT', key: u.key, expiresIn: profile.urlLifetime }),
          success: true, uploadType: u.type, urlType: 'Tarnhold', needUploadSize: false }
        : { error: { code: 'QuennarData-1007', data: null, msg: 'resync upload needs the cache server', retry: false }, header: null, url: '',
          success: false, uploadType: u.type, urlType: 'Tarnhold', needUploadSize: false });
    }
    return { uploadInfo };
  }
  const o = openSnap(s);
  for (const item of body.uploadObjs) {
    const u = o.uploads.get(item.id);
    if (!u) {
      uploadInfo.set(item.id, { error: itemFail(this, 13, 'UploadObj', 'id', `upload ${item.id} was never issued`), header: null, url: '',
        success: false, uploadType: 'Block', urlType: 'S3', needUploadSize: false });
      continue;
    }
    u.size = num(item.size, 'size');
    uploadInfo.set(item.id, { ...this.putUrl(u, profile, true), needUploadSize: false });
  }
  return { uploadInfo };
};

P.call14 = function ({ s, body, profile }) {
  const o = openSnap(s);
  const blockInfo = new Map();
  const uploadInfo = new Map();
  for (const f of body.fallbackBlockInfos) {
    const unit = o.byHandle.get(f.handleID);
    if (!unit || unit.cookie !== f.chunkProbeCookie) {
      blockInfo.set(f.handleID, { compressionAlgo: 'None', cookie: '', error: itemFail(this, 14, 'FallbackBlockInfo', 'handleID', `handle ${f.handleID} with that cookie was never issued`),
        handleID: f.handleID, missing: false, success: false, uploadID: '' });
      continue;
    }
    const u = this.newUpload(s, 'Block', profile);
    const moved = { ...unit, cookie: `ck-${rid()}`, uploadId: u.id };
    u.units.push(moved);
    o.byCookie.set(moved.cookie, moved);
    o.byHandle.set(moved.handleId, moved);
    blockInfo.set(f.handleID, { compressionAlgo: moved.compression, cookie: moved.cookie, error: null, handleID: moved.handleId,
      missing: true, success: true, uploadID: u.id });
    uploadInfo.set(u.id, this.putUrl(u, profile, true));
  }
  return { blockInfo, uploadInfo };
};

// Reads the bag header of a stored object: [[handleId, offset, csize], ...] and the payload start.
function bagHeader(file) {
  const fd = fs.openSync(file, 'r');
  try {
    const pre = Buffer.alloc(9);
    if (fs.readSync(fd, pre, 0, 9, 0) !== 9 || pre[0] !== 2) return null;
    const h = Number(pre.readBigUInt64BE(1));
    if (h > 64 * 1024 * 1024) return null;
    const hb = Buffer.alloc(h);
    if (fs.readSync(fd, hb, 0, h, 9) !== h) return null;
    const node = msgpack.decode(hb).value;
    if (node.t !== 'arr') return null;
    const entries = node.a.map((e) => (e.t === 'arr' && e.a.length === 3 && e.a[0].t === 'str'
      ? { handleId: e.a[0].b.toString('utf8'), offset: Number(e.a[1].v), csize: Number(e.a[2].v) } : null));
    if (entries.includes(null)) return null;
    return { start: 9 + h, entries };
  } catch { return null; } finally { fs.closeSync(fd); }
}

function readSlice(file, off, len) {
  const fd = fs.openSync(file, 'r');
  try { const b = Buffer.alloc(len); fs.readSync(fd, b, 0, len, off); return b; } finally { fs.closeSync(fd); }
}

function decompress(algo, buf) {
  if (algo === 'None') return buf;
  if (algo === 'ZLib') return zlib.inflateSync(buf);
  if (algo === 'ZStd') return Buffer.from(fzstd.decompress(buf));
  throw new Error(`unknown compression ${algo}`);
}

const HASH = { 'SHA-1': 'sha1', 'SHA-256': 'sha256' };

// Checks one committed chunk against its upload; returns {block} or {fault}.
P.checkChunk = function (o, pc, profile) {
  const st = this.ctx.state;
  const unit = o.byCookie.get(pc.chunkProbeCookie);
  const blockOffset = num(pc.blockOffset, 'blockOffset');
  const csize = num(pc.compressedSize, 'compressedSize');
  if (!unit) {
    const have = st.blocks.get(`${o.checksumAlgo}:${hex(pc.checksum)}`);
    if (have) return { block: have, dedup: true };
    return { fault: 'the chunk names no issued upload and no stored block' };
  }
  if (unit.checksum !== hex(pc.checksum)) return { fault: 'checksum differs from the one probed' };
  const u = o.uploads.get(unit.uploadId);
  if (!!pc.cacheSync !== !!u.cache) return { fault: `cacheSync ${pc.cacheSync} but the upload went to ${u.cache ? 'the cache server' : 'the cloud'}` };
  const obj = st.objects.get(u.cache ? `cache:${u.key}` : u.key);
  if (!obj) return { fault: `upload ${u.id} was never stored` };
  const etag = pc.uploadETag.replace(/^"(.*)"$/, '$1');
  if (etag !== obj.etag) return { fault: `uploadETag ${pc.uploadETag} differs from the stored object's "${obj.etag}"` };
  if (blockOffset + csize > obj.size) return { fault: `slice ${blockOffset}+${csize} lies outside the ${obj.size}-byte object` };
  const file = path.join(st.blobDir, obj.blobId);
  if (u.type === 'Bag') {
    const hdr = bagHeader(file);
    if (!hdr) return { fault: 'the stored bag has no readable header' };
    const e = hdr.entries.find((x) => x.handleId === unit.handleId);
    if (!e) return { fault: `the bag header has no entry for handle ${unit.handleId}` };
    if (hdr.start + e.offset !== blockOffset || e.csize !== csize) {
      return { fault: `the bag header puts handle ${unit.handleId} at ${hdr.start + e.offset}+${e.csize}, not ${blockOffset}+${csize}` };
    }
  } else if (blockOffset !== 0 || csize !== obj.size) {
    return { fault: `a block upload is committed whole: ${blockOffset}+${csize} for ${obj.size} bytes` };
  }
  if (profile.verifyOnCommit) {
    let plain;
    try { plain = decompress(unit.compression, readSlice(file, blockOffset, csize)); } catch (e) { return { fault: `slice does not decompress as ${unit.compression}: ${e.message}` }; }
    if (plain.length !== num(pc.size, 'size')) return { fault: `slice holds ${plain.length} bytes, the chunk says ${pc.size}` };
    const sum = crypto.createHash(HASH[o.checksumAlgo] || 'sha256').update(plain).digest('hex');
    if (sum !== unit.checksum) return { fault: 'the slice\'s checksum differs from the chunk\'s' };
  }
  const block = { dedupKey: unit.dedupKey, blockId: unit.blockId, handleId: unit.handleId, objectKey: u.key, uploadType: u.type,
    blockOffset, csize, size: num(pc.size, 'size'), compression: unit.compression, checksum: unit.checksum };
  if (u.cache) {
    // A block committed through the cache server; with the cloud copy switch it is in the cloud too.
    block.cacheCopy = { blockId: unit.blockId, objectKey: `cache:${u.key}`, blockOffset, csize, uploadType: u.type, blobId: obj.blobId, size: obj.size, etag: obj.etag };
    if (!profile.cacheCloudCopy) block.objectKey = null;
  }
  return { block };
};

// Checks one committed large attribute against its stored upload (a block upload of its
// own, committed whole) when the profile verifies commits; returns {block}, {fault} or {}:
// an attribute whose upload never came is kept on trust (body-only cross-checks commit one),
// and later probes do not find it.
P.checkAttr = function (o, a, profile) {
  if (!profile.verifyOnCommit) return {};
  const st = this.ctx.state;
  const unit = o.byCookie.get(a.attrProbeCookie);
  const u = o.uploads.get(unit.uploadId);
  const obj = st.objects.get(u.cache ? `cache:${u.key}` : u.key);
  if (!obj) return {};
  const csize = a.compressedSize === null ? null : num(a.compressedSize, 'compressedSize');
  if (csize !== obj.size) return { fault: `compressedSize ${csize} differs from the ${obj.size}-byte upload` };
  if (a.checksum === null || unit.checksum !== hex(a.checksum)) return { fault: 'checksum differs from the one probed' };
  let plain;
  try { plain = decompress(unit.compression, readSlice(path.join(st.blobDir, obj.blobId), 0, csize)); } catch (e) { return { fault: `upload does not decompress as ${unit.compression}: ${e.message}` }; }
  const sum = crypto.createHash(HASH[o.checksumAlgo] || 'sha256').update(plain).digest('hex');
  if (sum !== unit.checksum) return { fault: 'the upload\'s checksum differs from the attribute\'s' };
  return { block: { dedupKey: unit.dedupKey, blockId: unit.blockId, handleId: unit.handleId, objectKey: u.key, uploadType: u.type,
    blockOffset: 0, csize, size: unit.size, compression: unit.compression, checksum: unit.checksum } };
};

const statOut = (st) => st && ({ size: num(st.size), dusize: num(st.dusize), mtime: num(st.mtime), statAttr: st.statAttr,
  previousSize: num(st.previousSize), previousDUSize: num(st.previousDUSize), previousMtime: num(st.previousMtime) });

P.call15 = function ({ s, body, profile }) {
  const o = openSnap(s);
  const newBlocks = new Map();
  const pendingUpdates = new Map(); // path key -> pending state after this call
  const fileUpdates = new Map();    // path key -> file record or null (deleted)
  const pendingOf = (k) => {
    if (pendingUpdates.get(k)) return pendingUpdates.get(k);
    const p = o.pending.get(k) || { chunks: {}, specials: [], attrs: [], components: [] };
    return { chunks: { ...p.chunks }, specials: [...p.specials], attrs: [...p.attrs], components: [...p.components] };
  };
  const chunkResults = (list, pend, where) => (list || []).map((pc) => {
    const r = this.checkChunk(o, pc, profile);
    if (r.fault) return { error: itemFail(this, 15, 'PostputChunk', where, r.fault), offset: pc.offset, success: false };
    if (!r.dedup) newBlocks.set(r.block.dedupKey, r.block);
    pend.chunks[String(pc.offset)] = { offset: num(pc.offset), size: num(pc.size), kind: r.block.uploadType, blockId: r.block.blockId,
      compression: r.block.compression, csize: r.block.csize, checksum: r.block.checksum };
    return { error: null, offset: pc.offset, success: true };
  });
  const attrResults = (list, pend) => (list || []).map((a) => {
    if (a.attrProbeCookie !== null && !o.byCookie.has(a.attrProbeCookie)) {
      return { attrID: a.attrID, error: itemFail(this, 15, 'PostputAttr', 'attrProbeCookie', `cookie ${a.attrProbeCookie} was never issued`), success: false };
    }
    let stored = null;  // a checked upload: the listing names its block
    if (a.attrProbeCookie !== null) {
      const r = this.checkAttr(o, a, profile);
      if (r.fault) return { attrID: a.attrID, error: itemFail(this, 15, 'PostputAttr', 'compressedSize', r.fault), success: false };
      if (r.block) { newBlocks.set(r.block.dedupKey, r.block); stored = r.block; }
    }
    pend.attrs = pend.attrs.filter((x) => x.attrID !== a.attrID).concat([{ attrID: a.attrID, attrBuf: a.attrBuf, attrProbeCookie: a.attrProbeCookie,
      checksum: a.checksum, compressedSize: a.compressedSize === null ? null : num(a.compressedSize), encrypt: a.encrypt,
      ...(stored && { blockId: stored.blockId, size: stored.size }) }]);
    return { attrID: a.attrID, error: null, success: true };
  });
  const commitInfo = body.commitObjs.map((c) => {
    if (c.applianceID !== 0) throw new Violation('ObjCommitPathReq', 'applianceID', `${c.applianceID}, expected 0`);
    if (c.putBuf !== null) throw new Violation('ObjCommitPathReq', 'putBuf', 'expected nil');
    const k = pathKey(c.path);
    const pend = pendingOf(k);
    const rsp = { path: c.path, commitAttrs: attrResults(c.attrs, pend), components: null, postPutChunks: chunkResults(c.postputChunks, pend, 'chunk') };
    if (c.components) {
      rsp.components = c.components.map((comp) => {
        const cp = { chunks: {}, specials: [], attrs: [] };
        const out = { id: comp.id, commitAttrs: attrResults(comp.attrs, cp), postPutChunks: chunkResults(comp.postputChunks, cp, `component ${comp.id}`) };
        pend.components = pend.components.filter((x) => x.id !== comp.id).concat([{ id: comp.id, syncMethod: comp.syncMethod, stat: statOut(comp.stat),
          chunks: Object.values(cp.chunks), attrs: cp.attrs }]);
        return out;
      });
    }
    pendingUpdates.set(k, pend);
    if (c.last) {
      if (!c.stat) {
        itemFail(this, 15, 'ObjCommitPathReq', 'stat', 'a final commit carries no stat');
        rsp.postPutChunks = (rsp.postPutChunks || []).map((x) => ({ ...x, success: false }));
        return rsp;
      }
      const prev = fileUpdates.has(k) ? fileUpdates.get(k) : o.files.get(k);
      let chunks = Object.values(pend.chunks).concat(pend.specials);
      const size = num(c.stat.size);
      if (!chunks.length && prev && prev.stat && prev.stat.size === size) chunks = prev.chunks;
      chunks.sort((a, b) => a.offset - b.offset);
      // A folder written again keeps the attributes this commit does not name: the set's
      // folder gets its own stat attributes from the walk and the set's attributes later.
      let attrs = pend.attrs;
      if (c.syncMethod === 'Folder' && prev && prev.syncMethod === 'Folder') {
        attrs = (prev.attrs || []).filter((a) => !attrs.some((x) => x.attrID === a.attrID)).concat(attrs);
      }
      fileUpdates.set(k, { path: c.path, syncMethod: c.syncMethod, stat: statOut(c.stat), chunks, attrs,
        components: pend.components, targetPath: c.targetPath, objCookie: c.objCookie });
      pendingUpdates.set(k, null);
    }
    return rsp;
  });
  const deleteInfo = body.deleteObjs.map((d) => {
    const k = pathKey(d.path);
    const exists = fileUpdates.has(k) ? fileUpdates.get(k) !== null : o.files.has(k);
    if (!exists) { itemFail(this, 15, 'DeleteObjReq', 'path', `${d.path.toString('utf8')} is not in the snapshot's view`); return { path: d.path, success: false }; }
    fileUpdates.set(k, null);
    return { path: d.path, success: true };
  });
  // Everything is checked: apply, journalling the blocks before the reply.
  const st = this.ctx.state;
  const cacheMarks = [];
  for (const b of newBlocks.values()) {
    if (!b.cacheCopy) continue;
    const c = b.cacheCopy;
    delete b.cacheCopy;
    cacheMarks.push({ blockId: c.blockId, objectKey: c.objectKey, blockOffset: c.blockOffset, csize: c.csize, uploadType: c.uploadType });
    if (b.objectKey && !st.objects.has(b.objectKey)) {
      const blobId = `${c.blobId}-cloud`;
      fs.linkSync(path.join(st.blobDir, c.blobId), path.join(st.blobDir, blobId));
      st.journal({ op: 'object', key: b.objectKey, blobId, size: c.size, etag: c.etag });
    }
  }
  if (newBlocks.size) st.journal({ op: 'blocks', list: [...newBlocks.values()] });
  if (cacheMarks.length) st.journal({ op: 'cacheBlocks', list: cacheMarks });
  for (const [k, p] of pendingUpdates) { if (p === null) o.pending.delete(k); else o.pending.set(k, p); }
  for (const [k, f] of fileUpdates) { if (f === null) o.files.delete(k); else o.files.set(k, f); }
  if (fileUpdates.size) o.view = null;  // the listing's view of the open snapshot (lib/restore.js)
  if (this.ctx.receive) {
    this.ctx.receive({ what: 'commit', session: s.id, snapshot: o.id, paths: body.commitObjs.filter((c) => c.last).map((c) => c.path),
      deletes: body.deleteObjs.map((x) => x.path), newBlocks: newBlocks.size,
      objects: body.commitObjs.map((c) => ({ path: c.path, last: c.last, chunks: (c.postputChunks || []).length })) });
  }
  return { commitInfo, deleteInfo };
};

P.call16 = function ({ s, body }) {
  const o = openSnap(s);
  return body.map((r) => {
    const k = pathKey(r.path);
    const bad = r.specialChunks.find((c) => c.specialChunkType !== 'Zero' && c.specialChunkType !== 'Sparse');
    if (bad) {
      const e = itemFail(this, 16, 'SpecialChunk', 'specialChunkType', `"${bad.specialChunkType}" is neither "Zero" nor "Sparse"`);
      return { path: r.path, error: { code: e.code, msg: e.msg, retry: false }, success: false };
    }
    const pend = o.pending.get(k) || { chunks: {}, specials: [], attrs: [], components: [] };
    for (const c of r.specialChunks) pend.specials.push({ offset: num(c.rangeStart), size: num(c.size), kind: c.specialChunkType });
    o.pending.set(k, pend);
    return { path: r.path, error: null, success: true };
  });
};

module.exports = { bagHeader, decompress, issueTokens, maxBagBlocks };
