// The guide's page for a test in CI (docs/guide.md, section 7) in TypeScript:
// the anchor command takes numbers only, so the camera's pose is checked for
// the nulls the frame text may hold before it is sent back.
const post = (body: OryxCommand) => window.webkit.messageHandlers.oryx.postMessage(body);
let placed = false;
window.oryxNative = {
  frame(f) {
    // Once tracking is normal, place one anchor where the camera is.
    const [px, py, pz] = f.p, [qx, qy, qz, qw] = f.q;
    if (px === null || py === null || pz === null || qx === null || qy === null || qz === null || qw === null) return;
    if (!placed && f.track === 'normal') {
      placed = true;
      post({type: 'anchor', id: 'here', p: [px, py, pz], q: [qx, qy, qz, qw]});
    }
  },
};
post({type: 'start'});
