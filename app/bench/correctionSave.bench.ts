// Saving a correction in the history with 100,000 entries: talvero itself (the release build,
// the web shell, a data folder of its own) and its main page in Chromium. From the press of
// "Speichern" to the frame that shows the corrected row, against its floor in the same run
// (interleaved): rewriting the same file (a temporary file beside it, flushed, renamed) and then
// reading it and parsing each line once. Goal: the save within 1.5 x the floor. Beside it, where
// the save's time goes (each command as the page waits for it; the rest is the page's own) and
// what one whole history reload costs, which the save did before.
// Needs the release build of talvero (TALVERO_BIN, else ../build/release/bin/talvero); without
// it every figure is printed as not measured.
import { spawn, type ChildProcess } from 'node:child_process';
import { closeSync, existsSync, fsyncSync, mkdirSync, mkdtempSync, openSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { historySeed } from './historySeed';

const ENTRIES = 100_000;
const RUNS = 5;
const GOAL = 1.5;
const BIN = process.env.TALVERO_BIN ?? resolve(import.meta.dirname, '../../build/release/bin/talvero');

let folder = '';
let talvero: ChildProcess | null = null;
let browser: Browser | null = null;

const transcripts = () => join(folder, 'roaming/logs/transcripts.jsonl');

// Entries 40 s apart up to now (about 46 days), inside what the start's retention keeps.
function seed() {
  const now = Math.floor(Date.now() / 1000);
  const lines = (historySeed(ENTRIES) as Array<{ text: string; lang: string; duration_s: number }>).map((entry, i) =>
    JSON.stringify({
      ts: `${new Date((now - (ENTRIES - i) * 40) * 1000).toISOString().slice(0, 19)}Z`,
      text: entry.text,
      lang: entry.lang,
      duration_s: entry.duration_s,
    }),
  );
  mkdirSync(join(folder, 'roaming/logs'), { recursive: true });
  mkdirSync(join(folder, 'roaming/config'), { recursive: true });
  writeFileSync(transcripts(), `${lines.join('\n')}\n`);
  writeFileSync(join(folder, 'roaming/config/settings.json'), JSON.stringify({ startup_onboarding_done: true }));
}

async function until<T>(get: () => T | null, ms: number): Promise<T | null> {
  const end = Date.now() + ms;
  for (;;) {
    const value = get();
    if (value !== null || Date.now() > end) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function startTalvero(): Promise<string | null> {
  const env: Record<string, string> = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (value !== undefined && key !== 'DISPLAY' && !key.startsWith('TALVERO_')) env[key] = value;
  }
  for (const dir of ['home', 'local', 'config', 'xdg']) mkdirSync(join(folder, dir), { recursive: true, mode: 0o700 });
  Object.assign(env, {
    TALVERO_DATA_ROOT: join(folder, 'roaming'),
    TALVERO_SHELL: 'web',
    TALVERO_SHELL_PORT: '0',
    HOME: join(folder, 'home'),
    LOCALAPPDATA: join(folder, 'local'),
    XDG_CONFIG_HOME: join(folder, 'config'),
    XDG_RUNTIME_DIR: join(folder, 'xdg'),
  });
  talvero = spawn(BIN, ['--background'], { env, stdio: 'ignore' });
  const shellFile = join(folder, 'roaming/shell-web.json');
  const shell = await until(() => {
    try {
      return JSON.parse(readFileSync(shellFile, 'utf8')) as { url: string; token: string };
    } catch {
      return null;
    }
  }, 60_000);
  return shell ? `${shell.url}/index.html#token=${shell.token}` : null;
}

beforeAll(async () => {
  if (!existsSync(BIN)) return;
  folder = mkdtempSync(join(tmpdir(), 'talvero-correction-save-'));
  seed();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true });
});

afterAll(async () => {
  await browser?.close();
  if (talvero && talvero.exitCode === null) {
    const ended = new Promise((r) => talvero?.once('exit', r));
    talvero.kill('SIGTERM');
    await ended;
  }
  if (folder) rmSync(folder, { recursive: true, force: true });
});

/** Rewrites the history as a rewrite does, then reads it and parses each line: ms. */
function floorMs(): number {
  const path = transcripts();
  const content = readFileSync(path);
  const start = performance.now();
  const temporary = `${path}.floor`;
  const out = openSync(temporary, 'w');
  writeFileSync(out, content);
  fsyncSync(out);
  closeSync(out);
  renameSync(temporary, path);
  const dir = openSync(join(folder, 'roaming/logs'), 'r');
  fsyncSync(dir);
  closeSync(dir);
  let parsed = 0;
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    if (line !== '' && typeof JSON.parse(line) === 'object') parsed++;
  }
  const took = performance.now() - start;
  return parsed >= ENTRIES ? took : Number.NaN;
}

// The page's commands, each with the time the page waited for its answer (the bridge object is
// frozen; its requests go through the page's fetch).
const TIME_COMMANDS = `(() => {
  const fetchOf = window.fetch.bind(window);
  window.__commands = [];
  window.fetch = (input, init) => {
    const answer = fetchOf(input, init);
    if (String(input).endsWith('/__talvero/invoke') && init && typeof init.body === 'string') {
      const cmd = JSON.parse(init.body).cmd;
      const start = performance.now();
      answer
        .then((response) => response.clone().text())
        .finally(() => window.__commands.push({ cmd, ms: performance.now() - start }))
        .catch(() => {});
    }
    return answer;
  };
})();`;

interface Save {
  ms: number;
  commands: Array<{ cmd: string; ms: number }>;
}

async function save(page: Page, text: string): Promise<Save | null> {
  await page.locator('.history-item').first().click();
  const area = page.getByRole('textbox', { name: 'History-Text bearbeiten' });
  await area.fill(text);
  return page.evaluate(async (wanted) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Speichern');
    if (!button) return null;
    const w = window as never as { __commands: Array<{ cmd: string; ms: number }> };
    w.__commands.length = 0;
    const start = performance.now();
    button.click();
    const shown = () =>
      !document.querySelector('[role="dialog"]') &&
      document.querySelector('.history-item .history-preview')?.textContent === wanted;
    while (!shown()) {
      if (performance.now() - start > 120_000) return null;
      await frame();
    }
    await frame();
    return { ms: performance.now() - start, commands: [...w.__commands] };
  }, text);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value: number | null | undefined) =>
  value === null || value === undefined || Number.isNaN(value) ? 'not measured' : `${value.toFixed(0)} ms`;

it('saving a correction with 100,000 entries', async () => {
  const url = browser ? await startTalvero() : null;
  if (!browser || !url) {
    console.log(`correction save: not measured (${browser ? 'talvero did not start its web shell' : `no ${BIN}`})`);
    return;
  }
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await page.goto(url);
  await page.waitForSelector('.product-shell[data-store-status="ready"]', { timeout: 120_000 });
  await page.getByRole('button', { name: 'Verlauf', exact: true }).click();
  await page.locator('.history-item').first().waitFor({ timeout: 120_000 });
  await page.evaluate(TIME_COMMANDS);

  const floors: number[] = [];
  const saves: Array<Save | null> = [];
  for (let run = 0; run < RUNS; run++) {
    floors.push(floorMs());
    saves.push(await save(page, `Korrigierter Text Nummer ${run}`));
  }
  const reload = await page.evaluate(async () => {
    const start = performance.now();
    const entries = await (window as never as { __TALVERO__: { invoke: (c: string) => Promise<unknown[]> } }).__TALVERO__.invoke(
      'history_load',
    );
    return Array.isArray(entries) ? performance.now() - start : null;
  });
  await page.close();

  const done = saves.every((s) => s !== null) && floors.every((f) => !Number.isNaN(f));
  const saveMedian = done ? median(saves.map((s) => s!.ms)) : null;
  const floorMedian = done ? median(floors) : null;
  const ratio = saveMedian !== null && floorMedian ? saveMedian / floorMedian : null;
  console.log(
    `correction save: ${ms(saveMedian)} from "Speichern" to the corrected row on screen with 100,000 entries; ` +
      `floor: ${ms(floorMedian)} rewriting the same ${(readFileSync(transcripts()).length / 1e6).toFixed(1)} MB and ` +
      `reading and parsing it once; ${ratio === null ? 'not measured' : `${ratio.toFixed(2)} x`} <= ${GOAL} x floor: ` +
      `${ratio === null ? 'MISSED (not measured)' : ratio <= GOAL ? 'met' : 'MISSED'} ` +
      `(runs ${saves.map((s) => ms(s?.ms)).join(', ')} against ${floors.map(ms).join(', ')})`,
  );
  const middle = saves.filter((s) => s !== null).sort((a, b) => a!.ms - b!.ms)[Math.floor(RUNS / 2)];
  if (middle) {
    const waited = middle.commands.map((c) => `${c.cmd} ${ms(c.ms)}`).join(', ');
    console.log(
      `correction save, where the time goes (the median run, ${ms(middle.ms)}): ${waited || 'no commands'}; ` +
        `a whole history reload (history_load as the page waits for it), which the save did besides before: ${ms(reload)}`,
    );
  }
});
