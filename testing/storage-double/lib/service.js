'use strict';
// The control and data services: routing, per-call header rules, token and
// session checks, and calls 1-16 of the backup road.
const crypto = require('crypto');
const zlib = require('zlib');
const fs = require('fs');
const path = require('path');
const fzstd = require('fzstd');
const { Violation, decodeRequest, encodeReply } = require('./records');
const { rid } = require('./state');

const MAX_BODY = 64 * 1024 * 1024;
const RAW = Symbol('raw reply bytes');
const CT = { msgpack: 'application/msgpack', json: 'application/json' };

class ApiErr extends Error {
  constructor(status, code, message) { super(message); this.status = status; this.code = code; }
}

// Calls: number, method, path template (segments; {x} captures), query keys, body and reply records.
// token: 'access' | 'refresh' | 'none' | 'session' (the session's own kind); sid: session-id header sent.
const CALLS = [
  [1, 'POST', '/control/v1/sessions/{sid}/refresh', null, 'R:RefreshTokenReq', 'R:RefreshTokenRsp', 'refresh', false],
  [2, 'PATCH', '/control/v1/sessions/{sid}/end', ['sessionType', 'parentResourceID', 'resourceID'], 'R:EndSessionReq', 'R:EndSessionRsp', 'access', false],
  [3, 'POST', '/control/v1/storages/{storage}/csets/{cset}/snapshots', null, 'R:StartSnapReq', 'R:StartSnapRsp', 'access', true],
  [4, 'PATCH', '/control/v1/storages/{storage}/csets/{cset}/snapshots', null, 'R:CommitSnapReq', 'R:CommitSnapRsp', 'access', true],
  [5, 'PATCH', '/control/v1/storages/{storage}/csets/{cset}/resync', null, 'R:CsetResyncInfo', 'R:UpdateResyncRsp', 'access', true],
  [6, 'POST', '/control/v2/storages/{storage}/csets/{cset}/syncconfig', null, 'R:GetSyncConfigReq', 'R:GetSyncConfigRsp', 'access', true],
  [7, 'GET', '/control/v2/storages/{storage}/csets/{cset}/attributes', ['attributes', '?pageToken'], null, 'R:GetCsetAttrRsp', 'access', true],
  [8, 'POST', '/control/v1/storages/{storage}/csets/{cset}/attributes', null, '[R:SetCsetAttrData]', 'R:SetCsetAttrRsp', 'access', true],
  [9, 'GET', '/control/v2/storages/{storage}/csets/{cset}/snapshots/{snap}/attributes', ['attributes', '?pageToken'], null, 'R:GetSnapshotAttrQnRsp', 'access', true],
  [10, 'POST', '/control/v1/storages/{storage}/csets/{cset}/snapshots/{snap}/attributes', null, '[R:SnapshotAttr]', 'R:SetSnapshotAttrRsp', 'access', true],
  [11, 'GET', '/control/v1/ping', null, null, null, 'none', false],
  [12, 'POST', '/data/v3/qnobjs/starts', null, 'R:ObjStartReq', 'R:ObjStartRsp', 'access', true],
  [13, 'POST', '/data/v2/qnobjs/fetchUploadInfo', null, 'R:FetchUploadInfoReq', 'R:FetchUploadInfoRsp', 'access', true],
  [14, 'POST', '/data/v1/qnobjs/fetchFallBackUploadInfo', null, 'R:FetchFallBackUploadInfoReq', 'R:FetchFallBackUploadInfoRsp', 'access', true],
  [15, 'POST', '/data/v2/qnobjs/commits', null, 'R:BatchCommitReq', 'R:BatchCommitRsp', 'access', true],
  [16, 'POST', '/data/v1/qnobjs/specialchunks', null, '[R:SpecialChunkReq]', '[R:SpecialChunkRsp]', 'access', true],
  [17, 'POST', '/data/v1/qnobjs/fetchCacheUploadInfo', null, 'R:KWUploadInfoRequest', 'R:KWUploadInfoResponse', 'access', true],
  [18, 'POST', '/data/v1/qnobjs/commitCacheUploadInfo', null, 'R:CommitKWUploadRequest', 'R:CommitKWUploadResponse', 'access', true],
  [19, 'POST', '/data/v1/qnobjs/expungeDeleteStarts', null, 'R:BatchExpungeStartRequest', 'R:BatchExpungeStartResponse', 'access', true],
  [20, 'POST', '/data/v1/qnobjs/expungeDeleteCommits', null, 'R:BatchExpungeCommitRequest', 'R:BatchExpungeCommitResponse', 'access', true],
  [21, 'POST', '/data/v2/qnobjs/fetch', null, 'R:ListObjectsRequest', 'R:ListObjectsResponse', 'session', true],
  [22, 'POST', '/data/v2/qnobjs/fetchchunks', null, 'R:ListChunksRequest', 'R:ListChunksResponse', 'access', true],
  [23, 'POST', '/data/v3/qnobjs/fetchchunks', null, 'R:ListChunksRequestV3', 'R:ListChunksResponseV3', 'access', true],
  [24, 'POST', '/data/v1/qnobjs/multiSnapshotsFetch', null, 'R:ListMultiSnapshotsRequest', 'R:ListMultiSnapshotsResponse', 'access', true],
  [25, 'POST', '/data/v2/qnobjs/multiSnapshotsFetch', null, 'R:ListMultiSnapshotsRequestV2', 'R:ListMultiSnapshotsResponse', 'access', true],
  [26, 'POST', '/data/v2/qnobjs/fetchDownloadInfo', null, 'R:DownloadInfoRequest', 'R:DownloadInfoResponse', 'access', true],
].map(([n, method, tpl, query, req, rsp, token, sid]) => ({ n, method, segs: tpl.split('/'), query, req, rsp, token, sid }));

const TOKEN_HEADERS = { Access: 'x-kzt-accesstoken-jwt', Refresh: 'x-kzt-refreshtoken-jwt', Platform: 'x-kzt-platform-jwt' };

function matchRoute(method, rawPath) {
  const segs = rawPath.split('/');
  let pathOnly = null;
  for (const c of CALLS) {
    if (c.segs.length !== segs.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < segs.length && ok; i++) {
      const t = c.segs[i];
      if (t.startsWith('{')) {
        try { params[t.slice(1, -1)] = decodeURIComponent(segs[i]); } catch { ok = false; }
        if (!segs[i]) ok = false;
      } else if (t !== segs[i]) ok = false;
    }
    if (!ok) continue;
    if (c.method !== method) { pathOnly = c; continue; }
    return { call: c, params };
  }
  return { call: null, pathOnly };
}

// Query values are split on the raw text first, then percent-decoded.
function parseQuery(raw) {
  const out = [];
  if (!raw) return out;
  for (const part of raw.split('&')) {
    const i = part.indexOf('=');
    const k = i < 0 ? part : part.slice(0, i);
    const v = i < 0 ? '' : part.slice(i + 1);
    let dk = k; let dv = v;
    try { dk = decodeURIComponent(k); dv = decodeURIComponent(v); } catch { /* kept raw; checked by the caller */ }
    out.push([dk, dv]);
  }
  return out;
}

const U32 = (s) => /^(0|[1-9][0-9]{0,9})$/.test(s) && Number(s) <= 4294967295;
const num = (v, what) => {
  if (typeof v === 'bigint') {
    if (v > BigInt(Number.MAX_SAFE_INTEGER) || v < -BigInt(Number.MAX_SAFE_INTEGER)) throw new ApiErr(400, 'DoubleLimit', `${what} ${v} is beyond what the double keeps exactly`);
    return Number(v);
  }
  return v;
};
const hex = (b) => Buffer.from(b).toString('hex');
const pathKey = (p) => hex(p);

class Service {
  constructor(ctx) {
    this.ctx = ctx; // {state, faults, log, violate, profile(cset), urls: {mint}, sessionsApi}
  }

  profileFor(session) { return this.ctx.profile(session ? `${session.storageId}/${session.csetId}` : null); }

  async handle(req, res) {
    const started = Date.now();
    const target = req.url;
    const qi = target.indexOf('?');
    const rawPath = qi < 0 ? target : target.slice(0, qi);
    const entry = {
      time: new Date(started).toISOString(), listener: 'service', proto: req.httpVersion === '2.0' ? 'h2' : 'h1',
      source: req.socket && req.socket.remoteAddress, method: req.method, target, headers: redact(req.headers),
      call: null, status: null, body: null,
    };
    const { call, pathOnly, params } = matchRoute(req.method, rawPath);
    entry.call = call ? call.n : null;
    let codec = null;
    const reply = (status, buf, type) => {
      entry.status = status;
      this.ctx.log(entry);
      if (res.destroyed || res.writableEnded) return;
      const h = { 'content-length': buf ? buf.length : 0 };
      if (type) h['content-type'] = type;
      res.writeHead(status, h);
      res.end(buf);
    };
    const apiError = (status, code, message) => {
      const c = codec || 'json';
      reply(status, encodeReply({ code, message, retryable: null }, 'R:APIError', c), CT[c]);
    };
    try {
      const fault = this.ctx.faults.take({ listener: 'service', method: req.method, call: entry.call, path: rawPath, source: entry.source });
      // `logBody`: the body is read before the fault acts and the faulted request is logged
      // with it (bodyHex), so a retry can be compared with the request it repeats.
      const early = fault && fault.logBody ? await readBody(req, MAX_BODY) : null;
      if (early && early.length <= 4096) entry.bodyHex = early.toString('hex');
      if (fault && await this.ctx.applyFault(fault, req, res, entry, { service: true, call })) {
        if (fault.logBody) this.ctx.log(entry);
        return;
      }
      const body = early || await readBody(req, MAX_BODY);
      if (body && body.length <= 4096) entry.bodyHex = body.toString('hex');
      if (body === null) return apiError(413, 'DoublePayloadTooLarge', `request bodies over ${MAX_BODY} bytes are refused`);
      if (!call) {
        if (pathOnly) return apiError(405, 'DoubleMethodNotAllowed', `${req.method} is not allowed on ${rawPath}`);
        return apiError(404, 'DoubleNoSuchCall', `no call at ${rawPath}`);
      }
      const prof = this.ctx.profile(null);
      codec = this.checkHeaders(call, req.headers, prof.strict);
      const query = this.checkQuery(call, qi < 0 ? '' : target.slice(qi + 1));
      if (call.n === 11) return reply(200, Buffer.alloc(0), null);
      if (call.method === 'GET' && body.length) throw new Violation('request', undefined, 'a GET call carries a body');
      const session = this.authenticate(call, req.headers);
      // The refresh names its session only in the path.
      const profile = this.profileFor(session || (params && params.sid ? this.ctx.state.sessions.get(params.sid) : null));
      codec = codec || 'msgpack';
      const value = call.req ? decodeRequest(body, call.req, codec, profile.strict) : null;
      // The log keeps small bodies decoded; large ones only by size, so it stays bounded in memory.
      entry.body = body.length <= 4096 ? value : { bytes: body.length };
      const out = await this.dispatch(call, session, value, query, params, profile, req.headers, codec);
      if (out && out[RAW]) return reply(200, out[RAW], CT[codec]);
      const rc = profile.replyCodec || codec;
      const form = (profile.replyForm && (profile.replyForm[call.n] || profile.replyForm.default)) || 'named';
      codec = rc;
      reply(200, encodeReply(out, call.rsp, rc, form), CT[rc]);
    } catch (e) {
      if (e instanceof Violation) {
        this.ctx.violate({ listener: 'service', call: entry.call, target, record: e.record, key: e.key, fault: e.fault });
        return apiError(400, 'DoubleProtocolViolation', e.message);
      }
      if (e instanceof ApiErr) return apiError(e.status, e.code, e.message);
      this.ctx.violate({ listener: 'service', call: entry.call, target, record: 'internal', key: null, fault: `handler fault: ${e.stack || e}` });
      return apiError(500, 'DoubleInternalError', `the double failed on this request: ${e.message}`);
    }
  }

  // Content-Type and Accept must equal one codec; the token and session-id headers follow the call.
  checkHeaders(call, h, strict) {
    const bad = (key, fault) => { throw new Violation('headers', key, fault); };
    const ct = h['content-type'];
    const accept = h.accept;
    if (call.n === 11) {
      for (const k of ['content-type', 'accept', 'x-kzt-sessionid', ...Object.values(TOKEN_HEADERS)]) {
        if (h[k] !== undefined) bad(k, 'the ping carries no headers of the service');
      }
      return null;
    }
    if (ct === undefined) bad('content-type', 'missing');
    const codec = ct === CT.msgpack ? 'msgpack' : ct === CT.json ? 'json' : null;
    if (!codec) bad('content-type', `"${ct}" is neither "${CT.msgpack}" nor "${CT.json}"`);
    if (strict && accept !== ct) bad('accept', `"${accept}" differs from the Content-Type "${ct}"`);
    if (call.sid && h['x-kzt-sessionid'] === undefined && call.token !== 'session') bad('x-kzt-sessionid', 'missing');
    if (!call.sid && h['x-kzt-sessionid'] !== undefined) bad('x-kzt-sessionid', 'this call carries no session id');
    if (call.token === 'session') {
      const given = Object.entries(TOKEN_HEADERS).filter(([, name]) => h[name] !== undefined).map(([k]) => k);
      if (given.length !== 1 || given[0] === 'Refresh') bad('token', `expected one access or platform token header, found ${given.join(', ') || 'none'}`);
    }
    const want = call.token === 'refresh' ? 'Refresh' : call.token === 'access' ? 'Access' : null;
    if (want) {
      for (const [kind, name] of Object.entries(TOKEN_HEADERS)) {
        if (kind === want && h[name] === undefined) bad(name, 'missing');
        if (kind !== want && h[name] !== undefined) bad(name, `this call carries only the ${want.toLowerCase()} token`);
      }
    }
    return codec;
  }

  checkQuery(call, raw) {
    const bad = (key, fault) => { throw new Violation('query', key, fault); };
    const pairs = parseQuery(raw);
    if (!call.query) {
      if (raw) bad(undefined, `call ${call.n} has no query, found "${raw}"`);
      return { params: {} };
    }
    const params = {};
    const want = call.query.map((q) => q.replace(/^\?/, ''));
    pairs.forEach(([k, v], i) => {
      if (want[i] !== k) bad(k, `query key out of order or unknown: expected "${want[i] || 'nothing'}" at position ${i}`);
      params[k] = v;
    });
    call.query.forEach((q) => { if (!q.startsWith('?') && params[q] === undefined) bad(q, 'missing query value'); });
    if (params.pageToken === '') bad('pageToken', 'an empty page token is left out, not sent');
    // Attribute names split on the raw "," first, so an encoded "," stays inside its name.
    if (params.attributes !== undefined) {
      const rawValue = raw.split('&').find((part) => part.startsWith('attributes=')).slice('attributes='.length);
      params.attributeNames = rawValue.split(',').map((n) => { try { return decodeURIComponent(n); } catch { return n; } });
    }
    return { params };
  }

  authenticate(call, h) {
    const control = call.n <= 11;
    if (call.token === 'none') return null;
    const sid = h['x-kzt-sessionid'];
    const st = this.ctx.state;
    if (call.token === 'refresh') return null; // checked by the refresh itself
    const tokenText = h['x-kzt-accesstoken-jwt'] ?? h['x-kzt-platform-jwt'];
    const info = st.tokens.get(tokenText);
    if (!info || info.kind === 'Refresh') throw new ApiErr(401, 'KztInvalidToken', 'unknown token');
    const s = st.sessions.get(info.sessionId);
    if (info.expiresAt <= Date.now()) {
      throw new ApiErr(401, control ? 'QuennarControl-1022' : 'QuennarData-1014', 'token expired');
    }
    if (call.token === 'session') {
      // The call follows the session's own token kind: Platform sends no session id.
      if (s.tokenKind === 'Platform' && info.kind !== 'Platform') throw new Violation('headers', 'x-kzt-accesstoken-jwt', 'a Platform session sends its platform token');
      if (s.tokenKind === 'Platform' && sid !== undefined) throw new Violation('headers', 'x-kzt-sessionid', 'a Platform session sends no session id');
      if (s.tokenKind !== 'Platform' && sid === undefined) throw new Violation('headers', 'x-kzt-sessionid', 'missing');
    } else if (info.kind === 'Platform') {
      throw new Violation('headers', 'x-kzt-platform-jwt', 'this call carries the access token');
    }
    if (sid !== undefined && sid !== s.id) throw new ApiErr(404, control ? 'QuennarControl-1007' : 'QuennarData-1021', `session ${sid} is not the token's session`);
    checkOpen(s, control);
    return s;
  }

  async dispatch(call, s, body, query, params, profile, headers, codec) {
    if (s && params.storage !== undefined) {
      if (!U32(params.storage) || !U32(params.cset)) throw new Violation('path', 'storage/cset', 'ids are not unsigned 32-bit decimals');
      if (Number(params.storage) !== s.storageId || Number(params.cset) !== s.csetId) {
        throw new ApiErr(404, 'QuennarControl-1007', `storage ${params.storage} cset ${params.cset} is not the session's`);
      }
    }
    return this[`call${call.n}`]({ s, body, q: query.params, params, profile, call, headers, codec });
  }
}

function checkOpen(s, control) {
  if (s.state === 'ended') throw new ApiErr(400, control ? 'QuennarControl-1010' : 'QuennarData-1011', 'session already ended');
  if (s.state === 'cancelled') throw new ApiErr(400, control ? 'QuennarControl-1023' : 'QuennarData-1012', 'session already cancelled');
}

function redact(h) {
  const out = {};
  for (const [k, v] of Object.entries(h)) {
    if (k.startsWith(':')) continue;
    out[k] = /jwt$/.test(k) ? `<${String(v).length} chars>` : v;
  }
  return out;
}

// Reads the whole body; null when it passes `max`.
function readBody(req, max) {
  return new Promise((resolve, reject) => {
    const parts = []; let n = 0; let over = false;
    req.on('data', (c) => { n += c.length; if (n > max) { over = true; parts.length = 0; } else if (!over) parts.push(c); });
    req.on('end', () => resolve(over ? null : Buffer.concat(parts)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('request aborted')));
  });
}

module.exports = { Service, ApiErr, RAW, CALLS, matchRoute, parseQuery, checkOpen, num, hex, pathKey, U32, CT, MAX_BODY };
