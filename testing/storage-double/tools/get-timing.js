#!/usr/bin/env node
'use strict';
// Times the store's GETs as a restore makes them: many ranged reads of stored bags over
// keep-alive connections (HTTP/1.1, as the store listens by default), `inflight` at a time, and reports the double's CPU per GET.
//   node tools/get-timing.js [gets=5000] [sliceKiB=32] [inflight=32] [proto=h1|h2]
// DOUBLE_NODE_ARGS (space-separated) go to the double's node, e.g. "--cpu-prof --cpu-prof-dir=/tmp/p".
const crypto = require('crypto');
const { startDouble, Client, cpuSeconds } = require('../test-support/helpers');

async function main() {
  const gets = Number(process.argv[2] || 5000);
  const slice = Number(process.argv[3] || 32) * 1024;
  const inflight = Number(process.argv[4] || 32);
  const proto = process.argv[5] || 'h1';
  const d = await startDouble({ nodeArgs: (process.env.DOUBLE_NODE_ARGS || '').split(' ').filter(Boolean) });
  const c = new Client(d.info.store, d.ca, proto);
  try {
    const bagSize = 4 * 1024 * 1024;
    const bags = [];
    for (let i = 0; i < 8; i++) {
      const put = (await d.control('POST', '/urls', { style: 's3', method: 'PUT', key: `bag${i}`, expiresIn: 3600 })).url;
      const u = new URL(put);
      const r = await c.request({ method: 'PUT', path: u.pathname + u.search, body: crypto.randomBytes(bagSize) });
      if (r.status !== 200) throw new Error(`PUT ${r.status}`);
      const g = new URL((await d.control('POST', '/urls', { style: 's3', method: 'GET', key: `bag${i}`, expiresIn: 3600 })).url);
      bags.push(g.pathname + g.search);
    }
    const cpu0 = cpuSeconds(d.proc.pid);
    const t0 = process.hrtime.bigint();
    let next = 0; let bytes = 0;
    const worker = async () => {
      while (next < gets) {
        const i = next++;
        const off = ((i * 7919) % Math.floor(bagSize / slice)) * slice;
        const r = await c.request({ method: 'GET', path: bags[i % bags.length], headers: { range: `bytes=${off}-${off + slice - 1}` } });
        if (r.status !== 206 || r.body.length !== slice) throw new Error(`GET ${r.status} ${r.body.length}`);
        bytes += r.body.length;
      }
    };
    await Promise.all(Array.from({ length: inflight }, worker));
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = cpuSeconds(d.proc.pid) - cpu0;
    console.log(`${gets} GETs of ${slice / 1024} KiB over ${proto}, ${inflight} in flight: ${s.toFixed(2)} s, `
      + `${(bytes / s / 1048576).toFixed(0)} MiB/s, double CPU ${cpu.toFixed(2)} s, ${(cpu * 1e6 / gets).toFixed(0)} µs/GET`);
  } finally { c.close(); await d.stop(); }
}
main().catch((err) => { console.error(err); process.exit(1); });
