// The history list after each dictation, with 100,000 entries, against the same page with an
// empty history in the same browser and run (interleaved, so the machine's load falls on both):
//   the new text in the list: from the "runtime:transcript" event to the frame that shows its
//     row, at most 100 ms at 100,000 entries (and, at any size, what an empty history costs);
//   frames: the longest gap between two animation frames while the dictations come, at most
//     50 ms (the empty history's is the floor: what the machine and the browser cost).
// Dictations come each 250 ms, quicker than a reload of the whole history takes.
// A figure that could not be taken is printed as not measured, never as met.
import { afterAll, beforeAll, it } from 'vitest';
import { startHarness, type Harness } from '../tests/pages/support/browser';
import { mainWindow, storeReady } from '../tests/pages/support/mainWindow';
import { historySeed } from './historySeed';

const HISTORY_PATH = '/bench/history.json';
const EMPTY_PATH = '/bench/empty.json';
const RUNS = 3;
const DICTATIONS = 20;
const GAP_MS = 250;
const SHOWN_GOAL_MS = 100;
const FRAME_GAP_GOAL_MS = 50;

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness({
    files: { [HISTORY_PATH]: Buffer.from(JSON.stringify(historySeed())), [EMPTY_PATH]: Buffer.from('[]') },
  });
});
afterAll(() => harness?.close());

interface Burst {
  /** Event to the frame that shows the new row, each dictation. */
  shown: number[];
  /** The longest gap between animation frames from the first event to the last row. */
  longestFrameGap: number;
}

// In the page: the dictations one after the other, each with the line the native side appends.
async function burst(path: string): Promise<Burst | null> {
  const p = await harness.open('/index.html', { bridge: mainWindow({ history_load: { fetched: path } }) });
  await storeReady(p);
  await p.page.getByRole('button', { name: 'Verlauf', exact: true }).click();
  await p.page.getByRole('heading', { name: 'Verlauf', level: 1 }).waitFor();
  const result = await p.page.evaluate(
    async ([count, gap]) => {
      const fake = (window as never as { __fake: { emit: (e: string, p: unknown) => void } }).__fake;
      const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
      let last = await frame();
      let longestFrameGap = 0;
      let watching = true;
      void (async () => {
        while (watching) {
          const at = await frame();
          longestFrameGap = Math.max(longestFrameGap, at - last);
          last = at;
        }
      })();
      const shown: number[] = [];
      for (let i = 0; i < count; i++) {
        const text = `Neues Diktat Nummer ${i} ${Math.random().toString(36).slice(2)}`;
        const ts = `${new Date().toISOString().slice(0, 19)}Z`;
        const row = () =>
          [...document.querySelectorAll('.history-preview')].some((element) => element.textContent === text);
        const start = performance.now();
        fake.emit('runtime:transcript', {
          text,
          language: 'German',
          duration_s: 2.5,
          target_hwnd: 1,
          paste_ok: true,
          paste_detail: '',
          entry: { ts, text, lang: 'German', duration_s: 2.5 },
        });
        while (!row()) {
          if (performance.now() - start > 60_000) return null;
          await frame();
        }
        // The frame after the one the row was put in for is the one that shows it.
        await frame();
        shown.push(performance.now() - start);
        await new Promise((resolve) => setTimeout(resolve, gap));
      }
      watching = false;
      return { shown, longestFrameGap };
    },
    [DICTATIONS, GAP_MS] as const,
  );
  await harness.reset();
  return result;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value: number | null) => (value === null ? 'not measured' : `${value.toFixed(0)} ms`);

it('the history list after each dictation with 100,000 entries', async () => {
  const empty: Array<Burst | null> = [];
  const full: Array<Burst | null> = [];
  for (let run = 0; run < RUNS; run++) {
    empty.push(await burst(EMPTY_PATH));
    full.push(await burst(HISTORY_PATH));
  }
  const all = (bursts: Array<Burst | null>) => (bursts.every((b) => b !== null) ? (bursts as Burst[]) : null);
  const shown = (bursts: Burst[] | null) => (bursts ? bursts.flatMap((b) => b.shown) : null);
  const emptyShown = shown(all(empty));
  const fullShown = shown(all(full));
  const fullMedian = fullShown ? median(fullShown) : null;
  const fullWorst = fullShown ? Math.max(...fullShown) : null;
  const emptyMedian = emptyShown ? median(emptyShown) : null;
  const emptyWorst = emptyShown ? Math.max(...emptyShown) : null;
  const verdict = (value: number | null, goal: number) => (value === null ? 'MISSED (not measured)' : value <= goal ? 'met' : 'MISSED');
  console.log(
    `new text in the list: median ${ms(fullMedian)}, longest ${ms(fullWorst)} from the event to its row on screen ` +
      `with 100,000 entries (${RUNS} x ${DICTATIONS} dictations ${GAP_MS} ms apart); floor: median ${ms(emptyMedian)}, ` +
      `longest ${ms(emptyWorst)} with an empty history; longest <= ${SHOWN_GOAL_MS} ms: ${verdict(fullWorst, SHOWN_GOAL_MS)}`,
  );
  const gaps = (bursts: Burst[] | null) => (bursts ? Math.max(...bursts.map((b) => b.longestFrameGap)) : null);
  const fullGap = gaps(all(full));
  const emptyGap = gaps(all(empty));
  console.log(
    `frames during the dictations: longest gap ${ms(fullGap)} with 100,000 entries ` +
      `(runs ${full.map((b) => ms(b?.longestFrameGap ?? null)).join(', ')}); floor: ${ms(emptyGap)} with an empty ` +
      `history (runs ${empty.map((b) => ms(b?.longestFrameGap ?? null)).join(', ')}); <= ${FRAME_GAP_GOAL_MS} ms: ` +
      `${verdict(fullGap, FRAME_GAP_GOAL_MS)}; none longer than the floor's, so none from the history: ` +
      `${verdict(fullGap, Math.max(FRAME_GAP_GOAL_MS, emptyGap ?? Number.NaN))}`,
  );
});
