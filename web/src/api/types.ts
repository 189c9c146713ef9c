// Records exchanged with the controller's HTTP API and event stream.

export interface Envelope<T = unknown> {
  code: number;
  message?: string;
  data?: T;
}

export interface Joint {
  id: string;
  name: string;
  min: number;
  max: number;
  default: number;
  unit?: string;
  group?: string;
}

export interface ControlMode {
  id: string;
  name: string;
  jointRefs: string[];
}

export interface FrameMapping { joint: string; byteIndex: number }
export interface FrameSpec { mode: string; commandCode: number; length: number; mapping: FrameMapping[] }

export interface ReadSpec {
  kind: string;
  len: number;
  label?: string;
  unit?: string;
  writable?: boolean;
  labels?: string[];
  commands?: string[];
}

export interface CANCommandSpec {
  id: string;
  code: number;
  name: string;
  category: string;
  description?: string;
  read?: { payload?: number[] };
  write?: { prefix?: number[]; fields?: string[]; defaults?: number[]; fixed?: number[]; min?: number; max?: number };
  response?: { mode: string; format?: string; match?: string; length?: number; frameCount?: number; timeoutMs?: number };
  dangerous?: boolean;
}

export interface CANTactileSpec { rows: number; cols: number; indexMode: string; commands: string[] }

export interface CANSpec {
  idLeft: string;
  idRight: string;
  interFrameDelayMs?: number;
  frames: FrameSpec[] | null;
  reads?: ReadSpec[];
  tactile?: CANTactileSpec;
  commands?: CANCommandSpec[];
}

export interface TactileSensorSpec { id: number; name?: string; rows?: number; cols?: number; unit?: string }
export interface TactileSpec { fingers?: number; rows?: number; cols?: number; dynamic?: boolean; sensors?: TactileSensorSpec[] }

export interface CANFDSpec {
  adapter: string;
  protocol?: string;
  frame?: { extended: boolean; brs: boolean; padding?: string };
  reads?: ReadSpec[];
  positionWritePolicy?: string;
  tactile?: TactileSpec;
}

export type Capability =
  | 'setJoints' | 'setSpeed' | 'setTorque' | 'clearErrors' | 'enable'
  | 'deviceInfo' | 'query' | 'tactile' | 'canCommands';

export interface Descriptor {
  model: string;
  family: 'can' | 'canfd';
  displayName: string;
  color?: string;
  /** Which end of the raw range of the bending joints is the open hand. */
  openAt?: 'min' | 'max';
  capabilities: Capability[] | null;
  joints: Joint[] | null;
  controlModes?: ControlMode[];
  can?: CANSpec;
  canfd?: CANFDSpec;
}

export type Side = 'left' | 'right' | 'unknown';

export interface Configuration { model: string; side: string }

export interface Device {
  iface: string;
  idPath?: string;
  backend?: string;
  protocol: string;
  model: string;
  side: Side | string;
  detectedModel?: string;
  detectedSide?: string;
  override?: Configuration;
  nodeId?: number;
  online: boolean;
}

export interface StateReading { kind: string; values: number[] }

export interface Tactile {
  finger: number;
  sensorId?: number;
  sensorType?: string;
  name?: string;
  unit?: string;
  totalLength?: number;
  flags?: number;
  rows: number;
  cols: number;
  online: boolean;
  data: number[] | null;
}

export interface DeviceInfo {
  model: string;
  serialNumber?: string;
  softwareVersion?: string;
  hardwareVersion?: string;
  handSide?: string;
  nodeId?: number;
  voltageRange?: string;
  mcuUid?: string;
  deviceUid?: string;
  protocol?: string;
  protocolVersion?: string;
  interfaceHardwareVersion?: string;
  adapterHardwareVersion?: string;
  controlHardwareVersion?: string;
  bootloaderVersion?: string;
  mechanicalVersion?: string;
  buildTime?: string;
  supportedInterfaces?: string;
}

export interface CANCommandFrame { id: number; data: number[] }
export interface CANCommandResult { commandId: string; code: number; frames: CANCommandFrame[] | null; text?: string }

export interface GestureStep { mode?: string; values: Record<string, number>; holdMs?: number }
export interface Gesture { name: string; models: Record<string, { steps: GestureStep[] }> }

export interface DanceStep { mode?: string; values: Record<string, number>; durationMs?: number }
export interface DanceModelData {
  steps?: DanceStep[];
  stepsBySide?: Record<string, DanceStep[]>;
  afterRound?: string;
}
export interface Dance { name: string; revision?: number; models: Record<string, DanceModelData> }

export interface DanceTarget { iface: string; stepInterval: number }
export interface DanceSchedule { mode: string; gapMs: number; modelOrder?: string[] }
export interface DanceParams { loopCount: number; loopInterval: number }
export interface PlayDanceRequest {
  targets: DanceTarget[];
  loopCount: number;
  loopInterval: number;
  schedule?: DanceSchedule;
}
export interface TargetGroup { model: string; targets: string[] }
export interface DanceStatus {
  state: 'playing' | 'stopped';
  name?: string;
  params: DanceParams;
  perModelStepInterval?: Record<string, number>;
  targets?: string[];
  startedAt?: string; // absent while stopped
  schedule: DanceSchedule;
  groups?: TargetGroup[];
  currentModel?: string;
  currentTargets?: string[];
  currentRound?: number;
  /** Per interface: the round it plays and the step it last sent. Only in
   * fetched status (it changes every step, so events leave it out). */
  progress?: Record<string, StepProgress>;
}
export interface StepProgress { round: number; step: number; steps: number }

export interface CANLogEntry {
  time: string;
  iface: string;
  model?: string;
  dir: 'TX' | 'RX';
  id: number;
  ext: boolean;
  dlc: number;
  data: string;
}

export interface ControllerInfo {
  id?: string;
  name?: string;
  apiVersion: string;
  version: string;
  os: string;
  secure: boolean;
  fingerprint?: string;
  authRequired: boolean;
  pairingAvailable: boolean;
  pairedClients: number;
}

export interface PairedClient { id: string; name: string; createdAt: string }
export interface PairCredential { client: PairedClient; token: string }
export interface Session { id: string; name: string; local: boolean; sharedControl: boolean }

export type ControllerEvent =
  | { type: 'devices'; data: Device[] }
  | { type: 'canlog'; data: CANLogEntry }
  | { type: 'dance-status'; data: DanceStatus }
  | { type: 'estop'; data: StopState }
  | { type: 'dropped'; data: DroppedEvents }
  | { type: 'controller-online'; data: ControllerOnline }
  | { type: 'cloud-driver'; data: CloudDriver }
  | { type: 'controllers-changed'; data: null };

/** A user signed in at the cloud sent a motion request for the hand on `iface`. */
export interface CloudDriver { iface: string; user: string }

/**
 * Sent by the cloud on a controller's event stream: once right after
 * subscribing (without `deviceId`), then whenever the controller connects
 * or goes away.
 */
export interface ControllerOnline { deviceId?: string; online: boolean }

// The cloud service's records.
export interface CloudAccount { id: string; username: string; displayName: string; role: 'admin' | 'operator' | string; createdAt: string }
export interface CloudSession { account: CloudAccount; token: string }
export type CloudRole = 'owner' | 'control' | 'view';
export interface CloudDevice {
  id: string; name: string; os?: string; arch?: string; version?: string; createdAt: string; online: boolean;
  /** This account's role at the controller. */
  role?: CloudRole;
}
export interface CloudMember { accountId: string; username: string; displayName: string; role: CloudRole; lastActiveAt?: string }
export interface CloudAuditEntry {
  id: string; time: string; action: string; accountId?: string; username?: string; deviceId?: string;
  detail?: string; status?: number; address?: string;
}
export interface CloudAuditPage { entries: CloudAuditEntry[] | null; next?: string }
/** The controller's own view of its cloud link. */
export interface CloudLink { enrolled: boolean; cloudUrl?: string; connected: boolean }
/** One of the signed-in account's sessions (never its token). */
export interface CloudSessionInfo { id: string; createdAt?: string; lastUsedAt?: string; expiresAt: string; address?: string; client?: string; current?: boolean }
/** An account as administrators list it. */
export interface CloudUser extends CloudAccount { disabled: boolean }
/** An invite not used yet. */
export interface CloudInvite { id: string; createdBy: string; expiresAt: string }
/** An invite, enrolment or share code and when it stops working. */
export interface CloudCode { code: string; expiresAt: string }

/** What the controller last set on a hand (each member once set). */
export interface HandSettings {
  speed?: { values: number[]; at: string };
  torque?: { values: number[]; at: string };
  enabled?: { value: boolean; at: string };
}

/** The latched stop of the controller. */
export interface StopState { engaged: boolean }
/** Sent in place of the events a page too slow to keep up missed: how many
 * in all and how many of them were CAN log entries. */
export interface DroppedEvents { count: number; canlog: number }
