// The history view with 100,000 entries, against floors measured in the same browser and run:
//   first rows: page load to the history view's first rows <= 1.5x fetching and parsing the
//     same bytes of JSON (what the bridge does with the answer of history_load);
//   scrolling: the longest task while scrolling to the end in steps <= 50 ms.
import { afterAll, beforeAll, it } from 'vitest';
import { startHarness, type Harness } from '../tests/pages/support/browser';
import { mainWindow } from '../tests/pages/support/mainWindow';
import { historySeed } from './historySeed';

const HISTORY_PATH = '/bench/history.json';
const BLANK_PATH = '/bench/blank.html';
const RUNS = 3;
const FIRST_ROWS_GOAL = 1.5;
const LONGEST_TASK_GOAL_MS = 50;

const bytes = Buffer.from(JSON.stringify(historySeed()));
let harness: Harness;

beforeAll(async () => {
  harness = await startHarness({
    files: { [HISTORY_PATH]: bytes, [BLANK_PATH]: Buffer.from('<!doctype html><title>floor</title>') },
  });
});
afterAll(() => harness?.close());

// Opens the history view as soon as its sidebar button exists and notes when its first rows
// are painted (two frames after they are in the document); long tasks are collected from then.
const WATCH_FIRST_ROWS = `(() => {
  const observer = new MutationObserver(() => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Verlauf');
    if (button && !window.__opened) {
      window.__opened = true;
      button.click();
    }
    if (document.querySelector('.history-item')) {
      observer.disconnect();
      requestAnimationFrame(() => requestAnimationFrame(() => {
        window.__firstRows = performance.now();
      }));
    }
  });
  observer.observe(document, { childList: true, subtree: true });
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: 'longtask' });
})();`;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const verdict = (met: boolean) => (met ? 'met' : 'MISSED');

async function floorMs(): Promise<number> {
  const p = await harness.open(BLANK_PATH);
  const ms = await p.page.evaluate(async (path) => {
    const start = performance.now();
    const entries = await (await fetch(path)).json();
    if (!Array.isArray(entries)) throw new Error('not a list');
    return performance.now() - start;
  }, HISTORY_PATH);
  await harness.reset();
  return ms;
}

async function openHistoryView() {
  const p = await harness.open('/index.html', {
    bridge: mainWindow({ history_load: { fetched: HISTORY_PATH } }),
    initScript: WATCH_FIRST_ROWS,
  });
  await p.page.waitForFunction(() => (window as never as { __firstRows?: number }).__firstRows !== undefined, null, {
    timeout: 120_000,
  });
  return p;
}

async function firstRowsMs(): Promise<number> {
  const p = await openHistoryView();
  const ms = await p.page.evaluate(() => (window as never as { __firstRows: number }).__firstRows);
  await harness.reset();
  return ms;
}

it('history view with 100,000 entries', async () => {
  const floors: number[] = [];
  const loads: number[] = [];
  // Interleaved, so a change in the machine's load falls on both alike.
  for (let run = 0; run < RUNS; run++) {
    floors.push(await floorMs());
    loads.push(await firstRowsMs());
  }
  const floor = median(floors);
  const load = median(loads);
  console.log(
    `first rows: ${load.toFixed(0)} ms page load to the history view's first rows against a floor of ` +
      `${floor.toFixed(0)} ms fetching and parsing the same ${(bytes.length / 1e6).toFixed(1)} MB: ` +
      `${(load / floor).toFixed(2)}x (goal <= ${FIRST_ROWS_GOAL}x: ${verdict(load <= FIRST_ROWS_GOAL * floor)}); ` +
      `runs ${loads.map((v) => v.toFixed(0)).join(', ')} against ${floors.map((v) => v.toFixed(0)).join(', ')}`,
  );

  const p = await openHistoryView();
  await p.page.evaluate(() => {
    (window as never as { __longTasks: number[] }).__longTasks.length = 0;
  });
  // Down a page at a time to the end of what is revealed, and on while the reveal steps
  // lengthen the list, until all of it is revealed and the end is reached.
  const scroll = await p.page.locator('.history-list').evaluate(async (list) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    let steps = 0;
    for (;;) {
      const end = list.scrollHeight - list.clientHeight;
      if (list.scrollTop >= end - 1 && !list.querySelector('.reveal-sentinel')) break;
      list.scrollTop = Math.min(end, list.scrollTop + list.clientHeight * 4);
      steps++;
      await frame();
      await frame();
    }
    return { steps, rows: list.querySelectorAll('.history-item').length, height: list.scrollHeight };
  });
  const tasks = await p.page.evaluate(() => (window as never as { __longTasks: number[] }).__longTasks);
  const longest = tasks.length === 0 ? 0 : Math.max(...tasks);
  const lastRow = await p.page.locator('.history-item').last().locator('.history-preview').textContent();
  await harness.reset();
  console.log(
    `scrolling: longest task ${tasks.length === 0 ? `under 50 ms (no long task)` : `${longest.toFixed(0)} ms`} ` +
      `over ${scroll.steps} steps to the end (${scroll.height} px, ${scroll.rows} rows drawn at the end, ` +
      `${tasks.length} long tasks; goal <= ${LONGEST_TASK_GOAL_MS} ms: ${verdict(longest <= LONGEST_TASK_GOAL_MS)}); ` +
      `the last row reads "${lastRow}"`,
  );
});
