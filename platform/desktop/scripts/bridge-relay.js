// Our world: relay the page's events to the handlers registered here, with
// the sender's origin and frame as this world sees them. A page can send
// the event itself, past page-bridge.js: a body past the bounds goes as null here
// too, where page scripts cannot reach, so that the host is not made to
// copy in what it would cut off anyway (its own conversion bounds the rest).
// The host answers each message once it has handled it: no more than
// WebKitView::kMessagesInFlight are on their way to it at a time, up to
// WebKitView::kMessagesWaiting more wait here in order, and a page that posts faster
// than the host handles loses what comes past those. So the host's queue,
// and its memory, stay bounded however fast the page posts.
(() => {
const names = %NAMES%, limits = %LIMITS%, inFlightMost = %IN_FLIGHT%, waitingMost = %WAITING%;
const isArray = Array.isArray, hasOwn = Object.hasOwn;
const fits = (v, depth, budget) => {
  if (--budget.values < 0) return false;
  if (typeof v === 'string') return (budget.units -= v.length) >= 0;
  if (typeof v !== 'object' || v === null) return true;
  if (depth >= limits.depth) return false;
  if (isArray(v)) {
    if (v.length > budget.values) return false;
    for (let i = 0; i < v.length; i++) if (!fits(v[i], depth + 1, budget)) return false;
    return true;
  }
  for (const k in v) {
    if (!hasOwn(v, k)) continue;
    if ((budget.units -= k.length) < 0 || !fits(v[k], depth + 1, budget)) return false;
  }
  return true;
};
const handlers = window.webkit.messageHandlers, waiting = [];
let inFlight = 0;
const send = (envelope) => {
  inFlight++;
  handlers[envelope.name].postMessage(envelope).then(answered, answered);
};
const answered = () => {
  inFlight--;
  if (waiting.length) send(waiting.shift());
};
document.addEventListener('kestrel-bridge-message', (event) => {
  const d = event.detail;
  if (!d || typeof d.name !== 'string' || !names.includes(d.name)) return;
  const body = fits(d.body, 0, {values: limits.values, units: limits.units}) ? d.body : null;
  const envelope = {name: d.name, body, origin: location.origin, isMainFrame: window === window.top};
  if (inFlight < inFlightMost) send(envelope);
  else if (waiting.length < waitingMost) waiting.push(envelope);
});
})();
