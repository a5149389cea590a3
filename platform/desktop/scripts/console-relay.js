// Our world: relay the page's console lines to kConsoleHandler, in order.
// The bounds named below are WebKitView.cpp's and PageConsole.h's, filled
// in when the script is injected.
// A line's text is cut at kPageLineUnits code units (and its source at a
// few hundred). Console lines pass at kPageLinesPerSecond on average with
// bursts of kPageLinesBurst, uncaught errors by a bound of their own (so
// that a flood of lines cannot hide the error after it). They wait here
// while the host is busy, and go in batches of up to kConsoleBatch, no more
// than WebKitView::kMessagesInFlight batches on their way at a time, as in
// bridge-relay.js. The lines past the bounds are left out; their count (with those
// the page's side did not send) goes with the next batch, once a second
// at most: {lines: [{level, text, source}...], leftOut: N}.
(() => {
const units = %UNITS%, inFlightMost = %IN_FLIGHT%, waitingMost = %BURST%, batchMost = %BATCH%;
const levels = ['log', 'info', 'warn', 'error', 'debug', 'uncaught', 'rejection'];
const handler = window.webkit.messageHandlers.%HANDLER%, waiting = [], now = () => performance.now();
const bucket = (burst, perSecond) => {
  let tokens = burst, filled = now();
  return () => {
    const t = now();
    tokens = Math.min(burst, tokens + (t - filled) * perSecond / 1000);
    filled = t;
    return tokens >= 1 && (tokens--, true);
  };
};
const lines = bucket(%BURST%, %PER_SECOND%), errors = bucket(%ERRORS_BURST%, %ERRORS_PER_SECOND%);
let inFlight = 0, leftOut = 0, leftOutDue = 0, leftOutTimer = 0;
const pump = () => {
  while (inFlight < inFlightMost && (waiting.length || leftOutDue)) {
    const envelope = {lines: waiting.splice(0, batchMost), leftOut: leftOutDue};
    leftOutDue = 0;
    inFlight++;
    handler.postMessage(envelope).then(answered, answered);
  }
};
const answered = () => {
  inFlight--;
  pump();
};
const leave = (count) => {
  leftOut += count;
  if (!leftOutTimer) leftOutTimer = setTimeout(() => {
    leftOutTimer = 0;
    leftOutDue += leftOut;
    leftOut = 0;
    pump();
  }, 1000);
};
const cut = (text, most) => text.length > most ? text.slice(0, most) + '…' : text;
document.addEventListener('kestrel-page-console', (event) => {
  const d = event.detail;
  if (!d) return;
  if (d.level === 'skipped') {
    if (Number.isSafeInteger(d.count) && d.count > 0) leave(d.count);
    return;
  }
  if (!levels.includes(d.level) || typeof d.text !== 'string' || typeof d.source !== 'string') return;
  const error = d.level === 'uncaught' || d.level === 'rejection';
  if (!(error ? errors() : lines()) || (!error && waiting.length >= waitingMost)) return leave(1);
  waiting.push({level: d.level, text: cut(d.text, units), source: cut(d.source, 500)});
  pump();
});
})();
