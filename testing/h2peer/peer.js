// A small scripted HTTPS peer for the engine's HTTP client tests, on Node's built-in
// modules only. First output line: {"port": N, "control": M}.
//
//   node peer.js --cert chain.pem --key key.pem [--mode h2|h1|noalpn] [--host 127.0.0.1]
//                [--max_streams N] [--window BYTES]
//
// Modes: h2 = HTTP/2 with HTTP/1.1 on the same port (ALPN), h1 = HTTP/1.1 only,
// noalpn = TLS without ALPN carrying HTTP/1.1.
// h2 settings: --max_streams is MAX_CONCURRENT_STREAMS; --window sets the initial
// stream window and the connection window (what the client may send unacknowledged).
//
// Routes (query parameters, all optional):
//   /size/N          N body bytes (a repeating pattern); chunked=1 sends it chunked;
//                    head_delay=ms, body_delay=ms; cut=n sends n bytes then drops the
//                    connection; close=1 adds "Connection: close"; info=1 sends a
//                    100 Continue first; idle_close=ms closes the connection ms after
//                    the response.
//   /sink            reads the body; answers {"bytes": n, "sha256": hex, "length": header};
//                    discard=1 only counts the bytes (answers {"bytes": n})
//   /raw/NAME        a hand-written HTTP/1.1 answer: close_delimited, malformed,
//                    huge_head, declared_huge, overlong
//   /hold            reads the request and never answers
//   /read_close      reads the body, then drops the connection without answering
//                    (after=ms later)
//   /rst?code=N      (h2) resets the stream with RST_STREAM code N, no answer
// Control (plain HTTP on the control port):
//   GET /stats       {"connections", "open", "closed", "peers", "requests", "paths",
//                     "bytes_received", "max_open_streams", "resets", "cpu_us"}
//   GET /reset       clears the counters
//   GET /goaway_after?n=K  (h2) on the K-th request from now, sends GOAWAY(NO_ERROR)
//                    with that stream as the last one; later streams on that
//                    connection are left unanswered and uncounted ("ignored")
// Counters of h2: "versions" (HTTP version per request), "max_open_streams", "resets"
// (codes of the client's RST_STREAMs), "goaways" (sent), "ignored".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const http2 = require('http2');
const tls = require('tls');
const crypto = require('crypto');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const mode = args.mode || 'h1';
const host = args.host || '127.0.0.1';
const cert = fs.readFileSync(args.cert);
const key = fs.readFileSync(args.key);

let stats;
function resetStats() {
  stats = {connections: 0, open: 0, closed: 0, peers: [], requests: 0, paths: [], bytes_received: 0,
           max_open_streams: 0, open_streams: 0, resets: [], versions: [], goaways: 0, ignored: 0};
}
resetStats();

const rawByPort = new Map();
function onConnection(sock) {
  const port = sock.remotePort;
  rawByPort.set(port, sock);
  sock.on('close', () => rawByPort.delete(port));
  stats.connections++;
  stats.open++;
  stats.peers.push(sock.remoteAddress);
  sock.on('close', () => { stats.open--; stats.closed++; });
}

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 0xff;
  return b;
}

// The connection's own TLS socket: for h2, req.socket only reaches the stream.
function rawSocket(req) {
  if (req.stream) {
    const raw = rawByPort.get(req.stream.session.socket.remotePort);
    if (raw) return raw;
  }
  return req.socket;
}

const raws = {
  close_delimited: 'HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\nuntil the end of the stream',
  malformed: 'HTTP/1.1 2x0 Fine\r\n\r\n',
  huge_head: 'HTTP/1.1 200 OK\r\nx-big: ' + 'a'.repeat(70 * 1024) + '\r\ncontent-length: 0\r\n\r\n',
  declared_huge: 'HTTP/1.1 200 OK\r\ncontent-length: 1152921504606846976\r\n\r\n0123456789',
  overlong: 'HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n0123456789',
};

let goawayAfter = 0;  // requests left before a GOAWAY; 0: none planned

function handle(req, res) {
  const url = new URL(req.url, 'https://peer');
  const q = (k) => url.searchParams.get(k);
  const stream = req.stream;
  if (stream) {
    const session = stream.session;
    if (session.goawayLast !== undefined && stream.id > session.goawayLast) { stats.ignored++; return; }
    if (goawayAfter > 0 && --goawayAfter === 0) {
      session.goawayLast = stream.id;
      session.goaway(0, stream.id);
      stats.goaways++;
    }
  }
  stats.requests++;
  stats.paths.push(req.method + ' ' + url.pathname);
  stats.versions.push(req.httpVersion);
  stats.open_streams++;
  stats.max_open_streams = Math.max(stats.max_open_streams, stats.open_streams);
  let counted = true;
  const leave = () => { if (counted) { counted = false; stats.open_streams--; } };
  res.on('close', leave);
  if (stream) {
    stream.on('close', () => {
      leave();
      if (stream.rstCode && !stream.ourReset) stats.resets.push(stream.rstCode);
    });
    if (url.pathname === '/rst') {
      stream.ourReset = true;
      stream.close(Number(q('code') || 0));
      return;
    }
  }

  const chunks = [];
  const discard = url.pathname === '/sink' && q('discard') === '1';
  let seen = 0;
  req.on('data', (c) => {
    stats.bytes_received += c.length;
    seen += c.length;
    if (!discard) chunks.push(c);
  });
  const sock = rawSocket(req);

  if (url.pathname === '/hold') return;
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (url.pathname === '/read_close') { setTimeout(() => sock.destroy(), Number(q('after') || 0)); return; }
    if (url.pathname === '/sink') {
      const out = discard ? JSON.stringify({bytes: seen}) : JSON.stringify({bytes: body.length, sha256: crypto.createHash('sha256').update(body).digest('hex'),
                                  length: req.headers['content-length'] || null});
      res.writeHead(200, {'content-type': 'application/json', 'content-length': Buffer.byteLength(out)});
      res.end(out);
      return;
    }
    if (url.pathname.startsWith('/raw/')) {
      const text = raws[url.pathname.slice(5)];
      if (!text) { res.writeHead(404); res.end(); return; }
      sock.end(text);
      return;
    }
    if (url.pathname.startsWith('/size/')) {
      const n = Number(url.pathname.slice(6));
      const data = pattern(n);
      const headDelay = Number(q('head_delay') || 0);
      const bodyDelay = Number(q('body_delay') || 0);
      const cut = q('cut') === null ? -1 : Number(q('cut'));
      const idleClose = q('idle_close') === null ? -1 : Number(q('idle_close'));
      setTimeout(() => {
        if (q('info') === '1' && res.writeContinue) res.writeContinue();
        const headers = {'content-type': 'application/octet-stream'};
        if (q('chunked') !== '1') headers['content-length'] = String(n);
        if (q('close') === '1') headers['connection'] = 'close';
        res.writeHead(200, headers);
        res.flushHeaders();
        setTimeout(() => {
          if (cut >= 0) {
            res.write(data.subarray(0, cut), () => setTimeout(() => sock.destroy(), 20));
            return;
          }
          if (q('chunked') === '1' && n > 1) {
            res.write(data.subarray(0, n >> 1));
            res.end(data.subarray(n >> 1));
          } else {
            res.end(data);
          }
          if (idleClose >= 0) res.on('finish', () => setTimeout(() => sock.end(), idleClose));
        }, bodyDelay);
      }, headDelay);
      return;
    }
    res.writeHead(404, {'content-length': '0'});
    res.end();
  });
}

let server;
if (mode === 'h2') {
  const settings = {};
  if (args.max_streams) settings.maxConcurrentStreams = Number(args.max_streams);
  if (args.window) settings.initialWindowSize = Number(args.window);
  server = http2.createSecureServer({cert, key, allowHTTP1: true, settings}, handle);
  server.on('secureConnection', onConnection);
  if (args.window) server.on('session', (s) => s.setLocalWindowSize(Number(args.window)));
} else if (mode === 'h1') {
  server = https.createServer({cert, key, ALPNProtocols: ['http/1.1']}, handle);
  server.on('secureConnection', onConnection);
} else {
  const inner = http.createServer(handle);
  server = tls.createServer({cert, key}, (sock) => { onConnection(sock); inner.emit('connection', sock); });
}
if (server.keepAliveTimeout !== undefined) server.keepAliveTimeout = 60000;

const control = http.createServer((req, res) => {
  if (req.url.startsWith('/goaway_after')) goawayAfter = Number(new URL(req.url, 'http://c').searchParams.get('n'));
  if (req.url === "/reset") { const keep = [stats.open, stats.open_streams]; resetStats(); [stats.open, stats.open_streams] = keep; }
  const cpu = process.cpuUsage();
  const out = JSON.stringify({...stats, cpu_us: cpu.user + cpu.system});
  res.writeHead(200, {'content-type': 'application/json', 'content-length': Buffer.byteLength(out), connection: 'close'});
  res.end(out);
});

server.listen(0, host, () => {
  control.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({port: server.address().port, control: control.address().port}) + '\n');
  });
});
process.on('SIGTERM', () => process.exit(0));
