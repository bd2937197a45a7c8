import { describe, expect, it } from 'vitest';
import {
  DOT_HEIGHT,
  DOT_WIDTH,
  NO_NOTICE,
  afterNoticeTimeout,
  afterRuntimeState,
  contentShown,
  noticeWindowSize,
  type Notice,
} from './notice';

const shown = (text: string, serial = 1): Notice => ({ text, serial });

describe('overlay notice', () => {
  it.each([
    ['a message at idle shows', NO_NOTICE, { state: 'idle', message: 'Aufnahme war zu kurz.' }, shown('Aufnahme war zu kurz.')],
    ['a message with the state before a failed start shows', NO_NOTICE, { state: 'transcribing', message: 'Mikrofon konnte nicht gestartet werden.' }, shown('Mikrofon konnte nicht gestartet werden.')],
    ['the loading text of a press while the model loads shows', NO_NOTICE, { state: 'loading', message: 'Talvero macht sich bereit.' }, shown('Talvero macht sich bereit.')],
    ['a newer message replaces the one shown', shown('Keine Sprache erkannt.'), { state: 'idle', message: 'Aufnahme war zu kurz.' }, shown('Aufnahme war zu kurz.', 2)],
    ['the same text again counts as a new message', shown('Aufnahme war zu kurz.'), { state: 'idle', message: 'Aufnahme war zu kurz.' }, shown('Aufnahme war zu kurz.', 2)],
    ['a recording ends the message', shown('Keine Sprache erkannt.'), { state: 'recording', message: null }, { text: null, serial: 1 }],
  ] as const)('%s', (_, current, payload, next) => {
    expect(afterRuntimeState(current, payload)).toEqual(next);
  });

  it.each([
    ['no message', { state: 'idle', message: null }],
    ['an empty message', { state: 'idle', message: '' }],
    ['blanks only', { state: 'idle', message: '  ' }],
    ['a message that is no text', { state: 'idle', message: 42 }],
    ['transcribing', { state: 'transcribing', message: null }],
    ['no payload', null],
  ])('leaves the message shown as it is on %s', (_, payload) => {
    const current = shown('Keine Sprache erkannt.');
    expect(afterRuntimeState(current, payload)).toBe(current);
  });

  it('ends a message when its time runs out, but not one that replaced it', () => {
    const first = shown('Keine Sprache erkannt.', 1);
    expect(afterNoticeTimeout(first, 1)).toEqual({ text: null, serial: 1 });
    const second = afterRuntimeState(first, { state: 'idle', message: 'Aufnahme war zu kurz.' });
    expect(afterNoticeTimeout(second, 1)).toBe(second);
    const ended = afterNoticeTimeout(second, 2);
    expect(afterNoticeTimeout(ended, 2)).toBe(ended);
  });

  it.each([
    ['a one-line bubble keeps the pill height', { width: 120.4, height: 27.6 }, { width: DOT_WIDTH + 4 + 121, height: DOT_HEIGHT }],
    ['a two-line bubble grows the height by an even count', { width: 320, height: 43.2 }, { width: DOT_WIDTH + 4 + 320, height: 44 }],
    ['an odd growth is rounded up to even', { width: 320, height: 35 }, { width: DOT_WIDTH + 4 + 320, height: 36 }],
  ])('window size: %s', (_, bubble, size) => {
    expect(noticeWindowSize(bubble)).toEqual(size);
  });

  it('shows the content in show-only mode at rest only while a message stands', () => {
    expect(contentShown(true, true, NO_NOTICE)).toBe(false);
    expect(contentShown(true, true, shown('Aufnahme war zu kurz.'))).toBe(true);
    expect(contentShown(true, false, NO_NOTICE)).toBe(true);
    expect(contentShown(false, true, NO_NOTICE)).toBe(true);
  });
});
