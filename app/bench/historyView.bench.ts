// The history view with 100,000 entries, against floors measured in the same browser and run:
//   first rows: page load to the history view's first rows <= 1.5x fetching and parsing the
//     same bytes of JSON (what the bridge does with the answer of history_load);
//   scrolling: the longest task while scrolling to the end in steps <= 50 ms; beside it, the
//     longest task of the same scroll over a static page as tall, which is what the machine
//     and the browser cost without the view. A third, traced pass gives the main thread's own
//     time in its longest task: on a loaded machine a task's length is mostly waiting for a core.
//   search: 17 keys typed quickly into "Text suchen": each key in the field by the next frame,
//     as in a plain input on the same page typed the same way (its floor), and the filtered
//     list shown <= 200 ms after the last key; beside them the longest task meanwhile. Once as
//     the browser runs, once with its CPU slowed down four times, for a slower web engine.
// A figure that could not be taken is printed as not measured, never as met.
import { afterAll, beforeAll, it } from 'vitest';
import type { Locator } from 'playwright-core';
import { startHarness, type Harness } from '../tests/pages/support/browser';
import { mainWindow } from '../tests/pages/support/mainWindow';
import { groupByDay, mapHistory } from '../src/data/mappers';
import { filterHistory } from '../src/main/history/filterHistory';
import type { RawTranscript } from '../src/data/types';
import { historySeed } from './historySeed';

const HISTORY_PATH = '/bench/history.json';
const BLANK_PATH = '/bench/blank.html';
const RUNS = 3;
const FIRST_ROWS_GOAL = 1.5;
const LONGEST_TASK_GOAL_MS = 50;
const QUERY = 'Bericht morgen da';
// A quick typist: 33 keys a second.
const KEY_GAP_MS = 30;
const FRAME_MS = 1000 / 60;
const FILTERED_GOAL_MS = 200;

const seed = historySeed() as RawTranscript[];
const bytes = Buffer.from(JSON.stringify(seed));
// The list's last row: the last of the last day's group (a day of the year before that comes
// back joins its first group, at the top).
const LAST_ROW = groupByDay(mapHistory(seed)).at(-1)?.items.at(-1)?.text;
let harness: Harness;

beforeAll(async () => {
  harness = await startHarness({
    files: { [HISTORY_PATH]: bytes, [BLANK_PATH]: Buffer.from('<!doctype html><title>floor</title>') },
  });
});
afterAll(() => harness?.close());

// Long tasks from the start; null in __longTasks when the browser does not report them.
const WATCH_LONG_TASKS = `(() => {
  window.__longTasks = PerformanceObserver.supportedEntryTypes.includes('longtask') ? [] : null;
  if (window.__longTasks) new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: 'longtask' });
})();`;

// Opens the history view as soon as its sidebar button exists and notes when its first rows
// are painted (two frames after they are in the document).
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
})();
${WATCH_LONG_TASKS}`;

type Figure = number | null;
const measured = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value >= 0;
const median = (values: Figure[]): Figure => {
  if (values.length === 0 || !values.every(measured)) return null;
  return [...(values as number[])].sort((a, b) => a - b)[Math.floor(values.length / 2)];
};
const ms = (value: Figure) => (measured(value) ? `${value.toFixed(0)} ms` : 'not measured');
const longestText = (scroll: { longest: Figure; longTasks: number }, longest: Figure = scroll.longest) =>
  measured(longest) && scroll.longTasks === 0 ? 'none over 50 ms (no long task)' : ms(longest);
/** met only when every figure it rests on was measured. */
const verdict = (met: boolean | null) => (met === null ? 'MISSED (not measured)' : met ? 'met' : 'MISSED');

async function floorMs(): Promise<Figure> {
  const p = await harness.open(BLANK_PATH);
  const took = await p.page.evaluate(async (path) => {
    const start = performance.now();
    const entries = await (await fetch(path)).json();
    return Array.isArray(entries) && entries.length > 0 ? performance.now() - start : null;
  }, HISTORY_PATH);
  await harness.reset();
  return took;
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

async function firstRowsMs(): Promise<Figure> {
  const p = await openHistoryView();
  const took = await p.page.evaluate(() => (window as never as { __firstRows: number }).__firstRows);
  await harness.reset();
  return took;
}

interface Scroll {
  steps: number;
  height: number;
  longest: Figure;
  longTasks: number;
}

// Down four views at a time, two frames a step, to the end of what is there, and on while the
// reveal steps lengthen the list, until it has no sentinel and the end is reached. Long tasks
// are counted from the first step.
async function scrollToEnd(list: Locator): Promise<Scroll> {
  return list.evaluate(async (element) => {
    const page = window as never as { __longTasks: number[] | null };
    if (page.__longTasks) page.__longTasks.length = 0;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    let steps = 0;
    for (;;) {
      const end = element.scrollHeight - element.clientHeight;
      if (element.scrollTop >= end - 1 && !element.querySelector('.reveal-sentinel')) break;
      element.scrollTop = Math.min(end, element.scrollTop + element.clientHeight * 4);
      steps++;
      await frame();
      await frame();
    }
    // The tasks of the last step end within a frame or two.
    await frame();
    await frame();
    const tasks = page.__longTasks;
    return {
      steps,
      height: element.scrollHeight,
      // No long task at all is a longest task under 50 ms; no observer is no figure.
      longest: tasks === null ? null : tasks.length === 0 ? 0 : Math.max(...tasks),
      longTasks: tasks?.length ?? 0,
    };
  });
}

interface Traced {
  wall: Figure;
  /** The main thread's own time in that task. */
  cpu: Figure;
  /** The garbage collections inside it. */
  gc: Figure;
}

/** The longest main-thread task of a trace, by its length, the thread's own time and its GC. */
function longestTraced(trace: Buffer): Traced {
  const parsed = JSON.parse(trace.toString('utf8')) as { traceEvents?: TraceEvent[] } | TraceEvent[];
  const events = Array.isArray(parsed) ? parsed : (parsed.traceEvents ?? []);
  const main = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = (e: TraceEvent) => e.ph === 'X' && main.has(`${e.pid}:${e.tid}`);
  let longest: TraceEvent | null = null;
  for (const e of events) {
    if (e.name === 'RunTask' && onMain(e) && (!longest || (e.dur ?? 0) > (longest.dur ?? 0))) longest = e;
  }
  if (!longest || typeof longest.dur !== 'number' || typeof longest.ts !== 'number') return { wall: null, cpu: null, gc: null };
  const from = longest.ts;
  const to = from + longest.dur;
  let gc = 0;
  for (const e of events) {
    if ((e.name === 'MinorGC' || e.name === 'MajorGC') && onMain(e) && (e.ts ?? -1) >= from && (e.ts ?? -1) <= to) gc += e.dur ?? 0;
  }
  return { wall: longest.dur / 1000, cpu: typeof longest.tdur === 'number' ? longest.tdur / 1000 : null, gc: gc / 1000 };
}

interface TraceEvent {
  ph?: string;
  name?: string;
  pid?: number;
  tid?: number;
  ts?: number;
  dur?: number;
  tdur?: number;
  args?: { name?: string };
}

/** The same scroll over a static page of the same size: the floor of what a step can cost. */
async function staticScroll(height: number, viewHeight: number): Promise<Scroll> {
  const p = await harness.open(BLANK_PATH, { initScript: WATCH_LONG_TASKS });
  await p.page.evaluate(
    ([h, v]) => {
      document.body.innerHTML = `<div class="history-list" style="height:${v}px;overflow-y:auto"><div style="height:${h}px;background:repeating-linear-gradient(#222 0 58px,#333 58px 59px)"></div></div>`;
    },
    [height, viewHeight],
  );
  const scroll = await scrollToEnd(p.page.locator('.history-list'));
  await harness.reset();
  return scroll;
}

it('history view with 100,000 entries', async () => {
  const floors: Figure[] = [];
  const loads: Figure[] = [];
  // Interleaved, so a change in the machine's load falls on both alike.
  for (let run = 0; run < RUNS; run++) {
    floors.push(await floorMs());
    loads.push(await firstRowsMs());
  }
  const floor = median(floors);
  const load = median(loads);
  const ratio = measured(floor) && measured(load) && floor > 0 ? load / floor : null;
  console.log(
    `first rows: ${ms(load)} page load to the history view's first rows; ` +
      `floor: ${ms(floor)} fetching and parsing the same ${(bytes.length / 1e6).toFixed(1)} MB; ` +
      `${ratio === null ? 'not measured' : `${ratio.toFixed(2)}x`} <= ${FIRST_ROWS_GOAL} x floor: ` +
      `${verdict(ratio === null ? null : ratio <= FIRST_ROWS_GOAL)} ` +
      `(runs ${loads.map(ms).join(', ')} against ${floors.map(ms).join(', ')})`,
  );

  const p = await openHistoryView();
  const list = p.page.locator('.history-list');
  const viewHeight = await list.evaluate((e) => e.clientHeight);
  const scroll = await scrollToEnd(list);
  const lastRow = await p.page.locator('.history-item').last().locator('.history-preview').textContent();
  await harness.reset();
  const reachedEnd = lastRow === LAST_ROW;
  const still = await staticScroll(scroll.height, viewHeight);
  const traced = await openHistoryView();
  const browser = traced.context.browser();
  let own: Traced = { wall: null, cpu: null, gc: null };
  if (browser) {
    await browser.startTracing(traced.page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
    await scrollToEnd(traced.page.locator('.history-list'));
    const trace = await browser.stopTracing();
    own = longestTraced(trace);
  }
  await harness.reset();
  const longest = reachedEnd ? scroll.longest : null;
  console.log(
    `scrolling: longest task ${longestText(scroll, longest)} over ${scroll.steps} steps to the end ` +
      `(${scroll.height} px, ${scroll.longTasks} long tasks, ${reachedEnd ? 'the last row is the last of the last day' : `the end was not reached: the last row reads "${lastRow}"`}); ` +
      `floor: longest task ${longestText(still)} for the same scroll over a static page as tall (${still.longTasks} long tasks); ` +
      `<= ${LONGEST_TASK_GOAL_MS} ms: ${verdict(measured(longest) ? longest <= LONGEST_TASK_GOAL_MS : null)}`,
  );
  console.log(
    `scrolling, traced pass: longest main-thread task ${ms(own.wall)}: the thread's own time in it ${ms(own.cpu)}, ` +
      `garbage collection ${ms(own.gc)}`,
  );
});

// Notes, for every key typed into the focused field, the time from the key's event to the end
// of the first frame after the field changed (a task posted from that frame's animation
// callback runs once it is drawn); a key that changes nothing (Shift) is not counted.
// __typed() gives the times of the keys typed since the last call and when the last key came.
const WATCH_KEYS = `(() => {
  let keys = [];
  let down = 0;
  addEventListener('keydown', (e) => { down = e.timeStamp; }, true);
  addEventListener('input', () => {
    const key = { at: down, shown: null };
    keys.push(key);
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => { key.shown = performance.now(); };
      channel.port2.postMessage(null);
    });
  }, true);
  window.__typedShown = () => keys.every((k) => k.shown !== null);
  window.__typed = () => {
    const done = keys;
    keys = [];
    return { echoes: done.map((k) => k.shown - k.at), lastKey: down };
  };
})();`;

interface Typed {
  echoes: Figure[];
  lastKey: number;
}

/** Types the query into the focused field, once the page is idle, and gives each key's time to the screen. */
async function typeQuery(page: import('playwright-core').Page): Promise<Typed> {
  await page.evaluate(() => new Promise((resolve) => requestIdleCallback(() => requestIdleCallback(resolve))));
  await page.evaluate(() => (window as never as { __typed: () => Typed }).__typed());
  await page.keyboard.type(QUERY, { delay: KEY_GAP_MS });
  await page.waitForFunction(() => (window as never as { __typedShown: () => boolean }).__typedShown(), null, {
    timeout: 60_000,
  });
  return page.evaluate(() => (window as never as { __typed: () => Typed }).__typed());
}

const longestOf = (values: Figure[]): Figure => (values.length > 0 && values.every(measured) ? Math.max(...(values as number[])) : null);

/** The search figures with the page's CPU slowed down `slowdown` times (1: as it is). */
async function searchFigures(slowdown: number) {
  const items = mapHistory(seed);
  const matches = filterHistory(items, QUERY).length;
  const p = await openHistoryView();
  if (slowdown !== 1) {
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
  }
  await p.page.evaluate(WATCH_KEYS);
  await p.page.evaluate(() => {
    const plain = document.createElement('input');
    plain.id = 'bench-plain';
    plain.style.cssText = 'position:fixed;left:8px;bottom:8px;z-index:1000';
    document.body.append(plain);
  });
  const status = p.page.locator('.history-view [role="status"]');
  const search = p.page.getByRole('searchbox', { name: 'Text suchen' });
  const plainEchoes: Figure[] = [];
  const searchEchoes: Figure[] = [];
  const follows: Figure[] = [];
  // The longest task from the first key to the list's matches: what keeps a key from the screen.
  const tasks: Figure[] = [];
  // Interleaved, so a change in the machine's load falls on both alike.
  for (let run = 0; run < RUNS; run++) {
    await p.page.locator('#bench-plain').fill('');
    await p.page.locator('#bench-plain').focus();
    plainEchoes.push(longestOf((await typeQuery(p.page)).echoes));

    // Back to the whole list, its newest row first.
    await search.fill('');
    await p.page.waitForFunction(
      (newest) => document.querySelector('.history-item .history-preview')?.textContent === newest,
      items[0].text,
      { timeout: 60_000 },
    );
    await search.focus();
    await p.page.evaluate(() => {
      const tasks = (window as never as { __longTasks: number[] | null }).__longTasks;
      if (tasks) tasks.length = 0;
    });
    const typed = await typeQuery(p.page);
    searchEchoes.push(longestOf(typed.echoes));
    // When the list shows the matches of the whole query: the end of the frame that draws them.
    const shown = await p.page.evaluate(
      (expected) =>
        new Promise<number>((resolve) => {
          const drawn = () =>
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => resolve(performance.now());
              channel.port2.postMessage(null);
            });
          const element = document.querySelector('.history-view [role="status"]')!;
          if (element.textContent === expected) return drawn();
          const observer = new MutationObserver(() => {
            if (element.textContent !== expected) return;
            observer.disconnect();
            drawn();
          });
          observer.observe(element, { childList: true, characterData: true, subtree: true });
        }),
      `${matches} Treffer`,
    );
    follows.push(shown - typed.lastKey);
    tasks.push(
      await p.page.evaluate(() => {
        const list = (window as never as { __longTasks: number[] | null }).__longTasks;
        return list === null ? null : list.length === 0 ? 0 : Math.max(...list);
      }),
    );
  }
  const rows = await p.page.locator('.history-item .history-preview').allTextContents();
  await harness.reset();
  const rowsMatch = rows.length > 0 && rows.every((text) => text.toLowerCase().includes(QUERY.toLowerCase()));
  const plain = median(plainEchoes);
  const echo = median(searchEchoes);
  const follow = rowsMatch ? median(follows) : null;
  const at = slowdown === 1 ? 'search' : `search at ${slowdown}x CPU slowdown`;
  console.log(
    `${at}, ${QUERY.length} keys ${KEY_GAP_MS} ms apart: longest key to the screen ${ms(echo)} in "Text suchen"; ` +
      `floor: ${ms(plain)} in a plain input on the same page; <= floor + one frame (${FRAME_MS.toFixed(0)} ms): ` +
      `${verdict(measured(echo) && measured(plain) ? echo <= plain + FRAME_MS : null)} ` +
      `(runs ${searchEchoes.map(ms).join(', ')} against ${plainEchoes.map(ms).join(', ')})`,
  );
  console.log(
    `${at}, the filtered list (${matches} matches${rowsMatch ? '' : ', NOT shown'}) ${ms(follow)} after the last key; ` +
      `<= ${FILTERED_GOAL_MS} ms: ${verdict(measured(follow) ? follow <= FILTERED_GOAL_MS : null)} (runs ${follows.map(ms).join(', ')}); ` +
      `longest task meanwhile ${ms(median(tasks))} (runs ${tasks.map(ms).join(', ')}; none over 50 ms reads 0 ms)`,
  );
}

// The same keys on a slower CPU stand for a slower web engine: what is quick enough here only
// by the browser's speed shows there.
it('search in a history of 100,000 entries, beside a plain input', async () => {
  await searchFigures(1);
  await searchFigures(4);
});
