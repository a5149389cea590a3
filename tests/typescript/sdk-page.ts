// The SDK's first page in TypeScript (docs/sdk.md, as it is there but for
// the import's path), and the rest of what a page reads from a frame:
// tracking, the hand, the depth grid, the raw frame.
import Kestrel, {type Frame, type JointName, type TrackingState} from '../../web/kestrel.js';

const canvas = document.getElementById('c') as HTMLCanvasElement, g = canvas.getContext('2d')!;
let latest: Frame | null = null, pending = false;

Kestrel.onFrame((frame) => {
  latest = frame;
  if (!pending) { pending = true; requestAnimationFrame(draw); }  // draw once per display frame
});

function draw() {
  pending = false;
  if (!latest) return;
  canvas.width = innerWidth; canvas.height = innerHeight;
  g.fillStyle = 'white'; g.font = '24px sans-serif';
  for (const anchor of latest.anchors.values()) {
    const p = Kestrel.project(latest, anchor.position);  // one window over the whole page
    if (p && p.inside) g.fillRect(p.x - 4, p.y - 4, 8, 8);
  }
  const t = latest.tracking;  // {state: 'limited', reason: 'relocalizing' | 'other'} or a state without a reason
  g.fillText(t.state === 'limited' ? `limited (${t.reason})` : t.state, 16, 24);
}

canvas.addEventListener('click', (e) => {
  if (!latest) return;
  const ray = Kestrel.viewRay(latest, e.clientX, e.clientY);
  const at = ray.origin.map((v, i) => v + 0.75 * ray.direction[i]);  // 75 cm along the tap's ray
  Kestrel.anchor(Kestrel.newAnchorId(), at);
});

if (Kestrel.available) Kestrel.start();

// Every tracking state has a text; a state missing here, or one the SDK
// never gives, fails to compile.
const trackingLabel: Record<TrackingState, string> = {
  normal: 'tracking', limited: 'limited', notAvailable: 'no tracking', unknown: '?',
};

export function describe(frame: Frame): string {
  const [x, y, z] = frame.pose.position;
  const [, , , w] = frame.pose.orientation;
  const lines = [`camera at ${x.toFixed(2)}, ${y.toFixed(2)}, ${z.toFixed(2)} (w ${w.toFixed(3)})`];
  const t = frame.tracking;
  if (t.state === 'limited') {
    const why: 'relocalizing' | 'other' = t.reason;  // limited tracking always has a reason
    lines.push(`limited: ${why}`);
  } else {
    lines.push(trackingLabel[t.state]);
  }
  lines.push(`projection x scale ${frame.projection[0]}, w row ${frame.projection[15]}`);
  if (frame.hand) {
    const tip: JointName = 'indexTip';
    const joint = frame.hand.joints[tip], wrist = frame.hand.points[0], little = frame.hand.points[20];
    const depth = frame.depth?.depthAt(joint.x, joint.y);
    lines.push(`${frame.hand.handedness ?? 'a'} hand, ${wrist.name} to ${little.name}, ` +
               `tip ${depth == null ? 'at no known depth' : `${depth.toFixed(2)} m away`}`);
  } else if (frame.hand === null) {
    lines.push('no hand');
  }
  if (frame.depth) lines.push(`depth ${frame.depth.width} x ${frame.depth.height}`);
  for (const a of frame.anchorList) lines.push(`${a.id}: ${a.matrix[12]}, ${a.matrix[13]}, ${a.matrix[14]}`);
  return lines.join('\n');
}

// A raw frame object as the host writes it, typed, and its parsed frame.
const text = Kestrel.parseFrame({
  p: [0, 0, 0], q: [0, 0, 0, 1], P: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -0.1, 0],
  s: 0.75, track: 'relocalizing', A: [['cube', 0, 0, -1, 0, 0, 0, 1]],
  D: null, h: null,
});
describe(text);

// Eye layouts from the SDK are valid layout commands as they are.
Kestrel.layout(Kestrel.sideBySideLayout(0.02));
window.webkit.messageHandlers.oryx.postMessage({type: 'layout', eyes: Kestrel.monoLayout()});
