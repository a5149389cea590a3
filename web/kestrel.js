// Kestrel page SDK: both directions of the host's protocol for a page that
// runs in the Kestrel web view over the camera picture.
//
//   import Kestrel from './kestrel.js';
//   Kestrel.onFrame((frame) => { ... frame.pose, frame.hand, frame.depth ... });
//   Kestrel.start();
//
// Page to host: one function per command (start, stop, resetMap, layout,
// anchor, removeAnchor). Each checks its arguments first and throws a
// TypeError or RangeError naming the argument, so nothing the host would
// drop or silently replace by a default is ever posted; then, when the page
// is not in the host (no window.webkit.messageHandlers.oryx), it throws a
// KestrelUnavailableError. `Kestrel.available` says which case holds.
//
// Host to page: onFrame installs window.oryxNative.frame, keeping a frame
// function that the page set before or sets later, and hands every listener
// a Frame parsed from the host's frame object.
//
// Geometry: project() maps a world point to page pixels for one eye window,
// pictureToPage() and pageToPicture() map between page pixels and picture
// coordinates (the space of hand joints and depthAt), viewRay() gives the
// world ray through a page point. monoLayout() and sideBySideLayout() make
// the eye layouts to send with layout().
//
// No dependencies and no build step; docs/sdk.md is the reference.

const CHANNEL = 'oryx';

// >>constants

/** The 21 hand joints in the order the host sends them. */
export const JOINT_NAMES = Object.freeze([
  'wrist',
  'thumbCMC', 'thumbMP', 'thumbIP', 'thumbTip',
  'indexMCP', 'indexPIP', 'indexDIP', 'indexTip',
  'middleMCP', 'middlePIP', 'middleDIP', 'middleTip',
  'ringMCP', 'ringPIP', 'ringDIP', 'ringTip',
  'littleMCP', 'littlePIP', 'littleDIP', 'littleTip',
]);

/** The bones of a hand as pairs of joint names: wrist to each finger's base, then along each finger. */
export const HAND_BONES = Object.freeze([
  ['wrist', 'thumbCMC'], ['thumbCMC', 'thumbMP'], ['thumbMP', 'thumbIP'], ['thumbIP', 'thumbTip'],
  ['wrist', 'indexMCP'], ['indexMCP', 'indexPIP'], ['indexPIP', 'indexDIP'], ['indexDIP', 'indexTip'],
  ['wrist', 'middleMCP'], ['middleMCP', 'middlePIP'], ['middlePIP', 'middleDIP'], ['middleDIP', 'middleTip'],
  ['wrist', 'ringMCP'], ['ringMCP', 'ringPIP'], ['ringPIP', 'ringDIP'], ['ringDIP', 'ringTip'],
  ['wrist', 'littleMCP'], ['littleMCP', 'littlePIP'], ['littlePIP', 'littleDIP'], ['littleDIP', 'littleTip'],
  ['indexMCP', 'middleMCP'], ['middleMCP', 'ringMCP'], ['ringMCP', 'littleMCP'],
].map((bone) => Object.freeze(bone)));

/** Every joint of a reported hand was found with a confidence above this; the host sends no other figure. */
export const HAND_MIN_CONFIDENCE = 0.25;

/** Most eye windows layout() sends: well inside the size the host's bridge carries (it drops a larger message whole). */
export const MAX_EYES = 64;

/** Longest anchor id, in bytes of UTF-8, that anchor() and removeAnchor() send: the host refuses a longer one. */
export const MAX_ID_LENGTH = 256;

/**
 * Most anchors a page keeps, those a stored world map brings back included: the
 * host refuses an anchor beyond them. Ids travel in every frame and the map.
 */
export const MAX_ANCHORS = 1000;

const DEFAULT_CROP = Object.freeze([0, 0, 1, 1]);
const IDENTITY_ROTATION = Object.freeze([0, 0, 0, 1]);
const EYE_KEYS = ['x', 'w', 'shift', 'crop'];
const UNIT_TOLERANCE = 1e-3;
const MIN_DEPTH = 1e-6;  // metres: nearer than this a point counts as in the camera's plane

// >>availability and posting

/** Thrown by a command when the page is not running in the Kestrel host. */
export class KestrelUnavailableError extends Error {
  constructor(message) {
    super(message);
    this.name = 'KestrelUnavailableError';
  }
}

function hostHandler() {
  const handlers = globalThis.webkit && globalThis.webkit.messageHandlers;
  const handler = handlers && handlers[CHANNEL];
  return handler && typeof handler.postMessage === 'function' ? handler : null;
}

/** True when the page runs in the host, so that commands reach it. */
export function isAvailable() {
  return hostHandler() !== null;
}

function post(command, body) {
  const handler = hostHandler();
  if (!handler) {
    throw new KestrelUnavailableError(
      `Kestrel.${command}: the page is not running in the Kestrel host ` +
      `(window.webkit.messageHandlers.${CHANNEL} is missing); nothing was sent`);
  }
  handler.postMessage(body);
}

// >>argument checks

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return `an array of ${value.length}`;
  if (typeof value === 'string') return `the string ${JSON.stringify(value.length > 40 ? value.slice(0, 40) + '…' : value)}`;
  if (typeof value === 'number') return String(value);
  if (typeof value === 'object') return ArrayBuffer.isView(value) ? `a ${value.constructor.name}` : 'an object';
  return typeof value === 'undefined' ? 'undefined' : `a ${typeof value}`;
}

// A number the host stores as a 32-bit float without it turning infinite.
function checkNumber(value, what) {
  if (typeof value !== 'number') throw new TypeError(`${what} must be a number, got ${describe(value)}`);
  if (!Number.isFinite(value)) throw new RangeError(`${what} must be a finite number, got ${value}`);
  if (!Number.isFinite(Math.fround(value))) {
    throw new RangeError(`${what} is beyond the 32-bit float range the host keeps, got ${value}`);
  }
  return value;
}

// A plain array of exactly `length` numbers, from an array or typed array.
function checkNumbers(value, length, what) {
  const listLike = Array.isArray(value) || (ArrayBuffer.isView(value) && !(value instanceof DataView));
  if (!listLike) throw new TypeError(`${what} must be an array of ${length} numbers, got ${describe(value)}`);
  if (value.length !== length) {
    throw new RangeError(`${what} must hold exactly ${length} numbers, got ${value.length}`);
  }
  const numbers = new Array(length);
  for (let i = 0; i < length; i++) numbers[i] = checkNumber(value[i], `${what}[${i}]`);
  return numbers;
}

// The length of well-formed text in UTF-8, as the host counts an id.
function utf8Length(text) {
  let bytes = 0;
  for (const character of text) {
    const code = character.codePointAt(0);
    bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  }
  return bytes;
}

function checkId(id, what) {
  if (typeof id !== 'string') throw new TypeError(`${what} must be a string, got ${describe(id)}`);
  // A lone surrogate would reach the host as U+FFFD: the id would not come back as sent.
  if (!id.isWellFormed()) throw new RangeError(`${what} must be well-formed text (it holds a lone surrogate)`);
  const bytes = utf8Length(id);
  if (bytes > MAX_ID_LENGTH) {
    throw new RangeError(`${what} must be at most ${MAX_ID_LENGTH} bytes of UTF-8, got ${bytes}`);
  }
  return id;
}

function isPlainObject(value) {
  if (typeof value !== 'object' || value === null) return false;
  const prototype = Object.getPrototypeOf(value);
  return prototype === Object.prototype || prototype === null;
}

function checkEye(eye, what) {
  if (!isPlainObject(eye)) throw new TypeError(`${what} must be an object like {x, w, shift, crop}, got ${describe(eye)}`);
  for (const key of Object.keys(eye)) {
    if (!EYE_KEYS.includes(key)) {
      throw new TypeError(`${what} has the unknown key ${JSON.stringify(key)} (known: ${EYE_KEYS.join(', ')})`);
    }
  }
  const field = (key, fallback) => (eye[key] === undefined ? fallback : checkNumber(eye[key], `${what}.${key}`));
  return {
    x: field('x', 0),
    w: field('w', 1),
    shift: field('shift', 0),
    crop: eye.crop === undefined ? [...DEFAULT_CROP] : checkNumbers(eye.crop, 4, `${what}.crop`),
  };
}

function checkEyes(eyes) {
  if (!Array.isArray(eyes)) throw new TypeError(`eyes must be an array of eye layouts, got ${describe(eyes)}`);
  if (eyes.length > MAX_EYES) throw new RangeError(`eyes must hold at most ${MAX_EYES} layouts, got ${eyes.length}`);
  const checked = new Array(eyes.length);
  for (let i = 0; i < eyes.length; i++) checked[i] = checkEye(eyes[i], `eyes[${i}]`);
  return checked;
}

function checkUnitQuaternion(q, what) {
  const length = Math.hypot(q[0], q[1], q[2], q[3]);
  if (Math.abs(length - 1) > UNIT_TOLERANCE) {
    throw new RangeError(`${what} must be a unit quaternion [x, y, z, w], got one of length ${length}`);
  }
  return q;
}

// >>commands

// Runs a command's checks; their errors name the command too.
function checked(command, check) {
  try {
    return check();
  } catch (error) {
    if (error instanceof TypeError || error instanceof RangeError) error.message = `Kestrel.${command}: ${error.message}`;
    throw error;
  }
}

/** Starts world tracking with the stored world map (relocalising against it). */
export function start() {
  post('start', {type: 'start'});
}

/** Stops world tracking; the host saves the world map first. */
export function stop() {
  post('stop', {type: 'stop'});
}

/** Deletes the stored world map and starts tracking without it. */
export function resetMap() {
  post('resetMap', {type: 'resetMap'});
}

/**
 * Replaces the eye windows. Each entry may give x, w, shift (fractions of the
 * page width) and crop ([left, top, width, height] of the camera image);
 * missing ones take 0, 1, 0 and [0, 0, 1, 1]. Returns the layouts sent, complete.
 */
export function layout(eyes) {
  const eyesChecked = checked('layout', () => checkEyes(eyes));
  post('layout', {type: 'layout', eyes: eyesChecked});
  return eyesChecked;
}

/**
 * Places an anchor named id at a world position with an orientation quaternion
 * [x, y, z, w] (default: none). It shows in the frames' anchors from a later
 * frame on, and is kept in the world map. Returns the id.
 */
export function anchor(id, position, orientation = IDENTITY_ROTATION) {
  const [p, q] = checked('anchor', () => {
    checkId(id, 'id');
    const checkedPosition = checkNumbers(position, 3, 'position');
    const checkedOrientation = checkUnitQuaternion(checkNumbers(orientation, 4, 'orientation'), 'orientation');
    const kept = anchorsKept();
    if (kept !== null && kept >= MAX_ANCHORS) {
      throw new RangeError(`the page keeps ${kept} anchors already, the most the host takes (MAX_ANCHORS)`);
    }
    return [checkedPosition, checkedOrientation];
  });
  post('anchor', {type: 'anchor', id, p, q});
  placedSinceFrame += 1;
  return id;
}

/** Removes every anchor named id that the latest frame holds. */
export function removeAnchor(id) {
  checked('removeAnchor', () => checkId(id, 'id'));
  post('removeAnchor', {type: 'removeAnchor', id});
  removedSinceFrame.add(id);
}

// The anchors the host keeps for the page, as far as the frames tell: the
// latest frame's, less those removed since, plus those placed since, as the
// host counts them. null before the SDK has seen a frame (onFrame).
let placedSinceFrame = 0;
const removedSinceFrame = new Set();
function anchorsKept() {
  if (latestRaw === null) return null;
  const listed = Array.isArray(latestRaw.A) ? latestRaw.A : [];
  let kept = placedSinceFrame;
  for (const entry of listed) if (!(Array.isArray(entry) && removedSinceFrame.has(entry[0]))) kept += 1;
  return kept;
}

let idCounter = 0;

/** A fresh anchor id, unique across runs: prefix, a dash and a random UUID. */
export function newAnchorId(prefix = 'anchor') {
  checked('newAnchorId', () => {
    if (typeof prefix !== 'string') throw new TypeError(`prefix must be a string, got ${describe(prefix)}`);
  });
  const unique = globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function'
    ? globalThis.crypto.randomUUID()
    : `${Date.now().toString(36)}-${(++idCounter).toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
  return checked('newAnchorId', () => checkId(prefix ? `${prefix}-${unique}` : unique, 'prefix with the id'));
}

// >>eye layouts

/** One eye window over the whole page. */
export function monoLayout() {
  return [{x: 0, w: 1, shift: 0, crop: [...DEFAULT_CROP]}];
}

/**
 * Two eye windows side by side for a head-mounted viewer. lensShift (a
 * fraction of the page width) moves each eye's picture towards the middle
 * when positive, away from it when negative; the windows stay put.
 */
export function sideBySideLayout(lensShift = 0) {
  checked('sideBySideLayout', () => checkNumber(lensShift, 'lensShift'));
  return [
    {x: 0, w: 0.5, shift: lensShift, crop: [...DEFAULT_CROP]},
    {x: 0.5, w: 0.5, shift: -lensShift, crop: [...DEFAULT_CROP]},
  ];
}

// >>frames

const numberOr = (value, fallback = NaN) => (typeof value === 'number' ? value : fallback);
const numbersOf = (list, length) => {
  const out = new Array(length);
  for (let i = 0; i < length; i++) out[i] = numberOr(Array.isArray(list) ? list[i] : undefined);
  return out;
};

// Column-major 4x4 of the rigid transform with rotation q = [x, y, z, w] and translation p.
function poseMatrix(p, q) {
  const [x, y, z, w] = q;
  return [
    1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
    2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
    2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
    p[0], p[1], p[2], 1,
  ];
}

/** A position, an orientation quaternion [x, y, z, w] and the 4x4 column-major matrix of both. */
export class Pose {
  constructor(position, orientation) {
    this.position = position;
    this.orientation = orientation;
    this.matrix = poseMatrix(position, orientation);
  }
}

/** One anchor of a frame: its id and its pose in the world. */
export class Anchor extends Pose {
  constructor(id, position, orientation) {
    super(position, orientation);
    this.id = id;
  }
}

/**
 * The coarse depth grid: width x height samples, row by row from the top-left
 * of the camera image. values holds metres (0 where the host had no reading);
 * centimetres the host's whole numbers.
 */
export class DepthGrid {
  constructor(text, scale) {
    this.width = Math.max(0, Math.trunc(numberOr(text.w, 0)));
    this.height = Math.max(0, Math.trunc(numberOr(text.h, 0)));
    const samples = Array.isArray(text.d) ? text.d : [];
    const count = this.width * this.height;
    this.centimetres = new Int32Array(count);
    this.values = new Float32Array(count);
    for (let k = 0; k < count; k++) {
      const cm = numberOr(samples[k], 0);
      this.centimetres[k] = cm;
      this.values[k] = cm / 100;
    }
    this.scale = scale;
  }

  /** Metres at grid column i, row j; null outside the grid or where there is no reading. */
  at(i, j) {
    if (!(i >= 0 && i < this.width && j >= 0 && j < this.height)) return null;
    const metres = this.values[Math.trunc(j) * this.width + Math.trunc(i)];
    return metres > 0 ? metres : null;
  }

  /**
   * Metres at a point of the camera image in normalised coordinates (u from the
   * left edge, v from the top edge, both 0 to 1): the nearest sample, since
   * sample (i, j) lies at (i / width, j / height). null outside the image or
   * where there is no reading.
   */
  depthAtImage(u, v) {
    if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) return null;
    return this.at(Math.min(this.width - 1, Math.round(u * this.width)),
                   Math.min(this.height - 1, Math.round(v * this.height)));
  }

  /** Metres at a point in picture coordinates, the space of the hand joints (see pageToPicture). */
  depthAt(x, y) {
    return this.depthAtImage(x, 0.5 + (y - 0.5) * this.scale);
  }
}

/** A detected hand: its joints by name and in order, in picture coordinates, and its handedness. */
export class Hand {
  constructor(entries, handedness) {
    this.points = JOINT_NAMES.map((name, k) => {
      const entry = Array.isArray(entries[k]) ? entries[k] : [];
      return Object.freeze({name, x: numberOr(entry[0]), y: numberOr(entry[1])});
    });
    this.joints = Object.freeze(Object.fromEntries(this.points.map((point) => [point.name, point])));
    this.handedness = handedness === 'Left' || handedness === 'Right' ? handedness : null;
  }
}

function trackingOf(text) {
  switch (text) {
    case 'normal': return {state: 'normal', reason: null};
    case 'na': return {state: 'notAvailable', reason: null};
    case 'relocalizing': return {state: 'limited', reason: 'relocalizing'};
    case 'limited': return {state: 'limited', reason: 'other'};
    default: return {state: 'unknown', reason: null};
  }
}

/** One frame from the host, typed. raw is the object the host handed over. */
export class Frame {
  constructor(raw, index = 0, receivedAt = 0) {
    this.raw = raw;
    this.index = index;
    this.receivedAt = receivedAt;
    this.pose = new Pose(numbersOf(raw.p, 3), numbersOf(raw.q, 4));
    this.projection = numbersOf(raw.P, 16);
    this.scale = numberOr(raw.s, 1);
    this.trackingText = typeof raw.track === 'string' ? raw.track : '';
    this.tracking = trackingOf(this.trackingText);
    this.anchorList = (Array.isArray(raw.A) ? raw.A : [])
      .filter((entry) => Array.isArray(entry) && typeof entry[0] === 'string')
      .map((entry) => new Anchor(entry[0], numbersOf(entry.slice(1, 4), 3), numbersOf(entry.slice(4, 8), 4)));
    this.anchors = new Map();
    for (const a of this.anchorList) if (!this.anchors.has(a.id)) this.anchors.set(a.id, a);
    if ('D' in raw) this.depth = raw.D && typeof raw.D === 'object' ? new DepthGrid(raw.D, this.scale) : null;
    if ('h' in raw) this.hand = Array.isArray(raw.h) ? new Hand(raw.h, raw.hd) : null;
  }

  /** Page pixels of a world point in an eye window (see project). */
  project(point, eye, viewport) {
    return project(this, point, eye, viewport);
  }
}

/** The typed frame of a frame object (or its JSON text). */
export function parseFrame(raw, index = 0, receivedAt = 0) {
  const object = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (!isPlainObject(object)) throw new TypeError(`a frame must be an object, got ${describe(object)}`);
  return new Frame(object, index, receivedAt);
}

// >>geometry

/** The page's viewport in CSS pixels: the area the camera picture fills. */
export function pageViewport() {
  return {width: globalThis.innerWidth, height: globalThis.innerHeight};
}

// An eye layout with its defaults filled in, as the host reads it.
const eyeOf = (eye) => (eye = eye || {}, {
  x: numberOr(eye.x, 0),
  w: numberOr(eye.w, 1),
  shift: numberOr(eye.shift, 0),
  crop: eye.crop && eye.crop.length >= 4 ? eye.crop : DEFAULT_CROP,
});

/**
 * The window of an eye on the page, in CSS pixels, as the host clips it: it
 * starts inside the page, ends at its right edge at the latest, and is at
 * least one pixel wide; it spans the page's full height.
 */
export function eyeWindow(eye, viewport = pageViewport()) {
  eye = eyeOf(eye);
  const W = viewport.width;
  let left = W * eye.x;
  if (!(left < W - 1)) left = W - 1;
  if (left < 0) left = 0;
  let width = W * eye.w;
  if (!(width < W - left)) width = W - left;
  width = Math.max(width, 1);
  return {left, top: 0, width, height: viewport.height};
}

/** The index of the first eye whose window holds page point x, or -1. */
export function eyeAt(eyes, x, viewport = pageViewport()) {
  for (let i = 0; i < eyes.length; i++) {
    const window = eyeWindow(eyes[i], viewport);
    if (x >= window.left && x < window.left + window.width) return i;
  }
  return -1;
}

/**
 * Page pixels of a point in picture coordinates: x across the camera image
 * from its left (0) to its right edge (1), y down the picture as the host
 * shows it, from its top (0) to its bottom (1). The host shows the central
 * band of the image, frame.scale of its height, so y = (v - 0.5) / scale + 0.5
 * for an image point v from the top. Hand joints come in these coordinates.
 */
export function pictureToPage(frame, x, y, eye, viewport = pageViewport()) {
  eye = eyeOf(eye);
  const s = frame.scale, [c0, c1, c2, c3] = eye.crop;
  const bandX = (x - c0) / c2;
  const bandY = (0.5 + (y - 0.5) * s - c1) / c3;
  const W = viewport.width;
  return {
    x: W * (eye.x + eye.shift) + bandX * W * eye.w,
    y: ((bandY - 0.5) / s + 0.5) * viewport.height,
  };
}

/** Picture coordinates of a page point in an eye window: the inverse of pictureToPage. */
export function pageToPicture(frame, pageX, pageY, eye, viewport = pageViewport()) {
  eye = eyeOf(eye);
  const s = frame.scale, [c0, c1, c2, c3] = eye.crop;
  const W = viewport.width;
  const bandX = (pageX - W * (eye.x + eye.shift)) / (W * eye.w);
  const bandY = 0.5 + (pageY / viewport.height - 0.5) * s;
  return {x: c0 + bandX * c2, y: (c1 + bandY * c3 - 0.5) / s + 0.5};
}

/**
 * Where a world point [x, y, z] is drawn on the page in an eye window: {x, y}
 * in CSS pixels, depth (metres in front of the camera) and inside (whether
 * the point falls within the eye's window and the page). null when the point
 * is not in front of the camera (behind it, or within a micrometre of its plane).
 */
export function project(frame, point, eye, viewport = pageViewport()) {
  eye = eyeOf(eye);
  const m = frame.pose.matrix, P = frame.projection;
  const dx = point[0] - m[12], dy = point[1] - m[13], dz = point[2] - m[14];
  // World to camera: the transpose of the pose's rotation.
  const cx = m[0] * dx + m[1] * dy + m[2] * dz;
  const cy = m[4] * dx + m[5] * dy + m[6] * dz;
  const cz = m[8] * dx + m[9] * dy + m[10] * dz;
  const clipX = P[0] * cx + P[4] * cy + P[8] * cz + P[12];
  const clipY = P[1] * cx + P[5] * cy + P[9] * cz + P[13];
  const clipW = P[3] * cx + P[7] * cy + P[11] * cz + P[15];
  if (!(-cz > MIN_DEPTH && clipW > 0)) return null;
  const nx = clipX / clipW, ny = clipY / clipW;
  const page = pictureToPage(frame, (nx + 1) / 2, (1 - ny) / 2, eye, viewport);
  const window = eyeWindow(eye, viewport);
  page.depth = -cz;
  page.inside = page.x >= window.left && page.x <= window.left + window.width && page.y >= 0 && page.y <= viewport.height;
  return page;
}

/**
 * The world ray through a page point of an eye window: origin (the camera's
 * position) and direction (a unit vector). A point at distance d along it is
 * origin + d * direction.
 */
export function viewRay(frame, pageX, pageY, eye, viewport = pageViewport()) {
  const picture = pageToPicture(frame, pageX, pageY, eye, viewport);
  const nx = 2 * picture.x - 1, ny = 1 - 2 * picture.y;
  const P = frame.projection, z = -1;
  // Camera-space (X, Y, -1) that projects to (nx, ny): two linear equations.
  const a = P[0] - nx * P[3], b = P[4] - nx * P[7], e = nx * (P[11] * z + P[15]) - (P[8] * z + P[12]);
  const c = P[1] - ny * P[3], d = P[5] - ny * P[7], f = ny * (P[11] * z + P[15]) - (P[9] * z + P[13]);
  const det = a * d - b * c;
  const X = (e * d - b * f) / det, Y = (a * f - e * c) / det;
  const m = frame.pose.matrix;
  const direction = [
    m[0] * X + m[4] * Y + m[8] * z,
    m[1] * X + m[5] * Y + m[9] * z,
    m[2] * X + m[6] * Y + m[10] * z,
  ];
  const length = Math.hypot(...direction);
  return {origin: [m[12], m[13], m[14]], direction: direction.map((v) => v / length)};
}

// >>subscription

const listeners = new Set();
let pageFrameFunction = null;  // a frame function the page set on window.oryxNative itself
let installed = false;
let native = null;
let framesReceived = 0;
let latestRaw = null;
let latestAt = 0;
let latestFrame = null;

const report = (error) => {
  if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
  else setTimeout(() => { throw error; });
};

function receive(raw) {
  framesReceived += 1;
  latestRaw = raw;
  placedSinceFrame = 0;
  removedSinceFrame.clear();
  latestAt = performance.now();
  latestFrame = null;
  if (pageFrameFunction) {
    try {
      pageFrameFunction(raw);
    } catch (error) {
      report(error);
    }
  }
  if (listeners.size === 0) return;
  const frame = latest();
  if (!frame) return;
  for (const listener of [...listeners]) {
    try {
      listener(frame);
    } catch (error) {
      report(error);
    }
  }
}

function latest() {
  if (latestFrame || latestRaw === null) return latestFrame;
  try {
    latestFrame = parseFrame(latestRaw, framesReceived, latestAt);
  } catch (error) {
    latestRaw = null;
    report(error);
  }
  return latestFrame;
}

// Keeps the frame function of a page's oryxNative object: it is called first
// with the host's object.
function keepPageFunction(object) {
  const f = object && object.frame;
  if (typeof f === 'function' && f !== receive) pageFrameFunction = f.bind(object);
}

// Makes object's frame member the SDK's receiver, keeping the page's function
// there and taking a later assignment to it as the page's new function. False
// when the object cannot take that (not an object, frozen, a fixed member).
function adopt(object) {
  if (!object || typeof object !== 'object' || !Object.isExtensible(object)) return false;
  const own = Object.getOwnPropertyDescriptor(object, 'frame');
  if (own && !own.configurable) return false;
  keepPageFunction(object);
  Object.defineProperty(object, 'frame', {
    configurable: true,
    enumerable: true,
    get: () => receive,
    set: (f) => { pageFrameFunction = typeof f === 'function' && f !== receive ? f.bind(object) : null; },
  });
  native = object;
  return true;
}

function install() {
  if (installed) return;
  installed = true;
  const existing = globalThis.oryxNative;
  if (!adopt(existing)) {
    keepPageFunction(existing);
    adopt({});
  }
  // A new window.oryxNative is adopted in turn. A page that declared it with
  // var cannot have it redefined: then only assignments to its frame are kept.
  const global = Object.getOwnPropertyDescriptor(globalThis, 'oryxNative');
  if (!global || global.configurable) {
    Object.defineProperty(globalThis, 'oryxNative', {
      configurable: true,
      enumerable: true,
      get: () => native,
      set: (value) => { if (!adopt(value)) keepPageFunction(value); },
    });
  } else if (global.writable) {
    globalThis.oryxNative = native;
  }
}

/**
 * Calls listener with every frame from now on (a Frame). Returns a function
 * that stops it. Listeners run in the order they were added; one that throws
 * is reported and does not keep the others from running.
 */
export function onFrame(listener) {
  checked('onFrame', () => {
    if (typeof listener !== 'function') throw new TypeError(`listener must be a function, got ${describe(listener)}`);
  });
  install();
  const entry = (frame) => listener(frame);
  listeners.add(entry);
  return () => listeners.delete(entry);
}

// >>the namespace

const Kestrel = Object.freeze({
  /** True when the page runs in the host. */
  get available() { return isAvailable(); },
  /** Frames the host has handed over since onFrame was first called. */
  get framesReceived() { return framesReceived; },
  /** The latest frame, or null before the first. */
  get latestFrame() { return latest(); },
  start, stop, resetMap, layout, anchor, removeAnchor, newAnchorId,
  onFrame, parseFrame,
  monoLayout, sideBySideLayout, pageViewport, eyeWindow, eyeAt,
  project, pictureToPage, pageToPicture, viewRay,
  Frame, Pose, Anchor, DepthGrid, Hand, KestrelUnavailableError,
  JOINT_NAMES, HAND_BONES, HAND_MIN_CONFIDENCE, MAX_EYES, MAX_ID_LENGTH, MAX_ANCHORS,
});

export default Kestrel;
