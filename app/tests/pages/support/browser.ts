// Debian's chromium driven by playwright-core, and a page helper with the fake bridge.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { startStaticServer, type StaticServer } from './staticServer';

const FAKE_BRIDGE = readFileSync(join(import.meta.dirname, 'fake-bridge.js'), 'utf8');

export const RESULTS_DIR = join(import.meta.dirname, '../../../test-results');

/** `fetched`: the value is read from that path of the server, as the real bridge reads answers. */
export type Answer = { value: unknown } | { error: unknown } | { pending: true } | { fetched: string };
export type Response = Answer | { sequence: Answer[] };

export interface BridgeConfig {
  label: 'main' | 'overlay' | 'correction';
  responses?: Record<string, Response>;
  /** Events whose listen() rejects, with the rejection value. */
  listenErrors?: Record<string, unknown>;
  positions?: Array<{ x: number; y: number } | { error: unknown }>;
  /** false: the window is on a screen that nothing composites (the bridge offers setShape). */
  composited?: boolean;
}

export interface OpenOptions {
  bridge?: BridgeConfig;
  viewport?: { width: number; height: number };
  deviceScaleFactor?: number;
  /** Fakes the page's timers and animation frames; time stands still until the test runs it. */
  clock?: boolean;
  withoutWebGL2?: boolean;
  initScript?: string;
  /** Runs before the page is loaded, for routes of the test's own. */
  beforeLoad?: (page: Page) => Promise<unknown>;
}

export interface Invoke {
  cmd: string;
  args: Record<string, unknown>;
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  console: string[];
  errors: string[];
  requests: string[];
  invokes(): Promise<Invoke[]>;
  commands(): Promise<string[]>;
  /** Invokes of one command, their arguments in order. */
  argsOf(cmd: string): Promise<Array<Record<string, unknown>>>;
  windowOps(): Promise<string[]>;
  unlistens(): Promise<string[]>;
  listenerCount(event: string): Promise<number>;
  emit(event: string, payload?: unknown): Promise<void>;
  settle(cmd: string, outcome: { value: unknown } | { error: unknown }): Promise<void>;
  setResponse(cmd: string, response: Response): Promise<void>;
}

export interface Harness {
  open(path: string, options?: OpenOptions): Promise<OpenedPage>;
  /** Closes the pages opened so far. */
  reset(): Promise<void>;
  close(): Promise<void>;
}

const NO_WEBGL2 = `(() => {
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
    return kind === 'webgl2' ? null : getContext.call(this, kind, ...rest);
  };
})();`;

const CLOCK_START = Date.UTC(2026, 4, 21, 10, 0, 0);

/** `files`: extra paths the server answers with these bytes. */
export async function startHarness(options: { files?: Record<string, Buffer> } = {}): Promise<Harness> {
  const server: StaticServer = await startStaticServer(undefined, options.files);
  const browser: Browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--enable-unsafe-swiftshader',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const contexts: BrowserContext[] = [];
  mkdirSync(RESULTS_DIR, { recursive: true });

  async function open(path: string, options: OpenOptions = {}): Promise<OpenedPage> {
    const context = await browser.newContext({
      viewport: options.viewport ?? { width: 1180, height: 760 },
      deviceScaleFactor: options.deviceScaleFactor ?? 1,
    });
    contexts.push(context);
    const page = await context.newPage();
    const opened: OpenedPage = {
      page,
      context,
      console: [],
      errors: [],
      requests: [],
      invokes: () => page.evaluate(() => (window as never as { __fake: { invokes: Invoke[] } }).__fake.invokes),
      commands: async () => (await opened.invokes()).map((i) => i.cmd),
      argsOf: async (cmd) => (await opened.invokes()).filter((i) => i.cmd === cmd).map((i) => i.args),
      windowOps: () => page.evaluate(() => (window as never as { __fake: { windowOps: string[] } }).__fake.windowOps),
      unlistens: () => page.evaluate(() => (window as never as { __fake: { unlistens: string[] } }).__fake.unlistens),
      listenerCount: (event) =>
        page.evaluate((e) => (window as never as { __fake: { listenerCount: Function } }).__fake.listenerCount(e), event),
      emit: (event, payload = null) =>
        page.evaluate(([e, p]) => (window as never as { __fake: { emit: Function } }).__fake.emit(e, p), [
          event,
          payload,
        ] as const),
      settle: (cmd, outcome) =>
        page.evaluate(([c, o]) => (window as never as { __fake: { settle: Function } }).__fake.settle(c, o), [
          cmd,
          outcome,
        ] as const),
      setResponse: (cmd, response) =>
        page.evaluate(
          ([c, r]) => (window as never as { __fake: { setResponse: Function } }).__fake.setResponse(c, r),
          [cmd, response] as const,
        ),
    };
    page.on('console', (m) => opened.console.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => opened.errors.push(e.message));
    page.on('request', (r) => opened.requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
    if (options.bridge) {
      const script = `window.__FAKE_CONFIG__ = ${JSON.stringify(options.bridge)};\n${FAKE_BRIDGE}`;
      await page.route('**/__talvero/bridge.js', (route) =>
        route.fulfill({ status: 200, contentType: 'text/javascript', body: script }),
      );
    }
    if (options.withoutWebGL2) await page.addInitScript(NO_WEBGL2);
    if (options.initScript) await page.addInitScript(options.initScript);
    if (options.clock) {
      // The installed clock runs on until the pause: started an hour early, a loaded machine's
      // delay between the two calls cannot carry it past the pause's time.
      await page.clock.install({ time: CLOCK_START + 1000 - 3_600_000 });
      await page.clock.pauseAt(CLOCK_START + 1000);
    }
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(server.baseUrl + path);
    return opened;
  }

  async function reset() {
    for (const c of contexts.splice(0)) await c.close().catch(() => {});
  }

  return {
    open,
    reset,
    async close() {
      await reset();
      await browser.close();
      await server.close();
    },
  };
}
