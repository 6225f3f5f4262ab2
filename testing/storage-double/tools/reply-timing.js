#!/usr/bin/env node
'use strict';
// Times one listing page's MessagePack reply (call 21, 100 files with stat, attributes and a
// chunk each) through the tagged writer (writeKind + msgpack.encode) and the direct writer,
// in alternating rounds: node tools/reply-timing.js [pages=2000] [form=named]
const crypto = require('crypto');
const msgpack = require('../lib/msgpack');
const { writeKind, encodeReply } = require('../lib/records');

function page(n) {
  const paths = [];
  for (let i = 0; i < n; i++) {
    paths.push({
      attrs: [{ attrBuf: crypto.randomBytes(120), attrID: 'stat', checksum: null, checksumAlgo: null, blockID: null, error: null, size: 120, success: true },
        { attrBuf: null, attrID: 'xattr', checksum: crypto.randomBytes(32), checksumAlgo: null, blockID: `blk-${i}`, error: null, size: 9000, success: true }],
      chunks: [{ blockID: `b${crypto.randomBytes(16).toString('hex')}`, checksum: crypto.randomBytes(32), checksumAlgo: 'SHA256', error: null,
        offset: 0, size: 4096 + i * 100, success: true }],
      error: null, last: true, isQuarantined: false, path: Buffer.from(`/data/share/doc/package-${i}/changelog.Debian.gz`),
      stat: { duSize: 8192, mtime: 1700000000 + i, size: 4096 + i * 100, syncMethod: 'File', statAttr: crypto.randomBytes(64) },
      success: true, uncommitted: false, components: null, targetPath: null,
    });
  }
  return { nextCookie: crypto.randomBytes(24).toString('base64'), paths };
}

function time(fn, pages) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < pages; i++) fn();
  return Number(process.hrtime.bigint() - t0) / 1e3 / pages;
}

const pages = Number(process.argv[2] || 2000);
const form = process.argv[3] || 'named';
const v = page(100);
const tagged = () => msgpack.encode(writeKind(v, 'R:ListObjectsResponse', form));
const direct = () => encodeReply(v, 'R:ListObjectsResponse', 'msgpack', form);
if (!tagged().equals(direct())) throw new Error('the two writers differ');
time(tagged, 200); time(direct, 200);
const rounds = [];
for (let r = 0; r < 5; r++) rounds.push([time(tagged, pages), time(direct, pages)]);
const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
const t = med(rounds.map((x) => x[0])); const d = med(rounds.map((x) => x[1]));
console.log(`listing page of 100 (${direct().length} bytes, ${form}): tagged ${t.toFixed(0)} µs, direct ${d.toFixed(0)} µs, `
  + `×${(t / d).toFixed(1)} (medians of 5 rounds of ${pages})`);
