import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RESULTS_DIR, startHarness, type Harness, type OpenedPage } from './support/browser';
import { SET_UP_SETTINGS, mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const ENTRIES = [
  { ts: '2026-05-21T09:30:00Z', text: 'Vierter Text mit fünf Wörtern', lang: 'German', duration_s: 3 },
  { ts: '2026-05-21T09:00:00Z', text: 'Dritter Text', lang: 'German', duration_s: 1 },
  { ts: '2026-05-20T22:00:00Z', text: 'Zweiter', lang: 'German', duration_s: 1 },
  { ts: '2026-05-19T08:00:00Z', text: 'Erster', lang: 'German', duration_s: 1 },
];

const card = (p: OpenedPage, name: string) => p.page.getByRole('article', { name });
const lines = async (p: OpenedPage, name: string) => (await card(p, name).innerText()).replace(/\n+/g, '\n');

describe('home view', () => {
  it('shows the statistics of the totals and the history', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        history_load: { value: ENTRIES },
        statistik_gesamt: { value: { diktate: 30, woerter: 12336, sprechsekunden: 6000, tage: 6, gezaehlt_bis: '2026-05-01' } },
      }),
    });
    await storeReady(p);
    // 12345 words in 6006 s: 123 WPM; typing 18517.5 s, saved 12511.5 s.
    expect(await lines(p, 'Zeitersparnis')).toBe('Zeitersparnis\n3,5 h gespart\nGesprochen\n1,7 h\nGetippt\n5,1 h');
    expect(await lines(p, 'Aktivität')).toBe('Aktivität\n12,3K Wörter gesamt\nTempo\n123 WPM\nAktiv\n9 Tage');
  });

  it('never shows zeros for a history that has entries: none before the first count, then the last count', async () => {
    // One text a minute back from 21.05. 09:00 UTC: 5000 texts of three words over five UTC dates.
    const start = Date.UTC(2026, 4, 21, 9, 0, 0);
    const entries = Array.from({ length: 5000 }, (_, i) => ({
      ts: new Date(start - i * 60_000).toISOString().slice(0, 19) + 'Z',
      text: 'eins zwei drei',
      lang: 'German',
      duration_s: 1,
    }));
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ history_load: { pending: true } }),
      // Every text the two cards show, in order, from the first one on.
      initScript: `window.__figures = [];
        new MutationObserver(() => {
          const cards = document.querySelector('.home-layout');
          const text = cards ? cards.innerText.replace(/\\s+/g, ' ').trim() : null;
          if (text !== null && text !== window.__figures.at(-1)) window.__figures.push(text);
        }).observe(document, { childList: true, subtree: true, characterData: true });`,
    });
    // Drawn below the start-up panel while the store loads.
    const activity = p.page.locator('.home-card[aria-label="Aktivität"]');
    await activity.waitFor({ state: 'attached' });
    expect(await activity.textContent()).not.toMatch(/\d/);
    await p.settle('history_load', { value: entries });
    await expect.poll(() => lines(p, 'Aktivität')).toBe('Aktivität\n15K Wörter gesamt\nTempo\n180 WPM\nAktiv\n5 Tage');
    const first = (await p.page.evaluate(() => (window as never as { __figures: string[] }).__figures)).at(-1);

    // A dictation of 2000 words: the reload shows the figures before it until it is counted.
    await p.setResponse('history_load', {
      value: [{ ts: '2026-05-21T09:30:00Z', text: Array(2000).fill('Wort').join(' '), lang: 'German', duration_s: 600 }, ...entries],
    });
    await p.emit('runtime:transcript', { text: 'x' });
    await expect.poll(() => lines(p, 'Aktivität')).toMatch(/^Aktivität\n17K Wörter gesamt\n/);
    const shown = await p.page.evaluate(() => (window as never as { __figures: string[] }).__figures);
    const last = shown.at(-1);
    expect(shown.filter((text) => /\d/.test(text) && text !== first && text !== last)).toEqual([]);
    expect(shown.indexOf(first!)).toBeLessThan(shown.indexOf(last!));
  });

  it('lists the three newest texts; a row opens the edit dialog, its copy button only copies', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ history_load: { value: ENTRIES } }) });
    await storeReady(p);
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const recent = p.page.getByRole('region', { name: 'Letzte Texte' });
    expect(await recent.locator('.history-preview').allTextContents()).toEqual([
      'Vierter Text mit fünf Wörtern',
      'Dritter Text',
      'Zweiter',
    ]);
    expect(await recent.locator('time').first().getAttribute('dateTime')).toBe('2026-05-21T09:30:00.000Z');
    const rows = recent.getByRole('button', { name: /^Text von \d\d:\d\d öffnen$/ });
    expect(await rows.count()).toBe(3);
    await recent.getByRole('button', { name: /kopieren$/ }).nth(1).click();
    await expect.poll(() => p.page.evaluate(() => navigator.clipboard.readText())).toBe('Dritter Text');
    expect(await p.page.getByRole('dialog').count()).toBe(0);
    await rows.nth(1).press('Enter');
    const dialog = p.page.getByRole('dialog', { name: 'Text korrigieren' });
    await dialog.waitFor();
    expect(await p.page.getByRole('textbox', { name: 'History-Text bearbeiten' }).inputValue()).toBe('Dritter Text');
    await p.page.keyboard.press('Escape');
    await p.page.getByRole('button', { name: 'Alle anzeigen' }).click();
    await p.page.getByRole('heading', { name: 'Verlauf', level: 1 }).waitFor();
  });

  it('names the copy button with a tooltip after 250 ms', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ history_load: { value: ENTRIES } }), clock: true });
    await storeReady(p);
    // The start-up panel hands over to the sidebar first.
    await p.page.clock.runFor(1400);
    const button = p.page.getByRole('region', { name: 'Letzte Texte' }).getByRole('button', { name: /kopieren$/ }).first();
    await button.hover();
    await p.page.clock.runFor(200);
    expect(await p.page.getByRole('tooltip').count()).toBe(0);
    await p.page.clock.runFor(100);
    await p.page.getByRole('tooltip', { name: 'Kopieren' }).waitFor();
  });

  it('says so without texts, and its tiles open the settings sections', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ settings_load: { value: { ...SET_UP_SETTINGS, mic_label: 'USB <Mikro>', sound_enabled: false } } }),
    });
    await storeReady(p);
    await p.page.getByText('Noch keine Texte. Halte deinen Hotkey, sprich los.').waitFor();
    const tiles = p.page.getByRole('region', { name: 'Schnelleinstellungen' }).getByRole('button');
    expect(await tiles.allInnerTexts()).toEqual(['Hotkey\nSTRG+WIN', 'Mikrofon\nUSB <Mikro>', 'Sound & Overlay\nOverlay aktiv']);
    for (const [tile, section] of [
      ['Sound & Overlay', 'feedback'],
      ['Mikrofon', 'aufnahme'],
    ]) {
      await p.page.getByRole('button', { name: 'Start', exact: true }).click();
      await tiles.filter({ hasText: tile }).click();
      await expect.poll(() => p.page.locator('.settings-view').getAttribute('data-section')).toBe(section);
    }
  });

  it('plays the welcome intro once, for 1600 ms, when the start-up panel goes', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
      clock: true,
      initScript: `localStorage.setItem('talvero.welcomeIntro', 'pending');`,
    });
    await p.page.getByRole('region', { name: 'Startzustand' }).waitFor();
    await p.settle('runtime_start_status', { value: { ready: true, error: null } });
    const greeting = p.page.locator('.home-greeting');
    await expect.poll(() => greeting.getAttribute('class')).toBe('home-greeting home-greeting--intro');
    expect(await p.page.locator('.home-layout').getAttribute('class')).toBe('home-layout home-layout--intro');
    expect(await p.page.evaluate(() => localStorage.getItem('talvero.welcomeIntro'))).toBeNull();
    await p.page.screenshot({ path: join(RESULTS_DIR, 'main-home-intro.png') });
    await p.page.clock.runFor(1599);
    expect(await greeting.getAttribute('class')).toBe('home-greeting home-greeting--intro');
    await p.page.clock.runFor(1);
    await expect.poll(() => greeting.getAttribute('class')).toBe('home-greeting');
  });
});
