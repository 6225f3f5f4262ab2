'use strict';
// A JSON reader into the same tagged values as the MessagePack reader: integers
// stay exact (BigInt), keys keep their order and duplicates, numbers with a
// fraction or exponent are told apart. And the matching compact writer.
const { WireError } = require('./msgpack');

function decode(buf, maxDepth = 128) {
  const s = buf.toString('utf8');
  let i = 0;
  const ws = () => { while (i < s.length && (s[i] === ' ' || s[i] === '\t' || s[i] === '\n' || s[i] === '\r')) i++; };
  const fail = (m) => { throw new WireError(`${m} at offset ${i}`); };
  function value(depth) {
    ws();
    if (i >= s.length) fail('EOF while parsing a value');
    const c = s[i];
    if (c === '{') {
      if (depth + 1 >= maxDepth) fail('recursion limit exceeded');
      i++; const e = []; ws();
      if (s[i] === '}') { i++; return { t: 'map', e }; }
      for (;;) {
        ws();
        if (s[i] !== '"') fail('key must be a string');
        const k = string(); ws();
        if (s[i] !== ':') fail('expected `:`');
        i++;
        e.push([k, value(depth + 1)]); ws();
        if (s[i] === ',') { i++; continue; }
        if (s[i] === '}') { i++; return { t: 'map', e }; }
        fail('expected `,` or `}`');
      }
    }
    if (c === '[') {
      if (depth + 1 >= maxDepth) fail('recursion limit exceeded');
      i++; const a = []; ws();
      if (s[i] === ']') { i++; return { t: 'arr', a }; }
      for (;;) {
        a.push(value(depth + 1)); ws();
        if (s[i] === ',') { i++; continue; }
        if (s[i] === ']') { i++; return { t: 'arr', a }; }
        fail('expected `,` or `]`');
      }
    }
    if (c === '"') return string();
    if (s.startsWith('true', i)) { i += 4; return { t: 'bool', v: true }; }
    if (s.startsWith('false', i)) { i += 5; return { t: 'bool', v: false }; }
    if (s.startsWith('null', i)) { i += 4; return { t: 'nil' }; }
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(s.slice(i, i + 400));
    if (!m) fail('expected value');
    i += m[0].length;
    if (m[2] || m[3]) return { t: 'float', v: Number(m[0]), form: 'number with fraction' };
    return { t: 'int', v: BigInt(m[0]), form: 'integer' };
  }
  function string() {
    i++;
    let out = '';
    for (;;) {
      if (i >= s.length) fail('EOF while parsing a string');
      const c = s[i++];
      if (c === '"') break;
      if (c < ' ') fail('control character in string');
      if (c !== '\\') { out += c; continue; }
      const e = s[i++];
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[e];
      if (simple !== undefined) { out += simple; continue; }
      if (e !== 'u' || !/^[0-9a-fA-F]{4}$/.test(s.slice(i, i + 4))) fail('invalid escape');
      out += String.fromCharCode(parseInt(s.slice(i, i + 4), 16)); i += 4;
    }
    return { t: 'str', b: Buffer.from(out, 'utf8'), s: out };
  }
  if (!isUtf8(buf)) throw new WireError('body is not UTF-8');
  const v = value(0);
  ws();
  if (i < s.length) fail('trailing characters');
  return { value: v, rest: 0 };
}

const { isUtf8: bufferIsUtf8 } = require('buffer');
function isUtf8(b) { return bufferIsUtf8(b); }

function encode(x) {
  switch (x.t) {
    case 'nil': return 'null';
    case 'bool': return x.v ? 'true' : 'false';
    case 'int': return BigInt(x.v).toString();
    case 'f32': case 'f64': return Number.isFinite(x.v) ? String(x.v) : 'null';
    case 'str': return JSON.stringify(x.s !== undefined ? x.s : x.b.toString('utf8'));
    case 'bin': return '[' + Array.from(x.b).join(',') + ']';
    case 'arr': return '[' + x.a.map(encode).join(',') + ']';
    case 'map': return '{' + x.e.map(([k, v]) => encode(k) + ':' + encode(v)).join(',') + '}';
    default: throw new Error(`cannot write ${x.t}`);
  }
}

module.exports = { decode, encode: (x) => Buffer.from(encode(x), 'utf8'), isUtf8 };
