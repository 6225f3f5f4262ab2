'use strict';
// Pre-signed object-store URLs in S3 or Azure style. The signature is an
// HMAC-SHA256 with a per-run secret over the method, the raw path and the raw
// query before the signature, so any re-encoding or reordering fails.
const crypto = require('crypto');

const S3_BUCKET = 'velmar-double';
const AZ_ACCOUNT = 'velmardouble';
const AZ_CONTAINER = 'blocks';

function amzDate(ms) { return new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, ''); }
function isoSec(ms) { return new Date(ms).toISOString().replace(/\.\d{3}/, ''); }

function hmac(secret, text, enc) { return crypto.createHmac('sha256', secret).update(text).digest(enc); }

// key: object key made only of [A-Za-z0-9/_-]; expiresIn in seconds (may be negative).
function mint({ secret, style, method, key, expiresIn, gen, origin, now }) {
  now = now ?? Date.now();
  if (style === 'cache') {
    const path = `/datablock/v1/blocks/${key}`;
    const q = [`exp=${Math.floor(now / 1000) + expiresIn}`, `g=${gen}`];
    q.push(`sig=${hmac(secret, `${method}\n${path}\n${q.join('&')}`, 'hex')}`);
    return minted(secret, method, key, origin, path, q);
  }
  if (style === 'azure') {
    const path = `/${AZ_ACCOUNT}/${AZ_CONTAINER}/${key}`;
    const q = [`sv=2021-08-06`, `st=${encodeURIComponent(isoSec(now - 60000))}`,
      `se=${encodeURIComponent(isoSec(now + expiresIn * 1000))}`, 'sr=b', `sp=${method === 'GET' ? 'r' : 'cw'}`, `si=g${gen}`];
    const sig = hmac(secret, `${method}\n${path}\n${q.join('&')}`, 'base64');
    q.push(`sig=${encodeURIComponent(sig)}`);
    return minted(secret, method, key, origin, path, q);
  }
  const path = `/${S3_BUCKET}/${key}`;
  const q = ['X-Amz-Algorithm=AWS4-HMAC-SHA256', `X-Amz-Credential=DOUBLE${gen}%2F${amzDate(now).slice(0, 8)}%2Fus-east-1%2Fs3%2Faws4_request`,
    `X-Amz-Date=${amzDate(now)}`, `X-Amz-Expires=${expiresIn}`, 'X-Amz-SignedHeaders=host'];
  const sig = hmac(secret, `${method}\n${path}\n${q.join('&')}`, 'hex');
  q.push(`X-Amz-Signature=${sig}`);
  return minted(secret, method, key, origin, path, q);
}

// A minted URL's verdict is kept at once: its signature holds by construction, so the store's
// first request under it skips the HMAC too. A key that the target would not give back is
// left to the full check.
function minted(secret, method, key, origin, path, q) {
  const target = `${path}?${q.join('&')}`;
  const v = verify(secret, target, method, true);
  if (v.ok && v.key === key) keep(secret, `${method} ${target}`, v);
  return `${origin}${target}`;
}

// Targets whose signature held, per secret: a restore asks for many slices of one bag under one
// URL, and the HMAC is most of a check. Only the deadline and generation are looked at again.
const VERIFIED_KEEP = 8192;
const verified = new Map();

// Checks a raw request target. Returns {ok, key, style} or {ok:false, error:{status, code, ...}}.
function check({ secret, target, method, minGen, now }) {
  now = now ?? Date.now();
  const id = `${method} ${target}`;
  const seen = verified.get(secret);
  let v = seen && seen.get(id);
  if (!v) {
    v = verify(secret, target, method, false);
    if (!v.ok) return v;
    keep(secret, id, v);
  }
  if (!(v.deadline > now) || v.gen < minGen) return { ok: false, style: v.style, key: v.key, error: expiredError(v.style) };
  return { ok: true, style: v.style, key: v.key };
}

function keep(secret, id, v) {
  let seen = verified.get(secret);
  if (!seen) { seen = new Map(); verified.set(secret, seen); }
  if (seen.size >= VERIFIED_KEEP) seen.clear();
  seen.set(id, v);
}

// The signature check (skipped for a target just minted) and what the target says of its
// expiry: {ok, style, key, deadline, gen}.
function verify(secret, target, method, mintedHere) {
  const qi = target.indexOf('?');
  const path = qi < 0 ? target : target.slice(0, qi);
  const params = qi < 0 ? [] : target.slice(qi + 1).split('&');
  const style = path.startsWith(`/${AZ_ACCOUNT}/`) ? 'azure' : path.startsWith(`/${S3_BUCKET}/`) ? 's3'
    : path.startsWith('/datablock/v1/blocks/') ? 'cache' : null;
  if (!style) return { ok: false, style: 's3', error: { status: 404, code: 'NoSuchBucket', message: 'The specified bucket does not exist' } };
  const prefix = style === 'azure' ? `/${AZ_ACCOUNT}/${AZ_CONTAINER}/` : style === 'cache' ? '/datablock/v1/blocks/' : `/${S3_BUCKET}/`;
  const key = path.slice(prefix.length);
  const sigName = style === 's3' ? 'X-Amz-Signature=' : 'sig=';
  const last = params.length ? params[params.length - 1] : '';
  const signed = `${method}\n${path}\n${params.slice(0, -1).join('&')}`;
  const provided = last.startsWith(sigName) ? last.slice(sigName.length) : '';
  let want;
  if (mintedHere) { /* signed just now by mint */ } else if (style === 'cache') {
    if (provided !== hmac(secret, signed, 'hex')) return { ok: false, style, key, error: { status: 403, code: 'KztInvalidToken', message: 'the URL signature does not match' } };
  } else if (style === 'azure') {
    want = hmac(secret, signed, 'base64');
    let given = '';
    try { given = decodeURIComponent(provided); } catch { given = provided; }
    if (!provided || given !== want || encodeURIComponent(want) !== provided) {
      return { ok: false, style, key, error: { status: 403, code: 'AuthenticationFailed',
        message: 'Server failed to authenticate the request. Make sure the value of Authorization header is formed correctly including the signature.',
        detail: `Signature did not match. String to sign used was ${signed.replace(/\n/g, '\\n')}. Signature provided was ${provided}` } };
    }
  } else {
    want = hmac(secret, signed, 'hex');
    if (provided !== want) {
      return { ok: false, style, key, error: { status: 403, code: 'SignatureDoesNotMatch',
        message: 'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
        signatureProvided: provided, stringToSign: signed, canonicalRequest: `${method}\n${path}\n${params.slice(0, -1).join('&')}\nhost:127.0.0.1\n\nhost\nUNSIGNED-PAYLOAD` } };
    }
  }
  const get = (n) => { const p = params.find((x) => x.startsWith(n + '=')); return p ? p.slice(n.length + 1) : ''; };
  let deadline;
  let gen = 0;
  if (style === 'cache') {
    gen = Number(get('g'));
    deadline = Number(get('exp')) * 1000;
  } else if (style === 'azure') {
    deadline = Date.parse(decodeURIComponent(get('se')));
    gen = Number(get('si').slice(1));
  } else {
    const d = get('X-Amz-Date');
    const t = Date.UTC(+d.slice(0, 4), +d.slice(4, 6) - 1, +d.slice(6, 8), +d.slice(9, 11), +d.slice(11, 13), +d.slice(13, 15));
    gen = Number(/^DOUBLE(\d+)/.exec(get('X-Amz-Credential'))?.[1] ?? 0);
    deadline = t + Number(get('X-Amz-Expires')) * 1000;
  }
  return { ok: true, style, key, deadline, gen };
}

function expiredError(style) {
  // The cache server refuses an expired URL as an object store does, so clients treat it
  // as an expired URL to refresh (not as a bad session token).
  if (style === 'cache') return { status: 403, code: 'AccessDenied', message: 'Request has expired' };
  if (style === 'azure') {
    return { status: 403, code: 'AuthenticationFailed',
      message: 'Server failed to authenticate the request. Make sure the value of Authorization header is formed correctly including the signature.',
      detail: 'Request date header too old: the signed expiry time has passed' };
  }
  return { status: 403, code: 'AccessDenied', message: 'Request has expired' };
}

const xmlEsc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The XML error document of a store style.
function errorXml(style, err, { resource = '', bom = false } = {}) {
  const rid = crypto.randomBytes(8).toString('hex');
  let x;
  if (style === 'azure') {
    x = `<?xml version="1.0" encoding="utf-8"?><Error><Code>${xmlEsc(err.code)}</Code><Message>${xmlEsc(err.message)}\nRequestId:${rid}\nTime:${new Date().toISOString()}</Message>`;
    if (err.detail) x += `<AuthenticationErrorDetail>${xmlEsc(err.detail)}</AuthenticationErrorDetail>`;
    if (err.headerName) x += `<HeaderName>${xmlEsc(err.headerName)}</HeaderName>`;
    x += '</Error>';
  } else {
    x = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${xmlEsc(err.code)}</Code><Message>${xmlEsc(err.message)}</Message>`;
    if (err.signatureProvided !== undefined) {
      x += `<SignatureProvided>${xmlEsc(err.signatureProvided)}</SignatureProvided><StringToSign>${xmlEsc(err.stringToSign)}</StringToSign><CanonicalRequest>${xmlEsc(err.canonicalRequest)}</CanonicalRequest>`;
    }
    if (err.key) x += `<Key>${xmlEsc(err.key)}</Key>`;
    x += `<Resource>${xmlEsc(resource)}</Resource><RequestId>${rid}</RequestId><HostId>${rid}</HostId></Error>`;
  }
  const b = Buffer.from(x, 'utf8');
  return bom ? Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), b]) : b;
}

module.exports = { mint, check, errorXml, expiredError };
