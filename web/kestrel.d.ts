// Typings of the Kestrel page SDK (kestrel.js). docs/sdk.md is the reference.

/** Three numbers: x, y, z in metres (world: gravity-aligned, +y up). */
export type Vec3 = readonly [number, number, number];
/** A rotation quaternion x, y, z, w (scalar last). */
export type Quat = readonly [number, number, number, number];
/** A 4x4 matrix in column-major order: element (row r, column c) at index 4c + r. */
export type Mat4 = readonly number[];
/** Numbers handed to the SDK: an array or a typed array (its length is checked when it matters). */
export type NumberList = readonly number[] | Float32Array | Float64Array;

export type JointName =
  | 'wrist'
  | 'thumbCMC' | 'thumbMP' | 'thumbIP' | 'thumbTip'
  | 'indexMCP' | 'indexPIP' | 'indexDIP' | 'indexTip'
  | 'middleMCP' | 'middlePIP' | 'middleDIP' | 'middleTip'
  | 'ringMCP' | 'ringPIP' | 'ringDIP' | 'ringTip'
  | 'littleMCP' | 'littlePIP' | 'littleDIP' | 'littleTip';

/** One eye window: x, w and shift are fractions of the page width; crop is [left, top, width, height] of the camera image. */
export interface EyeLayout {
  x?: number;
  w?: number;
  shift?: number;
  crop?: NumberList;
}
/** An eye layout with every field given, as layout() sends it. */
export interface FullEyeLayout {
  x: number;
  w: number;
  shift: number;
  crop: [number, number, number, number];
}

export interface Viewport { width: number; height: number; }
export interface PagePoint { x: number; y: number; }
export interface ProjectedPoint extends PagePoint {
  /** Metres in front of the camera. */
  depth: number;
  /** Whether the point falls in the eye's window and within the page's height. */
  inside: boolean;
}
export interface EyeWindow { left: number; top: number; width: number; height: number; }
export interface Ray { origin: [number, number, number]; direction: [number, number, number]; }

export type TrackingState = 'normal' | 'limited' | 'notAvailable' | 'unknown';
export interface Tracking {
  state: TrackingState;
  /** 'relocalizing', or 'other' for any other limited tracking (initialising, fast motion, few features); null unless limited. */
  reason: 'relocalizing' | 'other' | null;
}

export class Pose {
  constructor(position: NumberList, orientation: NumberList);
  readonly position: Vec3;
  readonly orientation: Quat;
  /** The 4x4 column-major matrix: for the camera, camera to world. */
  readonly matrix: Mat4;
}

export class Anchor extends Pose {
  constructor(id: string, position: NumberList, orientation: NumberList);
  readonly id: string;
}

export class DepthGrid {
  /** Samples across (64 from the host). */
  readonly width: number;
  /** Sample rows (48 from the host). */
  readonly height: number;
  /** Metres, row by row from the image's top-left; 0 where there is no reading. */
  readonly values: Float32Array;
  /** The host's whole centimetres. */
  readonly centimetres: Int32Array;
  /** The frame's vertical scale, used by depthAt. */
  readonly scale: number;
  /** Metres at grid column i, row j, or null (outside, or no reading). */
  at(i: number, j: number): number | null;
  /** Metres nearest a camera image point (u, v from its top-left, 0 to 1), or null. */
  depthAtImage(u: number, v: number): number | null;
  /** Metres nearest a point in picture coordinates (the hand joints' space), or null. */
  depthAt(x: number, y: number): number | null;
}

export interface Joint { readonly name: JointName; readonly x: number; readonly y: number; }

export class Hand {
  /** The 21 joints in the host's order (JOINT_NAMES), in picture coordinates. */
  readonly points: readonly Joint[];
  readonly joints: Readonly<Record<JointName, Joint>>;
  /** As the host labels the hand. */
  readonly handedness: 'Left' | 'Right' | null;
}

export class Frame {
  constructor(raw: RawFrame, index?: number, receivedAt?: number);
  /** The object the host handed over. */
  readonly raw: RawFrame;
  /** 1 for the first frame the page received, and so on (0 when parsed by hand). */
  readonly index: number;
  /** performance.now() when it came. */
  readonly receivedAt: number;
  /** The camera: position, orientation and the camera-to-world matrix. */
  readonly pose: Pose;
  /** "P": the projection for the whole page, column-major. */
  readonly projection: Mat4;
  /** "s": the share of the camera image's height the picture shows. */
  readonly scale: number;
  /** "track" as sent: 'normal', 'limited', 'relocalizing' or 'na'. */
  readonly trackingText: string;
  readonly tracking: Tracking;
  /** The frame's anchors by id (the first of each id). */
  readonly anchors: ReadonlyMap<string, Anchor>;
  /** Every anchor of the frame, in the host's order. */
  readonly anchorList: readonly Anchor[];
  /** Only on frames that carry a depth grid; null when the host could not read the depth map. */
  readonly depth?: DepthGrid | null;
  /** Only on frames that carry hand news: a Hand, or null when the latest detection found none. */
  readonly hand?: Hand | null;
  project(point: NumberList, eye?: EyeLayout, viewport?: Viewport): ProjectedPoint | null;
}

/** The frame object as the host hands it to window.oryxNative.frame. */
export interface RawFrame {
  p: number[];
  q: number[];
  P: number[];
  s: number;
  track: string;
  A: [string, number, number, number, number, number, number, number][];
  D?: { w: number; h: number; d: number[] } | null;
  h?: [number, number][] | null;
  hd?: 'Left' | 'Right' | null;
}

export class KestrelUnavailableError extends Error {}

export const JOINT_NAMES: readonly JointName[];
export const HAND_BONES: readonly (readonly [JointName, JointName])[];
export const HAND_MIN_CONFIDENCE: number;
export const MAX_EYES: number;
export const MAX_ID_LENGTH: number;

export function isAvailable(): boolean;
export function start(): void;
export function stop(): void;
export function resetMap(): void;
export function layout(eyes: readonly EyeLayout[]): FullEyeLayout[];
export function anchor(id: string, position: NumberList, orientation?: NumberList): string;
export function removeAnchor(id: string): void;
export function newAnchorId(prefix?: string): string;

export function monoLayout(): FullEyeLayout[];
export function sideBySideLayout(lensShift?: number): FullEyeLayout[];

export function onFrame(listener: (frame: Frame) => void): () => void;
export function parseFrame(raw: RawFrame | string, index?: number, receivedAt?: number): Frame;

export function pageViewport(): Viewport;
export function eyeWindow(eye?: EyeLayout, viewport?: Viewport): EyeWindow;
export function eyeAt(eyes: readonly EyeLayout[], x: number, viewport?: Viewport): number;
export function project(frame: Frame, point: NumberList, eye?: EyeLayout, viewport?: Viewport): ProjectedPoint | null;
export function pictureToPage(frame: Frame, x: number, y: number, eye?: EyeLayout, viewport?: Viewport): PagePoint;
export function pageToPicture(frame: Frame, pageX: number, pageY: number, eye?: EyeLayout, viewport?: Viewport): PagePoint;
export function viewRay(frame: Frame, pageX: number, pageY: number, eye?: EyeLayout, viewport?: Viewport): Ray;

declare const Kestrel: {
  readonly available: boolean;
  readonly framesReceived: number;
  readonly latestFrame: Frame | null;
  start: typeof start;
  stop: typeof stop;
  resetMap: typeof resetMap;
  layout: typeof layout;
  anchor: typeof anchor;
  removeAnchor: typeof removeAnchor;
  newAnchorId: typeof newAnchorId;
  onFrame: typeof onFrame;
  parseFrame: typeof parseFrame;
  monoLayout: typeof monoLayout;
  sideBySideLayout: typeof sideBySideLayout;
  pageViewport: typeof pageViewport;
  eyeWindow: typeof eyeWindow;
  eyeAt: typeof eyeAt;
  project: typeof project;
  pictureToPage: typeof pictureToPage;
  pageToPicture: typeof pageToPicture;
  viewRay: typeof viewRay;
  Frame: typeof Frame;
  Pose: typeof Pose;
  Anchor: typeof Anchor;
  DepthGrid: typeof DepthGrid;
  Hand: typeof Hand;
  KestrelUnavailableError: typeof KestrelUnavailableError;
  JOINT_NAMES: typeof JOINT_NAMES;
  HAND_BONES: typeof HAND_BONES;
  HAND_MIN_CONFIDENCE: number;
  MAX_EYES: number;
  MAX_ID_LENGTH: number;
};
export default Kestrel;
