import { describe, expect, it } from 'vitest';
import { DEFAULT_BRAND_LAYOUT, parseBrandLayout } from './brandLayout';
import {
  STARTING,
  afterLoadingEvent,
  afterPollAnswer,
  afterReadyEvent,
  afterStateEvent,
  afterStateNotice,
  statusCardTitle,
  type RuntimeStatus,
} from './runtimeStatus';

const idle: RuntimeStatus = { status: 'idle', message: null };
const failed: RuntimeStatus = { status: 'error', message: 'kaputt' };

describe('runtime status', () => {
  it.each([
    ['not ready yet', STARTING, { ready: false, error: null }, null],
    ['an empty error is no error', STARTING, { ready: false, error: '' }, null],
    ['no answer', STARTING, null, null],
    ['ready while loading', STARTING, { ready: true }, idle],
    ['ready keeps a state an event has set', { status: 'recording', message: null }, { ready: true }, { status: 'recording', message: null }],
    ['an error', STARTING, { ready: true, error: 'Kein Modell' }, { status: 'error', message: 'Kein Modell' }],
  ] as const)('poll answer: %s', (_, current, answer, next) => {
    expect(afterPollAnswer(current as RuntimeStatus, answer)).toEqual(next);
  });

  it('keeps the message of loading and error states only, and ignores unknown states', () => {
    expect(afterStateEvent(STARTING, { state: 'recording', message: 'x' })).toEqual({ status: 'recording', message: null });
    expect(afterStateEvent(idle, { state: 'loading', message: 'Lädt' })).toEqual({ status: 'loading', message: 'Lädt' });
    expect(afterStateEvent(idle, { state: 'error' })).toEqual({ status: 'error', message: null });
    expect(afterStateEvent(idle, { state: 'sleeping' })).toBe(idle);
    expect(afterStateEvent(idle, null)).toBe(idle);
  });

  it.each([
    ['a message at idle is shown', null, { state: 'idle', message: 'Aufnahme war zu kurz.' }, 'Aufnahme war zu kurz.'],
    ['a newer message replaces it', 'Aufnahme war zu kurz.', { state: 'idle', message: 'Keine Sprache erkannt.' }, 'Keine Sprache erkannt.'],
    ['the loading text of a press while the model loads', null, { state: 'loading', message: 'Talvero macht sich bereit.' }, 'Talvero macht sich bereit.'],
    ['a failed start with the state before it', null, { state: 'transcribing', message: 'Mikrofon konnte nicht gestartet werden.' }, 'Mikrofon konnte nicht gestartet werden.'],
    ['a recording ends it', 'Keine Sprache erkannt.', { state: 'recording', message: null }, null],
    ['an error goes to the tooltip instead', 'Keine Sprache erkannt.', { state: 'error', message: 'kaputt' }, null],
    ['a pasted text after a failed start keeps the last message', 'Mikrofon konnte nicht gestartet werden.', { state: 'idle', message: null }, 'Mikrofon konnte nicht gestartet werden.'],
    ['an empty message keeps it', 'Keine Sprache erkannt.', { state: 'idle', message: '' }, 'Keine Sprache erkannt.'],
    ['an unknown state keeps it', 'Keine Sprache erkannt.', { state: 'sleeping', message: 'x' }, 'Keine Sprache erkannt.'],
  ] as const)('last message: %s', (_, current, payload, next) => {
    expect(afterStateNotice(current, payload)).toBe(next);
  });

  it('ready never ends an error; loading ends only loading and error', () => {
    expect(afterReadyEvent(failed)).toBe(failed);
    expect(afterReadyEvent(STARTING)).toEqual(idle);
    expect(afterLoadingEvent(failed, { message: 'neu' })).toEqual({ status: 'loading', message: 'neu' });
    expect(afterLoadingEvent(idle, { message: 'neu' })).toBe(idle);
  });

  it('titles the card in the error state only', () => {
    expect(statusCardTitle(failed)).toBe('kaputt');
    expect(statusCardTitle({ status: 'error', message: null })).toBe('Talvero muss noch eingerichtet werden.');
    expect(statusCardTitle(STARTING)).toBeUndefined();
  });
});

describe('parseBrandLayout', () => {
  it.each([
    ['nothing stored', null, DEFAULT_BRAND_LAYOUT],
    ['unreadable', '{', DEFAULT_BRAND_LAYOUT],
    ['not an object', '[1,2]', DEFAULT_BRAND_LAYOUT],
    ['keys over the defaults', '{"logoSize":60,"extra":1}', { ...DEFAULT_BRAND_LAYOUT, logoSize: 60 }],
    ['edges of the ranges', '{"logoSize":12,"nameSize":40,"gap":0,"paddingX":40,"paddingY":40}', { logoSize: 12, nameSize: 40, gap: 0, paddingX: 40, paddingY: 40 }],
    ['strings, out of range and null', '{"logoSize":"60px","nameSize":41,"gap":-1,"paddingX":null,"paddingY":3}', { ...DEFAULT_BRAND_LAYOUT, paddingY: 3 }],
  ])('%s', (_, stored, layout) => {
    expect(parseBrandLayout(stored)).toEqual(layout);
  });
});
