import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RESULTS_DIR, startHarness, type BridgeConfig, type Harness, type OpenedPage } from './support/browser';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const HISTORY = [
  { ts: '2026-05-21T09:00:00Z', text: 'Erster Text', lang: 'German', duration_s: 1.2 },
  { ts: '2026-05-21T10:00:00Z', text: 'Second text', lang: 'English', duration_s: 2 },
];

const mainBridge = (responses: BridgeConfig['responses'] = {}): BridgeConfig => ({
  label: 'main',
  responses: {
    history_load: { value: HISTORY },
    settings_load: { value: null },
    profile_load: { value: { version: 1, user: 'Alex', language_bias: '', vocabulary: [] } },
    corrections_load: { value: [] },
    ...responses,
  },
});

// Records whether the warming class was ever added.
const WATCH_WARMING = `(() => {
  window.__sawWarming = false;
  const add = DOMTokenList.prototype.add;
  DOMTokenList.prototype.add = function (...tokens) {
    if (tokens.includes('window-warming')) window.__sawWarming = true;
    return add.apply(this, tokens);
  };
})();`;

const diagnostics = async (p: OpenedPage) =>
  (await p.invokes()).filter((i) => i.cmd === 'diagnostics_log').map((i) => i.args);

const warming = (p: OpenedPage) =>
  p.page.evaluate(() => document.documentElement.classList.contains('window-warming'));

describe('main page', () => {
  it('runs on the sample data in a plain browser and sends nothing', async () => {
    const p = await harness.open('/index.html', { initScript: WATCH_WARMING });
    await p.page.waitForSelector('.product-shell[data-store-status="ready"]');
    expect(Number(await p.page.getAttribute('.product-shell', 'data-history-count'))).toBeGreaterThan(0);
    expect(await p.page.title()).toBe('Talvero');
    expect(await p.page.evaluate(() => '__TALVERO__' in window)).toBe(false);
    expect(await p.page.evaluate(() => (window as never as { __sawWarming: boolean }).__sawWarming)).toBe(false);
    expect(await warming(p)).toBe(false);
    // Only the page's own files are fetched (the missing bridge script among them).
    for (const request of p.requests) {
      expect(request).toMatch(/^GET \/(index\.html|favicon\.png|brand\/[\w-]+\.png|__talvero\/bridge\.js|assets\/[\w-]+\.(js|css|woff2))$/);
    }
    expect(p.errors).toEqual([]);
  });

  // The fonts the browser really drew a node's text with (name and whether it came from a web font).
  const renderedFonts = async (p: OpenedPage, selector: string) => {
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    await cdp.detach();
    return fonts.map((f) => `${f.familyName}${f.isCustomFont ? ' (embedded)' : ''}`);
  };

  it.each([
    ['/index.html', '.nav-item'],
    ['/index.html', '.home-greeting'],
    ['/correction.html', '.correction-title'],
  ])('%s draws %s in the embedded Inter, from its own files', async (path, selector) => {
    const p = await harness.open(path);
    await p.page.waitForSelector(selector);
    await expect.poll(() => renderedFonts(p, selector)).toEqual([expect.stringMatching(/^Inter.* \(embedded\)$/)]);
    expect(p.requests.filter((r) => r.endsWith('.woff2')).every((r) => /^GET \/assets\/inter-[\w-]+\.woff2$/.test(r))).toBe(true);
    expect(p.errors).toEqual([]);
  });

  it('inside the shell logs, subscribes, loads through the native commands and reports its first frame', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge(), initScript: WATCH_WARMING });
    await p.page.waitForFunction(() =>
      (window as never as { __fake: { invokes: { cmd: string }[] } }).__fake.invokes.some(
        (i) => i.cmd === 'main_window_ready',
      ),
    );
    const commands = await p.commands();
    expect(commands[0]).toBe('diagnostics_log');
    expect((await diagnostics(p))[0]).toEqual({ level: 'info', message: 'main window mounted', context: null });
    const loads = ['history_load', 'statistik_gesamt', 'corrections_load', 'profile_load', 'settings_load', 'package_state_load'];
    for (const load of loads) {
      expect(commands.indexOf(load)).toBeGreaterThan(0);
      expect(commands.indexOf(load)).toBeLessThan(commands.indexOf('main_window_ready'));
    }
    expect(commands.filter((c) => c === 'main_window_ready')).toHaveLength(1);
    const listens = await p.page.evaluate(() => (window as never as { __fake: { listens: string[] } }).__fake.listens);
    expect(listens).toEqual(expect.arrayContaining(['history:pruned', 'profile:changed', 'runtime:transcript']));
    await p.page.waitForSelector('.product-shell[data-store-status="ready"][data-history-count="2"]');
    expect(await p.page.evaluate(() => (window as never as { __sawWarming: boolean }).__sawWarming)).toBe(true);
    await p.page.waitForFunction(() => !document.documentElement.classList.contains('window-warming'));
    expect(p.errors).toEqual([]);
  });

  // What the page holds when it reports its first frame, which the shell shows the window for.
  const WATCH_READY = `(() => {
    let fake;
    Object.defineProperty(window, '__fake', {
      configurable: true,
      get: () => fake,
      set: (value) => {
        fake = value;
        const push = value.invokes.push.bind(value.invokes);
        value.invokes.push = (entry) => {
          if (entry.cmd === 'main_window_ready') {
            window.__atReady = {
              shell: document.querySelector('.product-shell') !== null,
              font: document.fonts.check('14px "Inter Variable"', 'Talvero'),
            };
          }
          return push(entry);
        };
      },
    });
  })();`;

  it('reports its first frame with its shell drawn, in its own font', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge(), initScript: WATCH_READY });
    await p.page.waitForFunction(() => '__atReady' in window);
    expect(await p.page.evaluate(() => (window as never as { __atReady: unknown }).__atReady)).toEqual({
      shell: true,
      font: true,
    });
    expect(p.errors).toEqual([]);
  });

  // The history is read while the view bundle and the component library still arrive: their
  // fetches start with the page's, and they are held here until the page has asked for it.
  it('subscribes to the history events, then loads the history, before the view bundle runs', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const p = await harness.open('/index.html', {
      bridge: mainBridge(),
      beforeLoad: (page) =>
        page.route('**/assets/{views,react}-*.js', async (route) => {
          await held;
          await route.continue();
        }),
    });
    await p.page.waitForFunction(() =>
      (window as never as { __fake: { calls: string[] } }).__fake.calls.includes('invoke history_load'),
    );
    const calls = await p.page.evaluate(() => (window as never as { __fake: { calls: string[] } }).__fake.calls);
    for (const event of ['runtime:transcript', 'history:pruned']) {
      expect(calls.indexOf(`listen ${event}`)).toBeGreaterThanOrEqual(0);
      expect(calls.indexOf(`listen ${event}`)).toBeLessThan(calls.indexOf('invoke history_load'));
    }
    expect(await p.page.locator('.product-shell').count()).toBe(0);
    release();
    await p.page.waitForSelector('.product-shell[data-store-status="ready"][data-history-count="2"]');
    const at = (pattern: RegExp) => p.requests.findIndex((r) => pattern.test(r));
    for (const bundle of [/^GET \/assets\/views-[\w-]+\.js$/, /^GET \/assets\/views-[\w-]+\.css$/]) {
      expect(at(bundle)).toBeGreaterThan(0);
    }
    expect(p.requests.filter((r) => /\/assets\/views-[\w-]+\.js$/.test(r))).toHaveLength(1);
    // The page links the style sheet itself, so the bundle's loader adds no link of its own and
    // waits for no load event of it.
    expect(p.requests.filter((r) => /\/assets\/views-[\w-]+\.css$/.test(r))).toHaveLength(1);
    const html = await p.page.evaluate(async () => (await fetch('/index.html')).text());
    expect(html).toMatch(/<link rel="stylesheet"[^>]* href="\/assets\/views-[\w-]+\.css">/);
    expect(html).toMatch(/<link rel="modulepreload"[^>]* href="\/assets\/views-[\w-]+\.js">/);
    expect(p.errors).toEqual([]);
  });

  it('shows a dictation saved while the first history load runs', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge({ history_load: { pending: true } }) });
    const loads = async () => (await p.commands()).filter((c) => c === 'history_load').length;
    await expect.poll(loads).toBe(1);
    await p.emit('runtime:transcript', { text: 'Dritter', language: 'German', duration_s: 1, target_hwnd: null, paste_ok: true, paste_detail: '' });
    await expect.poll(loads).toBe(2);
    // The first load read the file before the dictation was saved, the reload after.
    await p.settle('history_load', { value: HISTORY });
    await p.settle('history_load', { value: [...HISTORY, { ts: '2026-05-21T11:00:00Z', text: 'Dritter' }] });
    await p.page.waitForSelector('.product-shell[data-store-status="ready"][data-history-count="3"]');
    expect(p.errors).toEqual([]);
  });

  it('shows the line a dictation event carries without reading the history, also while the first load runs', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge({ history_load: { pending: true } }) });
    const loads = async () => (await p.commands()).filter((c) => c === 'history_load').length;
    await expect.poll(loads).toBe(1);
    const dictation = (ts: string, text: string) => ({
      text,
      language: 'de',
      duration_s: 1,
      target_hwnd: null,
      paste_ok: true,
      paste_detail: '',
      entry: { ts, text, lang: 'de', duration_s: 1 },
    });
    await p.emit('runtime:transcript', dictation('2026-05-21T11:00:00Z', 'Dritter'));
    // The first load read the file before the line was appended: the line stays beside it.
    await p.settle('history_load', { value: HISTORY });
    await p.page.waitForSelector('.product-shell[data-store-status="ready"][data-history-count="3"]');
    await p.emit('runtime:transcript', dictation('2026-05-21T11:01:00Z', 'Vierter'));
    await p.page.waitForSelector('.product-shell[data-history-count="4"]');
    expect(await loads()).toBe(1);
    expect(p.errors).toEqual([]);
  });

  it('reloads the history and the profile on their native events', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge() });
    await p.page.waitForSelector('.product-shell[data-history-count="2"]');
    await p.setResponse('history_load', { value: [...HISTORY, { ts: '2026-05-21T11:00:00Z', text: 'Dritter' }] });
    await p.emit('runtime:transcript', { text: 'Dritter', language: 'German', duration_s: 1, target_hwnd: null, paste_ok: true, paste_detail: '' });
    await p.page.waitForSelector('.product-shell[data-history-count="3"]');
    await p.setResponse('history_load', { value: [] });
    await p.emit('history:pruned');
    await p.page.waitForSelector('.product-shell[data-history-count="0"]');
    const before = (await p.commands()).filter((c) => c === 'profile_load').length;
    await p.emit('profile:changed');
    await expect.poll(async () => (await p.commands()).filter((c) => c === 'profile_load').length).toBe(before + 1);
    // A failing reload changes nothing.
    await p.setResponse('history_load', { error: { kind: 'Io', message: 'gone' } });
    await p.emit('runtime:transcript', {});
    await expect.poll(() => p.console.some((l) => l.includes('[talvero] history reload failed'))).toBe(true);
    expect(await p.page.getAttribute('.product-shell', 'data-history-count')).toBe('0');
  });

  it('keeps the warming class until the first frame is reported, at most 4 s', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainBridge({ main_window_ready: { pending: true } }),
      clock: true,
    });
    await p.page.waitForSelector('.product-shell');
    expect(await warming(p)).toBe(true);
    await p.page.clock.runFor(100);
    expect(await p.commands()).toContain('main_window_ready');
    expect(await warming(p)).toBe(true);
    await p.page.clock.runFor(3800);
    expect(await warming(p)).toBe(true);
    await p.page.clock.runFor(200);
    expect(await warming(p)).toBe(false);
    await p.settle('main_window_ready', { value: null });
    expect(await warming(p)).toBe(false);
  });

  it('logs a failed hand-shake as a warning and ends the warming at once', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainBridge({ main_window_ready: { error: 'window gone' } }),
      clock: true,
    });
    await p.page.waitForSelector('.product-shell');
    await p.page.clock.runFor(100);
    await expect.poll(() => warming(p)).toBe(false);
    expect(await diagnostics(p)).toContainEqual({
      level: 'warn',
      message: 'main_window_ready failed: window gone',
      context: null,
    });
  });

  it('forwards page errors and unhandled rejections to the session log', async () => {
    const p = await harness.open('/index.html', { bridge: mainBridge() });
    await p.page.waitForSelector('.product-shell');
    await p.page.evaluate(() => {
      setTimeout(() => {
        throw new Error('kaputt');
      });
      Promise.reject('nur Text');
      Promise.reject(new Error('abgelehnt'));
    });
    await expect.poll(async () => (await diagnostics(p)).length).toBeGreaterThanOrEqual(4);
    const logged = await diagnostics(p);
    expect(logged).toContainEqual({ level: 'error', message: 'unhandled rejection: nur Text', context: null });
    const rejection = logged.find((l) => l.message === 'unhandled rejection: abgelehnt');
    expect(rejection?.context).toContain('Error: abgelehnt');
    const thrown = logged.find((l) => String(l.message).includes('kaputt') && l.level === 'error' && !String(l.message).startsWith('unhandled'));
    expect(thrown?.context).toContain('Error: kaputt');
  });

  it('shows the crash screen after a rendering error and starts over on "Neu laden"', async () => {
    // The first load cannot create the shell's element; the reload can.
    const crashOnce = `(() => {
      if (sessionStorage.getItem('crashed')) return;
      sessionStorage.setItem('crashed', '1');
      const create = Document.prototype.createElement;
      Document.prototype.createElement = function (tag, ...rest) {
        if (String(tag).toLowerCase() === 'main') throw new Error('kein Platz für die Ansicht');
        return create.call(this, tag, ...rest);
      };
    })();`;
    const p = await harness.open('/index.html', { bridge: mainBridge(), initScript: crashOnce });
    const card = p.page.getByRole('region', { name: 'Fehler in der Oberflaeche' });
    await card.waitFor();
    expect(await p.page.locator('.crash-screen .install-card h1').textContent()).toBe('Talvero');
    expect(await card.textContent()).toContain('Ups, da ist ein Fehler passiert. Bitte lade die Oberfläche neu.');
    const crashes = (await diagnostics(p)).filter((l) => String(l.message).startsWith('ui crashed: '));
    expect(crashes).toHaveLength(1);
    expect(crashes[0].message).toBe('ui crashed: kein Platz für die Ansicht');
    expect(String(crashes[0].context)).toMatch(/\S/);
    await p.page.screenshot({ path: join(RESULTS_DIR, 'main-crash.png') });

    await p.page.getByRole('button', { name: 'Neu laden' }).click();
    await p.page.waitForSelector('.product-shell[data-store-status="ready"]');
    await p.page.waitForFunction(() =>
      (window as never as { __fake: { invokes: { cmd: string }[] } }).__fake.invokes.some(
        (i) => i.cmd === 'main_window_ready',
      ),
    );
    expect((await diagnostics(p))[0].message).toBe('main window mounted');
  });

  it('shows the crash screen when a module of the bootstrap does not load', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainBridge(),
      beforeLoad: (page) => page.route('**/assets/views-*.js', (route) => route.abort()),
    });
    await p.page.getByRole('button', { name: 'Neu laden' }).waitFor();
    const failures = (await diagnostics(p)).filter((l) => String(l.message).startsWith('bootstrap failed: '));
    expect(failures).toHaveLength(1);
    expect(await warming(p)).toBe(false);
    expect(await p.commands()).not.toContain('main_window_ready');
  });
});
