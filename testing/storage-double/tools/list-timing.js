#!/usr/bin/env node
'use strict';
// Times a whole recursive listing (call 21) of a seeded snapshot, page by page, as a restore's
// estimate walks it: node tools/list-timing.js [files=60000] [fetchBMap=0|1]
// DOUBLE_NODE_ARGS (space-separated) go to the double's node, e.g. "--cpu-prof --cpu-prof-dir=/tmp/p".
const { startDouble, Engine, cpuSeconds } = require('../test-support/helpers');

function tree(count) {
  // Folders of 20 files, 10 subfolders each level, so the listing groups many parents.
  const files = [];
  const folders = new Set();
  for (let i = 0; i < count; i++) {
    const dir = `/data/d${Math.floor(i / 2000)}/s${Math.floor(i / 200) % 10}/t${Math.floor(i / 20) % 10}`;
    const parts = dir.split('/').filter(Boolean);
    for (let k = 1; k <= parts.length; k++) folders.add('/' + parts.slice(0, k).join('/'));
    files.push({ path: `${dir}/f${i}`, stat: { size: 4096 }, chunks: [{ offset: 0, size: 4096, blockId: `b${i}`, checksum: 'aa' }] });
  }
  return [...[...folders].map((p) => ({ path: p, syncMethod: 'Folder' })), ...files];
}

async function main() {
  const count = Number(process.argv[2] || 60000);
  const fetchBMap = process.argv[3] === '1';
  const d = await startDouble({ nodeArgs: (process.env.DOUBLE_NODE_ARGS || '').split(' ').filter(Boolean) });
  const e = new Engine(d);
  try {
    const seeded = await d.control('POST', '/snapshots/7/12', { files: tree(count) });
    await e.newSession({ type: 2 });
    const cpu0 = cpuSeconds(d.proc.pid);
    let cpu1 = cpu0;
    const t0 = process.hrtime.bigint();
    let cookie = ''; let pages = 0; let items = 0; let worst = 0;
    do {
      const p0 = process.hrtime.bigint();
      const r = await e.call('POST', '/data/v2/qnobjs/fetch', { cookie, fetchBMap, includeAttrs: null, excludeAttrs: null, limit: null,
        path: '/data', recurse: true, resync: false, snapshotID: seeded.id, fetchUncommittedQnObj: false, continueOnBlockError: null,
        diffFetch: null, excludeQuarantined: false, includeComponents: false, storageID: 7, csetID: 12, fetchAttrsAtPathStart: false });
      if (r.status !== 200) throw new Error(`status ${r.status}: ${r.body}`);
      worst = Math.max(worst, Number(process.hrtime.bigint() - p0) / 1e6);
      if (pages === 0) cpu1 = cpuSeconds(d.proc.pid);
      items += r.value.paths.length; pages += 1; cookie = r.value.nextCookie;
    } while (cookie);
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = cpuSeconds(d.proc.pid) - cpu0;
    console.log(`${seeded.files} entries, fetchBMap ${fetchBMap}: ${items} items in ${pages} pages, ${s.toFixed(2)} s, `
      + `${(s * 1000 / pages).toFixed(2)} ms/page, worst ${worst.toFixed(1)} ms, double CPU ${cpu.toFixed(2)} s, `
      + `${((cpu1 - cpu0) * 1000).toFixed(0)} ms the first page (its index), ${((cpu - (cpu1 - cpu0)) * 1000 / (pages - 1)).toFixed(2)} ms each further page`);
  } finally { e.close(); await d.stop(); }
}
main().catch((err) => { console.error(err); process.exit(1); });
