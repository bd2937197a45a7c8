// Numbers as the German texts write them: a decimal comma, a full stop between thousands, and the
// singular only for exactly one ("1 Wort", "2 Wörter", "0 Wörter").

const german = (value: number, minDigits: number, maxDigits: number) =>
  value.toLocaleString('de-DE', { minimumFractionDigits: minDigits, maximumFractionDigits: maxDigits, useGrouping: true });

/** A whole number: 1234567 is "1.234.567". */
export function formatCount(value: number): string {
  return german(Math.round(value), 0, 0);
}

/** At most `maxDigits` fractional digits, none for a whole number: 15.94 is "15,9", 16 is "16". */
export function formatDecimal(value: number, maxDigits = 1): string {
  return german(value, 0, maxDigits);
}

/** Always `digits` fractional digits: 1 is "1,0". */
export function formatFixed(value: number, digits: number): string {
  return german(value, digits, digits);
}

/** A count with its noun in the right number: countText(1, 'Tag', 'Tage') is "1 Tag". */
export function countText(count: number, singular: string, plural: string): string {
  const shown = formatCount(count);
  return `${shown} ${shown === '1' ? singular : plural}`;
}
