// Typings of the Kestrel page SDK (kestrel.js) and of the host's protocol:
// the frame object the host hands window.oryxNative.frame, and the command
// bodies a page posts on window.webkit.messageHandlers.oryx. docs/sdk.md is
// the SDK's reference, docs/guide.md the protocol's.
//
// Including this file in a TypeScript program also declares the protocol's
// globals, so a page that talks to the host directly, without the SDK,
// compiles under --strict too.

// >>the frame object as the host writes it

/** A number of the frame text: null where the host's value was not finite (which should not happen). */
export type FrameNumber = number | null;

/** "track" as the host writes it. */
export type TrackText = 'normal' | 'limited' | 'relocalizing' | 'na';

/** How the host labels a hand: the mirror of the detector's side. */
export type Handedness = 'Left' | 'Right';

export type RawPosition = [x: FrameNumber, y: FrameNumber, z: FrameNumber];
export type RawQuaternion = [x: FrameNumber, y: FrameNumber, z: FrameNumber, w: FrameNumber];
/** 16 numbers, column-major: element (row r, column c) at index 4c + r. */
export type RawMatrix = [
  FrameNumber, FrameNumber, FrameNumber, FrameNumber,
  FrameNumber, FrameNumber, FrameNumber, FrameNumber,
  FrameNumber, FrameNumber, FrameNumber, FrameNumber,
  FrameNumber, FrameNumber, FrameNumber, FrameNumber,
];
/** One anchor of "A": its id, position and orientation quaternion. */
export type RawAnchor = [
  id: string,
  px: FrameNumber, py: FrameNumber, pz: FrameNumber,
  qx: FrameNumber, qy: FrameNumber, qz: FrameNumber, qw: FrameNumber,
];

/** "D": 64 x 48 whole centimetres, row by row from the camera image's top-left; 0 where there is no reading. */
export interface RawDepthGrid {
  w: 64;
  h: 48;
  /** 3072 samples; never null (a depth that is not finite is written 0). */
  d: number[];
}

/** One hand joint: x across the camera image (0 to 1), y down the picture as shown; neither clamped. */
export type RawJoint = [x: number, y: number];
/** The 21 joints in the order of JOINT_NAMES. */
export type RawHandJoints = [
  RawJoint,
  RawJoint, RawJoint, RawJoint, RawJoint,
  RawJoint, RawJoint, RawJoint, RawJoint,
  RawJoint, RawJoint, RawJoint, RawJoint,
  RawJoint, RawJoint, RawJoint, RawJoint,
  RawJoint, RawJoint, RawJoint, RawJoint,
];

/** The members every frame has. */
export interface RawFrameCommon {
  /** Camera position in the world, metres. */
  p: RawPosition;
  /** Camera orientation: turns camera axes into world axes. */
  q: RawQuaternion;
  /** Projection for the whole page. */
  P: RawMatrix;
  /** The share of the camera image's height the picture shows. */
  s: FrameNumber;
  track: TrackText;
  A: RawAnchor[];
  /** Only on frames that carry a depth grid; null when the host could not read the depth map. */
  D?: RawDepthGrid | null;
}

/**
 * The frame object the host hands window.oryxNative.frame. "h" comes only
 * with hand news: the joints with "hd", or null (no usable hand, and no "hd").
 */
export type RawFrame = RawFrameCommon & (
  | { h?: undefined; hd?: undefined }
  | { h: null; hd?: undefined }
  | { h: RawHandJoints; hd: Handedness | null }
);

// >>the command bodies the host accepts

/** One eye window of a layout command; a field left out takes the host's default (0, 1, 0, [0, 0, 1, 1]). */
export interface CommandEye {
  x?: number;
  w?: number;
  shift?: number;
  /** [left, top, width, height] of the camera image. */
  crop?: readonly [number, number, number, number];
}

/** A body to post on window.webkit.messageHandlers.oryx; the host ignores any other. */
export type Command =
  | { type: 'start' }
  | { type: 'stop' }
  | { type: 'resetMap' }
  | { type: 'layout'; eyes: readonly CommandEye[] }
  | { type: 'anchor'; id: string; p: readonly [number, number, number]; q: readonly [number, number, number, number] }
  | { type: 'removeAnchor'; id: string };

/** What a page sets as window.oryxNative: the host calls frame once per camera frame. */
export interface OryxNative {
  frame: (frame: RawFrame) => void;
}

/** The host's message handler for the channel "oryx". */
export interface OryxMessageHandler {
  postMessage(body: Command): void;
}

declare global {
  /** Called by the host as window.oryxNative&&window.oryxNative.frame(FRAME); undefined until the page sets it. */
  var oryxNative: OryxNative | undefined;
  /**
   * The host's message handlers. Declared present since a page runs in the
   * host; elsewhere it is missing (Kestrel.available tells).
   */
  var webkit: { readonly messageHandlers: { readonly oryx: OryxMessageHandler } };
  /** The frame object, for pages without modules. */
  type OryxFrame = RawFrame;
  /** A command body, for pages without modules. */
  type OryxCommand = Command;
}

// >>the SDK

/** Three numbers: x, y, z in metres (world: gravity-aligned, +y up). */
export type Vec3 = readonly [x: number, y: number, z: number];
/** A rotation quaternion x, y, z, w (scalar last). */
export type Quat = readonly [x: number, y: number, z: number, w: number];
/** A 4x4 matrix in column-major order: element (row r, column c) at index 4c + r. */
export type Mat4 = readonly [
  number, number, number, number,
  number, number, number, number,
  number, number, number, number,
  number, number, number, number,
];
/** Numbers handed to the SDK: an array or a typed array (its length is checked when it matters). */
export type NumberList = readonly number[] | Float32Array | Float64Array;

/** The 21 hand joints in the order the host sends them. */
export const JOINT_NAMES: readonly [
  'wrist',
  'thumbCMC', 'thumbMP', 'thumbIP', 'thumbTip',
  'indexMCP', 'indexPIP', 'indexDIP', 'indexTip',
  'middleMCP', 'middlePIP', 'middleDIP', 'middleTip',
  'ringMCP', 'ringPIP', 'ringDIP', 'ringTip',
  'littleMCP', 'littlePIP', 'littleDIP', 'littleTip',
];
export type JointName = (typeof JOINT_NAMES)[number];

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

/**
 * The tracking state of a frame. 'unknown' only for a frame text the host did
 * not write (parseFrame of a text with another "track").
 */
export type Tracking =
  | { state: 'normal'; reason: null }
  /** 'relocalizing' while the host looks for itself in a stored map; 'other' for any other limited tracking. */
  | { state: 'limited'; reason: 'relocalizing' | 'other' }
  | { state: 'notAvailable'; reason: null }
  | { state: 'unknown'; reason: null };
export type TrackingState = Tracking['state'];

export class Pose {
  /** Keeps position and orientation as given; matrix is made from them. */
  constructor(position: Vec3, orientation: Quat);
  readonly position: Vec3;
  readonly orientation: Quat;
  /** The 4x4 column-major matrix: for the camera, camera to world. */
  readonly matrix: Mat4;
}

export class Anchor extends Pose {
  constructor(id: string, position: Vec3, orientation: Quat);
  readonly id: string;
}

/** Made by the SDK from a frame's "D". */
export class DepthGrid {
  private constructor();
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

/** A hand joint in picture coordinates. */
export interface Joint { readonly name: JointName; readonly x: number; readonly y: number; }

/** Made by the SDK from a frame's "h" and "hd". */
export class Hand {
  private constructor();
  /** The 21 joints in the host's order (JOINT_NAMES), in picture coordinates. */
  readonly points: readonly [
    Joint,
    Joint, Joint, Joint, Joint,
    Joint, Joint, Joint, Joint,
    Joint, Joint, Joint, Joint,
    Joint, Joint, Joint, Joint,
    Joint, Joint, Joint, Joint,
  ];
  readonly joints: Readonly<Record<JointName, Joint>>;
  /** As the host labels the hand. */
  readonly handedness: Handedness | null;
}

/** A frame from the host, typed. Numbers the host wrote as null are NaN here. */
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
  /** "track" as sent. */
  readonly trackingText: TrackText;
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

/** Thrown by a command when the page is not running in the Kestrel host. */
export class KestrelUnavailableError extends Error {}

export const HAND_BONES: readonly (readonly [JointName, JointName])[];
export const HAND_MIN_CONFIDENCE: number;
export const MAX_EYES: number;
/** The longest anchor id the host keeps, in bytes of UTF-8. */
export const MAX_ID_LENGTH: number;
/** The most anchors the host keeps for a page (those of a loaded map included). */
export const MAX_ANCHORS: number;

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
/** A Frame of a frame object or of its JSON text. */
export function parseFrame(raw: RawFrame | string, index?: number, receivedAt?: number): Frame;

export function pageViewport(): Viewport;
export function eyeWindow(eye?: EyeLayout, viewport?: Viewport): EyeWindow;
export function eyeAt(eyes: readonly EyeLayout[], x: number, viewport?: Viewport): number;
export function project(frame: Frame, point: NumberList, eye?: EyeLayout, viewport?: Viewport): ProjectedPoint | null;
export function pictureToPage(frame: Frame, x: number, y: number, eye?: EyeLayout, viewport?: Viewport): PagePoint;
export function pageToPicture(frame: Frame, pageX: number, pageY: number, eye?: EyeLayout, viewport?: Viewport): PagePoint;
export function viewRay(frame: Frame, pageX: number, pageY: number, eye?: EyeLayout, viewport?: Viewport): Ray;

/** Every function and class on one frozen object. */
declare const Kestrel: {
  readonly available: boolean;
  readonly framesReceived: number;
  readonly latestFrame: Frame | null;
  readonly start: typeof start;
  readonly stop: typeof stop;
  readonly resetMap: typeof resetMap;
  readonly layout: typeof layout;
  readonly anchor: typeof anchor;
  readonly removeAnchor: typeof removeAnchor;
  readonly newAnchorId: typeof newAnchorId;
  readonly onFrame: typeof onFrame;
  readonly parseFrame: typeof parseFrame;
  readonly monoLayout: typeof monoLayout;
  readonly sideBySideLayout: typeof sideBySideLayout;
  readonly pageViewport: typeof pageViewport;
  readonly eyeWindow: typeof eyeWindow;
  readonly eyeAt: typeof eyeAt;
  readonly project: typeof project;
  readonly pictureToPage: typeof pictureToPage;
  readonly pageToPicture: typeof pageToPicture;
  readonly viewRay: typeof viewRay;
  readonly Frame: typeof Frame;
  readonly Pose: typeof Pose;
  readonly Anchor: typeof Anchor;
  readonly DepthGrid: typeof DepthGrid;
  readonly Hand: typeof Hand;
  readonly KestrelUnavailableError: typeof KestrelUnavailableError;
  readonly JOINT_NAMES: typeof JOINT_NAMES;
  readonly HAND_BONES: typeof HAND_BONES;
  readonly HAND_MIN_CONFIDENCE: number;
  readonly MAX_EYES: number;
  readonly MAX_ID_LENGTH: number;
  readonly MAX_ANCHORS: number;
};
export default Kestrel;
