// Lines that must not compile against kestrel.d.ts. Each carries the mark
// that tsc expects an error on the next line, and tsc fails on a mark with
// no error: a line that compiles once the typings get looser fails the check.
// Each line holds one fault only.
import Kestrel, {DepthGrid, Hand, type Frame, type JointName, type RawFrame} from '../../web/kestrel.js';

declare const frame: Frame;
declare const raw: RawFrame;
declare const grid: DepthGrid;

// Classes the SDK makes itself have no constructor for a page.
// @ts-expect-error
new DepthGrid();
// @ts-expect-error
new Kestrel.Hand();
// @ts-expect-error
export class MyHand extends Hand {}

// Tracking: only the strings the host sends, and the SDK's states.
// @ts-expect-error
if (raw.track === 'notAvailable') {}
// @ts-expect-error
if (frame.trackingText === 'unknown') {}
// @ts-expect-error relocalizing is a reason of limited tracking, not a state
if (frame.tracking.state === 'relocalizing') {}
// @ts-expect-error
if (frame.tracking.reason === 'relocating') {}
// @ts-expect-error
if (frame.hand?.handedness === 'left') {}

// Fixed lengths: positions, quaternions, matrices, anchors, hand joints.
// @ts-expect-error
frame.pose.position[3];
// @ts-expect-error
frame.pose.orientation[4];
// @ts-expect-error
frame.projection[16];
// @ts-expect-error
raw.P[16];
// @ts-expect-error
raw.A[0][8];
// @ts-expect-error
if (raw.h) raw.h[21];
// @ts-expect-error
frame.hand?.points[21];
// @ts-expect-error
new Kestrel.Pose([0, 0], [0, 0, 0, 1]);

// Numbers the host may write as null, and members that may be missing.
// @ts-expect-error
raw.p[0].toFixed(2);
// @ts-expect-error
raw.s * 2;
// @ts-expect-error
raw.A[0][1] + 1;
// @ts-expect-error
if (raw.h) raw.h[0][2];
// @ts-expect-error
raw.hd.length;
// @ts-expect-error
raw.D.d;
// @ts-expect-error
grid.at(0, 0) + 1;
// @ts-expect-error
frame.depth.width;
// @ts-expect-error
window.oryxNative.frame(raw);

// Commands: the six types, with what each needs.
// @ts-expect-error
window.webkit.messageHandlers.oryx.postMessage({type: 'Start'});
// @ts-expect-error
window.webkit.messageHandlers.oryx.postMessage({type: 'anchor', id: 'a', p: [0, 0], q: [0, 0, 0, 1]});
// @ts-expect-error
window.webkit.messageHandlers.oryx.postMessage({type: 'anchor', id: 'a', p: raw.p, q: [0, 0, 0, 1]});
// @ts-expect-error
window.webkit.messageHandlers.oryx.postMessage({type: 'removeAnchor'});
// @ts-expect-error
window.webkit.messageHandlers.oryx.postMessage({type: 'layout', eyes: [{crop: [0, 0, 1]}]});
// @ts-expect-error
window.oryxNative = {frame: (text: string) => text.length};

// Joint names.
// @ts-expect-error
export const tip: JointName = 'indexTIP';
