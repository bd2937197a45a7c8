import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RESULTS_DIR, startHarness, type Harness, type OpenedPage } from './support/browser';
import { mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const ENTRIES = [
  { ts: '2026-05-20T09:15:00Z', text: 'Guten Morgen zusammen', lang: 'German', duration_s: 2 },
  { ts: '2026-05-20T08:05:00Z', text: 'The report is ready', lang: 'English', duration_s: 2 },
  { ts: '2026-05-19T16:40:00Z', text: 'Angebot prüfen', lang: 'German', duration_s: 1 },
];

/** `n` entries, newest first, three days of them. */
function manyEntries(n: number) {
  return Array.from({ length: n }, (_, i) => {
    const day = 18 - Math.floor((i * 3) / n);
    const minute = 1000 - i;
    return {
      ts: `2026-05-${day}T${String(Math.floor(minute / 60) % 24).padStart(2, '0')}:${String(minute % 60).padStart(2, '0')}:00Z`,
      text: `Eintrag ${i}`,
      lang: 'German',
      duration_s: 1,
    };
  });
}

/** `n` entries a minute apart, newest first, over days enough (100,000: about ten weeks). */
function longHistory(n: number) {
  return Array.from({ length: n }, (_, i) => ({
    ts: new Date(Date.UTC(2026, 4, 18) - i * 60_000).toISOString().replace('.000Z', 'Z'),
    text: `Eintrag ${i}`,
    lang: 'German',
    duration_s: 1,
  }));
}

async function openHistory(entries: unknown[], options: { clock?: boolean; responses?: Record<string, never> } = {}) {
  const p = await harness.open('/index.html', {
    bridge: mainWindow({ history_load: { value: entries }, ...options.responses }),
    clock: options.clock,
  });
  await storeReady(p);
  await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
  await p.page.getByRole('heading', { name: 'Verlauf', level: 1 }).waitFor();
  return p;
}

const rows = (p: OpenedPage) => p.page.locator('.history-item');
const list = (p: OpenedPage) => p.page.locator('.history-list');
const scrollToEnd = (p: OpenedPage) => list(p).evaluate((e) => e.scrollTo(0, e.scrollHeight));
const scrollTop = (p: OpenedPage) => list(p).evaluate((e) => e.scrollTop);
const listHeight = (p: OpenedPage) => list(p).evaluate((e) => e.scrollHeight);
/** The texts of the rows the user sees in the list's viewport, top to bottom, and its headers. */
const inView = (p: OpenedPage, selector: string) =>
  list(p).evaluate((e, sel) => {
    const box = e.getBoundingClientRect();
    return [...e.querySelectorAll(sel)]
      .map((el) => ({ el, rect: el.getBoundingClientRect() }))
      .filter(({ rect }) => rect.bottom > box.top && rect.top < box.bottom)
      .sort((a, b) => a.rect.top - b.rect.top)
      .map(({ el }) => el.textContent ?? '');
  }, selector);
/** The drawn rows' texts top to bottom, and whether each starts where the one above it ends. */
const drawnInPlace = (p: OpenedPage) =>
  list(p).evaluate((e) => {
    const placed = [...e.querySelectorAll('.history-list-row')]
      .map((el) => ({ text: el.querySelector('.history-preview')?.textContent ?? null, rect: el.getBoundingClientRect() }))
      .sort((a, b) => a.rect.top - b.rect.top);
    const flush = placed.every((row, i) => i === 0 || Math.abs(row.rect.top - placed[i - 1].rect.bottom) < 1);
    return { texts: placed.flatMap((row) => (row.text === null ? [] : [row.text])), flush };
  });
/** No reveal step is due: the sentinel is gone or further than its 400 pixels below the view. */
const revealSettled = (p: OpenedPage) =>
  list(p).evaluate((e) => {
    const sentinel = e.querySelector('.reveal-sentinel');
    return !sentinel || sentinel.getBoundingClientRect().top - e.getBoundingClientRect().bottom > 400;
  });
/** Presses `key` and gives where the list's scroll ended. */
async function pressAndScroll(p: OpenedPage, key: string): Promise<number> {
  await list(p).evaluate((e) => {
    // A press that scrolls nothing ends no scroll: the bound turns the wait into a failure.
    (window as never as { __scrolled: Promise<number> }).__scrolled = new Promise((resolve) => {
      e.addEventListener('scrollend', () => resolve(e.scrollTop), { once: true });
      setTimeout(() => resolve(e.scrollTop), 10_000);
    });
  });
  await p.page.keyboard.press(key);
  return p.page.evaluate(() => (window as never as { __scrolled: Promise<number> }).__scrolled);
}
const firstInView = async (p: OpenedPage) => (await inView(p, '.history-preview'))[0];
const lastInView = async (p: OpenedPage) => (await inView(p, '.history-preview')).at(-1);
const headersInView = (p: OpenedPage) => inView(p, '.history-group-header');
const dialog = (p: OpenedPage) => p.page.getByRole('dialog', { name: 'Text korrigieren' });
const area = (p: OpenedPage) => p.page.getByRole('textbox', { name: 'History-Text bearbeiten' });
// Above the centred dialogs (the backdrop's corners are rounded like the window's).
const pressBackdrop = (p: OpenedPage) => p.page.mouse.click(600, 20);
const dayLabel = (ts: string) => {
  const d = new Date(ts);
  return `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')}.`;
};
const timeOf = (ts: string) => {
  const d = new Date(ts);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

describe('history list', () => {
  it('shows outside text as text only', async () => {
    const p = await openHistory([{ ts: '2026-05-20T09:00:00Z', text: '<img src=x onerror="window.__x=1">', lang: 'German' }]);
    expect(await p.page.locator('.history-preview').textContent()).toBe('<img src=x onerror="window.__x=1">');
    expect(await p.page.locator('.history-view img').count()).toBe(0);
    expect(await p.page.evaluate(() => (window as never as { __x?: number }).__x)).toBeUndefined();
  });

  it('says nothing about an empty history while the history still loads, then shows its rows', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ history_load: { pending: true } }) });
    await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
    await p.page.getByRole('heading', { name: 'Verlauf', level: 1 }).waitFor();
    await expect.poll(() => p.commands()).toContain('history_load');
    expect(await p.page.locator('.history-view .empty-state').count()).toBe(0);
    await p.settle('history_load', { value: ENTRIES });
    await expect.poll(() => p.page.locator('.history-preview').count()).toBe(3);
    expect(await p.page.locator('.history-view .empty-state').count()).toBe(0);
  });

  it('searches texts and languages, with a live count and a no-match line', async () => {
    const p = await openHistory(ENTRIES);
    const search = p.page.getByRole('searchbox', { name: 'Text suchen' });
    expect(await search.getAttribute('placeholder')).toBe('Text suchen');
    const cases: Array<[string, string[], string]> = [
      ['german', ['Guten Morgen zusammen', 'Angebot prüfen'], '2 Treffer'],
      ['  REPORT ', ['The report is ready'], '1 Treffer'],
      ['', ['Guten Morgen zusammen', 'The report is ready', 'Angebot prüfen'], ''],
    ];
    for (const [query, texts, status] of cases) {
      await search.fill(query);
      await expect.poll(() => p.page.locator('.history-preview').allTextContents()).toEqual(texts);
      expect(await p.page.locator('.history-view [role="status"]').first().textContent()).toBe(status);
    }
    await search.fill('xyz ');
    await p.page.getByText('Keine Treffer für xyz .').waitFor();
  });

  it('follows keys typed one by one, on and back, with the matches of the whole text', async () => {
    // "Eintrag 0" to "Eintrag 2999": "eintrag 12" is in "Eintrag 12", 120 to 129 and 1200 to 1299.
    const p = await openHistory(manyEntries(3000));
    const search = p.page.getByRole('searchbox', { name: 'Text suchen' });
    const status = p.page.locator('.history-view [role="status"]').first();
    await search.focus();
    await p.page.keyboard.type('eintrag 12');
    expect(await search.inputValue()).toBe('eintrag 12');
    await expect.poll(() => status.textContent()).toBe('111 Treffer');
    await p.page.keyboard.type('3');
    await expect.poll(() => status.textContent()).toBe('11 Treffer');
    const shown = async () => (await p.page.locator('.history-preview').allTextContents()).sort();
    expect(await shown()).toEqual(['Eintrag 123', ...Array.from({ length: 10 }, (_, i) => `Eintrag 123${i}`)]);
    // Back to a shorter text: the matches the longer one had left out come back.
    await p.page.keyboard.press('Backspace');
    await p.page.keyboard.press('Backspace');
    await expect.poll(() => status.textContent()).toBe('1111 Treffer');
    await p.page.keyboard.type('99 ');
    await expect.poll(shown).toEqual(['Eintrag 199', ...Array.from({ length: 10 }, (_, i) => `Eintrag 199${i}`)]);
    expect(await search.inputValue()).toBe('eintrag 199 ');
  });

  it('groups by day with the full counts and reveals 60, then 80 more as the end comes near', async () => {
    const entries = manyEntries(200);
    const counts = new Map<string, number>();
    for (const e of entries) counts.set(dayLabel(e.ts), (counts.get(dayLabel(e.ts)) ?? 0) + 1);
    const header = (label: string) => `${label}${counts.get(label)} Einträge`;
    const labels = [...counts.keys()];
    expect(labels.length).toBeGreaterThan(1);
    const p = await openHistory(entries);
    await expect.poll(() => firstInView(p)).toBe(entries[0].text);
    expect(await headersInView(p)).toEqual([header(labels[0])]);
    // Each time the end comes near, the list grows by one step; the viewport stays where it was,
    // so the last row in view after scrolling to the end is the last of the step before.
    const seen = new Set<string>();
    for (const [step, last] of [[60, 59], [140, 139], [200, 199]]) {
      await expect.poll(() => listHeight(p)).toBeGreaterThan(step === 60 ? 0 : 50 * (step - 80));
      await scrollToEnd(p);
      await expect.poll(() => lastInView(p)).toBe(entries[last].text);
      for (const text of await headersInView(p)) seen.add(text);
      // The drawn rows follow one another without gaps or overlaps, in the list's order.
      const { texts, flush } = await drawnInPlace(p);
      const from = entries.findIndex((e) => e.text === texts[0]);
      expect([flush, texts]).toEqual([true, entries.slice(from, from + texts.length).map((e) => e.text)]);
    }
    // The last day begins a few rows before the end of the second step: its header counts all
    // of its texts while most of them are not revealed yet.
    expect([...seen]).toEqual([header(labels[labels.length - 1])]);
    expect(await p.page.locator('.reveal-sentinel').count()).toBe(0);
    // Only the rows near the view are drawn.
    expect(await rows(p).count()).toBeLessThan(60);
  });

  // The keys scroll what has the focus: a focused row that scrolls out of view is no longer
  // drawn, and the keys must go on scrolling the list, not the page, to its very end.
  it('reaches the last row with End and Page Down, from a focused row or a press between rows', async () => {
    const entries = manyEntries(150);
    const cases: Array<[string, 'row' | 'header']> = [
      ['End', 'row'],
      ['PageDown', 'row'],
      ['End', 'header'],
      ['PageDown', 'header'],
    ];
    for (const [key, start] of cases) {
      const p = await openHistory(entries);
      await rows(p).first().waitFor();
      if (start === 'row') await rows(p).first().focus();
      else await p.page.locator('.history-group-header').first().click();
      for (let press = 0; press < 40 && (await lastInView(p)) !== entries[149].text; press++) {
        // Each press comes once the list is settled: no step waits to be revealed. Then it moves
        // the list, which has rows below, and its scroll comes to an end.
        await expect.poll(() => revealSettled(p)).toBe(true);
        const before = await scrollTop(p);
        const after = await pressAndScroll(p, key);
        expect(after, `${key} from a ${start}, press ${press}`).toBeGreaterThan(before);
      }
      expect([key, start, await lastInView(p)]).toEqual([key, start, entries[149].text]);
      expect(await p.page.locator('.reveal-sentinel').count()).toBe(0);
      await p.context.close();
    }
  });

  // Without the sentinel's reveal steps (an observer that never reports): the keys reveal the rows
  // they go to themselves, and come to the end of the whole history and back to its start.
  it('goes to the end of 100,000 entries with Page Down and End, and back to the start with Home', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ history_load: { value: longHistory(100_000) } }),
      initScript: `window.IntersectionObserver = class { observe() {} unobserve() {} disconnect() {} };`,
    });
    await storeReady(p);
    await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
    await rows(p).first().focus();
    // Twenty pages, well past the first step's 60 rows.
    for (let press = 0, before = 0; press < 20; press++) {
      const after = await pressAndScroll(p, 'PageDown');
      expect(after, `press ${press}`).toBeGreaterThan(before);
      before = after;
    }
    expect(await scrollTop(p)).toBeGreaterThan(60 * 59);
    await p.page.keyboard.press('End');
    await expect.poll(() => lastInView(p)).toBe('Eintrag 99999');
    expect(await p.page.locator('.reveal-sentinel').count()).toBe(0);
    await p.page.keyboard.press('Home');
    await expect.poll(() => firstInView(p)).toBe('Eintrag 0');
    expect(await scrollTop(p)).toBe(0);
  });

  it('draws the first rows once when the view opens, and keeps them when it is drawn again', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ history_load: { value: manyEntries(200) } }),
      initScript: `(() => {
        window.__removedRows = 0;
        new MutationObserver((records) => {
          for (const r of records) for (const n of r.removedNodes) if (n.classList?.contains('history-list-row')) window.__removedRows++;
        }).observe(document, { childList: true, subtree: true });
      })();`,
    });
    await storeReady(p);
    await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
    await rows(p).first().waitFor();
    const twoFrames = () => p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const removedRows = () => p.page.evaluate(() => (window as never as { __removedRows: number }).__removedRows);
    await twoFrames();
    expect(await removedRows()).toBe(0);
    expect(await inView(p, '.history-preview')).toContain('Eintrag 0');
    // Any later drawing of the view (here: its dialog opening) keeps the rows drawn.
    await p.page.getByRole('button', { name: 'Verlauf leeren' }).click();
    await p.page.getByRole('dialog', { name: 'Ganzen Verlauf leeren?' }).waitFor();
    await twoFrames();
    expect(await removedRows()).toBe(0);
  });

  it('keeps the revealed rows and the scroll when one is deleted, and starts over for a new search', async () => {
    const entries = manyEntries(200);
    const p = await openHistory(entries, { responses: { history_delete_entry: { value: true } } as never });
    await scrollToEnd(p);
    await expect.poll(() => lastInView(p)).toBe(entries[59].text);
    await expect.poll(() => listHeight(p)).toBeGreaterThan(50 * 100);
    await scrollToEnd(p);
    await expect.poll(() => lastInView(p)).toBe(entries[139].text);
    const scrolled = await scrollTop(p);
    const doomed = entries[135];
    await p.page.getByRole('button', { name: `Text von ${timeOf(doomed.ts)} löschen` }).click();
    await p.page.getByRole('button', { name: 'Löschen', exact: true }).click();
    await expect.poll(() => p.page.getByText(doomed.text, { exact: true }).count()).toBe(0);
    // Still scrolled where it was, the rows below moved up by one: the list kept its 140.
    expect(await scrollTop(p)).toBe(scrolled);
    await expect.poll(() => lastInView(p)).toBe(entries[140].text);
    expect(await p.argsOf('history_delete_entry')).toEqual([{ ts: doomed.ts, text: doomed.text }]);
    await p.page.getByRole('searchbox', { name: 'Text suchen' }).fill('Eintrag 1');
    // From the top: left at the old end, the sentinel would reveal the next step unasked.
    await expect.poll(() => firstInView(p)).toBe('Eintrag 1');
    expect(await scrollTop(p)).toBe(0);
  });

  it('shows the empty state without history and no clear button', async () => {
    const p = await openHistory([]);
    await p.page.getByText('Noch nichts diktiert. Sobald du loslegst, erscheint es hier.').waitFor();
    expect(await p.page.getByRole('button', { name: 'Verlauf leeren' }).count()).toBe(0);
  });
});

describe('delete and clear', () => {
  it('asks with the cancel button focused; Escape keeps the entry, confirming deletes it', async () => {
    const p = await openHistory(ENTRIES, { responses: { history_delete_entry: { value: true } } as never });
    await p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[1].ts)} löschen` }).click();
    const confirm = p.page.getByRole('dialog', { name: 'Diesen Text löschen?' });
    await confirm.waitFor();
    expect(await confirm.getAttribute('class')).toBe('history-dialog confirm-dialog');
    expect(await confirm.textContent()).toContain('Der Text wird von deiner Platte entfernt und lässt sich nicht zurückholen.');
    const focused = () => p.page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe('Abbrechen');
    expect(await p.page.getByRole('button', { name: 'Löschen', exact: true }).getAttribute('class')).toBe('danger-action');
    // The row's click never fired: no edit dialog behind the question.
    expect(await dialog(p).count()).toBe(0);
    await p.page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    expect(await p.commands()).not.toContain('history_delete_entry');

    await p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[1].ts)} löschen` }).click();
    // A dictation reloads the history (new ids) while the question is open.
    await p.emit('runtime:transcript', {});
    await expect.poll(async () => (await p.commands()).filter((c) => c === 'history_load').length).toBe(2);
    await p.page.getByRole('button', { name: 'Löschen', exact: true }).click();
    await expect.poll(() => p.page.locator('.history-preview').allTextContents()).toEqual([
      'Guten Morgen zusammen',
      'Angebot prüfen',
    ]);
  });

  it('clears after a question that counts every text, also while searching', async () => {
    const p = await openHistory(ENTRIES);
    await p.page.getByRole('searchbox', { name: 'Text suchen' }).fill('report');
    await expect.poll(() => rows(p).count()).toBe(1);
    await p.page.getByRole('button', { name: 'Verlauf leeren' }).click();
    const confirm = p.page.getByRole('dialog', { name: 'Ganzen Verlauf leeren?' });
    expect(await confirm.textContent()).toContain(
      'Alle 3 Texte werden von deiner Platte entfernt. Das lässt sich nicht zurückholen.',
    );
    // A press inside the dialog is no dismissal; one on the backdrop is.
    await confirm.locator('p').click();
    expect(await confirm.count()).toBe(1);
    await pressBackdrop(p);
    await confirm.waitFor({ state: 'detached' });
    await p.page.getByRole('button', { name: 'Verlauf leeren' }).click();
    await p.page.getByRole('button', { name: 'Alles löschen' }).click();
    await p.page.getByText('Noch nichts diktiert. Sobald du loslegst, erscheint es hier.').waitFor();
    expect(await p.argsOf('history_clear')).toEqual([{}]);
  });

  // The dialog is closed at the confirmation: a change the program could not make is told in the
  // view, and the list keeps every text.
  it.each([
    {
      what: 'a delete',
      command: 'history_delete_entry',
      open: (p: Awaited<ReturnType<typeof openHistory>>) =>
        p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[1].ts)} löschen` }).click(),
      confirm: 'Löschen',
      shown: 'Der Text konnte nicht gelöscht werden. Bitte versuche es noch einmal.',
    },
    {
      what: 'a clearing',
      command: 'history_clear',
      open: (p: Awaited<ReturnType<typeof openHistory>>) =>
        p.page.getByRole('button', { name: 'Verlauf leeren' }).click(),
      confirm: 'Alles löschen',
      shown: 'Der Verlauf konnte nicht geleert werden. Bitte versuche es noch einmal.',
    },
  ])('says so when $what fails and keeps the list', async ({ command, open, confirm, shown }) => {
    const p = await openHistory(ENTRIES, {
      responses: { [command]: { error: 'Talvero konnte den Befehl nicht ausführen: std::bad_alloc' } } as never,
    });
    await open(p);
    await p.page.getByRole('button', { name: confirm, exact: true }).click();
    await p.page.getByRole('alert').waitFor();
    expect(await p.page.getByRole('alert').textContent()).toBe(shown);
    expect(await p.page.locator('.history-preview').count()).toBe(ENTRIES.length);
  });
});

describe('edit dialog', () => {
  it('opens focused at the end; Enter on an unchanged text does nothing, Shift+Enter breaks the line', async () => {
    const p = await openHistory(ENTRIES);
    await p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[0].ts)} öffnen` }).click();
    await dialog(p).waitFor();
    const caret = () =>
      area(p).evaluate((t: HTMLTextAreaElement) => [document.activeElement === t, t.selectionStart, t.value.length]);
    expect(await caret()).toEqual([true, 21, 21]);
    await p.page.keyboard.press('Enter');
    expect(await p.commands()).not.toContain('history_correct');
    expect(await dialog(p).count()).toBe(1);
    await p.page.keyboard.press('Shift+Enter');
    expect(await area(p).inputValue()).toBe('Guten Morgen zusammen\n');
    await p.page.screenshot({ path: join(RESULTS_DIR, 'main-history-edit.png') });
    await p.page.keyboard.press('Escape');
    await dialog(p).waitFor({ state: 'detached' });
    expect(await p.commands()).not.toContain('history_correct');
  });

  it('saves the text as typed, with the stored form of the entry as the original', async () => {
    const stored = { ts: '2026-05-20T09:15:00.123456', text: 'hallo Welt\n', lang: 'German', duration_s: 1 };
    const p = await openHistory([stored], {
      responses: { history_correct: { value: { changed: true, learnedWords: [], text: 'Hallo Welt ' } } } as never,
    });
    await rows(p).first().click();
    await area(p).fill('   ');
    expect(await p.page.getByRole('button', { name: 'Speichern' }).isDisabled()).toBe(true);
    await area(p).fill('Hallo Welt ');
    // An input method that is still composing keeps Enter for itself.
    await area(p).dispatchEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true });
    expect(await p.commands()).not.toContain('history_correct');
    await p.page.keyboard.press('Enter');
    await dialog(p).waitFor({ state: 'detached' });
    expect(await p.argsOf('history_correct')).toEqual([
      { ts: '2026-05-20T09:15:00.123456', original: 'hallo Welt\n', corrected: 'Hallo Welt ' },
    ]);
    // The row shows the answer's text without the history being read again.
    await expect.poll(() => rows(p).first().locator('.history-preview').textContent()).toBe('Hallo Welt');
    expect((await p.commands()).filter((c) => c === 'history_load')).toHaveLength(1);
  });

  it('keeps a saved correction when a history load that read the file before the save answers after it', async () => {
    const answer = (text: string) => ({ value: { changed: true, learnedWords: [], text } });
    const p = await openHistory(ENTRIES, {
      responses: { history_correct: { sequence: [answer('Guten Abend'), answer('Guten Abend zusammen')] } } as never,
    });
    // A dictation whose event carries no line: the whole history is read again, and answers late.
    await p.setResponse('history_load', { pending: true });
    await p.emit('runtime:transcript', {});
    await expect.poll(async () => (await p.commands()).filter((c) => c === 'history_load').length).toBe(2);
    const open = () => p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[0].ts)} öffnen` }).click();
    const save = async (text: string) => {
      await area(p).fill(text);
      await p.page.getByRole('button', { name: 'Speichern' }).click();
      await dialog(p).waitFor({ state: 'detached' });
    };
    await open();
    await save('Guten Abend');
    // The load read the file with the new dictation but before the correction was saved.
    const dictated = { ts: '2026-05-20T10:00:00Z', text: 'Neues Diktat', lang: 'German', duration_s: 1 };
    await p.settle('history_load', { value: [...ENTRIES, dictated] });
    const shown = () => p.page.locator('.history-preview').allTextContents();
    await expect.poll(shown).toContain('Neues Diktat');
    expect(await shown()).toEqual(['Neues Diktat', 'Guten Abend', 'The report is ready', 'Angebot prüfen']);
    // The row addresses the entry as the file holds it: a second correction is found and saved.
    await open();
    await save('Guten Abend zusammen');
    expect((await p.argsOf('history_correct'))[1]).toEqual({
      ts: ENTRIES[0].ts,
      original: 'Guten Abend',
      corrected: 'Guten Abend zusammen',
    });
    await expect.poll(shown).toEqual(['Neues Diktat', 'Guten Abend zusammen', 'The report is ready', 'Angebot prüfen']);
    expect(await p.page.getByRole('alert').count()).toBe(0);
  });

  it('stays open with the error after a failed save', async () => {
    const p = await openHistory(ENTRIES, {
      responses: { history_correct: { error: 'Der History-Eintrag wurde nicht gefunden.' } } as never,
    });
    await rows(p).first().click();
    await area(p).fill('Guten Abend');
    await p.page.getByRole('button', { name: 'Speichern' }).click();
    await p.page.getByRole('alert').waitFor();
    expect(await p.page.getByRole('alert').textContent()).toBe(
      'Konnte nicht gespeichert werden. Bitte versuche es noch einmal.',
    );
    expect(await area(p).inputValue()).toBe('Guten Abend');
    expect(await p.page.getByRole('button', { name: 'Speichern' }).isDisabled()).toBe(false);
  });

  it('asks on a backdrop press with changes: Escape keeps editing, "Verwerfen" closes without saving', async () => {
    const p = await openHistory(ENTRIES);
    await rows(p).first().click();
    await area(p).fill('Geändert');
    await pressBackdrop(p);
    const question = p.page.getByRole('dialog', { name: 'Möchtest du die Änderungen speichern?' });
    await question.waitFor();
    expect(await question.textContent()).toContain('Ohne Speichern geht deine Korrektur verloren.');
    expect(await p.page.evaluate(() => document.activeElement?.textContent)).toBe('Speichern');
    await p.page.keyboard.press('Escape');
    await question.waitFor({ state: 'detached' });
    expect(await dialog(p).count()).toBe(1);
    await pressBackdrop(p);
    await p.page.getByRole('button', { name: 'Verwerfen' }).click();
    await dialog(p).waitFor({ state: 'detached' });
    expect(await p.commands()).not.toContain('history_correct');
    // Unchanged, the backdrop closes at once.
    await rows(p).first().click();
    await pressBackdrop(p);
    await dialog(p).waitFor({ state: 'detached' });
  });

  it('keeps Tab and Shift+Tab inside the dialog', async () => {
    const p = await openHistory(ENTRIES);
    await rows(p).first().click();
    await area(p).fill('Geändert');
    const focused = () => p.page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent);
    await p.page.getByRole('button', { name: 'Speichern' }).focus();
    await p.page.keyboard.press('Tab');
    expect(await focused()).toBe('Dialog schließen');
    await p.page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('Speichern');
  });
});

describe('copy', () => {
  it('copies a row\'s text without opening it, by click and by Enter, and shows "Kopiert" for 1400 ms', async () => {
    const p = await openHistory(ENTRIES, { clock: true });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const button = p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[2].ts)} kopieren` });
    await button.click();
    await expect.poll(() => p.page.evaluate(() => navigator.clipboard.readText())).toBe('Angebot prüfen');
    expect(await button.getAttribute('class')).toBe('copy-button is-copied');
    expect(await button.getByRole('status').textContent()).toBe('Kopiert');
    expect(await dialog(p).count()).toBe(0);
    await p.page.clock.runFor(1000);
    // Emptied first, so the poll below sees the second copy land before time moves on.
    await p.page.evaluate(() => navigator.clipboard.writeText(''));
    await button.focus();
    await p.page.keyboard.press('Enter');
    await expect.poll(() => p.page.evaluate(() => navigator.clipboard.readText())).toBe('Angebot prüfen');
    await p.page.clock.runFor(1000);
    // The second copy restarted the 1400 ms.
    expect(await button.getAttribute('class')).toBe('copy-button is-copied');
    await p.page.clock.runFor(400);
    expect(await button.getAttribute('class')).toBe('copy-button');
    expect(await dialog(p).count()).toBe(0);
  });

  it('gives no feedback when the clipboard refuses', async () => {
    const p = await openHistory(ENTRIES);
    await p.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('verweigert'));
    });
    const button = p.page.getByRole('button', { name: `Text von ${timeOf(ENTRIES[2].ts)} kopieren` });
    await button.click();
    await p.page.waitForTimeout(50);
    expect(await button.getAttribute('class')).toBe('copy-button');
  });
});
