import { describe, expect, it } from 'vitest';
import { typedBetween } from './typedText';

describe('typedBetween', () => {
  it.each([
    ['unchanged', 'Hallo Welt', 'Hallo Welt', ''],
    ['typed into an empty field', '', 'abc', 'abc'],
    ['appended', 'Hallo', 'Hallo Welt', ' Welt'],
    ['inserted in the middle', 'Hallo Welt', 'Hallo schöne Welt', 'schöne '],
    ['typed over a deletion', 'Hallo Welt', 'Hallo Leute', 'Leute'],
    ['only deleted', 'Hallo Welt', 'Hallo', ''],
    ['a repeated letter appended', 'aa', 'aaa', 'a'],
    ['replaced whole', 'alt', 'neu', 'neu'],
  ])('%s', (_, before, after, typed) => {
    expect(typedBetween(before, after)).toBe(typed);
  });
});
