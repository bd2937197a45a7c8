import { describe, expect, it } from 'vitest';
import { countText, formatCount, formatDecimal, formatFixed } from './germanNumbers';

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
});
