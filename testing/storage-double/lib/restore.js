'use strict';
// Calls 17-26: cache-server resync, expunge, listing, chunk lists, versions and
// download information, all answered from what the backup road stored.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { Service, ApiErr, num, hex, pathKey } = require('./service');
const { rid } = require('./state');
const { bagHeader, decompress } = require('./calls');

const P = Service.prototype;
const errInfo = (code, msg) => ({ code, msg, retry: false, data: null });
const cset = (s) => `${s.storageId}/${s.csetId}`;
const SPECIAL = /^(Zero|Sparse)-(\d+)$/;

function snapshotsOf(svc, s) { return svc.ctx.state.snapshots.get(cset(s)) || []; }
function findSnapshot(svc, s, id) {
  // The snapshot a backup session is writing lists as its view so far (base plus committed objects).
  // The view is kept until the next commit changes the open snapshot's files (lib/calls.js drops it).
  if (s.open && s.open.id === id) {
    if (!s.open.view) s.open.view = { id, checksumAlgo: s.open.checksumAlgo, files: Object.fromEntries(s.open.files), expunged: {} };
    return s.open.view;
  }
  const snap = snapshotsOf(svc, s).find((x) => x.id === id);
  if (!snap) throw new ApiErr(404, 'QuennarData-1003', `no snapshot ${id} in this cset`);
  return snap;
}
const fileOf = (snap, p) => (snap.files[pathKey(p)] && !snap.expunged?.[pathKey(p)] ? snap.files[pathKey(p)] : null);

// Paths compare component by component, so a folder comes before its contents.
function pathCmp(a, b) {
  const x = Buffer.from(a).toString('latin1').split('/').filter(Boolean);
  const y = Buffer.from(b).toString('latin1').split('/').filter(Boolean);
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const c = Buffer.compare(Buffer.from(x[i], 'latin1'), Buffer.from(y[i], 'latin1'));
    if (c) return c;
  }
  return x.length - y.length;
}

const statOut = (st, syncMethod) => ({ duSize: st.dusize, mtime: st.mtime, size: st.size, syncMethod, statAttr: st.statAttr || null });
const chunkBlockId = (c) => (c.kind === 'Zero' || c.kind === 'Sparse' ? `${c.kind}-${c.size}` : c.blockId);

function fileChunks(c, algo) {
  return { blockID: chunkBlockId(c), checksum: c.checksum ? Buffer.from(c.checksum, 'hex') : Buffer.alloc(0), checksumAlgo: algo,
    error: null, offset: c.offset, size: c.size, success: true };
}

function listAttrs(attrs, include, exclude) {
  // "*" in the include list names every attribute.
  const all = !include || include.includes('*');
  return (attrs || []).filter((a) => (all || include.includes(a.attrID)) && !(exclude && exclude.includes(a.attrID)))
    .map((a) => (a.blockId
      // A value kept in a block: the listing names the block, the value comes by download.
      ? { attrBuf: null, attrID: a.attrID, checksum: a.checksum ? Buffer.from(a.checksum, 'hex') : null, checksumAlgo: null,
        blockID: a.blockId, error: null, size: a.size ?? (a.compressedSize || 0), success: true }
      : { attrBuf: a.attrBuf || null, attrID: a.attrID, checksum: null, checksumAlgo: null, blockID: null, error: null,
        size: a.attrBuf ? a.attrBuf.length : (a.compressedSize || 0), success: true }));
}

const ROOT_FOLDER = { path: Buffer.from('/'), syncMethod: 'Folder', stat: { size: 0, dusize: 0, mtime: 0, statAttr: null }, chunks: [], attrs: [],
  components: [], targetPath: null };

// ---- call 21: listing ----
P.call21 = function ({ s, body, profile }) {
  const snap = findSnapshot(this, s, body.snapshotID);
  const p = body.path;
  const prefix = Buffer.from(p).toString('latin1').replace(/\/+$/, '');
  const exact = fileOf(snap, p);
  let listing;
  if (exact && exact.syncMethod !== 'Folder') {
    listing = { files: [exact], counts: new Map() };
    // The root folder always exists, as it does on the service: a root listing starts with it.
    if (!prefix && Buffer.from(exact.path).toString('latin1') !== '/') listing.files = [ROOT_FOLDER, exact];
  } else listing = listingUnder(snap, prefix, !!body.recurse);
  const listed = listing.files;
  if (!listed.length) {
    return { nextCookie: '', paths: [{ attrs: null, chunks: null, error: errInfo('QuennarFS-1017', `path ${prefix} not found`), last: true,
      isQuarantined: false, path: p, stat: null, success: false, uncommitted: false, components: null, targetPath: null }] };
  }
  // Items: one or more per file (a long chunk list is split by the chunk budget); only
  // those of the requested page are built. The cookie is the index of the page's first item.
  const budget = profile.chunkBudget || 1000;
  const start = body.cookie ? Number(body.cookie) : 0;
  const limit = body.limit !== null && body.limit > 0n ? Number(body.limit) : profile.pageSize;
  const { first, total } = itemOffsets(listing, body, budget);
  if (!Number.isInteger(start) || start < 0 || start > total) throw new ApiErr(400, 'QuennarData-1001', `bad cookie "${body.cookie}"`);
  const page = [];
  let end = start + limit;
  // The file holding item `start`: the last whose first item is at or before it.
  let lo = 0; let hi = listed.length;
  while (hi - lo > 1) { const mid = (lo + hi) >> 1; if (first[mid] <= start) lo = mid; else hi = mid; }
  for (let k = lo; k < listed.length && !(first[k] >= end); k++) {
    const f = listed[k];
    const pieces = body.includeComponents && f.syncMethod === 'Container' ? containerItems(f, body, budget, snap.checksumAlgo) : null;
    const n = first[k + 1] - first[k];
    for (let i = 0, at = first[k]; i < n; i++, at++) {
      if (at < start) continue;
      if (at >= end) break;
      if (pieces) {
        page.push(pieces[i]);
        // A container comes one item per page: an unfinished one ends the page.
        if (i < n - 1) end = at + 1;
        continue;
      }
      const chunks = body.fetchBMap ? f.chunks.slice(i * budget, (i + 1) * budget).map((c) => fileChunks(c, snap.checksumAlgo)) : null;
      page.push({ attrs: i === 0 ? listAttrs(f.attrs, body.includeAttrs, body.excludeAttrs) : null,
        chunks, error: null, last: i === n - 1, isQuarantined: false,
        path: f.path, stat: statOut(f.stat, f.syncMethod), success: true, uncommitted: false,
        components: body.includeComponents && i === 0 ? (f.components || []).map((c) => ({ id: c.id, stat: statOut(c.stat, c.syncMethod),
          chunks: body.fetchBMap ? c.chunks.map((x) => fileChunks(x, snap.checksumAlgo)) : null, attrs: listAttrs(c.attrs), last: true, error: null })) : null,
        targetPath: f.targetPath || null });
    }
  }
  return { nextCookie: end < total ? String(end) : '', paths: page };
};

// How many items each listed file gives (see call 21) and where each file's first item
// lies; kept with the listing per request shape, so a page costs only its own items.
function itemOffsets(listing, body, budget) {
  const comps = !!body.includeComponents;
  const key = `${comps}\n${!!body.fetchBMap}\n${budget}${comps ? `\n${JSON.stringify([body.includeAttrs, body.excludeAttrs])}` : ''}`;
  let o = listing.counts.get(key);
  if (o) return o;
  const files = listing.files;
  const first = new Float64Array(files.length + 1);
  let total = 0;
  for (let k = 0; k < files.length; k++) {
    const f = files[k];
    first[k] = total;
    total += comps && f.syncMethod === 'Container' ? containerItemCount(f, body, budget)
      : body.fetchBMap && f.chunks.length > budget ? Math.ceil(f.chunks.length / budget) : 1;
  }
  first[files.length] = total;
  o = { first, total };
  if (listing.counts.size > 16) listing.counts.clear();
  listing.counts.set(key, o);
  return o;
}

// The number of items containerItems gives, without building them.
function containerItemCount(f, body, budget) {
  let units = listAttrs(f.attrs, body.includeAttrs, body.excludeAttrs).length;
  for (const c of f.components || []) units += body.fetchBMap && c.chunks.length ? c.chunks.length : 1;
  return Math.max(1, Math.ceil(units / budget));
}

// A container's listing items: its attributes, then its components' chunks, spread over
// items of at most `budget` entries (an attribute, a chunk, or a component without chunks
// counts one). A component split over items comes in each with the chunks of that item, its
// attributes on its first, and "last" on its final one.
function containerItems(f, body, budget, algo) {
  const units = listAttrs(f.attrs, body.includeAttrs, body.excludeAttrs).map((a) => ({ attr: a }));
  for (const c of f.components || []) {
    const cs = body.fetchBMap ? c.chunks : [];
    if (!cs.length) units.push({ c, chunk: null, first: true, last: true });
    cs.forEach((x, j) => units.push({ c, chunk: x, first: j === 0, last: j === cs.length - 1 }));
  }
  const items = [];
  for (let k = 0; k === 0 || k < units.length; k += budget) {
    const slice = units.slice(k, k + budget);
    const comps = [];
    for (const u of slice.filter((x) => x.c)) {
      let piece = comps.at(-1);
      if (!piece || piece.id !== u.c.id) {
        piece = { id: u.c.id, stat: statOut(u.c.stat, u.c.syncMethod), chunks: body.fetchBMap ? [] : null,
          attrs: u.first ? listAttrs(u.c.attrs) : [], last: false, error: u.c.error ? errInfo(u.c.error.code, u.c.error.msg || '') : null };
        comps.push(piece);
      }
      if (u.chunk) piece.chunks.push(fileChunks(u.chunk, algo));
      piece.last = u.last;
    }
    items.push({ attrs: slice.filter((x) => x.attr).map((x) => x.attr), chunks: null, error: null, last: k + budget >= units.length,
      isQuarantined: false, path: f.path, stat: statOut(f.stat, f.syncMethod), success: true, uncommitted: false, components: comps,
      targetPath: null });
  }
  return items;
}

// A folder's entries come together, after the folder itself: the order of the parent
// folders, then of the names within one folder. A reader that retires a folder when the
// listing moves on to another parent depends on it. Component lists compare as sequences.
function cmpParts(x, y) {
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) {
    if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}
const cmpEntry = (a, b) => cmpParts(a.parent, b.parent) || cmpParts(a.name, b.name);

// Per snapshot, its live files in listing order, built once; a committed snapshot changes
// only by expunge (which adds paths), so the count of expunged paths tells when to rebuild.
// The listings of prefixes asked for are kept beside it.
const snapIndexes = new WeakMap();
function snapIndex(snap) {
  const gen = Object.keys(snap.expunged || {}).length;
  let ix = snapIndexes.get(snap);
  if (ix && ix.gen === gen) return ix;
  const entries = [];
  for (const f of Object.values(snap.files)) {
    if (snap.expunged?.[pathKey(f.path)]) continue;
    const t = Buffer.from(f.path).toString('latin1');
    const parts = t.split('/').filter(Boolean);
    entries.push({ f, t, parent: parts.slice(0, -1), name: parts.slice(-1) });
  }
  // Stable: entries that compare equal keep the snapshot's order.
  entries.sort(cmpEntry);
  ix = { gen, entries, lists: new Map() };
  snapIndexes.set(snap, ix);
  return ix;
}

// The first index in [lo, n) where `past(entry)` holds; `past` is false then true along the order.
function searchFrom(entries, lo, past) {
  let hi = entries.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (past(entries[mid])) hi = mid; else lo = mid + 1; }
  return lo;
}
const startsWithParts = (x, pre) => x.length >= pre.length && pre.every((c, i) => x[i] === c);

// The files under a prefix in listing order (the folder itself first, then what lies under
// it, or only its own entries without `recurse`), and the root folder in front for the root.
// Every entry under the prefix lies in one run of the snapshot's order (its parent starts with
// the prefix's components), and the folder itself in another (its parent and name); binary
// search finds both, and the path test picks the listed ones from them.
function listingUnder(snap, prefix, recurse) {
  const ix = snapIndex(snap);
  const key = `${recurse}\n${prefix}`;
  let l = ix.lists.get(key);
  if (l) return l;
  const { entries } = ix;
  const pre = prefix.split('/').filter(Boolean);
  const runs = [];
  if (pre.length) {
    const self = { parent: pre.slice(0, -1), name: pre.slice(-1) };
    const a = searchFrom(entries, 0, (e) => cmpEntry(e, self) >= 0);
    runs.push([a, searchFrom(entries, a, (e) => cmpEntry(e, self) > 0)]);
  }
  const b = searchFrom(entries, 0, (e) => cmpParts(e.parent, pre) >= 0);
  runs.push([b, searchFrom(entries, b, recurse ? (e) => !startsWithParts(e.parent, pre) : (e) => cmpParts(e.parent, pre) > 0)]);
  const files = [];
  for (const [from, to] of runs) {
    for (let i = from; i < to; i++) {
      const { t, f } = entries[i];
      if (!(t === prefix || t.startsWith(prefix + '/'))) continue;
      if (recurse || t === prefix || !t.slice(prefix.length + 1).includes('/')) files.push(f);
    }
  }
  // The root folder always exists, as it does on the service: a root listing starts with it.
  if (!prefix && !files.some((f) => Buffer.from(f.path).toString('latin1') === '/')) files.unshift(ROOT_FOLDER);
  l = { files, counts: new Map() };
  if (ix.lists.size > 64) ix.lists.clear();
  ix.lists.set(key, l);
  return l;
}

// ---- download information ----
P.blockInfo = function (s, blockId, cacheSync, profile, downloads, algo) {
  const m = SPECIAL.exec(blockId);
  if (m) {
    downloads.set(blockId, { downloadType: m[1], header: null, url: '', urlType: '' });
    return { blockID: blockId, handleID: null, blockOffset: 0, blockSize: Number(m[2]), checksum: null, checksumAlgo: algo,
      compressionAlgo: 'None', downloadID: blockId, error: null, success: true };
  }
  const b = this.ctx.state.blocksById.get(blockId);
  if (!b) {
    return { blockID: blockId, handleID: null, blockOffset: 0, blockSize: 0, checksum: null, checksumAlgo: algo, compressionAlgo: 'None',
      downloadID: '', error: errInfo('QuennarFS-1044', `block ${blockId} not found`), success: false };
  }
  const cache = cacheSync && profile.cacheAttached ? this.ctx.state.cacheBlocks.get(blockId) : null;
  const loc = cache || (b.objectKey ? b : null);
  if (!loc) {
    return { blockID: blockId, handleID: b.handleId, blockOffset: 0, blockSize: 0, checksum: Buffer.from(b.checksum, 'hex'), checksumAlgo: algo,
      compressionAlgo: b.compression, downloadID: '', error: errInfo('QuennarFS-1044', `block ${blockId} has no copy to read`), success: false };
  }
  const downloadID = `dl-${hex(Buffer.from(loc.objectKey))}`;
  if (!downloads.has(downloadID)) {
    downloads.set(downloadID, cache
      ? { downloadType: loc.uploadType, header: null, url: this.ctx.mintUrl({ style: 'cache', method: 'GET', key: loc.objectKey.replace(/^cache:/, ''), expiresIn: profile.urlLifetime }), urlType: 'Tarnhold' }
      : { downloadType: loc.uploadType, header: null, url: this.ctx.mintUrl({ style: profile.storeStyle, method: 'GET', key: loc.objectKey, expiresIn: profile.urlLifetime }),
        urlType: profile.storeStyle === 'azure' ? 'Azure' : 'S3' });
  }
  return { blockID: blockId, handleID: b.handleId, blockOffset: loc.blockOffset, blockSize: loc.csize, checksum: Buffer.from(b.checksum, 'hex'),
    checksumAlgo: algo, compressionAlgo: b.compression, downloadID, error: null, success: true };
};

P.call26 = function ({ s, body, profile }) {
  const downloads = new Map();
  const algo = (snapshotsOf(this, s).at(-1) || {}).checksumAlgo || profile.checksumAlgo;
  const blockInfoResponse = new Map(body.blockIDs.map((id) => [id, this.blockInfo(s, id, body.cacheSync, profile, downloads, algo)]));
  const answers = this.ctx.blockAnswers;
  if (answers && answers.size) {
    // Scripted answers, each taken once per call however often its block is asked for.
    const gone = [];
    for (const id of new Set(body.blockIDs)) {
      const a = answers.get(id);
      if (!a || a.left <= 0) continue;
      a.left -= 1;
      const bi = blockInfoResponse.get(id);
      if (a.missing) blockInfoResponse.delete(id);
      else if (a.noDownload) gone.push(bi.downloadID);
      else if (a.error) blockInfoResponse.set(id, { ...bi, success: false, error: { code: a.error.code, msg: a.error.msg || '', retry: !!a.error.retry, data: a.error.data || null } });
      else if (a.fail) blockInfoResponse.set(id, { ...bi, success: false, error: null });
    }
    for (const g of gone) downloads.delete(g);
  }
  return { blockInfoResponse, downloadInfo: downloads };
};

// ---- calls 22/23: chunks covering ranges ----
P.chunkItem = function (s, snap, item, cacheSync, profile, downloads) {
  const f = fileOf(snap, item.path);
  if (!f) return { chunks: null, error: errInfo('QuennarFS-1017', 'path not found'), path: item.path, success: false };
  const from = num(item.startOffset); const to = from + num(item.size);
  const chunks = f.chunks.filter((c) => c.offset < to && c.offset + c.size > from)
    .map((c) => ({ block: this.blockInfo(s, chunkBlockId(c), cacheSync, profile, downloads, snap.checksumAlgo), offset: c.offset, size: c.size }));
  return { chunks, error: null, path: item.path, success: true };
};

P.call22 = function ({ s, body, profile }) {
  const snap = findSnapshot(this, s, body.snapshotID);
  const downloads = new Map();
  const paths = body.paths.map((it) => this.chunkItem(s, snap, it, !!body.cacheSync, profile, downloads));
  return { downloadInfo: body.includeDownloadInfo ? downloads : null, paths };
};

// Pages of at most `pageSize` requested paths: the cookie is the index of the first path
// of the page. A container's components come with their own chunk lists.
P.call23 = function ({ s, body, profile }) {
  const downloads = new Map();
  const start = body.cookie ? Number(body.cookie) : 0;
  if (!Number.isInteger(start) || start < 0 || start > body.paths.length) throw new ApiErr(400, 'QuennarData-1001', `bad cookie "${body.cookie}"`);
  const end = Math.min(body.paths.length, start + (profile.pageSize || body.paths.length || 1));
  const paths = body.paths.slice(start, end).map((it) => {
    const snap = snapshotsOf(this, s).find((x) => x.id === it.snapshotID);
    const r = snap ? this.chunkItem(s, snap, it, !!body.cacheSync, profile, downloads)
      : { chunks: null, error: errInfo('QuennarData-1003', `no snapshot ${it.snapshotID}`), path: it.path, success: false };
    const f = snap && fileOf(snap, it.path);
    const components = f && f.components && f.components.length ? f.components.map((c) => ({ id: c.id,
      chunks: c.chunks.map((x) => ({ block: this.blockInfo(s, chunkBlockId(x), !!body.cacheSync, profile, downloads, snap.checksumAlgo),
        offset: x.offset, size: x.size })), error: null, last: true })) : null;
    return { ...r, snapshotID: it.snapshotID, last: true, components };
  });
  return { downloadInfo: body.includeDownloadInfo ? downloads : null, nextCookie: end < body.paths.length ? String(end) : '', paths };
};

// ---- calls 24/25: versions of a path ----
P.versions = function (s, p) {
  const snaps = snapshotsOf(this, s);
  const holding = snaps.filter((snap) => fileOf(snap, p));
  if (!holding.length) return { error: errInfo('QuennarData-1003', 'path not found'), last: true, path: p, success: false, versions: [] };
  return { error: null, last: true, path: p, success: true, versions: holding.map((snap, i) => {
    const f = fileOf(snap, p);
    return { attrs: null, snapshotID: snap.id, qnobjVerToken: `${snap.id}:${pathKey(p)}`, stat: statOut(f.stat, f.syncMethod), isQuarantined: false,
      isLastOfGen: i === holding.length - 1, components: null, targetPath: f.targetPath || null };
  }) };
};
// The filters of both forms: a snapshot range keeps the versions from its start snapshot to its
// end snapshot (commit order, both ends included, an absent end open), an mtime window keeps
// versions whose mtime lies within it, and latestOnly keeps the newest version left.
function snapshotIndex(svc, s, id) { return snapshotsOf(svc, s).findIndex((x) => x.id === id); }
function inRange(svc, s, v, start, end) {
  const i = snapshotIndex(svc, s, v.snapshotID);
  return (start == null || i >= snapshotIndex(svc, s, start)) && (end == null || i <= snapshotIndex(svc, s, end));
}
function keepVersions(item, keep, latestOnly) {
  if (!item.success) return item;
  let versions = item.versions.filter(keep);
  if (latestOnly && versions.length) versions = versions.slice(-1);
  return { ...item, versions };
}
P.call24 = function ({ s, body }) {
  const f = body.filters;
  const keep = (v) => inRange(this, s, v, f.startSnapshotID, f.endSnapshotID);
  return { nextCookie: '', paths: [keepVersions(this.versions(s, body.path), keep, f.latestOnly)] };
};
P.call25 = function ({ s, body }) {
  const keep = (v) => (body.filters || []).every((f) => (!f.snapshotRange || inRange(this, s, v, f.snapshotRange.startSnapshotID,
    f.snapshotRange.endSnapshotID)) && (!f.mtimeFilter || (num(v.stat.mtime) >= num(f.mtimeFilter.startTime)
    && num(v.stat.mtime) <= num(f.mtimeFilter.endTime))));
  return { nextCookie: '', paths: [keepVersions(this.versions(s, body.path), keep, body.latestOnly)] };
};

// ---- calls 19/20: expunge ----
function expState(s) { s.expunge = s.expunge || new Map(); return s.expunge; }
P.call19 = function ({ s, body }) {
  const snaps = snapshotsOf(this, s);
  const cookies = expState(s);
  // An unknown snapshot fails the whole call; a version already expunged is a missing path.
  const unknown = body.paths.find((it) => !snaps.some((x) => x.id === it.snapshotID));
  if (unknown) throw new ApiErr(404, 'QuennarData-1019', `no snapshot ${unknown.snapshotID} in this cset`);
  return { paths: body.paths.map((it) => {
    const idx = snaps.findIndex((x) => x.id === it.snapshotID);
    if (!fileOf(snaps[idx], it.path)) {
      return { cookie: '', error: { code: 'QuennarFS-1017', msg: 'path not found in that snapshot', retry: false }, latest: false, path: it.path, snapshotID: it.snapshotID, success: false };
    }
    const latest = !snaps.slice(idx + 1).some((x) => fileOf(x, it.path));
    const cookie = `ex-${rid()}`;
    cookies.set(`${it.snapshotID}\n${pathKey(it.path)}`, cookie);
    return { cookie, error: null, latest, path: it.path, snapshotID: it.snapshotID, success: true };
  }) };
};
P.call20 = function ({ s, body }) {
  const cookies = expState(s);
  const removed = [];
  const paths = body.paths.map((it) => {
    const k = `${it.snapshotID}\n${pathKey(it.path)}`;
    const ok = cookies.get(k) === it.cookie;
    if (ok) { removed.push({ snapshotId: it.snapshotID, path: pathKey(it.path) }); cookies.delete(k); }
    return { path: it.path, snapshotID: it.snapshotID, success: ok };
  });
  if (removed.length) this.ctx.state.journal({ op: 'expunge', cset: cset(s), removed });
  return { paths };
};

// ---- calls 17/18: the cache server's copies ----
P.call17 = function ({ s, body, profile }) {
  const blockInfo = new Map(); const uploadInfo = new Map();
  s.cacheUploads = s.cacheUploads || new Map();
  s.cacheUploadIds = s.cacheUploadIds || new Map();
  // With the profile's cacheBagPolicy "Bag" the missing blocks of one request share one bag upload.
  const bag = profile.cacheBagPolicy === 'Bag' ? { id: `up-${rid()}`, key: `ku/${rid()}`, type: 'Bag' } : null;
  for (const id of body.blockIDs) {
    const b = this.ctx.state.blocksById.get(id);
    if (!b) {
      blockInfo.set(id, { compressionAlgo: 'None', cookie: '', error: { code: 'QuennarFS-1044', data: null, msg: `block ${id} not found`, retry: false },
        missing: false, success: false, uploadID: '', handleID: '' });
      continue;
    }
    if (this.ctx.state.cacheBlocks.has(id)) {
      blockInfo.set(id, { compressionAlgo: b.compression, cookie: '', error: null, missing: false, success: true, uploadID: '', handleID: b.handleId });
      continue;
    }
    const base = bag || { id: `up-${rid()}`, key: `ku/${rid()}`, type: 'Block' };
    const u = { ...base, blockId: id, cookie: `kc-${rid()}` };
    s.cacheUploads.set(u.cookie, u);
    s.cacheUploadIds.set(u.id, u);
    blockInfo.set(id, { compressionAlgo: b.compression, cookie: u.cookie, error: null, missing: true, success: true, uploadID: u.id, handleID: b.handleId });
    uploadInfo.set(u.id, { error: null, header: null, url: this.ctx.mintUrl({ style: 'cache', method: 'PUT', key: u.key, expiresIn: profile.urlLifetime }),
      success: true, uploadType: u.type, urlType: 'Tarnhold', needUploadSize: false });
  }
  return { blockInfo, uploadInfo };
};

P.call18 = function ({ s, body, profile }) {
  const st = this.ctx.state;
  const marks = [];
  const commitResp = body.commitInfo.map((ci) => {
    const fault = (msg) => ({ blockID: ci.blockID, error: { code: 'DoubleItemRejected', data: null, msg, retry: false }, success: false });
    const u = s.cacheUploads && s.cacheUploads.get(ci.cookie);
    if (!u || u.blockId !== ci.blockID) return this.failItem(18, 'CommitCacheInfo', 'cookie', fault, 'cookie names no issued cache upload of that block');
    if (!/^(0|[1-9][0-9]*)$/.test(ci.blockOffset)) return this.failItem(18, 'CommitCacheInfo', 'blockOffset', fault, `"${ci.blockOffset}" is not unsigned decimal text`);
    const obj = st.objects.get(`cache:${u.key}`);
    if (!obj) return this.failItem(18, 'CommitCacheInfo', 'uploadETag', fault, 'the upload never came to the cache server');
    if (ci.uploadETag.replace(/^"(.*)"$/, '$1') !== obj.etag) return this.failItem(18, 'CommitCacheInfo', 'uploadETag', fault, 'ETag differs from the stored object\'s');
    const off = Number(ci.blockOffset); const csize = num(ci.compressedSize);
    if (off + csize > obj.size) return this.failItem(18, 'CommitCacheInfo', 'compressedSize', fault, 'slice lies outside the object');
    const b = st.blocksById.get(ci.blockID);
    if (profile.verifyOnCommit) {
      try {
        const fd = fs.openSync(path.join(st.blobDir, obj.blobId), 'r');
        const buf = Buffer.alloc(csize); fs.readSync(fd, buf, 0, csize, off); fs.closeSync(fd);
        const plain = decompress(b.compression, buf);
        const sum = crypto.createHash(b.checksum.length === 40 ? 'sha1' : 'sha256').update(plain).digest('hex');
        if (sum !== b.checksum) return this.failItem(18, 'CommitCacheInfo', 'blockID', fault, 'the slice\'s checksum differs from the block\'s');
      } catch (e) { return this.failItem(18, 'CommitCacheInfo', 'blockID', fault, `slice does not decompress: ${e.message}`); }
    }
    marks.push({ blockId: ci.blockID, objectKey: `cache:${u.key}`, blockOffset: off, csize, uploadType: u.type || 'Block' });
    return { blockID: ci.blockID, error: null, success: true };
  });
  if (marks.length) st.journal({ op: 'cacheBlocks', list: marks });
  return { commitResp };
};

// An item the double fails is also a recorded violation.
P.failItem = function (call, record, key, make, msg) {
  this.ctx.violate({ listener: 'service', call, target: null, record, key, fault: msg });
  return make(msg);
};

// Seeded failures on the listing (files seeded with `error` {code, msg}, `noStat`, or
// attributes with `error` {code, msg}): the item fails, comes without a stat, or lists the
// attribute in error.
const listPage = P.call21;
P.call21 = function (args) {
  const r = listPage.call(this, args);
  const snap = findSnapshot(this, args.s, args.body.snapshotID);
  for (const it of r.paths) {
    const f = fileOf(snap, it.path);
    if (!f || !f.seededFailure) continue;
    const sf = f.seededFailure;
    if (sf.error) Object.assign(it, { success: false, error: errInfo(sf.error.code, sf.error.msg || ''), chunks: null, attrs: null });
    if (sf.noStat) it.stat = null;
    for (const a of it.attrs || []) {
      const e = sf.attrErrors && sf.attrErrors[a.attrID];
      if (e) Object.assign(a, { attrBuf: null, blockID: null, error: errInfo(e.code, e.msg || ''), success: false });
    }
  }
  return r;
};

module.exports = { pathCmp };
