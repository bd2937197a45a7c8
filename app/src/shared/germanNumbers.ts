// Numbers as the German texts write them: a decimal comma, a full stop between thousands, and the
// singular only for exactly one ("1 Wort", "2 Wörter", "0 Wörter").
//
// The usual values are written here, as the locale's formatter writes them: its first use loads
// the locale's data, which costs more than a frame, and the first numbers are drawn while the
// page starts. Negative, huge and tiny values are left to the formatter.

const localeGerman = (value: number, minDigits: number, maxDigits: number) =>
  value.toLocaleString('de-DE', { minimumFractionDigits: minDigits, maximumFractionDigits: maxDigits, useGrouping: true });

/** The decimal digits of `digits` plus one in the last place. */
function plusOne(digits: string): string {
  let at = digits.length - 1;
  while (at >= 0 && digits.charCodeAt(at) === 57) at--;
  const head = at < 0 ? '1' : digits.slice(0, at) + String.fromCharCode(digits.charCodeAt(at) + 1);
  return head + '0'.repeat(digits.length - 1 - at);
}

/** Whole digits with a full stop before each group of three from the right. */
function grouped(whole: string): string {
  let text = whole.slice(0, whole.length % 3 || 3);
  for (let at = text.length; at < whole.length; at += 3) text += `.${whole.slice(at, at + 3)}`;
  return text;
}

/**
 * As the formatter writes a value of 0 or more below 1e21: the shortest decimal that reads back as
 * the value, rounded to `maxDigits` with halves away from zero; null for any other value.
 */
export function plainGerman(value: number, minDigits: number, maxDigits: number): string | null {
  if (!(value >= 0 && value < 1e21) || Object.is(value, -0)) return null;
  const decimal = String(value);
  if (decimal.includes('e')) return null;
  const point = decimal.indexOf('.');
  let whole = point < 0 ? decimal : decimal.slice(0, point);
  let fraction = point < 0 ? '' : decimal.slice(point + 1);
  if (fraction.length > maxDigits) {
    const kept = whole + fraction.slice(0, maxDigits);
    const rounded = fraction.charCodeAt(maxDigits) >= 53 ? plusOne(kept) : kept;
    whole = rounded.slice(0, rounded.length - maxDigits);
    fraction = rounded.slice(rounded.length - maxDigits);
  }
  let end = fraction.length;
  while (end > minDigits && fraction.charCodeAt(end - 1) === 48) end--;
  fraction = fraction.slice(0, end).padEnd(minDigits, '0');
  return fraction === '' ? grouped(whole) : `${grouped(whole)},${fraction}`;
}

const german = (value: number, minDigits: number, maxDigits: number) =>
  plainGerman(value, minDigits, maxDigits) ?? localeGerman(value, minDigits, maxDigits);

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
