'use strict';
// The double's state: sessions, committed snapshots, committed blocks, stored
// objects and attributes. Committed changes go to an append-only journal of
// JSON lines before the reply; a restart replays it and drops a torn last line.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

// Ids: a per-run random prefix and a counter; unique, unguessable enough for a
// test double, and cheap (object starts hand out thousands per call).
const RUN = crypto.randomBytes(4).toString('hex');
let counter = 0;
const rid = () => `${RUN}${(++counter).toString(36).padStart(6, '0')}`;

function replacer(_k, v) {
  if (typeof v === 'bigint') return { $big: v.toString() };
  if (v && v.type === 'Buffer' && Array.isArray(v.data)) return { $b64: Buffer.from(v.data).toString('base64') };
  return v;
}
function reviver(_k, v) {
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    if (typeof v.$big === 'string' && Object.keys(v).length === 1) return BigInt(v.$big);
    if (typeof v.$b64 === 'string' && Object.keys(v).length === 1) return Buffer.from(v.$b64, 'base64');
  }
  return v;
}

class State {
  constructor(dir) {
    this.dir = dir;
    this.blobDir = path.join(dir, 'blobs');
    fs.mkdirSync(path.join(this.blobDir, 'tmp'), { recursive: true });
    this.objects = new Map();      // object key -> {blobId, size, etag}
    this.blocks = new Map();       // algo:checksumHex -> committed block
    this.blocksById = new Map();
    this.snapshots = new Map();    // cset key -> [snapshot]
    this.csetAttrs = new Map();    // cset key -> Map name -> Buffer
    this.snapAttrs = new Map();    // snapshot id -> Map name -> Buffer
    this.cacheBlocks = new Map();  // block id -> its copy on the cache server
    this.sessions = new Map();
    this.tokens = new Map();       // token text -> {session id, kind, expiresAt ms}
    this.profiles = new Map();
    this.journalPath = path.join(dir, 'journal.jsonl');
    this.replay();
    this.fd = fs.openSync(this.journalPath, 'a');
  }

  replay() {
    if (!fs.existsSync(this.journalPath)) return;
    const text = fs.readFileSync(this.journalPath, 'utf8');
    const lines = text.split('\n');
    let good = 0;
    for (let i = 0; i < lines.length; i++) {
      if (!lines[i]) { good += 1; continue; }
      let op;
      try { op = JSON.parse(lines[i], reviver); } catch (e) {
        const torn = lines.slice(i + 1).every((l) => !l);
        if (!torn) throw new Error(`journal ${this.journalPath} line ${i + 1} is corrupt`);
        // A torn last line: the write of an unanswered call; drop it.
        fs.truncateSync(this.journalPath, Buffer.byteLength(lines.slice(0, i).map((l) => l + '\n').join('')));
        break;
      }
      this.apply(op);
      good += 1;
    }
    return good;
  }

  journal(op, apply = true) {
    fs.writeSync(this.fd, JSON.stringify(op, replacer) + '\n');
    if (apply) this.apply(op);
  }

  apply(op) {
    switch (op.op) {
      case 'object': this.objects.set(op.key, { blobId: op.blobId, size: op.size, etag: op.etag }); break;
      case 'blocks': for (const b of op.list) { this.blocks.set(b.dedupKey, b); this.blocksById.set(b.blockId, b); } break;
      case 'snapshot': {
        const list = this.snapshots.get(op.cset) || [];
        list.push(op.snap);
        this.snapshots.set(op.cset, list);
        break;
      }
      case 'csetAttrs': this.csetAttrs.set(op.cset, new Map(op.attrs)); break;
      case 'snapAttrs': this.snapAttrs.set(op.snapshotId, new Map(op.attrs)); break;
      case 'session': {
        const s = op.session;
        this.sessions.set(s.id, s);
        for (const [t, info] of Object.entries(s.tokens)) this.tokens.set(t, { ...info, sessionId: s.id });
        break;
      }
      case 'profile': this.profiles.set(op.cset, op.profile); break;
      case 'cacheBlocks': for (const b of op.list) this.cacheBlocks.set(b.blockId, b); break;
      case 'expunge': {
        for (const r of op.removed) {
          const snap = (this.snapshots.get(op.cset) || []).find((x) => x.id === r.snapshotId);
          if (snap) { snap.expunged = snap.expunged || {}; snap.expunged[r.path] = true; }
        }
        break;
      }
      default: throw new Error(`unknown journal op ${op.op}`);
    }
  }

  // The in-memory session stays the same object (it also holds the open snapshot).
  saveSession(s) {
    this.journal({ op: 'session', session: sessionForJournal(s) }, false);
    this.sessions.set(s.id, s);
    for (const [t, info] of Object.entries(s.tokens)) this.tokens.set(t, { ...info, sessionId: s.id });
  }

  lastSnapshot(cset) { const l = this.snapshots.get(cset); return l && l.length ? l[l.length - 1] : null; }

  close() { try { fs.closeSync(this.fd); } catch { /* already closed */ } }
}

// The open snapshot of a backup session is never journalled: a restart drops it.
function sessionForJournal(s) {
  const { open, ...rest } = s;
  return rest;
}

module.exports = { State, rid, replacer, reviver };
