import { meterScale } from './meterLevel';

export function LevelMeter({ level, label }: { level: number; label: string }) {
  const scale = meterScale(level);
  return (
    <div
      className="level-meter"
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(scale * 100)}
    >
      <div className="level-meter-bar" style={{ transform: `scaleX(${scale})` }} />
    </div>
  );
}
