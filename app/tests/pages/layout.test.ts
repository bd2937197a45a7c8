// Layout as the browser computes it: modifier rules that must beat their base rules whatever the
// order of the bundled sheets, and content that stays reachable in the smallest window.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness, type OpenedPage } from './support/browser';
import { NOTHING_INSTALLED, SET_UP_SETTINGS, mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

type Box = { x: number; y: number; width: number; height: number };
const box = async (p: OpenedPage, selector: string): Promise<Box> => {
  const b = await p.page.locator(selector).first().boundingBox();
  if (b === null) throw new Error(`${selector} is not laid out`);
  return b;
};
const inside = (inner: Box, outer: Box) =>
  inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width && inner.y + inner.height <= outer.y + outer.height;

describe('modifier rules', () => {
  it('lays the sound output out over the whole row, its test button beside the select', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow() });
    await storeReady(p);
    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    await p.page.getByRole('navigation', { name: 'Einstellungsbereiche' }).getByRole('button', { name: 'Sound & Overlay' }).click();
    const field = '.field-tall';
    await p.page.locator(field).waitFor();
    expect(await p.page.locator(field).evaluate((e) => getComputedStyle(e).display)).toBe('grid');
    const fields = await box(p, '.settings-fields');
    const row = await box(p, field);
    const select = await box(p, `${field} .select-trigger`);
    const test = await box(p, `${field} .secondary-action`);
    expect(row.width).toBeCloseTo(fields.width, 0);
    // One row: the button sits right of the select, level with it, and the select takes the rest.
    expect(test.x).toBeGreaterThanOrEqual(select.x + select.width);
    expect(Math.abs(test.y + test.height - (select.y + select.height))).toBeLessThanOrEqual(1);
    expect(select.width + test.width).toBeGreaterThan(row.width - 20);
  });

  it('opens the edit dialog 560 px wide with every action inside it', async () => {
    const ts = '2026-05-20T09:15:00Z';
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ history_load: { value: [{ ts, text: 'Guten Morgen zusammen', lang: 'German', duration_s: 2 }] } }),
    });
    await storeReady(p);
    await p.page.locator('.home-recent-row').first().click();
    const dialog = p.page.getByRole('dialog', { name: 'Text korrigieren' });
    await dialog.waitFor();
    const frame = await box(p, '.history-edit-dialog');
    expect(frame.width).toBe(560);
    for (const name of ['Text kopieren', 'Abbrechen', 'Speichern']) {
      const button = await dialog.getByRole('button', { name, exact: true }).boundingBox();
      expect(button !== null && inside(button, frame)).toBe(true);
    }
    const copy = dialog.getByRole('button', { name: 'Text kopieren' });
    expect(await copy.evaluate((e) => [getComputedStyle(e).borderTopWidth, getComputedStyle(e).paddingLeft])).toEqual(['1px', '10px']);
  });
});

describe('reachable content', () => {
  // A first install that failed, the onboarding not yet done: "Andere Auswahl" brings back the
  // choice above the onboarding, taller than the window.
  const failedFirstInstall = () =>
    mainWindow({
      settings_load: { value: { ...SET_UP_SETTINGS, startup_onboarding_done: false } },
      package_state_load: { value: NOTHING_INSTALLED },
      package_install_status: { value: { running: false, done: false, error: 'Download abgebrochen.', profile: 'cpu' } },
      runtime_start_status: { value: { ready: false, error: 'Kein Paket installiert.' } },
    });

  it.each([
    { width: 1180, height: 760 },
    { width: 960, height: 640 },
  ])('scrolls the onboarding below another choice into reach with the wheel at $width x $height', async (viewport) => {
    const p = await harness.open('/index.html', { bridge: failedFirstInstall(), viewport });
    await p.page.getByRole('button', { name: 'Andere Auswahl' }).click();
    await p.page.getByRole('region', { name: 'PC-Check und Auswahl' }).waitFor();
    const onboarding = p.page.getByRole('region', { name: 'Onboarding' });
    await onboarding.waitFor();
    // The onboarding card keeps its full height: nothing of it is clipped.
    expect(await onboarding.evaluate((e) => e.scrollHeight - e.clientHeight)).toBeLessThanOrEqual(1);
    const next = onboarding.getByRole('button', { name: 'Weiter' });
    const bottomOf = async () => {
      const b = await next.boundingBox();
      return b === null ? Infinity : b.y + b.height;
    };
    await p.page.mouse.move(viewport.width / 2, viewport.height / 2);
    await expect
      .poll(async () => {
        if ((await bottomOf()) > viewport.height) await p.page.mouse.wheel(0, 200);
        return bottomOf();
      })
      .toBeLessThanOrEqual(viewport.height);
    await next.click();
    await expect.poll(() => onboarding.getByText('2 von 4').count()).toBe(1);
    // Scrolled back up, the top of the panel is reachable too.
    await p.page.mouse.wheel(0, -5000);
    await expect.poll(() => p.page.locator('.startup-panel').evaluate((e) => e.scrollTop)).toBe(0);
    const heading = await p.page.locator('.startup-copy h1').boundingBox();
    expect(heading !== null && heading.y).toBeGreaterThanOrEqual(0);
  });
});
