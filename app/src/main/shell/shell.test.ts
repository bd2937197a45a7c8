import { describe, expect, it } from 'vitest';
import { DEFAULT_BRAND_LAYOUT, parseBrandLayout } from './brandLayout';
import {
  STARTING,
  afterLoadingEvent,
  afterPollAnswer,
  afterReadyEvent,
  afterStateEvent,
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
