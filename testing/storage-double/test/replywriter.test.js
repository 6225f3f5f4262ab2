'use strict';
// The direct reply writer against the tagged one (writeKind + msgpack.encode):
// every record of the table, in all three forms, over random values.
const test = require('node:test');
const assert = require('node:assert/strict');
const msgpack = require('../lib/msgpack');
const { R, writeKind, encodeReply, decodeReply } = require('../lib/records');

// A small seeded generator, so a failure can be replayed from the printed seed.
function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s + 0x6d2b79f5) >>> 0; let t = s; t = Math.imul(t ^ (t >>> 15), t | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
}

// Lengths at every boundary of the fix/8/16/32-bit forms.
const LENGTHS = [0, 1, 10, 11, 15, 16, 31, 32, 255, 256, 65535, 65536];
const INTS = {
  u8: [0, 1, 127, 128, 255],
  u32: [0, 127, 128, 255, 256, 65535, 65536, 4294967295],
  u64: [0, 127, 128, 65536, 4294967295, 4294967296, 2 ** 53 - 1, 2n ** 53n, 2n ** 64n - 1n],
  i8: [-128, -33, -32, -1, 0, 127],
  i32: [-2147483648, -32769, -32768, -129, -128, -33, -32, -1, 0, 127, 128, 2147483647],
  i64: [-(2n ** 63n), -(2 ** 53) + 1, -2147483649, -2147483648, -32768, -33, -32, 0, 255, 4294967296, 2n ** 63n - 1n],
};
const CHARS = ['a', 'Z', '/', ' ', 'é', '中', '😀', '\u0000', '\ud800'];

function gen(r) {
  const pick = (a) => a[Math.floor(r() * a.length)];
  const length = (bigOk) => {
    const n = pick(LENGTHS);
    return n > 300 && !(bigOk && r() < 0.05) ? Math.floor(r() * 40) : n;
  };
  const text = () => {
    const n = length(true);
    if (r() < 0.5) return 'x'.repeat(n);
    let s = '';
    for (let i = 0; i < n && i < 40; i++) s += pick(CHARS);
    return n > 40 ? s.repeat(Math.ceil(n / 40)).slice(0, n) : s;
  };
  const bytes = () => {
    const b = Buffer.alloc(length(true));
    for (let i = 0; i < b.length && i < 64; i++) b[i] = Math.floor(r() * 256);
    return b;
  };
  const intOf = (kind) => {
    const v = r() < 0.7 ? pick(INTS[kind]) : Math.floor(r() * 300) - (kind[0] === 'i' ? 150 : 0);
    if (typeof v === 'number' && r() < 0.3) return BigInt(v);
    return v;
  };
  function value(kind, depth) {
    if (kind.startsWith('?')) return r() < 0.3 ? (r() < 0.5 ? null : undefined) : value(kind.slice(1), depth);
    if (kind.startsWith('R:')) return record(kind.slice(2), depth + 1);
    if (kind.startsWith('[')) {
      if (r() < 0.1) return null;
      const n = depth > 2 ? Math.floor(r() * 2) : depth < 2 && r() < 0.1 ? 16 + Math.floor(r() * 4) : Math.floor(r() * 3);
      return Array.from({ length: n }, () => value(kind.slice(1, -1), depth + 1));
    }
    if (kind.startsWith('{')) {
      const n = depth > 2 ? 1 : depth < 2 && r() < 0.1 ? 16 : Math.floor(r() * 3);
      const m = new Map();
      for (let i = 0; i < n; i++) m.set(`k${i}${pick(CHARS)}`, value(kind.slice(1, -1), depth + 1));
      return r() < 0.5 ? m : Object.fromEntries(m);
    }
    switch (kind) {
      case 'str': return r() < 0.1 ? Math.floor(r() * 1000) : text();
      case 'bool': return r() < 0.5;
      case 'f32': return pick([0, -0, 1.5, -2.25, 3.4e38, 1e-45, 0.1, Infinity, NaN, 12345]);
      case 'bytes': return r() < 0.2 ? Array.from(bytes().subarray(0, 8)) : bytes();
      case 'path': {
        const b = bytes();
        if (r() < 0.3) return text();
        if (r() < 0.5) b[0] = 0xff; // not UTF-8: written as bin
        else b.fill(0x61);
        return b;
      }
      default: return intOf(kind);
    }
  }
  function record(name, depth) {
    const out = {};
    for (const f of R[name]) {
      const v = value(f.kind, depth);
      if (v !== undefined || r() < 0.5) out[f.key] = v;
    }
    return out;
  }
  return { value, record };
}

const FORMS = ['named', 'positional', 'intkeys'];

test('the direct writer gives the tagged writer\'s bytes for every record and form', () => {
  const seed = Number(process.env.REPLY_SEED || Date.now() % 1e9);
  const r = rng(seed);
  const g = gen(r);
  let compared = 0;
  for (let round = 0; round < 40; round++) {
    for (const name of Object.keys(R)) {
      for (const form of FORMS) {
        const v = g.record(name, 0);
        const want = msgpack.encode(writeKind(v, `R:${name}`, form));
        const got = encodeReply(v, `R:${name}`, 'msgpack', form);
        if (!got.equals(want)) {
          assert.fail(`seed ${seed}: ${name} ${form} differs\n got  ${got.toString('hex', 0, 200)}\n want ${want.toString('hex', 0, 200)}`);
        }
        compared++;
      }
    }
  }
  assert.ok(compared > 1000);
});

test('top-level lists and a reply read back as written', () => {
  const g = gen(rng(7));
  for (const form of FORMS) {
    const list = Array.from({ length: 20 }, () => g.record('SpecialChunkRsp', 0));
    assert.ok(encodeReply(list, '[R:SpecialChunkRsp]', 'msgpack', form).equals(msgpack.encode(writeKind(list, '[R:SpecialChunkRsp]', form))));
  }
  const v = { code: 'E1', message: 'é'.repeat(40), retryable: true };
  assert.deepEqual(decodeReply(encodeReply(v, 'R:APIError', 'msgpack'), 'R:APIError', 'msgpack'), v);
});

test('values the tagged writer refuses are refused, and the next reply is whole', () => {
  const cases = [
    ['R:APIError', null],
    ['R:RefreshTokenRsp', { accessTokenJWT: 'a', expiresAt: 1.5, refreshTokenJWT: 'b', refreshAfter: 0 }],
    ['R:RefreshTokenRsp', { accessTokenJWT: 'a', expiresAt: 2n ** 64n, refreshTokenJWT: 'b', refreshAfter: 0 }],
    ['R:DownloadInfoResponse', { blockInfoResponse: new Map([[1, null]]), downloadInfo: {} }],
  ];
  for (const [kind, v] of cases) {
    assert.throws(() => msgpack.encode(writeKind(v, kind, 'named')));
    assert.throws(() => encodeReply(v, kind, 'msgpack', 'named'));
  }
  const ok = { code: 'c', message: 'm', retryable: null };
  assert.ok(encodeReply(ok, 'R:APIError', 'msgpack').equals(msgpack.encode(writeKind(ok, 'R:APIError', 'named'))));
});
