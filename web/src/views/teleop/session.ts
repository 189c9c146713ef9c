// One teleoperation session: camera, tracker, retargeting, smoothing and
// sending, with signals for everything the view shows.
import { signal } from '@preact/signals';
import type { Hands, Results } from '@mediapipe/hands';
import type { Descriptor } from '../../api/types';
import { errorText } from '../../api/client';
import { api, notifyError } from '../../state';
import { cameraErrorText } from './camera';
import { HAND_BONES, handFeatures, type Features } from './features';
import { SMOOTHING, VectorFilter, type Smoothing } from './filter';
import { followDecision, trackedSide, type FollowPolicy, type HandSide } from './handedness';
import { jointRequestShape, nearlySame, retarget, type MapRow } from './retarget';
import { createHands, loadHandsRuntime } from './runtime';
import { LatestSender, type SenderStats } from './sender';

export interface TeleopOptions {
  complexity: 0 | 1;
  minDetection: number;
  minTracking: number;
  smoothing: Smoothing;
  follow: FollowPolicy;
}

export const DEFAULT_OPTIONS: TeleopOptions = { complexity: 0, minDetection: 0.6, minTracking: 0.5, smoothing: 'medium', follow: 'any' };

export interface Target {
  iface: string;
  side: string;
  descriptor: Descriptor;
  table: MapRow[];
}

export interface TrackedHand {
  side: HandSide;
  score: number;
  follow: boolean;
  mirrored: boolean;
}

export type Phase = 'idle' | 'starting' | 'running';

export const MAX_RATE = 30;
// A hand that disappears for longer than this starts a new filter track, so
// it does not glide in from where it was lost.
const LOST_RESET_MS = 500;
// The tracker runs with selfie mode: see handedness.ts.
const SELFIE_MODE = true;

export class TeleopSession {
  readonly phase = signal<Phase>('idle');
  readonly loadingModel = signal(false);
  readonly error = signal<string | null>(null);
  /** Null before the first result, false when a result held no hand. */
  readonly hand = signal<TrackedHand | null | false>(null);
  readonly fps = signal(0);
  readonly features = signal<Features | null>(null);
  readonly targets = signal<number[] | null>(null);
  readonly sending = signal(false);
  readonly stats = signal<SenderStats | null>(null);

  private video: HTMLVideoElement | null = null;
  private canvas: HTMLCanvasElement | null = null;
  private stream: MediaStream | null = null;
  private hands: Hands | null = null;
  private raf = 0;
  private pauseTimer: ReturnType<typeof setTimeout> | undefined;
  private lastFrameTime = -1;
  private frameTimes: number[] = [];
  private lastSeen = 0;
  private filter: VectorFilter;
  private sender: LatestSender<number[]> | null = null;
  private statsTimer: ReturnType<typeof setInterval> | null = null;
  private wasFailing = false;
  private target: Target | null = null;

  constructor(private options: TeleopOptions) {
    this.filter = new VectorFilter(SMOOTHING[options.smoothing]);
  }

  attach(video: HTMLVideoElement | null, canvas: HTMLCanvasElement | null): void {
    this.video = video;
    this.canvas = canvas;
  }

  setTarget(t: Target | null): void {
    const same = t && this.target && t.iface === this.target.iface && t.descriptor === this.target.descriptor && t.table === this.target.table && t.side === this.target.side;
    if (same) return;
    // Another hand, model or side: never carry on sending to it unasked.
    this.stopSending();
    this.target = t;
    this.filter.reset();
    this.targets.value = null;
  }

  setOptions(o: TeleopOptions): void {
    if (o.smoothing !== this.options.smoothing) this.filter = new VectorFilter(SMOOTHING[o.smoothing]);
    this.options = o;
    this.hands?.setOptions(this.handsOptions());
  }

  private handsOptions() {
    return {
      selfieMode: SELFIE_MODE,
      maxNumHands: 1,
      modelComplexity: this.options.complexity,
      minDetectionConfidence: this.options.minDetection,
      minTrackingConfidence: this.options.minTracking,
    };
  }

  async start(): Promise<void> {
    if (this.phase.value !== 'idle') return;
    this.phase.value = 'starting';
    this.error.value = null;
    this.hand.value = null;
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({
        video: { width: { ideal: 640 }, height: { ideal: 480 }, facingMode: 'user' },
        audio: false,
      });
    } catch (err) {
      this.error.value = cameraErrorText(err);
      this.phase.value = 'idle';
      return;
    }
    if (this.phase.value !== 'starting') return this.releaseCamera();
    try {
      const video = this.video;
      if (!video) throw new Error('预览区域不存在');
      video.srcObject = this.stream;
      await video.play();
      const Ctor = await loadHandsRuntime();
      if (!this.hands) {
        this.hands = createHands(Ctor);
        this.hands.onResults((r) => this.onResults(r));
      }
      this.hands.setOptions(this.handsOptions());
      this.loadingModel.value = true;
      await this.hands.initialize();
    } catch (err) {
      this.loadingModel.value = false;
      if (this.phase.value === 'starting') {
        this.error.value = `启动手部追踪失败：${errorText(err)}`;
        this.stop();
      }
      return;
    }
    this.loadingModel.value = false;
    if (this.phase.value !== 'starting') return;
    this.phase.value = 'running';
    this.lastFrameTime = -1;
    this.raf = requestAnimationFrame(this.loop);
  }

  stop(): void {
    this.stopSending();
    cancelAnimationFrame(this.raf);
    clearTimeout(this.pauseTimer);
    this.pauseTimer = undefined;
    this.releaseCamera();
    this.phase.value = 'idle';
    this.loadingModel.value = false;
    this.hand.value = null;
    this.features.value = null;
    this.fps.value = 0;
    this.frameTimes = [];
    this.clearOverlay();
  }

  dispose(): void {
    this.stop();
    const h = this.hands;
    this.hands = null;
    void h?.close().catch(() => {
      /* the page is going away */
    });
  }

  private releaseCamera(): void {
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    if (this.video) this.video.srcObject = null;
  }

  startSending(): void {
    const t = this.target;
    if (!t || this.sender) return;
    const { mode } = jointRequestShape(t.descriptor);
    const sender = new LatestSender<number[]>(
      (values) => api.setJoints(t.iface, mode, values.map((v) => Math.round(v * 10000) / 10000)),
      { maxRate: MAX_RATE, same: (a, b) => nearlySame(a, b), errorPauseMs: 1000, onChange: () => this.refreshStats() },
    );
    this.sender = sender;
    this.wasFailing = false;
    this.sending.value = true;
    this.refreshStats();
    // The rate shown decays while nothing is sent.
    this.statsTimer = setInterval(() => this.refreshStats(), 250);
  }

  stopSending(): void {
    this.sender?.stop();
    this.sender = null;
    if (this.statsTimer !== null) clearInterval(this.statsTimer);
    this.statsTimer = null;
    this.sending.value = false;
  }

  private refreshStats(): void {
    const s = this.sender?.stats() ?? null;
    this.stats.value = s;
    if (!s) return;
    // One notice per run of failures; the status keeps the latest error.
    if (s.failing && !this.wasFailing) notifyError(s.lastError, '遥操作发送失败：');
    this.wasFailing = s.failing;
  }

  private loop = async () => {
    if (this.phase.value !== 'running' || !this.hands) return;
    const v = this.video;
    let busyMs = 0;
    if (v && v.readyState >= 2 && v.currentTime !== this.lastFrameTime) {
      this.lastFrameTime = v.currentTime;
      const t0 = performance.now();
      try {
        await this.hands.send({ image: v });
      } catch (err) {
        if (this.phase.value === 'running') {
          this.error.value = `手部追踪失败：${errorText(err)}`;
          this.stop();
        }
        return;
      }
      busyMs = performance.now() - t0;
    }
    if (this.phase.value !== 'running') return;
    // Tracking runs on the page's main thread. Where one frame takes long (a
    // slow tablet, no GPU) back-to-back frames would leave no time for clicks
    // and drawing, so leave a pause of half the last frame's time: at most
    // two thirds of the thread goes to tracking. Fast machines barely notice.
    const pause = Math.min(500, busyMs / 2);
    if (pause < 4) this.raf = requestAnimationFrame(this.loop);
    else this.pauseTimer = setTimeout(() => {
      this.pauseTimer = undefined;
      if (this.phase.value === 'running') this.raf = requestAnimationFrame(this.loop);
    }, pause);
  };

  private onResults(r: Results): void {
    if (this.phase.value !== 'running') return;
    const now = performance.now();
    this.frameTimes.push(now);
    while (this.frameTimes.length && this.frameTimes[0] < now - 1000) this.frameTimes.shift();
    this.fps.value = this.frameTimes.length;

    const landmarks = r.multiHandLandmarks?.[0];
    const v = this.video;
    const aspect = v && v.videoHeight ? v.videoWidth / v.videoHeight : 4 / 3;
    this.drawOverlay(landmarks ?? null);
    if (!landmarks || landmarks.length < 21) {
      this.hand.value = false;
      this.features.value = null;
      if (now - this.lastSeen > LOST_RESET_MS) this.filter.reset();
      return;
    }
    this.lastSeen = now;
    const handed = r.multiHandedness?.[0];
    const side = trackedSide(handed?.label ?? 'Right', SELFIE_MODE);
    const t = this.target;
    const decision = followDecision(this.options.follow, side, t?.side ?? '');
    this.hand.value = { side, score: handed?.score ?? 0, ...decision };
    const features = handFeatures(landmarks, aspect);
    this.features.value = features;
    if (!t || !decision.follow) return;
    const values = this.filter.filter(retarget(t.descriptor, t.table, features), now / 1000);
    this.targets.value = values;
    this.sender?.push(values);
  }

  private drawOverlay(landmarks: { x: number; y: number }[] | null): void {
    const c = this.canvas;
    const v = this.video;
    if (!c || !v) return;
    if (c.width !== v.videoWidth || c.height !== v.videoHeight) {
      c.width = v.videoWidth;
      c.height = v.videoHeight;
    }
    const g = c.getContext('2d');
    if (!g) return;
    g.clearRect(0, 0, c.width, c.height);
    if (!landmarks) return;
    // Landmarks come in mirrored image coordinates, as the preview shows
    // the video; the canvas itself is not mirrored.
    const px = (i: number) => [landmarks[i].x * c.width, landmarks[i].y * c.height] as const;
    const lw = Math.max(2, c.width / 200);
    g.lineWidth = lw;
    g.strokeStyle = '#22c55e';
    g.beginPath();
    for (const [a, b] of HAND_BONES) {
      g.moveTo(...px(a));
      g.lineTo(...px(b));
    }
    g.stroke();
    g.fillStyle = '#f97316';
    for (let i = 0; i < landmarks.length; i++) {
      g.beginPath();
      g.arc(...px(i), lw * 1.6, 0, Math.PI * 2);
      g.fill();
    }
  }

  private clearOverlay(): void {
    const c = this.canvas;
    c?.getContext('2d')?.clearRect(0, 0, c.width, c.height);
  }
}
