import { describe, expect, it } from 'vitest';
import { countText, formatCount, formatDecimal, formatFixed, plainGerman } from './germanNumbers';

describe('German numbers', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1234567, '1.234.567'],
    [2.5, '3'],
    [-1200, '-1.200'],
  ])('formatCount(%d) = %s', (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  it.each([
    [15.94, 1, '15,9'],
    [23.5, 1, '23,5'],
    [16, 1, '16'],
    [2.05, 2, '2,05'],
    [1234.56, 1, '1.234,6'],
  ])('formatDecimal(%d, %d) = %s', (value, digits, text) => {
    expect(formatDecimal(value, digits)).toBe(text);
  });

  it.each([
    [1, 1, '1,0'],
    [2.5, 1, '2,5'],
    [1000, 1, '1.000,0'],
  ])('formatFixed(%d, %d) = %s', (value, digits, text) => {
    expect(formatFixed(value, digits)).toBe(text);
  });

  it.each([
    [0, '0 Wörter'],
    [1, '1 Wort'],
    [2, '2 Wörter'],
    [1.2, '1 Wort'],
    [1500, '1.500 Wörter'],
  ])('countText(%d, Wort, Wörter) = %s', (count, text) => {
    expect(countText(count, 'Wort', 'Wörter')).toBe(text);
  });

  // The numbers written here must be the locale formatter's, digit for digit.
  const formatter = (value: number, min: number, max: number) =>
    value.toLocaleString('de-DE', { minimumFractionDigits: min, maximumFractionDigits: max, useGrouping: true });
  const digitRanges = [[0, 0], [0, 1], [1, 1], [0, 2], [2, 2], [0, 3]] as const;

  it.each([
    0, 0.05, 0.15, 0.25, 0.45, 0.95, 0.99, 0.995, 1.005, 2.675, 9.95, 99.95, 999.5, 999.95, 9999.995,
    123456.5, 999999.95, 1e15, 2 ** 53 - 1, 2 ** 53 + 2, 1e20, 9.99e20, 0.000001, 0.0000015,
  ])('writes %d as the formatter does', (value) => {
    for (const [min, max] of digitRanges) expect([value, min, max, plainGerman(value, min, max)]).toEqual([value, min, max, formatter(value, min, max)]);
  });

  it('writes values of every size as the formatter does', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31;
    for (let i = 0; i < 20_000; i++) {
      const magnitude = Math.floor(random() * 14) - 3;
      // Whole numbers, values on a half of the last kept digit and arbitrary ones.
      const kind = i % 3;
      const raw = random() * 10 ** magnitude;
      const value = kind === 0 ? Math.round(raw) : kind === 1 ? (Math.floor(raw * 100) + 0.5) / 100 : raw;
      const [min, max] = digitRanges[i % digitRanges.length];
      // Only values JavaScript writes with an exponent (below 1e-6 here) go to the formatter.
      const expected = String(value).includes('e') ? null : formatter(value, min, max);
      const plain = plainGerman(value, min, max);
      if (plain !== expected) expect([value, min, max, plain]).toEqual([value, min, max, expected]);
    }
  });

  it.each([-1, -0, -0.4, Number.NaN, Infinity, 1e21, 1e-7])('leaves %d to the formatter', (value) => {
    expect(plainGerman(value, 0, 1)).toBeNull();
    expect(formatDecimal(value, 1)).toBe(formatter(value, 0, 1));
  });
});
