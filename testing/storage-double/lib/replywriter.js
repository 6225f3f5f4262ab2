'use strict';
// MessagePack replies written straight from the record table: each (kind, form)
// gets a writer function generated once, which puts the value's bytes into one
// scratch buffer without building tagged values, and each reply is copied out
// once. The bytes are the tagged writer's (records.writeKind + msgpack.encode):
// smallest integer and length forms, keys in table order, 'omit' keys left out
// when absent.
const { isUtf8 } = require('buffer');

const SCRATCH_KEEP = 4 * 1024 * 1024;
let buf = Buffer.allocUnsafe(64 * 1024);
let len = 0;

function room(n) {
  if (len + n <= buf.length) return;
  const next = Buffer.allocUnsafe(Math.max(buf.length * 2, len + n));
  buf.copy(next, 0, 0, len);
  buf = next;
}

function head(n, fix, fixMax, b16, b32) {
  room(5);
  if (n <= fixMax) buf[len++] = fix | n;
  else if (n <= 0xffff) { buf[len++] = b16; buf[len++] = n >>> 8; buf[len++] = n & 0xff; }
  else { buf[len++] = b32; buf.writeUInt32BE(n, len); len += 4; }
}
const arrHead = (n) => head(n, 0x90, 15, 0xdc, 0xdd);
const mapHead = (n) => head(n, 0x80, 15, 0xde, 0xdf);

function raw(b) {
  const n = b.length;
  room(n);
  if (n < 16) for (let i = 0; i < n; i++) buf[len + i] = b[i];
  else buf.set(b, len);
  len += n;
}

function strBytes(b) {
  const n = b.length;
  room(5);
  if (n < 32) buf[len++] = 0xa0 | n;
  else if (n <= 0xff) { buf[len++] = 0xd9; buf[len++] = n; }
  else head(n, 0, -1, 0xda, 0xdb);
  raw(b);
}

function binBytes(b) {
  const n = b.length;
  room(5);
  if (n <= 0xff) { buf[len++] = 0xc4; buf[len++] = n; }
  else head(n, 0, -1, 0xc5, 0xc6);
  raw(b);
}

// A JS string as UTF-8 text (lone surrogates become U+FFFD, as Buffer.from gives).
function str(s) {
  if (s.length <= 10) {
    // At most 30 bytes: a fixstr whose length is known once written.
    room(31);
    const n = buf.utf8Write(s, len + 1);
    buf[len] = 0xa0 | n;
    len += 1 + n;
    return;
  }
  const n = Buffer.byteLength(s, 'utf8');
  room(5 + n);
  if (n < 32) buf[len++] = 0xa0 | n;
  else if (n <= 0xff) { buf[len++] = 0xd9; buf[len++] = n; }
  else head(n, 0, -1, 0xda, 0xdb);
  len += buf.utf8Write(s, len, n);
}

function bigInt(v) {
  room(9);
  if (v >= 0n) {
    if (v <= 0xffffffffn) return int(Number(v));
    buf[len++] = 0xcf; buf.writeBigUInt64BE(v, len); len += 8; return;
  }
  if (v >= -2147483648n) return int(Number(v));
  buf[len++] = 0xd3; buf.writeBigInt64BE(v, len); len += 8;
}

// Integers in their smallest form; anything but a safe integer goes through BigInt,
// which refuses what is not an integer.
function int(v) {
  if (typeof v !== 'number' || !Number.isSafeInteger(v)) return bigInt(BigInt(v));
  room(9);
  if (v >= 0) {
    if (v <= 0x7f) buf[len++] = v;
    else if (v <= 0xff) { buf[len++] = 0xcc; buf[len++] = v; }
    else if (v <= 0xffff) { buf[len++] = 0xcd; buf[len++] = v >>> 8; buf[len++] = v & 0xff; }
    else if (v <= 0xffffffff) { buf[len++] = 0xce; buf.writeUInt32BE(v, len); len += 4; }
    else { buf[len++] = 0xcf; buf.writeUInt32BE(Math.floor(v / 0x100000000), len); buf.writeUInt32BE(v >>> 0, len + 4); len += 8; }
    return;
  }
  if (v >= -32) buf[len++] = v & 0xff;
  else if (v >= -128) { buf[len++] = 0xd0; buf[len++] = v & 0xff; }
  else if (v >= -32768) { buf[len++] = 0xd1; buf.writeInt16BE(v, len); len += 2; }
  else if (v >= -2147483648) { buf[len++] = 0xd2; buf.writeInt32BE(v, len); len += 4; }
  else { buf[len++] = 0xd3; buf.writeBigInt64BE(BigInt(v), len); len += 8; }
}

const EMPTY = [];
const prims = {
  nil() { room(1); buf[len++] = 0xc0; },
  str(v) { str(String(v)); },
  bool(v) { room(1); buf[len++] = v ? 0xc3 : 0xc2; },
  f32(v) { room(5); buf[len++] = 0xca; buf.writeFloatBE(Number(v), len); len += 4; },
  bytes(v) { binBytes(v instanceof Uint8Array ? v : Buffer.from(v)); },
  path(v) {
    if (!Buffer.isBuffer(v)) return str(String(v));
    if (isUtf8(v)) strBytes(v); else binBytes(v);
  },
  int,
};

// The writer of one kind in one form, generated on first use. `R` is the record table.
function makeCompiler(R) {
  const cache = new Map();
  function compile(kind, form) {
    const id = `${form} ${kind}`;
    let fn = cache.get(id);
    if (fn) return fn;
    // A record that holds itself meets the forwarder while its body is built.
    let body = null;
    cache.set(id, (v) => body(v));
    body = build(kind, form);
    cache.set(id, body);
    return body;
  }
  function build(kind, form) {
    if (kind.startsWith('?')) {
      const inner = compile(kind.slice(1), form);
      return (v) => { if (v === null || v === undefined) prims.nil(); else inner(v); };
    }
    if (kind.startsWith('R:')) return record(kind.slice(2), form);
    if (kind.startsWith('[')) {
      const inner = compile(kind.slice(1, -1), form);
      return (v) => {
        let a = v || EMPTY;
        if (!Array.isArray(a)) a = a.map((x) => x);
        const n = a.length;
        arrHead(n);
        for (let i = 0; i < n; i++) inner(a[i]);
      };
    }
    if (kind.startsWith('{')) {
      const inner = compile(kind.slice(1, -1), form);
      return (v) => {
        const entries = v instanceof Map ? [...v.entries()] : Object.entries(v || {});
        mapHead(entries.length);
        for (const [k, x] of entries) {
          if (typeof k !== 'string') throw new TypeError(`map key ${String(k)} is not text`);
          str(k);
          inner(x);
        }
      };
    }
    if (prims[kind] && kind !== 'nil') return prims[kind];
    if (/^[ui](8|32|64)$/.test(kind)) return int;
    throw new Error(`unknown kind ${kind}`);
  }
  function record(name, form) {
    const fields = R[name];
    if (!fields) throw new Error(`no record ${name}`);
    // Generated so each field is a plain property read of a constant name.
    const lines = [];
    const args = [];
    const omitted = fields.filter((f) => f.presence === 'omit');
    if (form === 'positional') lines.push(`arrHead(${fields.length});`);
    else if (!omitted.length) lines.push(`mapHead(${fields.length});`);
    else {
      lines.push(`let n = ${fields.length};`);
      for (const f of omitted) lines.push(`if (v[${JSON.stringify(f.key)}] === null || v[${JSON.stringify(f.key)}] === undefined) n--;`);
      lines.push('mapHead(n);');
    }
    fields.forEach((f, i) => {
      const key = JSON.stringify(f.key);
      args.push(compile(f.kind, form));
      const write = `w${i}(x);`;
      const keyBytes = form === 'positional' ? '' : form === 'intkeys' ? `int(${i}); ` : `raw(k${i}); `;
      lines.push(`{ const x = v[${key}];`);
      if (form !== 'positional' && f.presence === 'omit') lines.push(`if (x !== null && x !== undefined) { ${keyBytes}${write} } }`);
      else lines.push(`${keyBytes}${write} }`);
    });
    const keyBufs = fields.map((f) => {
      const b = Buffer.from(f.key, 'utf8');
      const h = b.length < 32 ? [0xa0 | b.length] : b.length <= 0xff ? [0xd9, b.length] : null;
      if (!h) throw new Error(`key ${f.key} is too long`);
      return Buffer.concat([Buffer.from(h), b]);
    });
    const params = ['arrHead', 'mapHead', 'raw', 'int', ...fields.map((_, i) => `w${i}`), ...fields.map((_, i) => `k${i}`)];
    const make = new Function(...params, `return function write_${name}(v) {\n${lines.join('\n')}\n};`);
    return make(arrHead, mapHead, raw, int, ...args, ...keyBufs);
  }
  return compile;
}

// Encodes `value` as `kind` in `form` ('named', 'positional' or 'intkeys') into a Buffer of its own.
function makeEncoder(R) {
  const compile = makeCompiler(R);
  return function encode(value, kind, form) {
    const fn = compile(kind, form);
    len = 0;
    try {
      fn(value);
      const out = Buffer.allocUnsafe(len);
      buf.copy(out, 0, 0, len);
      return out;
    } finally {
      if (buf.length > SCRATCH_KEEP) buf = Buffer.allocUnsafe(64 * 1024);
      len = 0;
    }
  };
}

module.exports = { makeEncoder };
