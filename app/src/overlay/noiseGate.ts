// Turns the recorder's peak and RMS into a 0..1 voice level, with a noise floor learned from
// the first pushes of each recording and tracked afterwards.

const CALIBRATION_PUSHES = 3;
const INITIAL_FLOOR = 0.0065;
const FLOOR_MIN = 0.0025;
const FLOOR_MAX = 0.008;
const LOWEST_RMS_START = 0.008;

const bound = (x: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, x));

export class NoiseGate {
  private pushes = 0;
  private lowestRms = LOWEST_RMS_START;
  private floor = INITIAL_FLOOR;

  reset(): void {
    this.pushes = 0;
    this.lowestRms = LOWEST_RMS_START;
    this.floor = INITIAL_FLOOR;
  }

  get noiseFloor(): number {
    return this.floor;
  }

  push(peakIn: number, rmsIn: number): number {
    const peak = Math.max(0, peakIn);
    const rms = Math.max(0, rmsIn);
    if (this.pushes < CALIBRATION_PUSHES) {
      this.lowestRms = Math.min(this.lowestRms, rms);
      this.pushes += 1;
      this.floor = bound(this.lowestRms * 1.08, FLOOR_MIN, FLOOR_MAX);
      return 0;
    }
    if (rms < this.floor) this.floor += (rms - this.floor) * 0.18;
    else if (rms < 1.25 * this.floor) this.floor += (rms - this.floor) * 0.025;
    this.floor = bound(this.floor, FLOOR_MIN, FLOOR_MAX);

    const open = this.floor * 1.12;
    const full = Math.max(open + 0.0045, this.floor * 2.55);
    if (rms <= open) return 0;
    const l = bound((rms - open) / (full - open), 0, 1);
    const shaped = l * l * (3 - 2 * l);
    return Math.sqrt(Math.min(peak * 30, 1)) * shaped;
  }
}
