// The Kestrel demo page: what a page author copies from. Built on the SDK
// (kestrel.js) and drawn over the camera picture, once per eye window:
//   - Tracking starts when the page loads in the host; Start, Stop and Reset
//     map buttons; a mono or two-eye layout with a lens shift.
//   - A tap on the picture places an anchor 0.5 to 1 m along the view ray
//     through it (at the depth grid's surface when that lies in between); a
//     tap on a marker removes its anchor. Anchors restored with the world map
//     show once the host has relocalised.
//   - The hand's joints and bones with its handedness, the depth grid as a
//     heat map (in the corner, or over the picture), tracking state and rates.
// Frames only update state; drawing happens in at most one animation frame
// per display frame, and touches the page only where it changes: any change
// costs a redraw of the whole window (on the desktop host, in software), so
// an empty overlay is not cleared again and the status corner's running
// figures (rate, count, depth heat map) refresh four times a second.
// window.kestrelDemo shows the state to tests.
import Kestrel from './kestrel.js';

const $ = (id) => document.getElementById(id);
const overlay = $('overlay');
const context = overlay.getContext('2d');
const heatCanvas = $('depth-map');
const heatContext = heatCanvas.getContext('2d');

const MARKER_SIZE = 0.08;         // cube edge, metres
const PLACE_NEAR = 0.5, PLACE_FAR = 1.0, PLACE_DEFAULT = 0.75;  // metres along the tap's ray
const HAND_TIMEOUT_MS = 1000;     // a hand not confirmed for this long is no longer drawn
const PENDING_TIMEOUT_MS = 4000;  // a placed anchor the frames do not show by then is dropped
const DEPTH_NEAR = 0.3, DEPTH_FAR = 5.0;  // metres, the heat map's colour range
const STALE_MS = 500;             // no frame for this long: the host has stopped, draw no world content
const STATUS_MS = 250;            // the status corner's running figures refresh this often

const state = {
  framesReceived: 0,
  frame: null,           // the latest Frame
  frameAt: 0,            // performance.now() when it came
  receiveTimes: [],      // performance.now() of the frames of the last second
  trackingText: 'not started',
  stopped: false,        // stop sent: frames still on their way do not make tracking look alive
  trackingHistory: [],   // the tracking texts of the frames, each change once (the last 50)
  handSeen: false,
  depthSeen: false,
  hand: null,            // the latest Hand, while fresh
  handAt: 0,
  depth: null,           // the latest DepthGrid
  depthDrawn: null,      // the grid the heat map shows
  layout: 'mono',
  lensShift: 0,
  eyes: Kestrel.monoLayout(),
  anchors: new Map(),    // id -> Anchor, as the latest frame has them
  pending: new Map(),    // id -> {position, orientation, at}: placed, not in a frame yet
  removing: new Map(),   // id -> time asked: hidden until the frames drop it
  markers: [],           // [{id, eye, x, y, radius}] of the last drawing
  draws: 0,
  inked: false,          // the overlay holds a drawing (else it is empty and needs no clearing)
  statusAt: -Infinity,   // performance.now() when the running figures were last shown
  errors: [],
  commands: [],          // types of the commands sent, in order
};

// >>commands

function say(text, isError = false) {
  const hint = $('hint');
  hint.textContent = text;
  hint.classList.toggle('error', isError);
}

// Runs a command; an error (no host, a bad argument) is shown, not thrown.
// True when the command was sent.
function send(type, action) {
  try {
    action();
    state.commands.push(type);
    return true;
  } catch (error) {
    state.errors.push(`${error.name}: ${error.message}`);
    say(error.message, true);
    return false;
  }
}

function applyLayout() {
  state.eyes = state.layout === 'stereo' ? Kestrel.sideBySideLayout(state.lensShift) : Kestrel.monoLayout();
  $('layout-mono').setAttribute('aria-pressed', String(state.layout === 'mono'));
  $('layout-stereo').setAttribute('aria-pressed', String(state.layout === 'stereo'));
  if (Kestrel.available) send('layout', () => Kestrel.layout(state.eyes));
  requestDraw();
}

function startTracking(type, command) {
  if (send(type, command)) {
    state.stopped = false;
    state.trackingText = 'starting…';
  }
  requestDraw();
}

$('start').addEventListener('click', () => startTracking('start', () => Kestrel.start()));
$('reset-map').addEventListener('click', () => startTracking('resetMap', () => Kestrel.resetMap()));
$('stop').addEventListener('click', () => {
  if (send('stop', () => Kestrel.stop())) {
    state.stopped = true;
    state.trackingText = 'stopped';
  }
  requestDraw();
});
$('layout-mono').addEventListener('click', () => { state.layout = 'mono'; applyLayout(); });
$('layout-stereo').addEventListener('click', () => { state.layout = 'stereo'; applyLayout(); });
$('lens-shift').addEventListener('input', (event) => {
  state.lensShift = Number(event.target.value);
  $('lens-shift-value').textContent = state.lensShift.toFixed(3);
  if (state.layout === 'stereo') applyLayout();
});
$('depth-overlay').addEventListener('change', requestDraw);
$('clear-anchors').addEventListener('click', () => {
  for (const id of state.anchors.keys()) removeAnchor(id);
});

function removeAnchor(id) {
  send('removeAnchor', () => Kestrel.removeAnchor(id));
  state.removing.set(id, performance.now());
  requestDraw();
}

// A turn about the world's up axis that makes the marker's z axis face the camera.
function facingCamera(frame) {
  const m = frame.pose.matrix;
  const yaw = Math.atan2(m[8], m[10]);  // the camera's back axis, on the floor
  return [0, Math.sin(yaw / 2), 0, Math.cos(yaw / 2)];
}

// Metres along the ray to place at: the depth grid's surface at the tap when
// it lies between PLACE_NEAR and PLACE_FAR, else the nearer bound past it.
function placingDistance(frame, ray, picture) {
  const depth = state.depth && state.depth.depthAt(picture.x, picture.y);
  if (!depth) return PLACE_DEFAULT;
  const m = frame.pose.matrix;
  const along = -(ray.direction[0] * m[8] + ray.direction[1] * m[9] + ray.direction[2] * m[10]);
  const distance = along > 0 ? depth / along : PLACE_DEFAULT;
  return Math.min(PLACE_FAR, Math.max(PLACE_NEAR, distance));
}

overlay.addEventListener('click', (event) => {
  const frame = performance.now() - state.frameAt < STALE_MS ? state.frame : null;
  if (!frame) {
    say('Start tracking first: anchors are placed in the world the frames describe.', true);
    return;
  }
  const viewport = Kestrel.pageViewport();
  const eyeIndex = Kestrel.eyeAt(state.eyes, event.clientX, viewport);
  if (eyeIndex < 0) return;
  const hit = markerAt(eyeIndex, event.clientX, event.clientY);
  if (hit) {
    removeAnchor(hit.id);
    say(`Removed anchor ${hit.id.slice(0, 13)}…`);
    return;
  }
  const eye = state.eyes[eyeIndex];
  const ray = Kestrel.viewRay(frame, event.clientX, event.clientY, eye, viewport);
  const picture = Kestrel.pageToPicture(frame, event.clientX, event.clientY, eye, viewport);
  const distance = placingDistance(frame, ray, picture);
  const position = ray.origin.map((v, i) => v + distance * ray.direction[i]);
  const orientation = facingCamera(frame);
  const id = Kestrel.newAnchorId('demo');
  if (send('anchor', () => Kestrel.anchor(id, position, orientation))) {
    state.pending.set(id, {position, orientation, at: performance.now()});
    say(`Placed anchor ${id.slice(0, 13)}… ${distance.toFixed(2)} m ahead`);
  }
  requestDraw();
});

// The nearest marker drawn in the eye under the point, if the point is on it.
function markerAt(eye, x, y) {
  let best = null, bestDistance = Infinity;
  for (const marker of state.markers) {
    if (marker.eye !== eye || marker.pending) continue;
    const distance = Math.hypot(marker.x - x, marker.y - y);
    if (distance <= marker.radius && distance < bestDistance) {
      best = marker;
      bestDistance = distance;
    }
  }
  return best;
}

// >>frames

const TRACKING_TEXT = {
  normal: () => 'normal',
  notAvailable: () => 'not available',
  limited: (reason) => (reason === 'relocalizing' ? 'relocalizing…' : 'limited'),
  unknown: () => 'unknown',
};

Kestrel.onFrame((frame) => {
  const now = performance.now();
  state.framesReceived += 1;
  state.frame = frame;
  state.frameAt = now;
  state.receiveTimes.push(now);
  const tracking = TRACKING_TEXT[frame.tracking.state](frame.tracking.reason);
  if (!state.stopped) state.trackingText = tracking;
  if (state.trackingHistory[state.trackingHistory.length - 1] !== tracking) {
    state.trackingHistory.push(tracking);
    if (state.trackingHistory.length > 50) state.trackingHistory.shift();
  }
  state.anchors = frame.anchors;
  for (const id of state.pending.keys()) if (frame.anchors.has(id)) state.pending.delete(id);
  for (const id of state.removing.keys()) if (!frame.anchors.has(id)) state.removing.delete(id);
  if (frame.hand !== undefined) {
    state.hand = frame.hand;
    state.handAt = now;
    if (frame.hand) state.handSeen = true;
  }
  if (frame.depth) {
    state.depth = frame.depth;
    state.depthSeen = true;
  }
  requestDraw();
});

// >>drawing

let drawRequested = false;

function requestDraw() {
  if (drawRequested) return;
  drawRequested = true;
  requestAnimationFrame(draw);
}

// The status goes on changing while no frames come (the rate falls to 0).
setInterval(requestDraw, 500);

function fitCanvas(viewport) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(viewport.width * ratio), height = Math.round(viewport.height * ratio);
  if (overlay.width !== width || overlay.height !== height) {
    overlay.width = width;
    overlay.height = height;
  }
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
}

function draw() {
  drawRequested = false;
  const now = performance.now();
  expire(now);
  const viewport = Kestrel.pageViewport();
  fitCanvas(viewport);
  if (state.inked) context.clearRect(0, 0, viewport.width, viewport.height);
  state.inked = false;
  const statusDue = now - state.statusAt >= STATUS_MS;
  if (statusDue) state.statusAt = now;
  // Over the picture, the heat map follows every grid.
  const overPicture = $('depth-overlay').checked;
  if ((statusDue || overPicture) && state.depth !== state.depthDrawn) drawHeatMap(state.depth);
  const markers = [];
  state.eyes.forEach((eye, index) => {
    const area = Kestrel.eyeWindow(eye, viewport);
    context.save();
    context.beginPath();
    context.rect(area.left, area.top, area.width, area.height);
    context.clip();
    // The host draws no picture while it delivers no frames.
    const frame = now - state.frameAt < STALE_MS ? state.frame : null;
    if (frame) {
      if (overPicture && state.depth) drawDepthOverPicture(frame, eye, viewport);
      drawAnchors(frame, eye, index, viewport, markers);
      if (state.hand) drawHand(frame, state.hand, eye, viewport);
    }
    drawMessage(area, frame);
    context.restore();
  });
  state.markers = markers;
  state.draws += 1;
  drawStatus(statusDue);
}

function expire(now) {
  while (state.receiveTimes.length && state.receiveTimes[0] < now - 1000) state.receiveTimes.shift();
  if (state.hand && now - state.handAt > HAND_TIMEOUT_MS) state.hand = null;
  for (const [id, pending] of state.pending) if (now - pending.at > PENDING_TIMEOUT_MS) state.pending.delete(id);
  for (const [id, at] of state.removing) if (now - at > PENDING_TIMEOUT_MS) state.removing.delete(id);
}

// The unit cube's corners and edges, and the three axes from its centre.
const CORNERS = [];
for (let k = 0; k < 8; k++) CORNERS.push([(k & 1) - 0.5, ((k >> 1) & 1) - 0.5, ((k >> 2) & 1) - 0.5]);
const EDGES = [[0, 1], [2, 3], [4, 5], [6, 7], [0, 2], [1, 3], [4, 6], [5, 7], [0, 4], [1, 5], [2, 6], [3, 7]];
const AXES = [[[1, 0, 0], '#ff5a4f'], [[0, 1, 0], '#54e36b'], [[0, 0, 1], '#4f9dff']];

// A point given in the anchor's own frame (metres), in the world.
function worldPoint(matrix, local) {
  return [0, 1, 2].map((r) => matrix[r] * local[0] + matrix[4 + r] * local[1] + matrix[8 + r] * local[2] + matrix[12 + r]);
}

function drawAnchors(frame, eye, eyeIndex, viewport, markers) {
  const shown = [];
  for (const anchor of frame.anchorList) if (!state.removing.has(anchor.id)) shown.push([anchor.id, anchor.matrix, false]);
  for (const [id, pending] of state.pending) {
    shown.push([id, new Kestrel.Pose(pending.position, pending.orientation).matrix, true]);
  }
  for (const [id, matrix, pending] of shown) {
    const centre = Kestrel.project(frame, worldPoint(matrix, [0, 0, 0]), eye, viewport);
    if (!centre) continue;
    state.inked = true;
    const corners = CORNERS.map((c) => Kestrel.project(frame, worldPoint(matrix, c.map((v) => v * MARKER_SIZE)), eye, viewport));
    context.lineWidth = 2;
    context.setLineDash(pending ? [4, 4] : []);
    context.strokeStyle = pending ? 'rgba(255, 255, 255, 0.8)' : '#3ff0ff';
    context.beginPath();
    for (const [a, b] of EDGES) line(corners[a], corners[b]);
    context.stroke();
    context.setLineDash([]);
    for (const [axis, colour] of AXES) {
      const end = Kestrel.project(frame, worldPoint(matrix, axis.map((v) => v * MARKER_SIZE)), eye, viewport);
      context.strokeStyle = colour;
      context.beginPath();
      line(centre, end);
      context.stroke();
    }
    let radius = 14;
    for (const c of corners) if (c) radius = Math.max(radius, Math.hypot(c.x - centre.x, c.y - centre.y));
    if (centre.inside) markers.push({id, eye: eyeIndex, x: centre.x, y: centre.y, radius, pending});
  }
}

function line(a, b) {
  if (!a || !b) return;
  context.moveTo(a.x, a.y);
  context.lineTo(b.x, b.y);
}

function drawHand(frame, hand, eye, viewport) {
  state.inked = true;
  const at = {};
  for (const point of hand.points) at[point.name] = Kestrel.pictureToPage(frame, point.x, point.y, eye, viewport);
  context.lineWidth = 3;
  context.lineCap = 'round';
  context.strokeStyle = 'rgba(255, 214, 92, 0.9)';
  context.beginPath();
  for (const [a, b] of Kestrel.HAND_BONES) line(at[a], at[b]);
  context.stroke();
  context.fillStyle = '#ff8c3a';
  for (const point of Object.values(at)) {
    context.beginPath();
    context.arc(point.x, point.y, 3.5, 0, 2 * Math.PI);
    context.fill();
  }
  const wrist = at.wrist;
  context.font = '600 14px system-ui, sans-serif';
  context.fillStyle = '#ffe7a8';
  context.textAlign = 'center';
  context.fillText(hand.handedness ? `${hand.handedness} hand` : 'hand', wrist.x, wrist.y + 22);
}

// Sample (i, j) of the grid lies at image point (i / width, j / height): each
// is drawn as the cell around it.
function drawDepthOverPicture(frame, eye, viewport) {
  const grid = state.depth;
  const imageToPicture = (v) => (v - 0.5) / frame.scale + 0.5;
  const from = Kestrel.pictureToPage(frame, -0.5 / grid.width, imageToPicture(-0.5 / grid.height), eye, viewport);
  const to = Kestrel.pictureToPage(frame, 1 - 0.5 / grid.width, imageToPicture(1 - 0.5 / grid.height), eye, viewport);
  state.inked = true;
  context.globalAlpha = 0.45;
  context.imageSmoothingEnabled = false;
  context.drawImage(heatCanvas, from.x, from.y, to.x - from.x, to.y - from.y);
  context.globalAlpha = 1;
}

function drawMessage(area, frame) {
  const text = messageFor(state.trackingText, frame);
  if (!text) return;
  state.inked = true;
  context.font = '600 18px system-ui, sans-serif';
  context.textAlign = 'center';
  const x = area.left + area.width / 2, y = area.height * 0.72;
  const width = context.measureText(text).width + 24;
  context.fillStyle = 'rgba(8, 16, 32, 0.6)';
  context.fillRect(x - width / 2, y - 22, width, 32);
  context.fillStyle = '#e8f0ff';
  context.fillText(text, x, y);
}

function messageFor(tracking, frame) {
  if (tracking === 'relocalizing…') return 'Relocalizing… look around where you were before';
  if (tracking === 'limited') return 'Tracking limited: move slowly over a textured area';
  if (tracking === 'not available') return 'Tracking not available';
  if (tracking === 'starting…') return 'Starting…';
  if (!frame && tracking === 'not started') return 'Press Start';
  if (!frame && tracking === 'stopped') return 'Stopped';
  if (!frame) return 'Waiting for frames…';
  return '';
}

// Colours from near (warm) to far (cool); transparent where there is no reading.
const PALETTE = [[255, 64, 32], [255, 200, 40], [80, 220, 120], [40, 160, 255], [90, 60, 220]];
function colourOf(metres) {
  const t = Math.min(1, Math.max(0, (metres - DEPTH_NEAR) / (DEPTH_FAR - DEPTH_NEAR))) * (PALETTE.length - 1);
  const k = Math.min(PALETTE.length - 2, Math.floor(t)), f = t - k;
  return PALETTE[k].map((c, i) => Math.round(c + f * (PALETTE[k + 1][i] - c)));
}

function drawHeatMap(grid) {
  state.depthDrawn = grid;
  if (!grid) return;
  if (heatCanvas.width !== grid.width || heatCanvas.height !== grid.height) {
    heatCanvas.width = grid.width;
    heatCanvas.height = grid.height;
  }
  const image = heatContext.createImageData(grid.width, grid.height);
  for (let k = 0; k < grid.values.length; k++) {
    const metres = grid.values[k];
    if (!(metres > 0)) continue;
    const [r, g, b] = colourOf(metres);
    image.data.set([r, g, b, 255], 4 * k);
  }
  heatContext.putImageData(image, 0, 0);
  $('depth-range').textContent = `${DEPTH_NEAR}–${DEPTH_FAR} m`;
}

function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function drawStatus(running) {
  setText('status-tracking', state.trackingText);
  if (running) {
    setText('status-fps', String(state.receiveTimes.length));
    setText('status-frames', String(state.framesReceived));
  }
  setText('status-anchors', String(state.anchors.size + state.pending.size));
  setText('status-hand', state.hand ? (state.hand.handedness || 'yes').toLowerCase() : 'none');
}

// >>state for tests and tools

window.addEventListener('error', (event) => state.errors.push(String(event.message)));
window.addEventListener('unhandledrejection', (event) => state.errors.push(String(event.reason)));

const anchorRecord = (id, pose, confirmed) => ({id, position: [...pose.position], orientation: [...pose.orientation], confirmed});

Object.defineProperty(window, 'kestrelDemo', {
  enumerable: true,
  value: Object.freeze({
    get available() { return Kestrel.available; },
    get framesReceived() { return state.framesReceived; },
    /** The latest frame as the host sent it. */
    get lastFrame() { return state.frame ? state.frame.raw : null; },
    get tracking() { return state.trackingText; },
    /** The frames' tracking texts, each change once: e.g. ['relocalizing…', 'normal']. */
    get trackingHistory() { return [...state.trackingHistory]; },
    get handSeen() { return state.handSeen; },
    get depthSeen() { return state.depthSeen; },
    get hand() {
      return state.hand ? {handedness: state.hand.handedness, points: state.hand.points.map((p) => ({...p}))} : null;
    },
    /** Anchors of the latest frame (confirmed) and those placed but not yet in a frame. */
    get anchors() {
      return [
        ...[...state.anchors.values()].map((a) => anchorRecord(a.id, a, true)),
        ...[...state.pending].map(([id, p]) => anchorRecord(id, p, false)),
      ];
    },
    get layout() { return state.layout; },
    get lensShift() { return state.lensShift; },
    get eyes() { return structuredClone(state.eyes); },
    /** Markers of the last drawing: id, eye index, centre (CSS pixels) and the radius a tap hits within. */
    get markers() { return state.markers.map((m) => ({...m})); },
    get draws() { return state.draws; },
    get commands() { return [...state.commands]; },
    get errors() { return [...state.errors]; },
  }),
});

// In the host: the layout first (the host keeps the one a page sent before a
// reload), then tracking, which relocalises against the stored world map.
if (Kestrel.available) {
  applyLayout();
  startTracking('start', () => Kestrel.start());
}
requestDraw();
