// Page world: each console message, uncaught exception and unhandled
// rejection of the page as a line {level, text, source}, sent as an event
// on the top document. console.table and dir are log lines of their first
// argument's text, trace a log line of its message and its callers' names,
// and a failed assert an error line "Assertion failed: ..." (one that holds
// says nothing). Values are shown as the console would, briefly:
// strings as they are, errors as "Name: message", plain objects and arrays
// as JSON-like text three levels deep, other objects by their class; a
// first argument that is a string may carry %s, %d, %i, %f, %o, %O and %c.
// The source of a console message is its caller's place in the stack.
// A source names its document without query or fragment: the engine's
// stack frames (all a console line or a rejection has) leave them out, so
// an uncaught error's place is cut to match and one file reads one way.
(() => {
const units = %UNITS%, burst = %BURST%, perSecond = %PER_SECOND%;
const doc = document, dispatch = EventTarget.prototype.dispatchEvent, Custom = CustomEvent, now = () => performance.now();
const ErrorType = Error, ErrorEventType = ErrorEvent, isArray = Array.isArray, keys = Object.keys;
const proto = Object.getPrototypeOf, objectProto = Object.prototype, tag = Function.prototype.call.bind(objectProto.toString);
const post = (level, text, source) =>
  dispatch.call(doc, new Custom('kestrel-page-console', {detail: {level, text: text.slice(0, units + 1), source}}));
// Never throws, whatever getters and proxies the value has.
const show = (v, depth) => {
  try {
    const t = typeof v;
    if (t === 'string') return depth ? JSON.stringify(v) : v;
    if (t === 'function') return `[function ${v.name || '(anonymous)'}]`;
    if (t === 'bigint') return `${v}n`;
    if (t === 'symbol') return v.toString();
    if (t !== 'object' || v === null) return String(v);
    if (v instanceof ErrorType) return `${v.name}: ${v.message}`;
    const array = isArray(v);
    if (!array && proto(v) !== objectProto && proto(v) !== null) return tag(v);
    if (depth >= 3) return array ? '[…]' : '{…}';
    let out = '';
    for (const k of array ? v.keys() : keys(v)) {
      if (out.length > units) break;
      out += (out ? ', ' : '') + (array ? '' : `${k}: `) + show(v[k], depth + 1);
    }
    return array ? `[${out}]` : `{${out}}`;
  } catch (e) {
    return '[object]';
  }
};
const format = (args) => {
  let out = '', rest = 0;
  if (typeof args[0] === 'string') {
    rest = 1;
    out = args[0].replace(/%([sdifoOc%])/g, (all, c) => {
      if (c === '%') return '%';
      if (rest >= args.length) return all;
      const v = args[rest++];
      if (c === 'c') return '';
      try {
        if (c === 'd' || c === 'i') return String(parseInt(v, 10));
        if (c === 'f') return String(parseFloat(v));
      } catch (e) {}  // a symbol, or a value whose conversion throws
      return show(v, c === 's' ? 0 : 1);
    });
  }
  for (let i = rest; i < args.length && out.length <= units; i++) out += (out || i ? ' ' : '') + show(args[i], 0);
  return out;
};
const bare = (url) => String(url).replace(/[?#].*$/s, '');
// The stack past this script's own two frames (this one and the console
// method's), and the first place in it.
const callers = () => String(new ErrorType().stack || '').split('\n').slice(2);
const caller = (frames) => {
  for (const frame of frames) {
    const place = /^(?:[^@]*@)?([a-z][a-z0-9+.-]*:.*):(\d+):(\d+)$/i.exec(frame);
    if (place) return `${bare(place[1])}:${place[2]}:${place[3]}`;
  }
  return '';
};
// The names of a trace's first callers, innermost first.
const names = (frames) =>
  frames.slice(0, 5).map((frame) => frame.slice(0, Math.max(frame.indexOf('@'), 0)) || '(anonymous)').join(' < ');
// The relay's bound, kept here too so that a page that logs in a loop
// does not pay for showing what would be left out; their count follows.
let tokens = burst, filled = now(), skipped = 0, skipTimer = 0;
const admitted = () => {
  const t = now();
  tokens = Math.min(burst, tokens + (t - filled) * perSecond / 1000);
  filled = t;
  if (tokens >= 1) return tokens--, true;
  skipped++;
  if (!skipTimer) skipTimer = setTimeout(() => {
    skipTimer = 0;
    dispatch.call(doc, new Custom('kestrel-page-console', {detail: {level: 'skipped', count: skipped}}));
    skipped = 0;
  }, 1000);
  return false;
};
// Each method: its line's level, and its text from the call's arguments
// (null: no line). A trace's callers are added once the line is admitted.
const first = (args) => show(args[0], 0);
const methods = {
  log: ['log', format], info: ['info', format], warn: ['warn', format], error: ['error', format],
  debug: ['debug', format], table: ['log', first], dir: ['log', first], trace: ['log', format],
  assert: ['error', ([holds, ...rest]) => holds ? null : 'Assertion failed' + (rest.length ? ': ' + format(rest) : '')],
};
for (const method of keys(methods)) {
  const [level, text] = methods[method], original = console[method];
  console[method] = function (...args) {
    // Whatever the page logs, its call goes on as the console's would.
    try {
      let line = text(args);
      if (line !== null && admitted()) {
        const frames = callers();
        if (method === 'trace') line = `${line ? line + ' ' : ''}(trace: ${names(frames)})`;
        post(level, line, caller(frames));
      }
    } catch (e) {}
    return original.apply(this, args);
  };
}
// Capture listeners, here before any of the page's: they hear every error.
addEventListener('error', (e) => {
  if (!(e instanceof ErrorEventType)) return;  // a resource that did not load
  // No error to read (a script of another origin): its message, "Script error."
  const text = e.error === undefined || e.error === null ? String(e.message) : show(e.error, 0);
  post('uncaught', text, e.filename ? `${bare(e.filename)}:${e.lineno}:${e.colno}` : '');
}, true);
addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  let source = '';
  try {
    if (r instanceof ErrorType && r.sourceURL) source = `${bare(r.sourceURL)}:${r.line}:${r.column}`;
  } catch (ignored) {}
  post('rejection', show(r, 0), source);
}, true);
})();
