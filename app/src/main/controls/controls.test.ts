import { describe, expect, it } from 'vitest';
import { deviceOptionList } from './deviceOptions';
import { captureIdFor, isLoneLeftClick, singleMouseWarning } from './hotkeyCapture';
import { meterScale } from './meterLevel';

const MIC = { value: 'system', label: 'Systemstandard' };

describe('deviceOptionList', () => {
  it.each([
    ['no answer', null, null, ['system']],
    ['trimmed, empty and case-only duplicates left out', [{ label: ' Headset ' }, { label: 'headset' }, { label: '  ' }, {}, { label: 7 }], null, ['system', 'Headset']],
    ['a stored device that is not connected goes second', [{ label: 'USB Mic' }, { label: 'Intern' }], 'Altes Headset', ['system', 'Altes Headset', 'USB Mic', 'Intern']],
    ['a stored device that is connected stays in place', [{ label: 'USB Mic' }, { label: 'Intern' }], 'intern', ['system', 'USB Mic', 'Intern']],
    ['a device named like the system option', [{ label: 'SYSTEM' }], null, ['system']],
  ])('%s', (_, devices, current, values) => {
    expect(deviceOptionList(devices, current, MIC).map((o) => o.value)).toEqual(values);
  });
});

describe('hotkey capture rules', () => {
  it('makes ids of the allowed characters only', () => {
    expect(captureIdFor(':r1:')).toBe('hotkey-r1');
    expect(captureIdFor('«r-2»')).toBe('hotkey-r-2');
  });

  it.each([
    [['mouse-left'], 'Jeder normale Linksklick startet dann die Aufnahme.'],
    [['mouse-right'], 'Jeder normale Rechtsklick startet dann die Aufnahme.'],
    [['ctrl', 'mouse-left'], null],
    [['ctrl'], null],
    [[], null],
  ])('warns for %j: %s', (tokens, warning) => {
    expect(singleMouseWarning(tokens)).toBe(warning);
  });

  it('refuses a lone left click only', () => {
    expect(isLoneLeftClick(['mouse-left'])).toBe(true);
    expect(isLoneLeftClick(['ctrl', 'mouse-left'])).toBe(false);
    expect(isLoneLeftClick(['mouse-right'])).toBe(false);
    expect(isLoneLeftClick('mouse-left')).toBe(false);
  });
});

describe('meterScale', () => {
  it.each([
    [-1, 0],
    [0, 0],
    [0.16, 0.5],
    [0.64, 1],
    [4, 1],
  ])('level %d fills %d', (level, scale) => {
    expect(meterScale(level)).toBeCloseTo(scale, 10);
  });
});
