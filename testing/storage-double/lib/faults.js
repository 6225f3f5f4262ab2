'use strict';
// Fault rules: match listener, method, call, path and source address; let
// `after` matching requests through, then fire `times` times (all when absent).

let nextId = 1;

function makeRule(input) {
  const m = input.match || {};
  const rule = {
    id: nextId++,
    match: { listener: m.listener, method: m.method, call: m.call, path: m.path, source: m.source },
    after: Number(input.after ?? (input.nth ? input.nth - 1 : 0)),
    times: input.times === undefined || input.times === null ? (input.nth ? 1 : Infinity) : Number(input.times),
    action: input.action || {},
    seen: 0, fired: 0,
  };
  if (!rule.match.listener) throw new Error('a rule needs match.listener');
  return rule;
}

function matches(rule, req) {
  const m = rule.match;
  if (m.listener !== req.listener) return false;
  if (m.method && m.method !== req.method) return false;
  if (m.call !== undefined && m.call !== null && Number(m.call) !== req.call) return false;
  if (m.path && !(req.path || '').startsWith(m.path)) return false;
  if (m.source && m.source !== req.source) return false;
  return true;
}

class Faults {
  constructor() { this.rules = []; }
  add(input) { const r = makeRule(input); this.rules.push(r); return r; }
  clear() { this.rules = []; }
  activeFor(listener) { return this.rules.some((r) => r.match.listener === listener && r.fired < r.times); }
  // The first rule that fires for req, or null. Every matching rule counts the request.
  take(req) {
    let hit = null;
    for (const r of this.rules) {
      if (!matchesPhase(r, req) || !matches(r, req)) continue;
      r.seen++;
      if (!hit && r.seen > r.after && r.fired < r.times) { r.fired++; hit = r.action; }
    }
    return hit;
  }
  list() { return this.rules.map((r) => ({ ...r, times: r.times === Infinity ? null : r.times })); }
}

// Rules with action.closeAtAccept apply to connections only; the others to requests.
function matchesPhase(r, req) {
  const connRule = !!r.action.closeAtAccept;
  return connRule === (req.phase === 'accept');
}

module.exports = { Faults };
