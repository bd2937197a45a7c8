import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RESULTS_DIR, startHarness, type BridgeConfig, type Harness, type OpenedPage } from './support/browser';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const APPLIED = { changed: true, learned_words: ['Welt'], clipboard_ok: true, message: 'Gelernt: Welt · Im Clipboard — Strg+Z + Strg+V im Ziel' };

async function openCorrection(responses: BridgeConfig['responses'] = {}) {
  const p = await harness.open('/correction.html', {
    bridge: {
      label: 'correction',
      responses: {
        correction_get_last: { value: 'Hallo Welt' },
        correction_apply: { value: APPLIED },
        ...responses,
      },
    },
    viewport: { width: 600, height: 300 },
  });
  await p.page.waitForSelector('.correction-textarea');
  return p;
}

const field = (p: OpenedPage) => p.page.locator('.correction-textarea');
const status = (p: OpenedPage) => p.page.locator('.correction-status');
const applies = async (p: OpenedPage) => (await p.invokes()).filter((i) => i.cmd === 'correction_apply');
// What the page sees when the shell hides its window: it loses the focus.
const hideWindow = (p: OpenedPage) => p.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
const count = async (p: OpenedPage, cmd: string) => (await p.commands()).filter((c) => c === cmd).length;

describe('correction page', () => {
  it('shows the last text focused with the caret at its end', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.className)).toBe('correction-textarea');
    const caret = await field(p).evaluate((el: HTMLTextAreaElement) => [el.selectionStart, el.selectionEnd]);
    expect(caret).toEqual([10, 10]);
    expect(await p.page.title()).toBe('Talvero Korrektur');
    expect(await p.page.locator('.correction-title').textContent()).toBe('Korrektur');
    expect(await p.page.locator('.correction-hint').textContent()).toBe(
      'Korrigiere den letzten Text. Enter übernimmt, Esc bricht ab.',
    );
    expect(await status(p).textContent()).toBe('');
    await p.page.screenshot({ path: join(RESULTS_DIR, 'correction-open.png') });
    expect((await p.invokes())[0].args).toEqual({ level: 'info', message: 'correction window mounted', context: null });
  });

  it('applies the edited text on Enter and shows the native message', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.type(', schön');
    await p.page.keyboard.press('Enter');
    await expect.poll(() => status(p).textContent()).toBe(APPLIED.message);
    expect((await applies(p)).map((i) => i.args)).toEqual([{ original: 'Hallo Welt', corrected: 'Hallo Welt, schön' }]);
    expect(await field(p).inputValue()).toBe('Hallo Welt, schön');
    await p.page.screenshot({ path: join(RESULTS_DIR, 'correction-applied.png') });
  });

  it('inserts a line break on Shift+Enter without applying', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.press('Shift+Enter');
    await p.page.keyboard.type('zwei');
    expect(await field(p).inputValue()).toBe('Hallo Welt\nzwei');
    expect(await applies(p)).toEqual([]);
  });

  it('hides on Escape, also from the close button, and on the close button', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.press('Escape');
    await expect.poll(() => count(p, 'correction_hide')).toBe(1);
    const close = p.page.getByRole('button', { name: 'Schließen' });
    expect(await close.getAttribute('title')).toBe('Schließen');
    await close.focus();
    await p.page.keyboard.press('Escape');
    await expect.poll(() => count(p, 'correction_hide')).toBe(2);
    await close.click();
    await expect.poll(() => count(p, 'correction_hide')).toBe(3);
    expect(await applies(p)).toEqual([]);
  });

  it('reloads the last text and clears the status on "correction:open"', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.press('Enter');
    await expect.poll(() => status(p).textContent()).toBe(APPLIED.message);
    await p.page.keyboard.type(' ungesichert');
    await p.setResponse('correction_get_last', { value: 'Neuer Text' });
    await hideWindow(p);
    await p.emit('correction:open');
    await expect.poll(() => field(p).inputValue()).toBe('Neuer Text');
    expect(await status(p).textContent()).toBe('');
    await p.page.keyboard.press('Enter');
    await expect.poll(async () => (await applies(p)).length).toBe(2);
    expect((await applies(p))[1].args).toEqual({ original: 'Neuer Text', corrected: 'Neuer Text' });
  });

  it('keeps the keys typed after the opening, before the last text arrived, and an Enter among them', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.type(' verworfen');
    await p.setResponse('correction_get_last', { pending: true });
    await hideWindow(p);
    await p.emit('correction:open');
    await expect.poll(() => count(p, 'correction_get_last')).toBe(2);
    await p.page.keyboard.type(', schön');
    await p.page.keyboard.press('Enter');
    await p.settle('correction_get_last', { value: 'Neuer Text' });
    await expect.poll(async () => (await applies(p)).map((i) => i.args)).toEqual([
      { original: 'Neuer Text', corrected: 'Neuer Text, schön' },
    ]);
    expect(await field(p).inputValue()).toBe('Neuer Text, schön');
  });

  // Keys that land after the text arrived but before the page drew it: a field that mirrors a
  // stale copy of its text would throw the loaded text away and keep only the keys.
  it.each([
    ['the text arrives before any key', '', ' gut'],
    ['keys come before and after the text arrives', ' g', 'ut'],
  ])('keeps the loaded text and every key when %s', async (_, before, after) => {
    const p = await openCorrection({ correction_get_last: { value: null } });
    await expect.poll(() => count(p, 'correction_get_last')).toBe(1);
    await p.setResponse('correction_get_last', { pending: true });
    await p.emit('correction:open');
    await expect.poll(() => count(p, 'correction_get_last')).toBe(2);
    await p.page.keyboard.type(before);
    await p.page.evaluate(
      async ([text, keys]) => {
        (window as never as { __fake: { settle: Function } }).__fake.settle('correction_get_last', { value: text });
        // Microtasks run before any task, so the page's next render among them: the text's
        // arrival has been handled and nothing has been drawn when these keys land.
        for (let i = 0; i < 50; i++) await Promise.resolve();
        const field = document.querySelector<HTMLTextAreaElement>('.correction-textarea')!;
        const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
        for (const key of keys) {
          setValue.call(field, field.value + key);
          field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: key }));
        }
      },
      ['Guten Morgen.', after],
    );
    await p.page.keyboard.press('Enter');
    await expect.poll(async () => (await applies(p)).map((i) => i.args)).toEqual([
      { original: 'Guten Morgen.', corrected: 'Guten Morgen. gut' },
    ]);
    expect(await field(p).inputValue()).toBe('Guten Morgen. gut');
  });

  it('starts empty when nothing was dictated and sends an empty original', async () => {
    const p = await openCorrection({ correction_get_last: { value: null } });
    await expect.poll(() => p.commands()).toContain('correction_get_last');
    expect(await field(p).inputValue()).toBe('');
    await field(p).focus();
    await p.page.keyboard.type('Neu');
    await p.page.keyboard.press('Enter');
    await expect.poll(async () => (await applies(p)).map((i) => i.args)).toEqual([{ original: '', corrected: 'Neu' }]);
  });

  it('ignores Enter while an apply runs', async () => {
    const p = await openCorrection({ correction_apply: { pending: true } });
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Enter');
    await p.page.waitForTimeout(100);
    expect(await applies(p)).toHaveLength(1);
    expect(await field(p).inputValue()).toBe('Hallo Welt');
    await p.settle('correction_apply', { value: { ...APPLIED, changed: false, message: 'Keine Änderung — nichts geloggt' } });
    await expect.poll(() => status(p).textContent()).toBe('Keine Änderung — nichts geloggt');
    await p.page.keyboard.press('Enter');
    await expect.poll(async () => (await applies(p)).length).toBe(2);
  });

  it('leaves an Enter that confirms an input-method composition to the input method', async () => {
    const p = await openCorrection();
    await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('Input.imeSetComposition', { text: 'にほ', selectionStart: 2, selectionEnd: 2 });
    // The browser reports the confirming Enter with key code 229 while composing.
    await cdp.send('Input.dispatchKeyEvent', {
      type: 'rawKeyDown',
      key: 'Enter',
      code: 'Enter',
      windowsVirtualKeyCode: 229,
    });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    await cdp.send('Input.insertText', { text: 'にほ' });
    await p.page.waitForTimeout(100);
    expect(await applies(p)).toEqual([]);
    expect(await field(p).inputValue()).toBe('Hallo Weltにほ');
    await p.page.keyboard.press('Enter');
    await expect.poll(async () => (await applies(p)).map((i) => i.args)).toEqual([
      { original: 'Hallo Welt', corrected: 'Hallo Weltにほ' },
    ]);
  });

  it.each([
    [
      'load',
      { correction_get_last: { error: { kind: 'Io', message: 'state lock poisoned' } } },
      'Korrektur nicht geladen.',
      'io: state lock poisoned',
      '[talvero] correction load failed',
    ],
    [
      'apply',
      { correction_apply: { error: 'correction log write failed' } },
      'Korrektur nicht übernommen.',
      'correction log write failed',
      '[talvero] correction apply failed',
    ],
  ])('shows a failed %s in the status line with the error as its tooltip', async (what, responses, text, detail, line) => {
    const p = await openCorrection(responses);
    if (what === 'apply') {
      await expect.poll(() => field(p).inputValue()).toBe('Hallo Welt');
      await p.page.keyboard.press('Enter');
    }
    await expect.poll(() => status(p).textContent()).toBe(text);
    expect(await status(p).getAttribute('title')).toBe(detail);
    expect(await status(p).getAttribute('aria-live')).toBe('polite');
    expect(p.console.some((l) => l.startsWith('error') && l.includes(line))).toBe(true);
  });

  it('renders texts from the native side as text, never as HTML', async () => {
    const markup = '<img src=x onerror="window.__injected=1"><b>fett</b>';
    const p = await openCorrection({
      correction_get_last: { value: markup },
      correction_apply: { value: { ...APPLIED, message: markup } },
    });
    await expect.poll(() => field(p).inputValue()).toBe(markup);
    await p.page.keyboard.press('Enter');
    await expect.poll(() => status(p).textContent()).toBe(markup);
    expect(await p.page.locator('.correction-shell img, .correction-shell b').count()).toBe(0);
    expect(await p.page.evaluate(() => (window as never as { __injected?: number }).__injected)).toBeUndefined();
  });
});
