/** The share of a level meter's bar for a microphone level (negative counts as silence). */
export function meterScale(level: number): number {
  return Math.min(1, Math.sqrt(Math.max(0, level)) * 1.25);
}
