'use strict';
// A MessagePack reader that keeps every value's exact encoding (str or bin,
// integer width, float 32 or 64), so requests can be held to the writer's
// rules, and a writer that always picks the smallest form.

class WireError extends Error {}

const INT_FORMS = { 0xcc: 'uint 8', 0xcd: 'uint 16', 0xce: 'uint 32', 0xcf: 'uint 64',
  0xd0: 'int 8', 0xd1: 'int 16', 0xd2: 'int 32', 0xd3: 'int 64' };

// Decodes one value from the start of buf. Bytes after it are returned as `rest`.
function decode(buf, maxDepth = 1024) {
  let pos = 0;
  const need = (n) => {
    if (pos + n > buf.length) throw new WireError('body ends inside a value');
  };
  function value(depth) {
    need(1);
    const m = buf[pos++];
    if (m <= 0x7f) return { t: 'int', v: BigInt(m), form: 'fixint' };
    if (m >= 0xe0) return { t: 'int', v: BigInt(m - 256), form: 'negative fixint' };
    if ((m & 0xf0) === 0x80) return map(m & 0x0f, depth);
    if ((m & 0xf0) === 0x90) return arr(m & 0x0f, depth);
    if ((m & 0xe0) === 0xa0) return str(m & 0x1f, 'fixstr');
    switch (m) {
      case 0xc0: return { t: 'nil' };
      case 0xc2: return { t: 'bool', v: false };
      case 0xc3: return { t: 'bool', v: true };
      case 0xc4: need(1); return bin(buf[pos++], 'bin 8');
      case 0xc5: need(2); pos += 2; return bin(buf.readUInt16BE(pos - 2), 'bin 16');
      case 0xc6: need(4); pos += 4; return bin(buf.readUInt32BE(pos - 4), 'bin 32');
      case 0xca: need(4); pos += 4; return { t: 'float', v: buf.readFloatBE(pos - 4), form: 'float 32' };
      case 0xcb: need(8); pos += 8; return { t: 'float', v: buf.readDoubleBE(pos - 8), form: 'float 64' };
      case 0xcc: need(1); return { t: 'int', v: BigInt(buf[pos++]), form: INT_FORMS[m] };
      case 0xcd: need(2); pos += 2; return { t: 'int', v: BigInt(buf.readUInt16BE(pos - 2)), form: INT_FORMS[m] };
      case 0xce: need(4); pos += 4; return { t: 'int', v: BigInt(buf.readUInt32BE(pos - 4)), form: INT_FORMS[m] };
      case 0xcf: need(8); pos += 8; return { t: 'int', v: buf.readBigUInt64BE(pos - 8), form: INT_FORMS[m] };
      case 0xd0: need(1); pos += 1; return { t: 'int', v: BigInt(buf.readInt8(pos - 1)), form: INT_FORMS[m] };
      case 0xd1: need(2); pos += 2; return { t: 'int', v: BigInt(buf.readInt16BE(pos - 2)), form: INT_FORMS[m] };
      case 0xd2: need(4); pos += 4; return { t: 'int', v: BigInt(buf.readInt32BE(pos - 4)), form: INT_FORMS[m] };
      case 0xd3: need(8); pos += 8; return { t: 'int', v: buf.readBigInt64BE(pos - 8), form: INT_FORMS[m] };
      case 0xd9: need(1); return str(buf[pos++], 'str 8');
      case 0xda: need(2); pos += 2; return str(buf.readUInt16BE(pos - 2), 'str 16');
      case 0xdb: need(4); pos += 4; return str(buf.readUInt32BE(pos - 4), 'str 32');
      case 0xdc: need(2); pos += 2; return arr(buf.readUInt16BE(pos - 2), depth, 'array 16');
      case 0xdd: need(4); pos += 4; return arr(buf.readUInt32BE(pos - 4), depth, 'array 32');
      case 0xde: need(2); pos += 2; return map(buf.readUInt16BE(pos - 2), depth, 'map 16');
      case 0xdf: need(4); pos += 4; return map(buf.readUInt32BE(pos - 4), depth, 'map 32');
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
        const n = { 0xd4: 1, 0xd5: 2, 0xd6: 4, 0xd7: 8, 0xd8: 16 }[m];
        need(1 + n); pos += 1 + n; return { t: 'ext' };
      }
      case 0xc7: need(2); { const n = buf[pos]; pos += 2; need(n); pos += n; } return { t: 'ext' };
      case 0xc8: need(3); { const n = buf.readUInt16BE(pos); pos += 3; need(n); pos += n; } return { t: 'ext' };
      case 0xc9: need(5); { const n = buf.readUInt32BE(pos); pos += 5; need(n); pos += n; } return { t: 'ext' };
      default: throw new WireError('reserved marker 0xc1');
    }
  }
  function str(n, form) { need(n); pos += n; return { t: 'str', b: buf.subarray(pos - n, pos), form }; }
  function bin(n, form) { need(n); pos += n; return { t: 'bin', b: buf.subarray(pos - n, pos), form }; }
  function arr(n, depth, form) {
    if (depth + 1 >= maxDepth) throw new WireError('depth limit exceeded');
    if (n > buf.length - pos) throw new WireError('body ends inside a value');
    const a = new Array(n);
    for (let i = 0; i < n; i++) a[i] = value(depth + 1);
    return { t: 'arr', a, form: form || 'fixarray' };
  }
  function map(n, depth, form) {
    if (depth + 1 >= maxDepth) throw new WireError('depth limit exceeded');
    if (n * 2 > buf.length - pos) throw new WireError('body ends inside a value');
    const e = new Array(n);
    for (let i = 0; i < n; i++) { const k = value(depth + 1); e[i] = [k, value(depth + 1)]; }
    return { t: 'map', e, form: form || 'fixmap' };
  }
  const v = value(0);
  return { value: v, rest: buf.length - pos };
}

// The form the smallest encoding of an integer takes.
function smallestIntForm(v) {
  if (v >= 0n) {
    if (v <= 0x7fn) return 'fixint';
    if (v <= 0xffn) return 'uint 8';
    if (v <= 0xffffn) return 'uint 16';
    if (v <= 0xffffffffn) return 'uint 32';
    return 'uint 64';
  }
  if (v >= -32n) return 'negative fixint';
  if (v >= -128n) return 'int 8';
  if (v >= -32768n) return 'int 16';
  if (v >= -2147483648n) return 'int 32';
  return 'int 64';
}

// Writer over plain tagged values: {t:'map', e:[[k,v]]}, {t:'arr', a}, {t:'str', s|b},
// {t:'bin', b}, {t:'int', v:BigInt}, {t:'f32', v}, {t:'f64', v}, {t:'bool', v}, {t:'nil'}.
class Writer {
  constructor() { this.buf = Buffer.allocUnsafe(256); this.len = 0; }
  room(n) {
    if (this.len + n <= this.buf.length) return;
    const next = Buffer.allocUnsafe(Math.max(this.buf.length * 2, this.len + n));
    this.buf.copy(next, 0, 0, this.len);
    this.buf = next;
  }
  raw(b) { this.room(b.length); b.copy(this.buf, this.len); this.len += b.length; }
  byte(...xs) { this.room(xs.length); for (const x of xs) this.buf[this.len++] = x; }
  head(n, fix, fixMax, b16, b32) {
    if (n <= fixMax) this.byte(fix | n);
    else if (n <= 0xffff) { this.byte(b16); this.room(2); this.buf.writeUInt16BE(n, this.len); this.len += 2; }
    else { this.byte(b32); this.room(4); this.buf.writeUInt32BE(n, this.len); this.len += 4; }
  }
  int(v) {
    v = BigInt(v);
    const f = smallestIntForm(v);
    this.room(9);
    const b = this.buf;
    switch (f) {
      case 'fixint': b[this.len++] = Number(v); return;
      case 'negative fixint': b[this.len++] = Number(v) & 0xff; return;
      case 'uint 8': b[this.len++] = 0xcc; b[this.len++] = Number(v); return;
      case 'uint 16': b[this.len++] = 0xcd; b.writeUInt16BE(Number(v), this.len); this.len += 2; return;
      case 'uint 32': b[this.len++] = 0xce; b.writeUInt32BE(Number(v), this.len); this.len += 4; return;
      case 'uint 64': b[this.len++] = 0xcf; b.writeBigUInt64BE(v, this.len); this.len += 8; return;
      case 'int 8': b[this.len++] = 0xd0; b.writeInt8(Number(v), this.len); this.len += 1; return;
      case 'int 16': b[this.len++] = 0xd1; b.writeInt16BE(Number(v), this.len); this.len += 2; return;
      case 'int 32': b[this.len++] = 0xd2; b.writeInt32BE(Number(v), this.len); this.len += 4; return;
      default: b[this.len++] = 0xd3; b.writeBigInt64BE(v, this.len); this.len += 8;
    }
  }
  str(b) {
    const n = b.length;
    if (n < 32) this.byte(0xa0 | n);
    else if (n <= 0xff) this.byte(0xd9, n);
    else this.head(n, 0, -1, 0xda, 0xdb);
    this.raw(b);
  }
  bin(b) {
    const n = b.length;
    if (n <= 0xff) this.byte(0xc4, n);
    else this.head(n, 0, -1, 0xc5, 0xc6);
    this.raw(b);
  }
  value(x) {
    switch (x.t) {
      case 'nil': return this.byte(0xc0);
      case 'bool': return this.byte(x.v ? 0xc3 : 0xc2);
      case 'int': return this.int(x.v);
      case 'f32': this.byte(0xca); this.room(4); this.buf.writeFloatBE(x.v, this.len); this.len += 4; return;
      case 'f64': this.byte(0xcb); this.room(8); this.buf.writeDoubleBE(x.v, this.len); this.len += 8; return;
      case 'str': return this.str(x.b || Buffer.from(x.s, 'utf8'));
      case 'bin': return this.bin(x.b);
      case 'arr': this.head(x.a.length, 0x90, 15, 0xdc, 0xdd); for (const y of x.a) this.value(y); return;
      case 'map': this.head(x.e.length, 0x80, 15, 0xde, 0xdf);
        for (const [k, v] of x.e) { this.value(k); this.value(v); } return;
      default: throw new Error(`cannot write ${x.t}`);
    }
  }
  done() { return Buffer.from(this.buf.subarray(0, this.len)); }
}

function encode(x) { const w = new Writer(); w.value(x); return w.done(); }

module.exports = { decode, encode, smallestIntForm, WireError };
