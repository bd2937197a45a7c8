// Turns the overlay's look and voice level into the animation values of one frame, including
// the pop with which the pill opens into the dot when the look turns to "recording".

export type DotLook = 'recording' | 'idle';

export interface DotFrame {
  radius: number;
  openness: number;
  popTension: number;
  popBurst: number;
  liquidBloom: number;
  liquidFront: number;
  energy: number;
  speech: number;
  attack: number;
  impulse: number;
  deform: number;
  shapePhase: number;
  flowPhase: number;
  wavePhase: number;
}

export const IDLE_RADIUS = 5;
export const OPEN_RADIUS = 18;
const TENSION_END = 0.04;
const BURST_END = 0.165;
const SETTLE_END = 0.285;
const MAX_STEP = 0.05;

const clamp = (x: number) => Math.min(1, Math.max(0, x));
const mix = (a: number, b: number, t: number) => a + (b - a) * clamp(t);
const easeOut = (t: number) => 1 - (1 - clamp(t)) ** 3;
const smootherstep = (t: number) => {
  const s = clamp(t);
  return s * s * s * (s * (6 * s - 15) + 10);
};
const approach = (v: number, target: number, rate: number, dt: number) =>
  target + (v - target) * Math.exp(-rate * dt);
const mean = (a: number, b: number) => (a + b) / 2;

interface PopSnapshot {
  radius: number;
  openness: number;
  popTension: number;
  popBurst: number;
  liquidBloom: number;
  liquidFront: number;
}

function snapshotOf(f: PopSnapshot): PopSnapshot {
  const { radius, openness, popTension, popBurst, liquidBloom, liquidFront } = f;
  return { radius, openness, popTension, popBurst, liquidBloom, liquidFront };
}

export type DotPhases = 'shapePhase' | 'flowPhase' | 'wavePhase';

/** The idle pill once every transition has died away; the phases keep growing. */
export const RESTING_PILL: Readonly<Omit<DotFrame, DotPhases>> = {
  radius: IDLE_RADIUS,
  openness: 0,
  popTension: 0,
  popBurst: 0,
  liquidBloom: 0,
  liquidFront: 0,
  energy: 0.04,
  speech: 0,
  attack: 0,
  impulse: 0,
  deform: 0.004,
};

export class DotAnimator {
  private f: DotFrame = { ...RESTING_PILL, shapePhase: 0, flowPhase: 0, wavePhase: 0 };
  private previousDrive = 0;
  private lastTime: number | null = null;
  private lastLook: DotLook = 'idle';
  private recordingStart = -1_000_000_000;
  private snap: PopSnapshot = snapshotOf(RESTING_PILL);

  /** The frame the next step starts from. */
  current(): DotFrame {
    return { ...this.f };
  }

  step(look: DotLook, level: number, time: number): DotFrame {
    const f = this.f;
    const dt = this.lastTime === null ? 0 : Math.min(MAX_STEP, Math.max(0, time - this.lastTime));
    this.lastTime = time;

    if (look !== this.lastLook && look === 'recording') {
      this.recordingStart = time;
      this.snap = snapshotOf(f);
    }
    this.lastLook = look;
    const recording = look === 'recording';

    const z = clamp((clamp(level) - 0.012) / 0.988);
    const drive = recording ? clamp(0.72 * Math.sqrt(z) + 0.28 * z * z) : 0;
    const rise = Math.max(0, drive - this.previousDrive);
    this.previousDrive = drive;

    f.speech = approach(f.speech, drive, drive > f.speech ? 42 : 9, dt);
    f.attack = approach(f.attack, mean(clamp(3.8 * rise), clamp(rise * (0.8 + z))), 26, dt);
    f.impulse = Math.max(
      f.impulse * Math.exp(-9 * dt),
      mean(clamp(4.5 * rise), clamp(1.35 * rise * z)),
    );
    f.energy = recording
      ? approach(f.energy, 0.18 + 0.65 * f.speech + 0.25 * z * z + 0.24 * f.impulse, 15, dt)
      : approach(f.energy, 0.04, 7, dt);

    const growth = 3.4 * f.speech + 1.6 * f.impulse;
    const sincePop = time - this.recordingStart;
    if (recording && sincePop >= 0 && sincePop < SETTLE_END) {
      this.pop(sincePop, growth);
    } else {
      this.relax(recording, growth, dt);
    }

    const zp = z ** 1.6;
    f.shapePhase += dt * (0.22 + 3.55 * f.speech + 3.1 * zp + 5.3 * f.impulse);
    f.flowPhase += dt * (0.07 + 1.8 * f.speech + 1.4 * f.impulse);
    f.wavePhase += dt * (0.25 + 8.5 * f.speech + 5.75 * zp + 8.5 * f.impulse);
    f.deform = recording
      ? mean(
          Math.min(0.18, 0.012 + 0.13 * f.speech + 0.045 * f.impulse),
          Math.min(0.47, 0.006 + 0.027 * f.speech + 0.378 * z * z + 0.126 * f.impulse),
        )
      : 0.004;
    return { ...f };
  }

  private pop(x: number, growth: number): void {
    const f = this.f;
    const { radius: r0, openness: o0, popTension: t0, popBurst: b0 } = this.snap;
    const { liquidBloom: l0, liquidFront: f0 } = this.snap;
    const r1 = r0 + (OPEN_RADIUS - r0) * 0.08;
    const o1 = o0 + (1 - o0) * 0.06;
    if (x < TENSION_END) {
      const c = easeOut(x / TENSION_END);
      f.popTension = mix(t0, 0.66, c);
      f.popBurst = mix(b0, 0, c);
      f.liquidBloom = mix(l0, 0.34, c);
      f.liquidFront = mix(f0, 0.1, c);
      f.openness = mix(o0, o1, c);
      f.radius = mix(r0, r1, c);
    } else if (x < BURST_END) {
      const c = clamp((x - TENSION_END) / (BURST_END - TENSION_END));
      const l = smootherstep(c);
      const u = 0.72 * easeOut(c) + 0.28 * l;
      f.popTension = 0.66 * (1 - easeOut((x - TENSION_END) / 0.07));
      f.popBurst = 0.65 * u;
      f.liquidBloom = 0.34 + 0.26 * Math.sin(Math.PI * c);
      f.liquidFront = mix(0.1, 0.72, l);
      f.openness = mix(o1, 1, u);
      f.radius = mix(r1, 19.08, u) + growth * l;
    } else {
      const o = clamp((x - BURST_END) / (SETTLE_END - BURST_END));
      const s = Math.exp(-4.2 * o) * Math.cos(1.5 * Math.PI * o);
      f.popTension = 0;
      f.popBurst = 0.65 * (1 - o) ** 2;
      f.liquidBloom = 0.34 * (1 - smootherstep(o));
      f.liquidFront = 0.72 * (1 - o) ** 2;
      f.openness = 1;
      f.radius = OPEN_RADIUS + 1.08 * s + growth;
    }
  }

  private relax(recording: boolean, growth: number, dt: number): void {
    const f = this.f;
    f.radius = recording
      ? approach(f.radius, OPEN_RADIUS + growth, 25, dt)
      : approach(f.radius, IDLE_RADIUS, 12, dt);
    f.openness = recording ? approach(f.openness, 1, 25, dt) : approach(f.openness, 0, 12, dt);
    f.popTension = approach(f.popTension, 0, recording ? 30 : 22, dt);
    f.popBurst = approach(f.popBurst, 0, recording ? 30 : 18, dt);
    f.liquidBloom = approach(f.liquidBloom, 0, recording ? 24 : 14, dt);
    f.liquidFront = approach(f.liquidFront, 0, recording ? 24 : 14, dt);
  }
}
