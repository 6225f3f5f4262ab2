'use strict';
// The object store behind pre-signed URLs. PUT bodies stream to a temporary
// file in large vectored writes and are renamed into place once complete; a
// cut upload leaves nothing. Runs in the cluster workers or in the primary.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const sign = require('./sign');

const WRITE_BATCH = 1024 * 1024;
const HIGH_WATER = 8 * 1024 * 1024;
const SMALL_READ = 4 * 1024 * 1024;

function storeHandler(hub) {
  return async function handle(req, res) {
    const target = req.url;
    const entry = { time: new Date().toISOString(), listener: hub.listener, proto: req.httpVersion === '2.0' ? 'h2' : 'h1',
      source: req.socket && req.socket.remoteAddress, method: req.method, target, headers: { ...req.headers }, status: null };
    const qi = target.indexOf('?');
    const rawPath = qi < 0 ? target : target.slice(0, qi);
    const send = (status, headers, body) => {
      entry.status = status;
      hub.log(entry);
      if (res.destroyed || res.writableEnded) return;
      res.writeHead(status, { ...headers, 'content-length': body ? body.length : 0 });
      res.end(body);
    };
    let style = hub.listener === 'cache' ? 'cache' : rawPath.startsWith('/velmardouble/') ? 'azure' : 's3';
    const xmlError = (err, opts = {}) => {
      send(err.status, { 'content-type': 'application/xml' }, sign.errorXml(style, err, { resource: rawPath, bom: opts.bom }));
    };
    try {
      let fault = null;
      if (hub.rulesActive()) fault = await hub.fault({ listener: hub.listener, method: req.method, path: rawPath, source: entry.source });
      if (fault && await hub.applyFault(fault, req, res, entry, { store: true, style, xmlError })) return;
      if (fault && fault.expiredUrl) return xmlError(sign.expiredError(style));
      if (hub.listener === 'cache' && rawPath === '/datablock/v1/ping' && req.method === 'GET') { req.resume(); return send(200, {}, null); }
      // A network check's probe: an unsigned PUT to the store's root is refused as S3 refuses it.
      if (hub.listener !== 'cache' && rawPath === '/' && req.method === 'PUT') {
        req.resume();
        return xmlError({ status: 403, code: 'AccessDenied', message: 'Access Denied' });
      }
      const c = sign.check({ secret: hub.secret, target, method: req.method, minGen: hub.minGen() });
      style = c.style;
      if (!c.ok) { req.resume(); return xmlError(c.error); }
      // The cache server's copies are tracked apart from the cloud's; URLs of one never reach the other.
      if ((style === 'cache') !== (hub.listener === 'cache')) {
        req.resume();
        return xmlError({ status: 404, code: style === 'cache' ? 'NoSuchBucket' : 'QuennarFS-1044', message: 'not served here' });
      }
      if (style === 'cache') c.key = `cache:${c.key}`;
      if (req.method === 'PUT') return await put(hub, req, res, c, send, xmlError, fault, style);
      if (req.method === 'GET' || req.method === 'HEAD') return await get(hub, req, res, c, send, xmlError, entry, fault);
      req.resume();
      return xmlError({ status: 405, code: style === 'azure' ? 'UnsupportedHttpVerb' : 'MethodNotAllowed', message: `${req.method} is not allowed` });
    } catch (e) {
      hub.violate({ listener: hub.listener, call: null, target, record: 'internal', key: null, fault: `store handler fault: ${e.stack || e}` });
      if (!res.headersSent) xmlError({ status: 500, code: 'InternalError', message: 'We encountered an internal error. Please try again.' });
      else res.destroy();
    }
  };
}

async function put(hub, req, res, c, send, xmlError, fault, style) {
  if (style === 'azure' && req.headers['x-ms-blob-type'] !== 'BlockBlob') {
    req.resume();
    return xmlError({ status: 400, code: 'MissingRequiredHeader', message: 'An HTTP header that\'s mandatory for this request is not specified.', headerName: 'x-ms-blob-type' });
  }
  const len = req.headers['content-length'];
  if (len === undefined || !/^\d+$/.test(len) || req.headers['transfer-encoding']) {
    req.resume();
    return xmlError({ status: 411, code: 'MissingContentLength', message: 'You must provide the Content-Length HTTP header.' });
  }
  const want = Number(len);
  const blobId = crypto.randomBytes(12).toString('hex');
  const tmp = path.join(hub.blobDir, 'tmp', `${blobId}.part`);
  const got = await streamToFile(req, tmp, fault && fault.cutAfter !== undefined && fault.cutRequest ? fault.cutAfter : null);
  if (got !== want) {
    fs.rm(tmp, { force: true }, () => {});
    if (!res.destroyed && got >= 0) return xmlError({ status: 400, code: 'IncompleteBody', message: `You did not provide the number of bytes specified by the Content-Length HTTP header (${got} of ${want})` });
    return;
  }
  fs.renameSync(tmp, path.join(hub.blobDir, blobId));
  const etag = crypto.randomBytes(16).toString('hex');
  await hub.stored({ key: c.key, blobId, size: want, etag });
  const headers = {};
  if (!(fault && fault.etag === 'missing')) headers.etag = fault && fault.etag === 'bad' ? `"${etag}-bad"` : `"${etag}"`;
  send(style === 'azure' ? 201 : 200, headers, null);
}

// Streams the body to file in writes of at least WRITE_BATCH bytes; resolves the
// byte count, or -1 when the request broke off.
function streamToFile(req, file, cutAfter) {
  return new Promise((resolve) => {
    const fd = fs.openSync(file, 'w');
    let queued = []; let queuedBytes = 0; let total = 0; let writing = false; let ended = false; let failed = false; let done = false;
    const finish = (v) => { if (done) return; done = true; fs.close(fd, () => resolve(v)); };
    const flush = () => {
      if (writing || failed) return;
      if (!queuedBytes) { if (ended) finish(total); return; }
      if (queuedBytes < WRITE_BATCH && !ended) return;
      const bufs = queued; queued = []; queuedBytes = 0; writing = true;
      fs.writev(fd, bufs, (err) => {
        writing = false;
        if (err) { failed = true; req.destroy(); finish(-1); return; }
        if (req.isPaused() && !ended) req.resume();
        flush();
      });
    };
    req.on('data', (c) => {
      total += c.length;
      queued.push(c); queuedBytes += c.length;
      if (cutAfter !== null && total >= cutAfter) { failed = true; req.socket.destroy(); finish(-1); return; }
      if (queuedBytes >= HIGH_WATER) req.pause();
      flush();
    });
    req.on('end', () => { ended = true; flush(); });
    const broke = () => { if (!ended) { failed = true; finish(-1); } };
    req.on('aborted', broke);
    req.on('close', broke);
    req.on('error', broke);
  });
}

async function get(hub, req, res, c, send, xmlError, entry, fault) {
  req.resume();
  const obj = await hub.lookup(c.key);
  if (!obj) {
    return xmlError(c.style === 'azure'
      ? { status: 404, code: 'BlobNotFound', message: 'The specified blob does not exist.' }
      : c.style === 'cache' ? { status: 404, code: 'QuennarFS-1044', message: 'block not found on the cache server' }
        : { status: 404, code: 'NoSuchKey', message: 'The specified key does not exist.', key: c.key });
  }
  let start = 0; let end = obj.size - 1; let status = 200;
  const range = req.headers.range;
  if (range) {
    const m = /^bytes=(\d+)-(\d*)$/.exec(range);
    if (!m || Number(m[1]) >= obj.size) {
      return xmlError({ status: 416, code: 'InvalidRange', message: 'The requested range is not satisfiable' });
    }
    start = Number(m[1]); end = m[2] ? Math.min(Number(m[2]), obj.size - 1) : obj.size - 1; status = 206;
  }
  const len = obj.size ? end - start + 1 : 0;
  const headers = { 'content-length': len, 'content-type': 'application/octet-stream' };
  if (!(fault && fault.etag === 'missing')) headers.etag = `"${obj.etag}"`;
  if (status === 206) headers['content-range'] = `bytes ${start}-${end}/${obj.size}`;
  entry.status = status;
  hub.log(entry);
  res.writeHead(status, headers);
  if (req.method === 'HEAD' || len === 0) return res.end();
  const limit = fault && fault.cutAfter !== undefined ? Math.min(fault.cutAfter, len) : len;
  if (limit === len && len <= SMALL_READ) {
    // A small whole answer in one positional read: a restore asks for thousands of small
    // slices, and a read stream's open, read and close each go through the thread pool.
    let buf;
    try { buf = readRange(path.join(hub.blobDir, obj.blobId), start, len); } catch { return res.destroy(); }
    return res.end(buf);
  }
  const rs = fs.createReadStream(path.join(hub.blobDir, obj.blobId), { start, end: start + limit - 1, highWaterMark: 1024 * 1024 });
  rs.on('error', () => res.destroy());
  rs.on('end', () => { if (limit < len) { if (res.stream) res.stream.close(0x2); res.destroy(); } });
  rs.pipe(res, { end: limit === len });
}

// Open blobs, newest use last. A blob is written once under a fresh name and never changed,
// so a kept descriptor reads what a fresh open would; a restore reads many slices of each bag.
const OPEN_KEEP = 64;
const openBlobs = new Map();

function blobFd(file) {
  let fd = openBlobs.get(file);
  if (fd !== undefined) { openBlobs.delete(file); openBlobs.set(file, fd); return fd; }
  fd = fs.openSync(file, 'r');
  openBlobs.set(file, fd);
  if (openBlobs.size > OPEN_KEEP) {
    const [oldest, oldFd] = openBlobs.entries().next().value;
    openBlobs.delete(oldest);
    fs.closeSync(oldFd);
  }
  return fd;
}

// Up to `len` bytes from `off`; fewer when the file is shorter, as a read stream would give.
function readRange(file, off, len) {
  const fd = blobFd(file);
  try {
    const buf = Buffer.allocUnsafe(len);
    let got = 0;
    while (got < len) {
      const n = fs.readSync(fd, buf, got, len - got, off + got);
      if (!n) break;
      got += n;
    }
    return got < len ? buf.subarray(0, got) : buf;
  } catch (e) {
    openBlobs.delete(file);
    fs.close(fd, () => {});
    throw e;
  }
}

module.exports = { storeHandler };
