'use strict';
// Carries out a fault action on one request. Returns true when the action
// answered or broke the request, false when normal handling goes on.

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function killConnection(req, res) {
  if (req.stream && req.stream.session) req.stream.session.destroy();
  else if (req.socket) req.socket.destroy();
  else res.destroy();
}

async function applyFault(a, req, res, entry, opts = {}) {
  entry.fault = a;
  if (a.delayMs) await sleep(Number(a.delayMs));
  const h2 = req.httpVersion === '2.0' && req.stream;
  const logStatus = (s) => { entry.status = s; };
  if (a.close) { logStatus('closed'); req.resume(); killConnection(req, res); return true; }
  if (a.rst !== undefined) {
    logStatus(`rst ${a.rst}`); req.resume();
    if (h2) req.stream.close(Number(a.rst)); else killConnection(req, res);
    return true;
  }
  if (a.goaway !== undefined) {
    logStatus(`goaway ${a.goaway}`); req.resume();
    if (h2) {
      const session = req.stream.session;
      session.goaway(Number(a.goaway), 0);
      setImmediate(() => session.destroy());
    } else killConnection(req, res);
    return true;
  }
  if (a.expiredToken && opts.service) {
    logStatus(401); req.resume();
    const call = opts.call ? opts.call.n : 0;
    const body = a.codec === 'json'
      ? Buffer.from(JSON.stringify({ code: call && call <= 11 ? 'QuennarControl-1022' : 'QuennarData-1014', message: 'token expired', retryable: null }))
      : null;
    if (body) { res.writeHead(401, { 'content-type': 'application/json', 'content-length': body.length }); res.end(body); return true; }
    const { encodeReply } = require('./records');
    const b = encodeReply({ code: call && call <= 11 ? 'QuennarControl-1022' : 'QuennarData-1014', message: 'token expired', retryable: null }, 'R:APIError',
      req.headers['content-type'] === 'application/json' ? 'json' : 'msgpack');
    res.writeHead(401, { 'content-type': req.headers['content-type'] === 'application/json' ? 'application/json' : 'application/msgpack', 'content-length': b.length });
    res.end(b);
    return true;
  }
  if (a.xmlError && opts.store) {
    req.resume(); logStatus(a.xmlError.status || 500);
    opts.xmlError({ status: a.xmlError.status || 500, code: a.xmlError.code || 'InternalError', message: a.xmlError.message || 'fault injected',
      detail: a.xmlError.detail }, { bom: !!a.xmlError.bom });
    return true;
  }
  if (a.status !== undefined) {
    req.resume();
    const body = a.bodyHex !== undefined ? Buffer.from(a.bodyHex, 'hex') : Buffer.from(a.body || '', 'utf8');
    const headers = { 'content-length': body.length };
    if (a.contentType) headers['content-type'] = a.contentType;
    if (a.headers) Object.assign(headers, a.headers);
    logStatus(Number(a.status));
    if (a.stallMs) {
      res.writeHead(Number(a.status), headers);
      res.write(body.subarray(0, a.cutAfter ?? 0));
      await sleep(Number(a.stallMs));
      killConnection(req, res);
      return true;
    }
    if (a.cutAfter !== undefined) {
      res.writeHead(Number(a.status), headers);
      res.write(body.subarray(0, Number(a.cutAfter)), () => {
        if (h2) req.stream.close(0x2); else killConnection(req, res);
      });
      return true;
    }
    res.writeHead(Number(a.status), headers);
    res.end(body);
    return true;
  }
  if (a.stallMs) { req.resume(); await sleep(Number(a.stallMs)); logStatus('stalled'); killConnection(req, res); return true; }
  return false;
}

module.exports = { applyFault, sleep };
