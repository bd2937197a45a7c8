import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RESULTS_DIR, startHarness, type Harness, type OpenedPage } from './support/browser';
import { INSTALLED_CPU, NOTHING_INSTALLED, SET_UP_SETTINGS, mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const card = (p: OpenedPage) => p.page.locator('.ready-card');
// The native side's sentence for an engine without an X display, byte for byte.
const NO_DISPLAY =
  'Diktieren braucht eine X11-Sitzung: Talvero findet keine X-Anzeige. Verlauf, Wörterbuch und Einstellungen funktionieren trotzdem.';

const cardState = async (p: OpenedPage) => ({
  label: (await card(p).locator('.ready-label').textContent())?.trim(),
  className: await card(p).getAttribute('class'),
  title: await card(p).getAttribute('title'),
});

describe('runtime status card', () => {
  it('turns "Startet" into "Bereit" on the first poll answer, with no event', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
      clock: true,
    });
    await card(p).waitFor();
    expect(await cardState(p)).toEqual({ label: 'Startet', className: 'ready-card ready-card--loading', title: null });
    expect(await card(p).getAttribute('aria-live')).toBe('polite');
    await p.settle('runtime_start_status', { value: { ready: true, error: null } });
    await expect.poll(async () => (await cardState(p)).label).toBe('Bereit');
    expect((await cardState(p)).className).toBe('ready-card ready-card--idle');
    await p.page.clock.runFor(2000);
    expect((await p.commands()).filter((c) => c === 'runtime_start_status')).toHaveLength(1);
  });

  it('polls every 500 ms, retrying failed calls, until the engine is ready', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        runtime_start_status: {
          sequence: [{ error: 'noch nicht' }, { value: { ready: false, error: null } }, { value: { ready: true, error: null } }],
        },
      }),
      clock: true,
    });
    await card(p).waitFor();
    const polls = async () => (await p.commands()).filter((c) => c === 'runtime_start_status').length;
    expect(await polls()).toBe(1);
    await p.page.clock.runFor(499);
    expect(await polls()).toBe(1);
    await p.page.clock.runFor(1);
    expect(await polls()).toBe(2);
    expect((await cardState(p)).label).toBe('Startet');
    await p.page.clock.runFor(500);
    await expect.poll(async () => (await cardState(p)).label).toBe('Bereit');
    await p.page.clock.runFor(1500);
    expect(await polls()).toBe(3);
  });

  it('follows the runtime events; ready never hides an error, loading does', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
    });
    await card(p).waitFor();
    const cases: Array<[string, unknown, { label: string; title: string | null }]> = [
      ['runtime:state', { state: 'recording', message: 'ignored' }, { label: 'Aufnahme', title: null }],
      ['runtime:state', { state: 'transcribing' }, { label: 'Arbeitet', title: null }],
      ['runtime:state', { state: 'error', message: 'Modell fehlt <b>x</b>' }, { label: 'Nicht bereit', title: 'Modell fehlt <b>x</b>' }],
      ['runtime:ready', null, { label: 'Nicht bereit', title: 'Modell fehlt <b>x</b>' }],
      ['runtime:loading', { message: 'Lädt Modell' }, { label: 'Startet', title: null }],
      ['runtime:state', { state: 'error' }, { label: 'Nicht bereit', title: 'Talvero muss noch eingerichtet werden.' }],
      ['runtime:state', { state: 'idle', message: 'x' }, { label: 'Bereit', title: null }],
      ['runtime:loading', { message: 'ignored while idle' }, { label: 'Bereit', title: null }],
    ];
    for (const [event, payload, expected] of cases) {
      await p.emit(event, payload);
      const { label, title } = await cardState(p);
      expect({ event, label, title }).toEqual({ event, ...expected });
    }
    expect(await p.page.locator('.ready-card b').count()).toBe(0);
  });

  it('shows the last message a press ended with under its label, announced with the card', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
    });
    await card(p).waitFor();
    const notice = async () => {
      const line = card(p).locator('.ready-notice');
      return (await line.count()) ? (await line.textContent())?.trim() : null;
    };
    const cases: Array<[string, unknown, { label: string; notice: string | null }]> = [
      ['runtime:state', { state: 'loading', message: 'Talvero macht sich bereit.' }, { label: 'Startet', notice: 'Talvero macht sich bereit.' }],
      ['runtime:loading', { message: '' }, { label: 'Startet', notice: 'Talvero macht sich bereit.' }],
      ['runtime:ready', null, { label: 'Bereit', notice: null }],
      ['runtime:state', { state: 'idle', message: 'Mikrofon konnte nicht gestartet werden.' }, { label: 'Bereit', notice: 'Mikrofon konnte nicht gestartet werden.' }],
      ['runtime:state', { state: 'recording', message: null }, { label: 'Aufnahme', notice: null }],
      ['runtime:state', { state: 'transcribing', message: null }, { label: 'Arbeitet', notice: null }],
      ['runtime:state', { state: 'idle', message: 'Text eingefügt, aber nicht im Verlauf gespeichert.' }, { label: 'Bereit', notice: 'Text eingefügt, aber nicht im Verlauf gespeichert.' }],
    ];
    for (const [event, payload, expected] of cases) {
      await p.emit(event, payload);
      expect({ event, label: (await cardState(p)).label, notice: await notice() }).toEqual({ event, ...expected });
    }
    // Inside the card's polite live region, so a screen reader reads it out.
    expect(await card(p).locator('.ready-notice').evaluate((e) => e.closest('[aria-live="polite"]') !== null)).toBe(true);
  });

  it('shows an error answer of the start status and stops polling', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { value: { ready: false, error: 'Kein Paket installiert.' } } }),
      clock: true,
    });
    await expect.poll(async () => (await cardState(p)).label).toBe('Nicht bereit');
    expect((await cardState(p)).title).toBe('Kein Paket installiert.');
    await p.page.clock.runFor(2000);
    expect((await p.commands()).filter((c) => c === 'runtime_start_status')).toHaveLength(1);
  });

  it('subscribes once to each runtime event', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    await storeReady(p);
    expect(await p.listenerCount('runtime:state')).toBe(1);
    expect(await p.listenerCount('runtime:ready')).toBe(1);
  });

  it('stops pulsing with reduced motion', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ runtime_start_status: { pending: true } }) });
    await card(p).waitFor();
    const animation = () => p.page.locator('.ready-dot').evaluate((e) => getComputedStyle(e).animationName);
    expect(await animation()).toBe('ready-pulse');
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    expect(await animation()).toBe('none');
  });
});

describe('sidebar and views', () => {
  it('switches views by the navigation and opens the settings at "aufnahme"', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    await storeReady(p);
    const nav = (name: string) => p.page.getByRole('button', { name, exact: true });
    const active = () => p.page.locator('.nav-item.active').textContent();
    expect(await active()).toBe('Start');
    for (const [name, heading] of [
      ['Verlauf', 'Verlauf'],
      ['Wörterbuch', 'Wörterbuch'],
      ['Einstellungen', 'Einstellungen'],
      ['Start', 'Willkommen'],
    ]) {
      await nav(name).click();
      await expect.poll(active).toBe(name);
      await p.page.getByRole('heading', { name: heading, level: 1 }).waitFor();
    }
    expect(p.errors).toEqual([]);
  });

  it('draws the wordmark from the brand images at the layout size', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    const wordmark = p.page.locator('.brand-wordmark');
    await wordmark.waitFor();
    await p.page.waitForFunction(() => (document.querySelector('.brand-wordmark') as HTMLImageElement).complete);
    const box = await wordmark.evaluate((img: HTMLImageElement) => ({
      natural: img.naturalWidth,
      width: img.getBoundingClientRect().width,
      height: img.getBoundingClientRect().height,
      alt: img.getAttribute('alt'),
    }));
    expect(box).toEqual({ natural: 1102, width: expect.closeTo((44 * 1102) / 300, 1), height: 44, alt: '' });
    expect(await p.page.getByRole('group', { name: 'Talvero' }).count()).toBe(1);
  });
});

describe('close button', () => {
  it.each([
    ['a package is installed', INSTALLED_CPU, 'Fenster schließen', 'Schließen'],
    ['no package is installed', NOTHING_INSTALLED, 'Fenster minimieren', 'Minimieren'],
  ])('with %s: %s', async (_, packageState, name, title) => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ package_state_load: { value: packageState } }) });
    await storeReady(p);
    const button = p.page.getByRole('button', { name });
    expect(await button.getAttribute('title')).toBe(title);
    await button.click();
    if (name === 'Fenster minimieren') {
      await expect.poll(() => p.windowOps()).toContain('minimize');
      expect(await p.commands()).not.toContain('hide_main_window');
    } else {
      await expect.poll(() => p.commands()).toContain('hide_main_window');
      expect(await p.windowOps()).not.toContain('minimize');
    }
  });

  it('drops its hover colour once clicked, until the pointer moves over it again', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ package_state_load: { value: NOTHING_INSTALLED } }) });
    await storeReady(p);
    const button = p.page.getByRole('button', { name: 'Fenster minimieren' });
    const background = () => button.evaluate((el) => getComputedStyle(el).backgroundColor);
    const resting = await background();
    await button.hover();
    const hovered = await background();
    expect(hovered).not.toBe(resting);
    await button.click();
    await expect.poll(() => p.windowOps()).toContain('minimize');
    // The pointer has not left: shown again, the window's button is at rest all the same.
    expect(await background()).toBe(resting);
    const box = (await button.boundingBox())!;
    await p.page.mouse.move(box.x + box.width / 2 + 2, box.y + box.height / 2);
    await expect.poll(background).toBe(hovered);
  });
});

describe('window drag', () => {
  it('starts on empty parts only: not on controls, labels, rows or inside a scrolling list', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    await storeReady(p);
    await p.page.evaluate(() => {
      const host = document.querySelector('.workspace')!;
      host.insertAdjacentHTML(
        'beforeend',
        `<div id="probe">
           <label id="probe-label">Eine Beschriftung</label>
           <div id="probe-row" data-no-drag><span id="probe-row-text">Zeile</span></div>
           <div id="probe-scroll" style="height:40px;overflow-y:auto"><p id="probe-inner" style="height:200px">lang</p></div>
           <div id="probe-short" style="height:40px;overflow-y:auto"><p id="probe-short-inner" style="margin:0">kurz</p></div>
         </div>`,
      );
    });
    const pressOn = async (selector: string) => {
      const before = (await p.windowOps()).filter((o) => o === 'startDragging').length;
      await p.page.locator(selector).dispatchEvent('mousedown', { button: 0 });
      return (await p.windowOps()).filter((o) => o === 'startDragging').length - before;
    };
    const cases: Array<[string, number]> = [
      ['.sidebar', 1],
      ['.nav-item >> nth=0', 0],
      ['#probe-label', 0],
      ['#probe-row-text', 0],
      ['#probe-inner', 0],
      ['#probe-short-inner', 1],
      ['.ready-card', 1],
    ];
    for (const [selector, drags] of cases) expect({ selector, drags: await pressOn(selector) }).toEqual({ selector, drags });
    const before = (await p.windowOps()).length;
    await p.page.locator('.sidebar').dispatchEvent('mousedown', { button: 2 });
    expect((await p.windowOps()).length).toBe(before);
  });
});

describe('autostart sync', () => {
  const autostartCalls = (p: OpenedPage) => p.argsOf('autostart_set');

  it('writes the entry when the setting is unset, and stores a differing answer 250 ms later', async () => {
    const { autostart_enabled: _, ...unset } = SET_UP_SETTINGS;
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ settings_load: { value: unset }, autostart_set: { value: false } }),
      clock: true,
    });
    await storeReady(p);
    // The answer becomes the setting at once, which runs the sync again; that one agrees.
    await expect.poll(() => autostartCalls(p)).toEqual([{ enabled: true }, { enabled: false }]);
    await p.page.clock.runFor(249);
    expect(await p.argsOf('settings_patch')).toEqual([]);
    await p.page.clock.runFor(1);
    await expect.poll(() => p.argsOf('settings_patch')).toEqual([{ patch: { autostart_enabled: false } }]);
    await p.page.clock.runFor(1000);
    expect(await autostartCalls(p)).toHaveLength(2);
  });

  it('follows a stored "off" and logs a failure', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        settings_load: { value: { ...SET_UP_SETTINGS, autostart_enabled: false } },
        autostart_set: { error: 'kein Zugriff' },
      }),
    });
    await storeReady(p);
    await expect.poll(() => autostartCalls(p)).toEqual([{ enabled: false }]);
    await expect.poll(() => p.console.some((l) => l.startsWith('error: [talvero] autostart startup sync failed'))).toBe(true);
    expect(await p.commands()).not.toContain('settings_patch');
  });

  it('leaves the entry alone when the settings could not be read', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ settings_load: { error: { kind: 'Parse', message: 'kaputt' } } }) });
    await p.page.waitForSelector('.product-shell[data-store-status="error"]');
    await p.page.waitForTimeout(200);
    expect(await p.commands()).not.toContain('autostart_set');
  });
});

describe('repair overlay', () => {
  it('covers the home view when an installed engine cannot start, and "Neu laden" only dismisses', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { value: { ready: false, error: 'Modelldatei fehlt' } } }),
    });
    const overlay = p.page.getByRole('region', { name: 'Talvero kann nicht starten' });
    await overlay.waitFor();
    expect(await overlay.getAttribute('aria-live')).toBe('assertive');
    const dialog = p.page.getByRole('alertdialog', { name: 'Talvero kann nicht starten' });
    expect(await dialog.textContent()).toContain('Es fehlen Dateien.');
    const button = p.page.getByRole('button', { name: 'Neu laden' });
    expect(await button.evaluate((b) => b === document.activeElement)).toBe(true);
    await p.page.screenshot({ path: join(RESULTS_DIR, 'main-repair.png') });
    const before = (await p.commands()).length;
    await button.click();
    await overlay.waitFor({ state: 'detached' });
    expect((await p.commands()).slice(before).filter((c) => c !== 'diagnostics_log')).toEqual([]);
  });

  it('says that dictation needs X11 when the engine found no display, and offers no install', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { value: { ready: false, error: NO_DISPLAY } } }),
    });
    const dialog = p.page.getByRole('alertdialog', { name: 'Diktieren ist hier nicht möglich' });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Diktieren braucht eine X11-Sitzung');
    expect(await dialog.textContent()).not.toContain('Es fehlen Dateien.');
    expect(await cardState(p)).toMatchObject({ label: 'Nicht bereit', title: NO_DISPLAY });
    await p.page.getByRole('button', { name: 'Verstanden' }).click();
    await dialog.waitFor({ state: 'detached' });
    // The home view is usable; neither the start-up panel nor an install offer covers it.
    await p.page.getByRole('heading', { name: 'Willkommen' }).waitFor();
    // The start-up panel may still be on its way out (its hand-over runs on timers).
    await expect.poll(() => p.page.locator('.startup-panel').count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'Einrichtung starten' }).count()).toBe(0);
    await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
    await p.page.getByRole('heading', { name: 'Verlauf', level: 1 }).waitFor();
  });

  it('is not shown when no package is installed at all', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        package_state_load: { value: NOTHING_INSTALLED },
        runtime_start_status: { value: { ready: false, error: 'Kein Paket' } },
      }),
    });
    await expect.poll(async () => (await cardState(p)).label).toBe('Nicht bereit');
    expect(await p.page.locator('.repair-overlay').count()).toBe(0);
  });

  it('is not shown after a failed first install that already named its package: the setup is', async () => {
    const never = { installed: false, runtimeReady: false, modelReady: false, markerReady: false };
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        package_state_load: {
          value: { ...INSTALLED_CPU, cpuInstalled: false, cpuStatus: never, nvidiaGpuStatus: never },
        },
        runtime_start_status: { value: { ready: false, error: 'Modelldatei fehlt' } },
      }),
    });
    await p.page.getByRole('button', { name: 'Einrichtung starten' }).waitFor();
    expect(await p.page.locator('.repair-overlay').count()).toBe(0);
  });
});

describe('brand editor', () => {
  it('is there only with ?brand-edit', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    await storeReady(p);
    expect(await p.page.getByRole('complementary', { name: 'Brand-Editor' }).count()).toBe(0);
  });

  it('changes, stores, resets and copies the wordmark layout', async () => {
    const p = await harness.open('/index.html?brand-edit', { bridge: mainWindow(), clock: true });
    await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const editor = p.page.getByRole('complementary', { name: 'Brand-Editor' });
    await editor.waitFor();
    await p.page.getByRole('spinbutton', { name: 'Logo-Größe Wert' }).fill('60');
    await expect.poll(() => p.page.locator('.brand-wordmark').evaluate((e) => e.getBoundingClientRect().height)).toBe(60);
    const stored = () => p.page.evaluate(() => JSON.parse(localStorage.getItem('talvero.brand-layout.v4') ?? 'null'));
    expect(await stored()).toEqual({ logoSize: 60, nameSize: 22, gap: 8, paddingX: 7, paddingY: 0 });
    await p.page.getByRole('slider', { name: 'Abstand' }).fill('12');
    expect((await stored()).gap).toBe(12);

    await p.page.getByRole('button', { name: 'Werte kopieren' }).click();
    await p.page.getByRole('button', { name: 'Kopiert' }).waitFor();
    const json = JSON.stringify({ logoSize: 60, nameSize: 22, gap: 12, paddingX: 7, paddingY: 0 }, null, 2);
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(json);
    expect(p.console).toContain(`log: Brand layout:\n${json}`);
    await p.page.clock.runFor(1499);
    expect(await p.page.getByRole('button', { name: 'Kopiert' }).count()).toBe(1);
    await p.page.clock.runFor(1);
    await p.page.getByRole('button', { name: 'Werte kopieren' }).waitFor();
    expect(await editor.textContent()).toContain(
      'Werte landen in der Zwischenablage. Sende sie mir, dann logge ich sie fest ein.',
    );

    await p.page.getByRole('button', { name: 'Reset' }).click();
    expect(await stored()).toEqual({ logoSize: 44, nameSize: 22, gap: 8, paddingX: 7, paddingY: 0 });
  });

  it('takes from storage only numbers within each field\'s range', async () => {
    const stored = JSON.stringify({ logoSize: 'huge', nameSize: 30, gap: 1e9, paddingX: null, paddingY: 4 });
    const p = await harness.open('/index.html', {
      bridge: mainWindow(),
      initScript: `localStorage.setItem('talvero.brand-layout.v4', ${JSON.stringify(stored)});`,
    });
    const wordmark = p.page.locator('.brand-wordmark');
    await wordmark.waitFor();
    expect(await wordmark.evaluate((e) => e.getBoundingClientRect().height)).toBe(44);
    const style = await p.page.locator('.brand').evaluate((e) => ({ gap: e.style.gap, padding: e.style.padding }));
    expect(style).toEqual({ gap: '8px', padding: '4px 7px' });
  });
});

const SAMPLE_HISTORY = [
  { ts: '2026-05-21T09:14:00Z', text: 'Bitte schick mir die Unterlagen bis Freitag, dann kann ich sie am Wochenende durchsehen.', lang: 'German', duration_s: 4.1 },
  { ts: '2026-05-21T08:02:00Z', text: 'Let us move the review to Thursday afternoon.', lang: 'English', duration_s: 2.9 },
  { ts: '2026-05-20T16:40:00Z', text: 'Notiz: Angebot für Müller & Söhne prüfen.', lang: 'German', duration_s: 2.2 },
  { ts: '2026-05-18T08:05:00Z', text: 'Danke für das schnelle Feedback, das passt so.', lang: 'German', duration_s: 2.6 },
];

describe('screenshots', () => {
  it.each([1, 2])('main window views at %dx', async (scale) => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        history_load: { value: SAMPLE_HISTORY },
        profile_load: { value: { version: 1, user: 'Alex', language_bias: '', vocabulary: ['Talvero', 'Müller & Söhne', 'Kubernetes'] } },
      }),
      deviceScaleFactor: scale,
    });
    await storeReady(p);
    await p.page.waitForFunction(() => (document.querySelector('.brand-wordmark') as HTMLImageElement).complete);
    await p.page.waitForSelector('.workspace-underlay:not(.is-obscured)');
    // The underlay clears over 0.9 s after 0.18 s.
    await p.page.waitForTimeout(1200);
    await p.page.screenshot({ path: join(RESULTS_DIR, `main-home-${scale}x.png`) });
    for (const view of ['Verlauf', 'Wörterbuch', 'Einstellungen']) {
      await p.page.getByRole('button', { name: view, exact: true }).click();
      await p.page.getByRole('heading', { name: view, level: 1 }).waitFor();
      await p.page.screenshot({ path: join(RESULTS_DIR, `main-${view.replace('ö', 'oe').toLowerCase()}-${scale}x.png`) });
    }
  });
});
