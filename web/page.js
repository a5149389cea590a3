// The minimal front end: shows the latest frame the host hands over (a
// short summary) and the number received, and sends "start" and "stop".
(() => {
  const count = document.getElementById('count');
  const shown = document.getElementById('frame');
  let received = 0;
  let latest = null;
  let drawPending = false;

  const round = (v) => (typeof v === 'number' ? Math.round(v * 1000) / 1000 : v);
  const summary = (f) => JSON.stringify({
    p: (f.p || []).map(round), q: (f.q || []).map(round), s: round(f.s), track: f.track,
    anchors: f.A ? f.A.length : 0, depth: f.D !== undefined, hand: f.h !== undefined,
  });
  const draw = () => {
    drawPending = false;
    count.textContent = String(received);
    shown.textContent = latest ? summary(latest) : 'no frame yet';
  };

  window.oryxNative = {
    frame(f) {
      received += 1;
      latest = f;
      if (!drawPending) { drawPending = true; requestAnimationFrame(draw); }
    },
  };

  const post = (body) => window.webkit.messageHandlers.oryx.postMessage(body);
  document.getElementById('start').addEventListener('click', () => post({type: 'start'}));
  document.getElementById('stop').addEventListener('click', () => post({type: 'stop'}));
})();
