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

const panel = (p: OpenedPage) => p.page.getByRole('region', { name: 'Startzustand' });
const onboarding = (p: OpenedPage) => p.page.getByRole('region', { name: 'Onboarding' });
const FRESH = { ...SET_UP_SETTINGS, startup_onboarding_done: false };
// A first start: the onboarding not done, nothing installed, a setup of the CPU package running.
const firstSetupRunning = () =>
  mainWindow({
    settings_load: { value: FRESH },
    package_state_load: { value: NOTHING_INSTALLED },
    package_install_status: { value: { running: true, done: false, profile: 'cpu' } },
  });
const GPU_LESS_PC = { hasNvidiaGpu: false, totalRamGb: 16, cpuLogicalCores: 8, cpuName: 'AMD Ryzen 7 5800X 8-Core Processor', gpuNames: ['Parsec Virtual Display Adapter', 'AMD Radeon'], freeDiskGb: null };

describe('start-up panel', () => {
  it('shows the warm view while the engine loads on a set-up PC, and hands over to the sidebar', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
      clock: true,
    });
    await storeReady(p);
    expect(await panel(p).getAttribute('class')).toContain('startup-panel--warm');
    expect(await p.page.getByRole('img', { name: 'Talvero' }).count()).toBe(1);
    expect(await p.page.locator('.workspace-underlay').getAttribute('class')).toBe('workspace-underlay is-obscured');
    await p.page.clock.runFor(1500);
    expect(await panel(p).getAttribute('class')).toContain('is-settled');
    await p.settle('runtime_start_status', { value: { ready: true, error: null } });
    await expect.poll(() => p.page.locator('.product-shell').getAttribute('class')).toBe('product-shell is-handover');
    // The brand's flight is measured and set in the render after the hand-over's class.
    await expect
      .poll(async () => (await p.page.locator('.startup-warm-brand').getAttribute('style')) ?? '')
      .toMatch(/translate\(.+px, .+px\) scale\(/);
    await expect.poll(() => p.page.locator('.workspace-underlay').getAttribute('class')).toBe('workspace-underlay is-clearing');
    await p.page.clock.runFor(1359);
    expect(await panel(p).count()).toBe(1);
    await p.page.clock.runFor(1);
    await panel(p).waitFor({ state: 'detached' });
    expect(await p.page.locator('.product-shell').getAttribute('class')).toBe('product-shell');
  });

  it('skips the hand-over when the sidebar wordmark is not laid out', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true } }),
      initScript: `document.addEventListener('DOMContentLoaded', () => {
        const s = document.createElement('style'); s.textContent = '.sidebar { display: none; }'; document.head.appendChild(s);
      });`,
    });
    await storeReady(p);
    await panel(p).waitFor();
    await p.settle('runtime_start_status', { value: { ready: true, error: null } });
    await panel(p).waitFor({ state: 'detached' });
    expect(await p.page.locator('.product-shell').getAttribute('class')).toBe('product-shell');
  });

  it('shows the warm view and no install panel when the package state is unknown', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ runtime_start_status: { pending: true }, package_state_load: { error: 'not found' } }),
    });
    await storeReady(p);
    expect(await panel(p).getAttribute('class')).toContain('startup-panel--warm');
    expect(await p.page.getByRole('region', { name: 'PC-Check und Auswahl' }).count()).toBe(0);
  });

  it('keeps the onboarding open after the engine is ready until its last step, then stores it as done', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ settings_load: { value: FRESH }, runtime_start_status: { pending: true } }),
    });
    await storeReady(p);
    await onboarding(p).waitFor();
    expect(await panel(p).textContent()).toContain('Die Erkennung startet im Hintergrund. Stell währenddessen unten Mikrofon und Taste ein.');
    expect(await onboarding(p).locator('.startup-setup-count').textContent()).toBe('1 von 4');
    await p.settle('runtime_start_status', { value: { ready: true, error: null } });
    await expect.poll(() => p.page.locator('.ready-card').textContent()).toBe('Bereit');
    expect(await onboarding(p).count()).toBe(1);
    for (const kicker of ['Schritt 2', 'Schritt 3', 'Schritt 4']) {
      await p.page.getByRole('button', { name: 'Weiter' }).click();
      expect(await onboarding(p).locator('.startup-kicker').textContent()).toBe(kicker);
    }
    expect(await p.page.locator('.startup-step[aria-current="step"]').textContent()).toBe('Soundcheck');
    expect(await p.page.locator('.startup-step.done').count()).toBe(3);
    await p.page.getByRole('button', { name: 'Fertig', exact: true }).click();
    await panel(p).waitFor({ state: 'detached' });
    await expect.poll(() => p.argsOf('settings_patch')).toEqual([{ patch: { startup_onboarding_done: true } }]);
  });

  it('says in the onboarding of a first start that nothing is saved when a part could not be loaded', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        settings_load: { value: FRESH },
        history_load: { error: { kind: 'Io', message: 'Permission denied' } },
        package_state_load: { value: INSTALLED_CPU },
      }),
      clock: true,
    });
    await onboarding(p).waitFor();
    expect(await onboarding(p).getByRole('alert').textContent()).toBe(
      'Talvero konnte deine Einstellungen nicht laden. Was du hier einstellst, wird diesmal nicht gespeichert.',
    );
    for (let step = 0; step < 3; ++step) await p.page.getByRole('button', { name: 'Weiter' }).click();
    await p.page.getByRole('button', { name: 'Fertig', exact: true }).click();
    await p.page.clock.runFor(2000);
    await panel(p).waitFor({ state: 'detached' });
    expect(await p.argsOf('settings_patch')).toEqual([]);
  });

  it('restarts 1500 ms after a setup that did not start the engine, once the onboarding is through', async () => {
    const p = await harness.open('/index.html', {
      bridge: firstSetupRunning(),
      clock: true,
    });
    await onboarding(p).waitFor();
    await p.setResponse('package_state_load', { value: INSTALLED_CPU });
    await p.emit('setup:done', { startedInline: false });
    await p.page.clock.runFor(3000);
    expect(await p.commands()).not.toContain('app_restart');
    for (let i = 0; i < 3; i++) await p.page.getByRole('button', { name: 'Weiter' }).click();
    await p.page.getByRole('button', { name: 'Fertig', exact: true }).click();
    await p.page.clock.runFor(1499);
    expect(await p.commands()).not.toContain('app_restart');
    await p.page.clock.runFor(1);
    await expect.poll(async () => (await p.commands()).filter((c) => c === 'app_restart').length).toBe(1);
    await p.page.clock.runFor(5000);
    expect((await p.commands()).filter((c) => c === 'app_restart')).toHaveLength(1);
  });

  it('collapses the onboarding when it is finished during a download', async () => {
    const p = await harness.open('/index.html', {
      bridge: firstSetupRunning(),
    });
    await onboarding(p).waitFor();
    await p.page.getByRole('button', { name: 'Soundcheck', exact: true }).click();
    await p.page.getByRole('button', { name: 'Fertig', exact: true }).click();
    const block = p.page.locator('.startup-setup');
    await expect.poll(() => block.getAttribute('class')).toBe('startup-setup startup-setup--leaving');
    expect(await block.getAttribute('aria-hidden')).toBe('true');
    expect(await p.page.getByText('Alles eingestellt').count()).toBe(0);
    expect(await p.page.getByRole('region', { name: 'Einrichtung' }).count()).toBe(1);
  });

  it('says whether the microphone hears something', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ settings_load: { value: FRESH }, runtime_start_status: { pending: true } }),
    });
    await onboarding(p).waitFor();
    await p.page.getByRole('button', { name: 'Mikrofon', exact: true }).click();
    await expect.poll(() => p.argsOf('mic_monitor_start')).toEqual([{ micLabel: null }]);
    const word = p.page.locator('.startup-meter-word');
    for (const [level, text] of [
      [0.0025, 'hört dich'],
      [0.002, 'sprich hinein'],
    ] as const) {
      await p.emit('mic:level', level);
      await expect.poll(() => word.textContent()).toBe(text);
    }
    await p.page.getByRole('button', { name: 'Weiter' }).click();
    await expect.poll(() => p.argsOf('mic_monitor_stop')).toEqual([{}]);
  });
});

describe('install panel', () => {
  it('checks the PC, shows the result no earlier than 1400 ms, and recommends the CPU without Nvidia', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        settings_load: { value: FRESH },
        package_state_load: { value: NOTHING_INSTALLED },
        runtime_start_status: { value: { ready: false, error: 'Kein Paket installiert.' } },
        system_profile: { pending: true },
        package_download_totals: { value: { cpuBytes: 2_517_000_000, nvidiaGpuBytes: 4_367_000_000 } },
      }),
      clock: true,
    });
    const choice = p.page.getByRole('region', { name: 'PC-Check und Auswahl' });
    await choice.waitFor();
    expect(await p.page.getByRole('heading', { name: 'Wie soll Talvero arbeiten?' }).count()).toBe(1);
    expect(await onboarding(p).count()).toBe(0);
    expect(await p.page.locator('.repair-overlay').count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'Einrichtung starten' }).isDisabled()).toBe(true);
    await p.page.clock.runFor(200);
    await p.settle('system_profile', { value: GPU_LESS_PC });
    await p.page.clock.runFor(1100);
    expect(await choice.locator('.install-section-head small').first().textContent()).toBe('wird geprüft');
    await p.page.clock.runFor(100);
    await expect.poll(() => choice.locator('.install-section-head small').first().textContent()).toBe('geprüft');
    expect(await choice.locator('.install-facts dd').allTextContents()).toEqual(['16 GB', 'AMD Radeon', 'Ryzen 7 5800X (8 Kerne)', '—']);
    const gpu = p.page.getByRole('radio', { name: /GPU \(Nvidia\)/ });
    expect(await gpu.isDisabled()).toBe(true);
    expect(await gpu.textContent()).toContain('Braucht eine Nvidia-Grafikkarte.');
    expect(await gpu.textContent()).toContain('4,4 GB');
    const cpu = p.page.getByRole('radio', { name: /CPU/ });
    expect(await cpu.getAttribute('class')).toBe('install-choice-card selected');
    expect(await cpu.textContent()).toContain('Empfehlung');
    await p.page.screenshot({ path: join(RESULTS_DIR, 'main-install-choice.png') });
    await p.page.getByRole('button', { name: 'Einrichtung starten' }).click();
    await expect.poll(() => p.argsOf('package_install_start')).toEqual([{ profile: 'cpu' }]);
    const progress = p.page.getByRole('region', { name: 'Einrichtung' });
    await progress.waitFor();
    expect(await progress.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
    expect(await progress.textContent()).toContain('Du kannst das Fenster minimieren, die Einrichtung läuft weiter.');
    await onboarding(p).waitFor();
    expect(await p.page.getByRole('button', { name: 'Fenster minimieren' }).count()).toBe(1);
  });

  it('shows a late answer at once and counts a check that never answers as failed after 10 s', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ package_state_load: { value: NOTHING_INSTALLED }, system_profile: { pending: true } }),
      clock: true,
    });
    const choice = p.page.getByRole('region', { name: 'PC-Check und Auswahl' });
    await choice.waitFor();
    await p.page.clock.runFor(9999);
    expect(await p.page.getByRole('button', { name: 'Einrichtung starten' }).isDisabled()).toBe(true);
    await p.page.clock.runFor(1);
    await choice.getByText('Talvero konnte deinen PC nicht prüfen. Du kannst trotzdem starten.').waitFor();
    expect(await p.page.getByRole('button', { name: 'Einrichtung starten' }).isDisabled()).toBe(false);

    const q = await harness.open('/index.html', {
      bridge: mainWindow({ package_state_load: { value: NOTHING_INSTALLED }, system_profile: { pending: true } }),
      clock: true,
    });
    await q.page.getByRole('region', { name: 'PC-Check und Auswahl' }).waitFor();
    await q.page.clock.runFor(2000);
    await q.settle('system_profile', { value: { ...GPU_LESS_PC, hasNvidiaGpu: true, dedicatedVramGb: 12 } });
    await expect.poll(() => q.page.getByRole('radio', { name: /GPU \(Nvidia\)/ }).getAttribute('class')).toBe('install-choice-card selected');
  });

  it('takes the running setup of another profile after a start, not the chosen one', async () => {
    const gpuRun = {
      running: true,
      done: false,
      error: null,
      profile: 'nvidia-gpu',
      lastProgress: { stage: 'download', bytesDone: 0, bytesTotal: 4_367_000_000, downloadIndex: 1, downloadCount: 3, overallBytesTotal: 4_367_000_000 },
    };
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        package_state_load: { value: NOTHING_INSTALLED },
        system_profile: { value: GPU_LESS_PC },
        package_install_status: { sequence: [{ value: { running: false, done: false, error: null, profile: null } }, { value: gpuRun }] },
      }),
      clock: true,
    });
    await p.page.getByRole('region', { name: 'PC-Check und Auswahl' }).waitFor();
    await p.page.clock.runFor(1400);
    await p.page.getByRole('button', { name: 'Einrichtung starten' }).click();
    await expect.poll(() => p.argsOf('package_install_start')).toEqual([{ profile: 'cpu' }]);
    const card = p.page.getByRole('region', { name: 'Einrichtung' });
    await expect.poll(() => card.locator('h2').textContent()).toBe('Einrichtung · GPU (Nvidia)');
  });

  it('shows a failed setup with another choice and sends its details once', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        package_state_load: { value: NOTHING_INSTALLED },
        package_install_status: { value: { running: false, done: false, error: 'Download abgebrochen.', profile: 'cpu' } },
        package_install_send_details: { pending: true },
      }),
    });
    const card = p.page.getByRole('region', { name: 'Einrichtung' });
    await card.waitFor();
    expect(await card.locator('h2').textContent()).toBe('Einrichtung · CPU');
    expect(await card.locator('.install-error').textContent()).toBe('Download abgebrochen.');
    await p.page.getByRole('button', { name: 'Diagnose senden' }).click();
    expect(await card.getByRole('button', { name: 'Diagnose senden' }).isDisabled()).toBe(true);
    await p.settle('package_install_send_details', { error: 'offline' });
    await card.getByRole('button', { name: 'Senden ging nicht' }).waitFor();
    expect(await card.getByRole('button', { name: 'Senden ging nicht' }).isDisabled()).toBe(true);
    expect(await p.argsOf('package_install_send_details')).toEqual([{}]);
    await p.page.getByRole('button', { name: 'Andere Auswahl' }).click();
    await p.page.getByRole('region', { name: 'PC-Check und Auswahl' }).waitFor();
  });

  it('restores a running setup after a reload from its last progress, and finishes with the welcome key', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        package_state_load: { value: NOTHING_INSTALLED },
        package_install_status: {
          value: {
            running: true,
            done: false,
            profile: 'cpu',
            startedAtMs: Date.UTC(2026, 4, 21, 9, 59),
            lastProgress: { stage: 'download', bytesDone: 1_000_000_000, bytesTotal: 1_000_000_000, downloadIndex: 1, downloadCount: 1, overallBytesTotal: 2_517_000_000 },
          },
        },
      }),
      clock: true,
    });
    const card = p.page.getByRole('region', { name: 'Einrichtung' });
    await card.waitFor();
    expect(await card.locator('.install-status-line').textContent()).toContain('Letzte Schritte');
    await p.page.clock.runFor(2000);
    await expect.poll(async () => Number(await card.getByRole('progressbar').getAttribute('aria-valuenow'))).toBeGreaterThan(10);
    await p.setResponse('package_state_load', { value: INSTALLED_CPU });
    await p.emit('setup:done', { startedInline: true });
    const key = () => p.page.evaluate(() => localStorage.getItem('talvero.welcomeIntro'));
    await expect.poll(key).toBe('pending');
    expect((await p.argsOf('diagnostics_log')).map((a) => a.message)).toContain('setup done event');
    // The finished card stays 1800 ms, then the home view plays its intro.
    await expect.poll(() => card.locator('.install-head small').textContent()).toBe('Fertig');
    await p.page.clock.runFor(1799);
    expect(await panel(p).count()).toBe(1);
    await p.page.clock.runFor(1);
    await panel(p).waitFor({ state: 'detached' });
    expect(await key()).toBeNull();
    expect(await p.page.locator('.home-greeting').getAttribute('class')).toBe('home-greeting home-greeting--intro');
    // Started inline: no restart.
    await p.page.clock.runFor(2000);
    expect(await p.commands()).not.toContain('app_restart');
  });

  it('keeps every button of the start-up panel in its place when the setup finishes', async () => {
    const p = await harness.open('/index.html', {
      bridge: firstSetupRunning(),
      clock: true,
    });
    await onboarding(p).waitFor();
    const card = p.page.getByRole('region', { name: 'Einrichtung' });
    const places = () =>
      panel(p).evaluate((root) =>
        [...root.querySelectorAll('button')].map((b) => {
          const r = b.getBoundingClientRect();
          return `${b.textContent}: ${r.x},${r.y} ${r.width}x${r.height}`;
        }),
      );
    // The second of two downloads, with its note line.
    await p.emit('setup:progress', { stage: 'download', bytesDone: 200_000_000, bytesTotal: 1_000_000_000, downloadIndex: 2, downloadCount: 2 });
    await p.page.clock.runFor(1000);
    await expect.poll(() => card.locator('.install-status-line').textContent()).toContain('GB');
    const running = await places();
    expect(running.some((place) => place.startsWith('Weiter:'))).toBe(true);

    await p.setResponse('package_state_load', { value: INSTALLED_CPU });
    await p.emit('setup:done', { startedInline: true });
    await expect.poll(() => card.locator('.install-head small').textContent()).toBe('Fertig');
    expect(await places()).toEqual(running);
    expect(await card.getByText('Du kannst das Fenster minimieren', { exact: false }).isVisible()).toBe(false);
  });

  it('logs the setup state on changes only, never with the speed samples', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({ package_state_load: { value: NOTHING_INSTALLED } }),
      clock: true,
    });
    await p.page.getByRole('region', { name: 'PC-Check und Auswahl' }).waitFor();
    for (let i = 1; i <= 8; i++) {
      await p.emit('setup:progress', { stage: 'download', bytesDone: i * 50_000_000, bytesTotal: 1_000_000_000, downloadIndex: 1, downloadCount: 1 });
      await p.page.clock.runFor(1000);
    }
    const states = (await p.argsOf('diagnostics_log')).filter((a) => a.message === 'setup ui state');
    expect(states.length).toBeGreaterThan(0);
    expect(states.length).toBeLessThanOrEqual(2);
    for (const s of states) expect(JSON.parse(String(s.context)).core).not.toHaveProperty('samples');
  });
});
