import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import {
  RESULTS_DIR,
  startHarness,
  type BridgeConfig,
  type Harness,
  type OpenOptions,
  type OpenedPage,
} from './support/browser';
import { coverage, decodePng } from './support/png';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const SCALE = 4;

function openOverlay(
  responses: BridgeConfig['responses'] = { settings_load: { value: null } },
  options: OpenOptions & { positions?: BridgeConfig['positions'] } = {},
) {
  return harness.open('/overlay.html', {
    bridge: { label: 'overlay', responses, positions: options.positions },
    viewport: { width: 52, height: 34 },
    deviceScaleFactor: SCALE,
    // Frames are drawn only when a test runs the clock: fast and exact.
    clock: true,
    ...options,
  });
}

const settings = (freelyMovable: boolean, showOnly: boolean) => ({
  settings_load: {
    value: { overlay_freely_movable: freelyMovable, overlay_show_only_while_recording: showOnly },
  },
});

const visibility = (p: OpenedPage) =>
  p.page.evaluate(() => getComputedStyle(document.querySelector('.overlay-dot')!).visibility);

const state = (p: OpenedPage, s: string) => p.emit('runtime:state', { state: s, message: null });

/** Saves the overlay as drawn and measures what is lit, in logical pixels. */
async function snapshot(p: OpenedPage, name: string, scale = SCALE) {
  const png = await p.page.screenshot({ omitBackground: true });
  writeFileSync(join(RESULTS_DIR, `overlay-${name}.png`), png);
  const lit = coverage(decodePng(png));
  return { width: lit.width / scale, height: lit.height / scale, area: lit.count / scale ** 2 };
}

// Counts the dot's draws and the animation frames asked for. The clock's fake frames are in
// place once the document is parsed, before the page's module runs.
const COUNT_FRAMES = `(() => {
  const counts = { draws: 0, frames: 0 };
  window.__frames = counts;
  const draw = WebGL2RenderingContext.prototype.drawArrays;
  WebGL2RenderingContext.prototype.drawArrays = function (...args) {
    counts.draws++;
    return draw.apply(this, args);
  };
  document.addEventListener('readystatechange', () => {
    if (document.readyState !== 'interactive') return;
    const request = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => {
      counts.frames++;
      return request.call(window, callback);
    };
  });
})();`;

const frameCounts = (p: OpenedPage) =>
  p.page.evaluate(() => ({ ...(window as never as { __frames: { draws: number; frames: number } }).__frames }));

/** Runs the clock for `ms` and tells whether the loop drew or asked for a frame meanwhile. */
async function movedDuring(p: OpenedPage, ms: number) {
  const before = await frameCounts(p);
  await p.page.clock.runFor(ms);
  const after = await frameCounts(p);
  return { draws: after.draws - before.draws, frames: after.frames - before.frames };
}

describe('overlay page', () => {
  it('treats a missing settings file (null) as both settings off: visible, not movable, no error', async () => {
    const p = await openOverlay();
    await expect.poll(() => visibility(p)).toBe('visible');
    expect(await p.page.title()).toBe('Talvero Overlay');
    const invokes = await p.invokes();
    expect(invokes[0]).toEqual({
      cmd: 'diagnostics_log',
      args: { level: 'info', message: 'overlay window mounted', context: null },
    });
    expect(invokes.filter((i) => i.cmd === 'settings_load')).toHaveLength(1);
    expect(invokes.filter((i) => i.cmd === 'diagnostics_log')).toHaveLength(1);
    expect(p.errors).toEqual([]);
    expect(p.console.filter((l) => l.startsWith('error'))).toEqual([]);
    await p.page.mouse.click(26, 17);
    await expect.poll(() => p.commands()).toContain('toggle_main_window');
    const ops = await p.page.evaluate(() => (window as never as { __fake: { windowOps: string[] } }).__fake.windowOps);
    expect(ops).toEqual([]);
    const cursor = await p.page.evaluate(() => getComputedStyle(document.querySelector('.overlay-dot')!).cursor);
    expect(cursor).toBe('pointer');
  });

  it('stays invisible until the settings are known, and shows when loading them fails', async () => {
    const p = await openOverlay({ settings_load: { pending: true } });
    await p.page.waitForTimeout(200);
    expect(await visibility(p)).toBe('hidden');
    await p.settle('settings_load', { error: { kind: 'Parse', message: 'bad json' } });
    await expect.poll(() => visibility(p)).toBe('visible');
  });

  it('follows runtime:state and runtime:peak and draws the pill, the dot and the pill again', async () => {
    const p = await openOverlay();
    await p.page.clock.runFor(500);
    const idle = await snapshot(p, 'idle');
    // A horizontal pill 36 x 6 with its rim.
    expect(idle.width).toBeGreaterThanOrEqual(35);
    expect(idle.width).toBeLessThanOrEqual(38);
    expect(idle.height).toBeGreaterThanOrEqual(5);
    expect(idle.height).toBeLessThanOrEqual(7.5);

    await state(p, 'recording');
    await p.page.clock.runFor(500);
    expect(await p.page.getAttribute('.overlay-dot', 'data-runtime-state')).toBe('recording');
    const silent = await snapshot(p, 'recording-silent');
    // A round dot of radius about 13.
    expect(silent.width).toBeGreaterThanOrEqual(25);
    expect(silent.width).toBeLessThanOrEqual(29);
    expect(Math.abs(silent.width - silent.height)).toBeLessThanOrEqual(1);

    for (let i = 0; i < 30; i++) {
      await p.emit('runtime:peak', { peak: 0.6, rms: 0.12 });
      await p.page.clock.runFor(50);
    }
    const loud = await snapshot(p, 'recording');
    expect(loud.area).toBeGreaterThan(silent.area * 1.03);

    await state(p, 'transcribing');
    await p.page.clock.runFor(500);
    const transcribing = await snapshot(p, 'transcribing');
    expect(transcribing.width).toBeCloseTo(idle.width, 0);
    expect(transcribing.height).toBeCloseTo(idle.height, 0);
    expect(await visibility(p)).toBe('visible');
    expect(p.errors).toEqual([]);
  });

  it('opens while hovered and closes again when the mouse leaves', async () => {
    const p = await openOverlay();
    await p.page.clock.runFor(500);
    await p.page.mouse.move(26, 17);
    await p.page.clock.runFor(600);
    expect((await snapshot(p, 'hovered')).height).toBeGreaterThan(20);
    await p.page.mouse.move(200, 200);
    await p.page.clock.runFor(500);
    expect((await snapshot(p, 'left')).height).toBeLessThan(8);
  });

  it('ignores the first three peaks of a recording while it learns the noise floor', async () => {
    const p = await openOverlay();
    await state(p, 'recording');
    await p.page.clock.runFor(600);
    const quiet = await snapshot(p, 'calibrating-before');
    for (let i = 0; i < 3; i++) {
      await p.emit('runtime:peak', { peak: 0.9, rms: 0.2 });
      await p.page.clock.runFor(16);
    }
    await p.page.clock.runFor(200);
    expect((await snapshot(p, 'calibrating-after')).area).toBeCloseTo(quiet.area, 0);
  });

  it('with show-only-while-recording reveals the dot one frame after it opens', async () => {
    const p = await openOverlay(settings(false, true));
    await p.page.clock.runFor(100);
    expect(await visibility(p)).toBe('hidden');
    await state(p, 'recording');
    expect(await visibility(p)).toBe('hidden');
    await p.page.clock.runFor(50);
    expect(await visibility(p)).toBe('visible');
    await state(p, 'transcribing');
    await p.page.clock.runFor(100);
    expect(await visibility(p)).toBe('visible');
    await state(p, 'idle');
    expect(await visibility(p)).toBe('hidden');
    await p.emit('overlay:settings-changed', { freelyMovable: false, showOnlyWhileRecording: false });
    await expect.poll(() => visibility(p)).toBe('visible');
  });

  it('reveals after the next frame when the mode is switched on during a hidden recording', async () => {
    const p = await openOverlay({ settings_load: { pending: true } });
    await state(p, 'recording');
    await p.page.clock.runFor(100);
    expect(await visibility(p)).toBe('hidden');
    await p.emit('overlay:settings-changed', { freelyMovable: false, showOnlyWhileRecording: true });
    expect(await visibility(p)).toBe('hidden');
    await p.page.clock.runFor(50);
    expect(await visibility(p)).toBe('visible');
  });

  it.each([
    ['a drag of 3 pixels saves the position', [{ x: 100, y: 200 }, { x: 103, y: 200 }], {}, true],
    ['a drag of 2 pixels toggles the main window', [{ x: 100, y: 200 }, { x: 102, y: 202 }], {}, false],
    [
      'a failing position query toggles the main window',
      [{ x: 100, y: 200 }, { error: 'no window' }],
      {},
      false,
    ],
    [
      'a failing save toggles the main window',
      [{ x: 100, y: 200 }, { x: 300, y: 50 }],
      { settings_patch: { error: 'settings file is not a JSON object' } },
      false,
    ],
  ])('%s', async (_name, positions, extra, saved) => {
    const p = await openOverlay({ ...settings(true, false), ...extra }, { positions });
    await expect.poll(() => visibility(p)).toBe('visible');
    const cursor = () => p.page.evaluate(() => getComputedStyle(document.querySelector('.overlay-dot')!).cursor);
    expect(await cursor()).toBe('grab');
    await p.page.mouse.click(26, 17);
    // The drag ends in a save or in a toggle of the main window, never in both.
    await expect.poll(() => p.commands()).toContain(saved ? 'settings_patch' : 'toggle_main_window');
    const commands = await p.commands();
    const ops = await p.page.evaluate(() => (window as never as { __fake: { windowOps: string[] } }).__fake.windowOps);
    expect(ops).toEqual(['outerPosition', 'startDragging', 'outerPosition']);
    expect(commands.includes('toggle_main_window')).toBe(!saved);
    const patches = (await p.invokes()).filter((i) => i.cmd === 'settings_patch');
    if (saved) {
      expect(patches).toEqual([
        { cmd: 'settings_patch', args: { patch: { overlay_position_x: 103, overlay_position_y: 200 } } },
      ]);
    }
    expect(await cursor()).toBe('grab');
  });

  it('never drags on a right-button press', async () => {
    const p = await openOverlay(settings(true, false));
    await expect.poll(() => visibility(p)).toBe('visible');
    await p.page.mouse.click(26, 17, { button: 'right' });
    await p.page.waitForTimeout(100);
    const ops = await p.page.evaluate(() => (window as never as { __fake: { windowOps: string[] } }).__fake.windowOps);
    expect(ops).toEqual([]);
    expect(await p.commands()).not.toContain('settings_patch');
  });

  describe('a message', () => {
    const TOO_SHORT = 'Aufnahme war zu kurz.';
    // Also while hidden (show-only mode at rest), where the role's query would not find it.
    const status = (p: OpenedPage) => p.page.locator('[role="status"]');
    const statusText = async (p: OpenedPage) => ((await status(p).textContent()) ?? '').trim();
    const argsOf = (p: OpenedPage, cmd: string) => p.argsOf(cmd) as Promise<Array<{ width: number; height: number }>>;
    const says = (p: OpenedPage, message: string, s = 'idle') => p.emit('runtime:state', { state: s, message });
    /** Stands in for the shell: the window takes the size the page asked for. */
    async function grow(p: OpenedPage) {
      const [asked] = (await argsOf(p, 'overlay_message_show')).slice(-1);
      await p.page.setViewportSize({ width: asked.width, height: asked.height });
      return asked;
    }

    it('stands beside the pill as a polite status for 3 s, in a window grown for it, then the pill stands alone', async () => {
      const p = await openOverlay({ settings_load: { value: null }, overlay_message_show: { value: { side: 'right' } } });
      await expect.poll(() => visibility(p)).toBe('visible');
      // The status region is there before any message, so that the first one is announced.
      expect(await status(p).getAttribute('aria-live')).toBe('polite');
      expect(await statusText(p)).toBe('');

      await says(p, TOO_SHORT);
      expect(await statusText(p)).toBe(TOO_SHORT);
      await expect.poll(() => p.commands()).toContain('overlay_message_show');
      const asked = await grow(p);
      expect(asked.width).toBeGreaterThan(52 + 80);
      expect(asked.height).toBe(34);
      await p.page.clock.runFor(100);
      // The pill keeps its place and size at the window's left; the text is drawn beside it.
      expect(await p.page.locator('.overlay-dot').boundingBox()).toEqual({ x: 0, y: 0, width: 52, height: 34 });
      const bubble = (await p.page.locator('.overlay-notice-bubble').boundingBox())!;
      expect(bubble.x).toBeGreaterThanOrEqual(52);
      expect(bubble.x + bubble.width).toBeLessThanOrEqual(asked.width);
      const shot = await snapshot(p, 'message');
      expect(shot.width).toBeGreaterThan(asked.width - 20);
      // The look stays the pill's.
      expect(await p.page.getAttribute('.overlay-dot', 'data-runtime-state')).toBe('idle');

      await p.page.clock.runFor(2800);
      expect(await statusText(p)).toBe(TOO_SHORT);
      expect(await p.commands()).not.toContain('overlay_message_hide');
      await p.page.clock.runFor(200);
      expect(await statusText(p)).toBe('');
      await expect.poll(() => p.commands()).toContain('overlay_message_hide');
      expect(await visibility(p)).toBe('visible');
      expect(p.errors).toEqual([]);
    });

    it('with show-only-while-recording shows the pill and the text at rest for the message only', async () => {
      const p = await openOverlay(settings(false, true));
      await p.page.clock.runFor(100);
      expect(await visibility(p)).toBe('hidden');
      await says(p, 'Mikrofon konnte nicht gestartet werden.');
      expect(await visibility(p)).toBe('visible');
      expect(await statusText(p)).toBe('Mikrofon konnte nicht gestartet werden.');
      await p.page.clock.runFor(3000);
      expect(await statusText(p)).toBe('');
      expect(await visibility(p)).toBe('hidden');

      // After a recording that ended too short: hidden while transcribing would show, the message
      // shows at rest.
      await state(p, 'recording');
      await p.page.clock.runFor(100);
      expect(await visibility(p)).toBe('visible');
      await state(p, 'transcribing');
      await says(p, TOO_SHORT);
      expect(await visibility(p)).toBe('visible');
      await p.page.clock.runFor(3000);
      expect(await visibility(p)).toBe('hidden');
    });

    it('gives way at once to a recording, and a newer message stands its own 3 s', async () => {
      const p = await openOverlay();
      await says(p, 'Keine Sprache erkannt.');
      await p.page.clock.runFor(2000);
      await says(p, TOO_SHORT);
      expect(await statusText(p)).toBe(TOO_SHORT);
      await p.page.clock.runFor(2000);
      // The first message's time ran out; the second's has not.
      expect(await statusText(p)).toBe(TOO_SHORT);
      expect(await p.commands()).not.toContain('overlay_message_hide');
      expect(await argsOf(p, 'overlay_message_show')).toHaveLength(2);

      await state(p, 'recording');
      expect(await statusText(p)).toBe('');
      await expect.poll(() => p.commands()).toContain('overlay_message_hide');
      await p.page.clock.runFor(3000);
      expect((await p.commands()).filter((c) => c === 'overlay_message_hide')).toHaveLength(1);
    });

    it('shows the loading text of a press while the model loads, and the pill stays at rest', async () => {
      const p = await openOverlay(settings(false, true));
      await p.page.clock.runFor(100);
      await p.emit('runtime:state', { state: 'loading', message: 'Talvero macht sich bereit.' });
      expect(await statusText(p)).toBe('Talvero macht sich bereit.');
      expect(await visibility(p)).toBe('visible');
      expect(await p.page.getAttribute('.overlay-dot', 'data-runtime-state')).toBe('idle');
      await p.page.clock.runFor(3000);
      expect(await visibility(p)).toBe('hidden');
    });

    it('grown to the left, keeps the pill at the right end, where it stood', async () => {
      const p = await openOverlay({ settings_load: { value: null }, overlay_message_show: { value: { side: 'left' } } });
      await says(p, 'Aufnahme wurde verworfen, weil kein verlässlicher Text erkannt wurde.');
      await expect.poll(() => p.commands()).toContain('overlay_message_show');
      const asked = await grow(p);
      await expect.poll(async () => (await p.page.locator('.overlay-dot').boundingBox())?.x).toBe(asked.width - 52);
      const bubble = (await p.page.locator('.overlay-notice-bubble').boundingBox())!;
      expect(bubble.x).toBeGreaterThanOrEqual(0);
      expect(bubble.x + bubble.width).toBeLessThanOrEqual(asked.width - 52);
    });

    it('where nothing composites, cuts the window to the pill and the bubble, and back to the pill', async () => {
      type Row = [number, number, number, number];
      const p = await harness.open('/overlay.html', {
        bridge: { label: 'overlay', responses: { settings_load: { value: null } }, composited: false },
        viewport: { width: 52, height: 34 },
        deviceScaleFactor: 1,
        clock: true,
      });
      const lastShape = async () =>
        (await p.page.evaluate(() => (window as never as { __fake: { shapes: Row[][] } }).__fake.shapes)).at(-1)!;
      await p.page.clock.runFor(500);
      const pill = await lastShape();
      await says(p, TOO_SHORT);
      await expect.poll(() => p.commands()).toContain('overlay_message_show');
      await grow(p);
      await p.page.clock.runFor(100);
      const bubble = (await p.page.locator('.overlay-notice-bubble').boundingBox())!;
      // Sent again once the window has its new size, which cuts what it is given.
      await expect.poll(async () => (await lastShape()).length).toBe(pill.length + 1);
      const shape = await lastShape();
      expect(shape.slice(0, pill.length)).toEqual(pill);
      const [x, y, w, h] = shape.at(-1)!;
      expect(x).toBeLessThanOrEqual(bubble.x);
      expect(y).toBeLessThanOrEqual(bubble.y);
      expect(x + w).toBeGreaterThanOrEqual(bubble.x + bubble.width);
      expect(y + h).toBeGreaterThanOrEqual(bubble.y + bubble.height);
      // The bubble is opaque where the window is cut to it.
      const image = decodePng(await p.page.screenshot({ omitBackground: true }));
      const alpha = image.data[((y + 2) * image.width + x + 2) * 4 + 3];
      expect(alpha).toBe(255);

      await p.page.clock.runFor(3000);
      await expect.poll(() => p.commands()).toContain('overlay_message_hide');
      await p.page.setViewportSize({ width: 52, height: 34 });
      await expect.poll(() => lastShape()).toEqual(pill);
    });
  });

  describe('at rest', () => {
    // At a pixel ratio of 1 the resting pill has no moving surface detail.
    const openAtRest = (responses?: BridgeConfig['responses']) =>
      openOverlay(responses, { deviceScaleFactor: 1, initScript: COUNT_FRAMES });
    const still = { draws: 0, frames: 0 };

    it('stops drawing once the pill rests and draws again for the state and the hover', async () => {
      const p = await openAtRest();
      await p.page.clock.runFor(500);
      expect((await frameCounts(p)).draws).toBeGreaterThan(0);
      expect(await movedDuring(p, 3000)).toEqual(still);
      // The canvas keeps the pill it drew last.
      const resting = await snapshot(p, 'resting', 1);
      expect(resting.width).toBeGreaterThanOrEqual(35);
      expect(resting.height).toBeLessThanOrEqual(7.5);

      await state(p, 'recording');
      expect((await movedDuring(p, 1000)).draws).toBeGreaterThan(30);
      expect((await snapshot(p, 'woken-recording', 1)).height).toBeGreaterThan(20);
      // The open dot lives on while the recording runs, silent or not.
      expect((await movedDuring(p, 1000)).draws).toBeGreaterThan(30);

      await state(p, 'transcribing');
      await p.page.clock.runFor(3000);
      expect(await movedDuring(p, 2000)).toEqual(still);
      expect((await snapshot(p, 'rested-after-recording', 1)).height).toBeLessThanOrEqual(7.5);

      await p.page.mouse.move(26, 17);
      await p.page.clock.runFor(600);
      expect((await snapshot(p, 'woken-hover', 1)).height).toBeGreaterThan(20);
      await p.page.mouse.move(200, 200);
      await p.page.clock.runFor(3000);
      expect(await movedDuring(p, 2000)).toEqual(still);
      expect((await snapshot(p, 'rested-after-hover', 1)).height).toBeLessThanOrEqual(7.5);
      expect(p.errors).toEqual([]);
    });

    it('draws a frame for a reveal that waits on one, also while the pill rests', async () => {
      const p = await openAtRest({ settings_load: { pending: true } });
      await state(p, 'transcribing');
      await p.page.clock.runFor(3000);
      expect(await movedDuring(p, 1000)).toEqual(still);
      expect(await visibility(p)).toBe('hidden');
      await p.emit('overlay:settings-changed', { freelyMovable: false, showOnlyWhileRecording: true });
      await p.page.clock.runFor(50);
      expect(await visibility(p)).toBe('visible');
    });
  });

  describe('where nothing composites', () => {
    type Row = [number, number, number, number];
    const openFlat = (responses?: BridgeConfig['responses'], initScript?: string) =>
      harness.open('/overlay.html', {
        bridge: { label: 'overlay', responses: responses ?? { settings_load: { value: null } }, composited: false },
        viewport: { width: 52, height: 34 },
        deviceScaleFactor: 1,
        clock: true,
        initScript,
      });
    const shapes = (p: OpenedPage) =>
      p.page.evaluate(() => (window as never as { __fake: { shapes: Row[][] } }).__fake.shapes);
    const lastShape = async (p: OpenedPage) => (await shapes(p)).at(-1)!;

    /** The pixels of the cut window that are not opaque, and the lit ones that are not half clear. */
    async function cutAndDrawn(p: OpenedPage, rows: Row[]) {
      const image = decodePng(await p.page.screenshot({ omitBackground: true }));
      let clearInShape = 0;
      let halfClearOutside = 0;
      for (let y = 0; y < image.height; ++y) {
        for (let x = 0; x < image.width; ++x) {
          const alpha = image.data[(y * image.width + x) * 4 + 3];
          const inShape = rows.some(([rx, ry, w, h]) => x >= rx && x < rx + w && y >= ry && y < ry + h);
          if (inShape && alpha !== 255) clearInShape++;
          if (alpha !== 0 && alpha !== 255) halfClearOutside++;
        }
      }
      return { clearInShape, halfClear: halfClearOutside };
    }

    it('draws the pill and the dot opaque, without light, and cuts the window to them', async () => {
      const p = await openFlat();
      await p.page.clock.runFor(500);
      const pill = await lastShape(p);
      expect(pill.map(([, y]) => y)).toEqual([13, 14, 15, 16, 17, 18, 19, 20]);
      expect(await cutAndDrawn(p, pill)).toEqual({ clearInShape: 0, halfClear: 0 });

      await state(p, 'recording');
      for (let i = 0; i < 30; i++) {
        await p.emit('runtime:peak', { peak: 0.6, rms: 0.12 });
        await p.page.clock.runFor(50);
      }
      // The loud dot: a disc of radius 14.5 with its rim, no glow around it.
      const dot = await lastShape(p);
      expect(dot.length).toBeGreaterThanOrEqual(28);
      expect(dot.length).toBeLessThanOrEqual(30);
      expect(await cutAndDrawn(p, dot)).toEqual({ clearInShape: 0, halfClear: 0 });

      await state(p, 'transcribing');
      await p.page.clock.runFor(1500);
      expect(await lastShape(p)).toEqual(pill);
      expect(p.errors).toEqual([]);
    });

    it('switches to its composited look when a compositor comes, and back when it goes', async () => {
      const p = await openFlat();
      await p.page.clock.runFor(500);
      const pill = await lastShape(p);
      const loud = async () => {
        await state(p, 'recording');
        for (let i = 0; i < 30; i++) {
          await p.emit('runtime:peak', { peak: 0.6, rms: 0.12 });
          await p.page.clock.runFor(50);
        }
      };

      await p.emit('window:composited-changed', { composited: true });
      const sent = (await shapes(p)).length;
      await loud();
      // The light around the loud dot, half clear; the window keeps its whole area.
      expect((await cutAndDrawn(p, [])).halfClear).toBeGreaterThan(100);
      expect((await shapes(p)).length).toBe(sent);

      await state(p, 'idle');
      await p.page.clock.runFor(1500);
      await p.emit('window:composited-changed', { composited: false });
      await p.page.clock.runFor(100);
      expect(await lastShape(p)).toEqual(pill);
      await loud();
      const dot = await lastShape(p);
      expect(await cutAndDrawn(p, dot)).toEqual({ clearInShape: 0, halfClear: 0 });
      expect(p.errors).toEqual([]);
    });

    // A window cut to nothing is not shown, and the view of a window not shown draws no frame.
    const NO_FRAMES = `document.addEventListener('readystatechange', () => {
      if (document.readyState === 'interactive') window.requestAnimationFrame = () => 0;
    });`;

    it('cuts the window to the pill before any frame is drawn, at the start and when the compositor goes', async () => {
      const drawn = await openFlat();
      await drawn.page.clock.runFor(500);
      const pill = await lastShape(drawn);

      const p = await openFlat(undefined, NO_FRAMES);
      await p.page.clock.runFor(500);
      expect(await lastShape(p)).toEqual(pill);
      await p.emit('window:composited-changed', { composited: true });
      await p.page.clock.runFor(100);
      const sent = (await shapes(p)).length;
      await p.emit('window:composited-changed', { composited: false });
      await p.page.clock.runFor(100);
      expect((await shapes(p)).length).toBe(sent + 1);
      expect(await lastShape(p)).toEqual(pill);
      expect(p.errors).toEqual([]);
    });

    it('with show-only-while-recording shows the dot for a recording before any frame is drawn', async () => {
      const p = await openFlat(settings(false, true), NO_FRAMES);
      await p.page.clock.runFor(100);
      expect(await lastShape(p)).toEqual([]);
      await state(p, 'recording');
      expect(await visibility(p)).toBe('visible');
      expect((await lastShape(p)).length).toBeGreaterThan(5);
      await state(p, 'idle');
      expect(await lastShape(p)).toEqual([]);

      // A recording that waits for a frame under a compositor shows once the compositor goes.
      await p.emit('window:composited-changed', { composited: true });
      await state(p, 'recording');
      await p.page.clock.runFor(100);
      expect(await visibility(p)).toBe('hidden');
      await p.emit('window:composited-changed', { composited: false });
      expect(await visibility(p)).toBe('visible');
      expect((await lastShape(p)).length).toBeGreaterThan(5);
      expect(p.errors).toEqual([]);
    });

    it('cuts the window to nothing while its content is hidden', async () => {
      const p = await openFlat(settings(false, true));
      await p.page.clock.runFor(100);
      expect(await lastShape(p)).toEqual([]);
      await state(p, 'recording');
      await p.page.clock.runFor(500);
      expect((await lastShape(p)).length).toBeGreaterThan(20);
      await state(p, 'idle');
      expect(await lastShape(p)).toEqual([]);
    });
  });

  it('with a compositor asks for no window shape and keeps its light', async () => {
    const p = await openOverlay();
    await state(p, 'recording');
    for (let i = 0; i < 30; i++) {
      await p.emit('runtime:peak', { peak: 0.6, rms: 0.12 });
      await p.page.clock.runFor(50);
    }
    const image = decodePng(await p.page.screenshot({ omitBackground: true }));
    let halfClear = 0;
    for (let i = 3; i < image.data.length; i += 4) if (image.data[i] !== 0 && image.data[i] !== 255) halfClear++;
    expect(halfClear).toBeGreaterThan(100);
    expect(await p.page.evaluate(() => (window as never as { __fake: { shapes: unknown[] } }).__fake.shapes)).toEqual([]);
  });

  it('without WebGL2 logs the failure, draws nothing and still toggles the main window', async () => {
    const p = await openOverlay(undefined, { withoutWebGL2: true });
    await p.page.clock.runFor(500);
    expect(p.console.some((l) => l.includes('[overlay] Dot-Renderer nicht verfügbar:') && l.includes('WebGL2 nicht verfügbar'))).toBe(true);
    expect((await snapshot(p, 'no-webgl2-idle')).area).toBe(0);
    await state(p, 'recording');
    await p.page.clock.runFor(500);
    expect((await snapshot(p, 'no-webgl2-recording')).area).toBe(0);
    expect(await visibility(p)).toBe('visible');
    await p.page.mouse.click(26, 17);
    await expect.poll(() => p.commands()).toContain('toggle_main_window');
  });

  it('without WebGL2 never reveals the content in show-only-while-recording mode', async () => {
    const p = await openOverlay(settings(false, true), { withoutWebGL2: true });
    await state(p, 'recording');
    await p.page.clock.runFor(500);
    expect(await visibility(p)).toBe('hidden');
  });
});
