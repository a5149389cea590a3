// Page world: window.webkit.messageHandlers.<name>.postMessage(v) sends v,
// reduced to plain data (functions and symbols as null, lone surrogates as
// U+FFFD), as an event on the top document. A body past the bounds goes as
// null: the host ignores it as malformed, as it would the whole body.
(() => {
const names = %NAMES%, limits = %LIMITS%;
const doc = document, dispatch = EventTarget.prototype.dispatchEvent, Custom = CustomEvent;
const isArray = Array.isArray, keys = Object.keys, define = Object.defineProperty;
const wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
const cut = {};
const plain = (v, depth, budget) => {
  if (--budget.values < 0) throw cut;
  const t = typeof v;
  if (t === 'string') {
    if ((budget.units -= v.length) < 0) throw cut;
    return wellFormed(v);
  }
  if (t === 'number' || t === 'boolean' || t === 'undefined') return v;
  if (t !== 'object' || v === null) return null;
  if (depth >= limits.depth) throw cut;
  if (isArray(v)) {
    if (v.length > budget.values) throw cut;
    const out = [];
    for (let i = 0; i < v.length; i++) out.push(plain(v[i], depth + 1, budget));
    return out;
  }
  const out = {};
  for (const k of keys(v)) {
    if ((budget.units -= k.length) < 0) throw cut;
    define(out, wellFormed(k), {value: plain(v[k], depth + 1, budget), enumerable: true, writable: true, configurable: true});
  }
  return out;
};
const bounded = (body) => {
  try {
    return plain(body, 0, {values: limits.values, units: limits.units});
  } catch (e) {
    if (e === cut) return null;
    throw e;
  }
};
const handlers = {};
for (const name of names) {
  handlers[name] = Object.freeze({postMessage(body) {
    const detail = {name, body: bounded(body)};
    dispatch.call(doc, new Custom('kestrel-bridge-message', {detail}));
  }});
}
define(window, 'webkit', {value: Object.freeze({messageHandlers: Object.freeze(handlers)}), configurable: true});
})();
