'use strict';
// The reference: a bare Node TLS sink that reads PUT bodies and throws them away,
// with the same workers and certificate as the double.
const cluster = require('cluster');
const https = require('https');
const fs = require('fs');
const path = require('path');
const [caDir, workers] = [process.argv[2], Number(process.argv[3] || 4)];
if (cluster.isPrimary) {
  let ready = 0; let port = 0;
  for (let i = 0; i < workers; i++) {
    cluster.fork().on('message', (m) => { port = m; if (++ready === workers) process.stdout.write(`${port}\n`); });
  }
  process.stdin.on('end', () => { for (const w of Object.values(cluster.workers)) w.kill(); process.exit(0); });
  process.stdin.resume();
} else {
  const srv = https.createServer({ key: fs.readFileSync(path.join(caDir, 'localhost.key')), cert: fs.readFileSync(path.join(caDir, 'localhost-chain.pem')) }, (req, res) => {
    req.on('data', () => {});
    req.on('end', () => { res.writeHead(200, { etag: '"sink"', 'content-length': 0 }); res.end(); });
  });
  srv.keepAliveTimeout = 60000;
  srv.listen(0, '127.0.0.1', () => process.send(srv.address().port));
}
