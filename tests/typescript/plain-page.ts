// The guide's first page (docs/guide.md, section 1) in TypeScript: it talks
// to the host directly, through window.oryxNative and the "oryx" handler,
// which kestrel.d.ts declares as globals. The only changes from the page's
// script are the `!` on `info`, the type of `latest` and the null check on
// the camera position; the guide shows this text as it is from `const info` on.
const info = document.getElementById('info')!;
let frames = 0;
let latest: OryxFrame | null = null;
let hand = 'no hand yet';

// The host calls this once per camera frame. Keep it cheap: remember the
// frame and draw later.
window.oryxNative = {
  frame(f) {
    frames += 1;
    latest = f;
    if ('h' in f) hand = f.h ? `${f.hd} hand, wrist at ${f.h[0].join(', ')}, ${f.h[8][0] - f.h[0][0]} across to the index tip` : 'no hand';
  },
};

// Draw once per display refresh, from the latest frame.
function draw() {
  requestAnimationFrame(draw);
  if (!latest) return;
  info.textContent =
    `frame ${frames}, tracking ${latest.track}\n` +
    `camera at ${latest.p.map((v) => v?.toFixed(2) ?? '?').join(', ')} m\n` +
    `anchors ${latest.A.length}, ${hand}`;
}
requestAnimationFrame(draw);

// Commands go to the host on the "oryx" channel.
window.webkit.messageHandlers.oryx.postMessage({type: 'start'});
