import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startHarness, type Harness, type OpenedPage, type Response } from './support/browser';
import { SET_UP_SETTINGS, mainWindow, storeReady } from './support/mainWindow';

let harness: Harness;
beforeAll(async () => {
  harness = await startHarness();
});
afterEach(() => harness.reset());
afterAll(() => harness.close());

const BOTH = { active: 'nvidia-gpu', activeEngine: 'whisper', cpuInstalled: true, nvidiaGpuInstalled: true };

async function openSettings(
  section: string,
  responses: Record<string, Response> = {},
  options: { clock?: boolean; listenErrors?: Record<string, unknown> } = {},
) {
  const p = await harness.open('/index.html', {
    bridge: mainWindow(responses, { listenErrors: options.listenErrors }),
    clock: options.clock,
  });
  await storeReady(p);
  await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  await p.page.getByRole('heading', { name: 'Einstellungen', level: 1 }).waitFor();
  if (section !== 'Aufnahme') {
    await p.page.getByRole('navigation', { name: 'Einstellungsbereiche' }).getByRole('button', { name: section }).click();
  }
  return p;
}

const capture = (p: OpenedPage, name: string) => p.page.getByRole('button', { name, exact: true });
const captureDialog = (p: OpenedPage) => p.page.getByRole('dialog', { name: 'Hotkey festlegen' });
const idOf = async (p: OpenedPage, nth: number) =>
  (await p.argsOf('hotkey_capture_start'))[nth].captureId as string;
const patches = (p: OpenedPage) => p.argsOf('settings_patch');

describe('hotkey capture', () => {
  it('records through the native capture; two buttons never mix', async () => {
    const p = await openSettings('Aufnahme');
    await capture(p, 'Aufnahme-Hotkey').click();
    await captureDialog(p).waitFor();
    expect(await capture(p, 'Aufnahme-Hotkey').getAttribute('aria-pressed')).toBe('true');
    expect(await p.page.locator('.hotkey-dialog-value').textContent()).toBe('Warte auf deine Eingabe …');
    expect(await captureDialog(p).textContent()).toContain('Escape bricht ab.');
    const id = await idOf(p, 0);
    expect(id).toMatch(/^hotkey-[A-Za-z0-9-]+$/);
    await p.emit('hotkey:capture-update', { captureId: 'hotkey-other', label: 'ALT', tokens: ['alt'] });
    expect(await p.page.locator('.hotkey-dialog-value').textContent()).toBe('Warte auf deine Eingabe …');
    await p.emit('hotkey:capture-update', { captureId: id, label: 'STRG+F9', tokens: ['ctrl', 'f9'] });
    expect(await p.page.locator('.hotkey-dialog-value').textContent()).toBe('STRG+F9');
    await p.emit('hotkey:capture-complete', { captureId: 'hotkey-other', label: 'ALT', tokens: ['alt'] });
    expect(await captureDialog(p).count()).toBe(1);
    await p.emit('hotkey:capture-complete', { captureId: id, label: 'STRG+F9', tokens: ['ctrl', 'f9'] });
    await captureDialog(p).waitFor({ state: 'detached' });
    expect(await capture(p, 'Aufnahme-Hotkey').textContent()).toBe('STRG+F9');
    expect(await capture(p, 'Korrektur-Hotkey').textContent()).toBe('WIN+STRG+ENTF');
    await expect.poll(() => patches(p)).toEqual([{ patch: { hotkey: 'STRG+F9' } }]);
    await expect.poll(() => p.argsOf('hotkeys_apply')).toEqual([{ recordHotkey: 'STRG+F9', correctHotkey: null }]);

    // The second button gets its own id; the first button's subscriptions ignore it.
    await capture(p, 'Korrektur-Hotkey').click();
    const second = await idOf(p, 1);
    expect(second).not.toBe(id);
    await p.emit('hotkey:capture-cancelled', id);
    expect(await captureDialog(p).count()).toBe(1);
    await p.emit('hotkey:capture-cancelled', second);
    await captureDialog(p).waitFor({ state: 'detached' });
    expect(await p.commands()).not.toContain('hotkey_capture_cancel');
  });

  it('cancels on Escape and the close button; Space and Enter are part of the hotkey, and so is a click on the backdrop', async () => {
    const p = await openSettings('Aufnahme');
    await capture(p, 'Aufnahme-Hotkey').click();
    await captureDialog(p).waitFor();
    expect(await captureDialog(p).evaluate((d) => d === document.activeElement)).toBe(true);
    await p.page.keyboard.press('Space');
    await p.page.keyboard.press('Enter');
    await p.page.mouse.click(600, 20);
    expect(await captureDialog(p).count()).toBe(1);
    await p.page.keyboard.press('Escape');
    await captureDialog(p).waitFor({ state: 'detached' });
    expect(await p.argsOf('hotkey_capture_cancel')).toEqual([{}]);
    await capture(p, 'Aufnahme-Hotkey').click();
    await p.page.getByRole('button', { name: 'Hotkey-Auswahl schließen' }).click();
    await captureDialog(p).waitFor({ state: 'detached' });
    expect(await p.argsOf('hotkey_capture_cancel')).toEqual([{}, {}]);
    expect(await patches(p)).toEqual([]);
  });

  it('warns about a lone mouse button and refuses a lone left click', async () => {
    const p = await openSettings('Aufnahme');
    await capture(p, 'Aufnahme-Hotkey').click();
    const id = await idOf(p, 0);
    const cases: Array<[string[], string | null]> = [
      [['mouse-left'], 'Jeder normale Linksklick startet dann die Aufnahme.'],
      [['mouse-right'], 'Jeder normale Rechtsklick startet dann die Aufnahme.'],
      [['ctrl', 'mouse-left'], null],
    ];
    // The dialog shows each update's label with its warning: wait for the label, then both must
    // match (a lone read right after the event can come before the page has rendered it).
    const dialogState = () =>
      p.page.evaluate(() => ({
        shown: document.querySelector('.hotkey-dialog-value')?.textContent ?? null,
        warning: document.querySelector('.hotkey-dialog-warning')?.textContent ?? null,
      }));
    for (const [tokens, warning] of cases) {
      const label = tokens.join('+');
      await p.emit('hotkey:capture-update', { captureId: id, label, tokens });
      await expect.poll(dialogState).toEqual({ shown: label, warning });
    }
    await p.emit('hotkey:capture-complete', { captureId: id, label: 'MAUS LINKS', tokens: ['mouse-left'] });
    await captureDialog(p).waitFor({ state: 'detached' });
    expect(await p.page.locator('.capture-error').textContent()).toBe('Die linke Maustaste allein geht nicht. Nimm eine Taste dazu.');
    expect(await capture(p, 'Aufnahme-Hotkey').textContent()).toBe('STRG+WIN');
    await p.page.waitForTimeout(300);
    expect(await patches(p)).toEqual([]);
  });

  it.each([
    ['cannot listen', {}, { 'hotkey:capture-update': 'no events' }],
    ['cannot start', { hotkey_capture_start: { error: 'busy' } }, undefined],
  ] as const)('shows the error when the capture %s', async (_, responses, listenErrors) => {
    const p = await openSettings('Aufnahme', responses as Record<string, Response>, { listenErrors });
    await capture(p, 'Aufnahme-Hotkey').click();
    await p.page.locator('.capture-error').waitFor();
    expect(await p.page.locator('.capture-error').textContent()).toBe('Hotkey konnte nicht gelesen werden.');
    expect(await captureDialog(p).count()).toBe(0);
    expect(await capture(p, 'Aufnahme-Hotkey').getAttribute('aria-pressed')).toBe('false');
  });

  it('cancels a running capture and releases its subscriptions when the section goes', async () => {
    const p = await openSettings('Aufnahme');
    await capture(p, 'Aufnahme-Hotkey').click();
    await captureDialog(p).waitFor();
    expect(await p.listenerCount('hotkey:capture-complete')).toBe(1);
    // The dialog covers the page; a finished capture frees it again.
    await p.emit('hotkey:capture-complete', { captureId: await idOf(p, 0), label: 'F8', tokens: ['f8'] });
    await capture(p, 'Aufnahme-Hotkey').click();
    await p.page.evaluate(() => document.querySelector<HTMLButtonElement>('.settings-section:nth-child(2)')?.click());
    await expect.poll(() => p.argsOf('hotkey_capture_cancel')).toEqual([{}]);
    await expect.poll(() => p.listenerCount('hotkey:capture-complete')).toBe(0);
  });
});

describe('recording section', () => {
  it('lists microphones once each, a stored one that is missing second, and saves the choice', async () => {
    const p = await openSettings('Aufnahme', {
      settings_load: { value: { ...SET_UP_SETTINGS, mic_label: 'Altes Headset' } },
      audio_input_devices: { value: [{ label: 'USB Mic' }, { label: 'usb mic ' }, { label: '<i>Intern</i>' }] },
    });
    const select = p.page.getByRole('combobox', { name: 'Mikrofon auswählen' });
    expect(await select.textContent()).toBe('Altes Headset');
    await select.click();
    const options = p.page.getByRole('option');
    expect(await options.allTextContents()).toEqual(['Systemstandard', 'Altes Headset', 'USB Mic', '<i>Intern</i>']);
    await p.page.getByRole('option', { name: 'USB Mic' }).click();
    await expect.poll(() => patches(p)).toEqual([{ patch: { mic_label: 'USB Mic' } }]);
    await select.click();
    await p.page.getByRole('option', { name: 'Systemstandard' }).click();
    await expect.poll(() => patches(p)).toEqual([{ patch: { mic_label: 'USB Mic' } }, { patch: { mic_label: null } }]);
  });

  it('reads the device list at every visit of the section', async () => {
    const p = await openSettings('Aufnahme', { audio_input_devices: { value: [] } });
    await expect.poll(async () => (await p.commands()).filter((c) => c === 'audio_input_devices').length).toBeGreaterThan(0);
    await p.setResponse('audio_input_devices', { value: [{ label: 'Neues Headset' }] });
    await p.page.getByRole('button', { name: 'System', exact: true }).click();
    await p.page.getByRole('button', { name: 'Aufnahme', exact: true }).click();
    await p.page.getByRole('combobox', { name: 'Mikrofon auswählen' }).click();
    await p.page.getByRole('option', { name: 'Neues Headset' }).waitFor();
  });

  it('follows microphones that come and go while the section is open', async () => {
    const p = await openSettings('Aufnahme', { audio_input_devices: { value: [{ label: 'USB Mic' }] } }, { clock: true });
    const options = async () => {
      await p.page.getByRole('combobox', { name: 'Mikrofon auswählen' }).click();
      const texts = await p.page.getByRole('option').allTextContents();
      await p.page.keyboard.press('Escape');
      return texts;
    };
    await expect.poll(options).toEqual(['Systemstandard', 'USB Mic']);
    await p.setResponse('audio_input_devices', { value: [] });
    await p.page.clock.runFor(2000);
    await expect.poll(options).toEqual(['Systemstandard']);
    await p.setResponse('audio_input_devices', { value: [{ label: 'Neues Headset' }] });
    await p.page.clock.runFor(2000);
    await expect.poll(options).toEqual(['Systemstandard', 'Neues Headset']);
  });

  it('changes the language through the select by keyboard', async () => {
    const p = await openSettings('Aufnahme');
    const select = p.page.getByRole('combobox', { name: 'Sprache' });
    expect(await select.textContent()).toBe('Deutsch');
    await select.focus();
    await p.page.keyboard.press('Enter');
    await p.page.getByRole('option', { name: 'Français' }).waitFor();
    expect(await p.page.getByRole('option').count()).toBe(25);
    await p.page.getByRole('option', { name: 'Français' }).focus();
    await p.page.keyboard.press('Enter');
    await expect.poll(() => patches(p)).toEqual([{ patch: { language: 'French' } }]);
  });

  it('meters the microphone while the section is shown and the window is visible', async () => {
    const p = await openSettings('Aufnahme', { settings_load: { value: { ...SET_UP_SETTINGS, mic_label: 'USB Mic' } } });
    await expect.poll(() => p.argsOf('mic_monitor_start')).toEqual([{ micLabel: 'USB Mic' }]);
    const meter = p.page.getByRole('meter', { name: 'Mikrofonpegel' });
    await p.emit('mic:level', 0.16);
    await expect.poll(() => meter.getAttribute('aria-valuenow')).toBe('50');
    await p.emit('mic:level', 'laut');
    await expect.poll(() => meter.getAttribute('aria-valuenow')).toBe('0');

    // Hidden to the tray: the microphone closes, and opens again when shown.
    const setVisibility = (state: 'hidden' | 'visible') =>
      p.page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await setVisibility('hidden');
    await expect.poll(() => p.argsOf('mic_monitor_stop')).toEqual([{}]);
    expect(await p.listenerCount('mic:level')).toBe(0);
    await setVisibility('visible');
    await expect.poll(async () => (await p.argsOf('mic_monitor_start')).length).toBe(2);

    await p.page.getByRole('button', { name: 'System', exact: true }).click();
    await expect.poll(async () => (await p.argsOf('mic_monitor_stop')).length).toBe(2);
    expect(await p.listenerCount('mic:level')).toBe(0);
  });

  it('keeps the controls disabled while the settings load', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow({ settings_load: { pending: true } }) });
    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    for (const name of ['Sprache', 'Mikrofon auswählen']) {
      expect(await p.page.getByRole('combobox', { name }).isDisabled()).toBe(true);
    }
    expect(await capture(p, 'Aufnahme-Hotkey').isDisabled()).toBe(true);
  });
});

describe('sound and overlay', () => {
  it('hides the overlay sub-switches while the overlay is off, and saves each switch', async () => {
    const p = await openSettings('Sound & Overlay', {}, { clock: true });
    const sw = (name: string) => p.page.getByRole('switch', { name });
    expect(await sw('Overlay frei verschieben').getAttribute('aria-checked')).toBe('false');
    await sw('Overlay frei verschieben').click();
    await sw('Overlay anzeigen').click();
    expect(await sw('Nur während der Aufnahme anzeigen').count()).toBe(0);
    expect(await sw('Overlay frei verschieben').count()).toBe(0);
    await sw('Sound abspielen').click();
    await p.page.clock.runFor(250);
    await expect.poll(() => patches(p)).toEqual([
      { patch: { overlay_freely_movable: true, overlay_enabled: false, sound_enabled: false } },
    ]);
  });

  it('tests the sound on the chosen output, busy until 500 ms after the answer', async () => {
    const p = await openSettings(
      'Sound & Overlay',
      {
        settings_load: { value: { ...SET_UP_SETTINGS, sound_output_label: 'Kopfhörer' } },
        audio_output_devices: { value: [{ label: 'Lautsprecher' }] },
        sound_test: { pending: true },
      },
      { clock: true },
    );
    expect(await p.page.getByRole('combobox', { name: 'Soundausgabe' }).textContent()).toBe('Kopfhörer');
    await p.page.getByRole('button', { name: 'Sound testen' }).click();
    const busy = p.page.getByRole('button', { name: 'Test läuft' });
    expect(await busy.isDisabled()).toBe(true);
    expect(await p.argsOf('sound_test')).toEqual([{ outputLabel: 'Kopfhörer' }]);
    await p.settle('sound_test', { value: null });
    await p.page.clock.runFor(499);
    expect(await busy.count()).toBe(1);
    await p.page.clock.runFor(1);
    await p.page.getByRole('button', { name: 'Sound testen' }).waitFor();
  });
});

describe('model section', () => {
  it('offers the switch to an installed other engine and nothing for the active one', async () => {
    const p = await openSettings('Modell', {
      package_state_load: { value: BOTH },
      system_profile: { value: { hasNvidiaGpu: true, dedicatedVramGb: 8, totalRamGb: 15.94, cpuLogicalCores: 8, gpuNames: ['NVIDIA RTX'] } },
    });
    const note = p.page.locator('.model-change-note');
    expect(await note.getAttribute('class')).toBe('model-change-note field-wide');
    expect(await note.textContent()).toBe('GPU (Nvidia) ist aktivDieses Modell ist aktiv.');
    const panel = p.page.getByRole('region', { name: 'Systemcheck' });
    await expect.poll(() => panel.textContent()).toContain('Empfohlen: GPU (Nvidia)');
    expect(await panel.getAttribute('class')).toBe('system-check-panel field-wide ok');
    expect(await panel.getByRole('list', { name: 'Erkanntes System' }).locator('li').allTextContents()).toEqual([
      '15,9 GB RAM',
      '8 CPU-Kerne',
      '8 GB VRAM',
    ]);
    const select = p.page.getByRole('combobox', { name: 'Modell' });
    await select.click();
    await p.page.getByRole('option', { name: 'CPU' }).click();
    expect(await note.getAttribute('class')).toBe('model-change-note needs-restart field-wide');
    expect(await note.locator('strong').textContent()).toBe('CPU ist installiert');
    expect(await panel.textContent()).toContain('Ausgewählt: CPU. Läuft ohne Nvidia.');
    await p.page.getByRole('button', { name: 'Zu diesem Modell wechseln' }).click();
    await expect.poll(() => p.commands()).toContain('app_restart');
    const commands = await p.commands();
    expect(commands.indexOf('package_activate')).toBeLessThan(commands.indexOf('app_restart'));
    expect(await p.argsOf('package_activate')).toEqual([{ profile: 'cpu' }]);
    expect(await p.page.getByRole('button', { name: 'Einen Moment...' }).isDisabled()).toBe(true);
    await select.click();
    await p.page.getByRole('option', { name: 'GPU (Nvidia)' }).click();
    expect(await note.locator('strong').textContent()).toBe('GPU (Nvidia) ist aktiv');
    expect(await note.getByRole('button').count()).toBe(0);
  });

  it('installs a missing engine and opens the home view', async () => {
    const p = await openSettings('Modell', { package_state_load: { value: { ...BOTH, cpuInstalled: false } } });
    await p.page.getByRole('combobox', { name: 'Modell' }).click();
    await p.page.getByRole('option', { name: 'CPU' }).click();
    expect(await p.page.locator('.model-change-note strong').textContent()).toBe('CPU ist nicht installiert');
    await p.page.getByRole('button', { name: 'Installieren' }).click();
    await p.page.getByRole('heading', { name: 'Willkommen' }).waitFor({ state: 'attached' });
    expect(await p.argsOf('package_install_start')).toEqual([{ profile: 'cpu' }]);
  });

  it('says what failed, and re-reads the package state when only the restart failed', async () => {
    const p = await openSettings('Modell', { package_state_load: { value: BOTH }, app_restart: { error: 'nein' } });
    await p.page.getByRole('combobox', { name: 'Modell' }).click();
    await p.page.getByRole('option', { name: 'CPU' }).click();
    const loads = (await p.commands()).filter((c) => c === 'package_state_load').length;
    await p.page.getByRole('button', { name: 'Zu diesem Modell wechseln' }).click();
    await p.page.locator('.model-restart-error').waitFor();
    expect(await p.page.locator('.model-restart-error').textContent()).toBe(
      'Talvero konnte diese Auswahl nicht neu laden. Bitte versuche es erneut oder mache sie noch einmal startklar.',
    );
    expect((await p.commands()).filter((c) => c === 'package_state_load').length).toBe(loads + 1);
    expect(p.console.some((l) => l.startsWith('error: [talvero] model action failed'))).toBe(true);
  });

  it('checks the package state first, and offers nothing while a setup runs', async () => {
    const p = await openSettings('Modell', { package_state_load: { error: 'not found' }, system_profile: { error: 'kaputt' } });
    await p.page.getByRole('combobox', { name: 'Modell' }).click();
    await p.page.getByRole('option', { name: 'CPU' }).click();
    expect(await p.page.locator('.model-change-note').textContent()).toBe(
      'CPU prüfenTalvero prüft gerade, ob dieses Modell installiert ist.',
    );
    expect(await p.page.getByRole('region', { name: 'Systemcheck' }).textContent()).toBe(
      'SystemcheckSystemcheck nicht verfügbar.Du kannst die Auswahl trotzdem frei ändern.',
    );
    const q = await openSettings('Modell', { package_state_load: { value: BOTH } });
    await q.page.getByRole('combobox', { name: 'Modell' }).click();
    await q.page.getByRole('option', { name: 'CPU' }).click();
    await q.page.getByRole('button', { name: 'Zu diesem Modell wechseln' }).waitFor();
    await q.emit('setup:progress', { stage: 'download', bytesDone: 1, bytesTotal: 10, downloadIndex: 1, downloadCount: 1 });
    await q.page.getByRole('button', { name: 'Zu diesem Modell wechseln' }).waitFor({ state: 'detached' });
  });
});

describe('system section', () => {
  it('switches autostart with the answer, and back when the change fails', async () => {
    const p = await openSettings('System', { autostart_set: { sequence: [{ value: true }, { error: 'verboten' }] } });
    const sw = p.page.getByRole('switch', { name: 'Beim Anmelden starten' });
    expect(await sw.getAttribute('aria-checked')).toBe('true');
    await expect.poll(async () => (await p.argsOf('autostart_set')).length).toBe(1);
    await sw.click();
    await expect.poll(() => p.console.some((l) => l.startsWith('error: [talvero] autostart change failed'))).toBe(true);
    expect(await sw.getAttribute('aria-checked')).toBe('true');
    expect((await p.argsOf('autostart_set'))[1]).toEqual({ enabled: false });
  });

  it('sends the diagnostics and says how it went', async () => {
    const noAddress = 'In dieser Version ist keine Adresse für Diagnosen hinterlegt.';
    const p = await openSettings('System', {
      diagnostics_send_bundle: { sequence: [{ value: null }, { error: 'offline' }, { error: noAddress }] },
    });
    const row = p.page.locator('.diagnostics-row');
    expect(await row.textContent()).toBe('Hilfe bei ProblemenDiagnose senden');
    await p.page.getByRole('button', { name: 'Diagnose senden' }).click();
    await expect.poll(() => row.getByRole('status').textContent()).toBe('Diagnose gesendet. Danke.');
    await p.page.getByRole('button', { name: 'Diagnose senden' }).click();
    await expect.poll(() => row.getByRole('status').textContent()).toBe('Diagnose konnte nicht gesendet werden.');
    await p.page.getByRole('button', { name: 'Diagnose senden' }).click();
    await expect.poll(() => row.getByRole('status').textContent()).toBe(noAddress);
    expect(await p.page.locator('footer[aria-label="Über Talvero"]').textContent()).toBe('TalveroVersion 0.1.93');
  });

  it('shows the fallback version and disabled native controls in a plain browser', async () => {
    const p = await harness.open('/index.html');
    await storeReady(p);
    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    await p.page.getByRole('button', { name: 'System', exact: true }).click();
    expect(await p.page.locator('.about-talvero').textContent()).toBe('TalveroVersion 0.1.93');
    expect(await p.page.getByRole('switch', { name: 'Beim Anmelden starten' }).isDisabled()).toBe(true);
    expect(await p.page.getByRole('button', { name: 'Diagnose senden' }).isDisabled()).toBe(true);
  });
});

describe('an unreadable settings file', () => {
  // What settings_load answers for a settings.json cut short.
  const CUT_SHORT = { settings_load: { error: { kind: 'Parse', message: 'EOF while parsing an object at line 3 column 0' } } };
  const ASIDE = '/home/alex/.config/Talvero/config/settings.unreadable-20250304T050607Z.json';
  const box = (p: OpenedPage, selector: string) =>
    p.page.locator(selector).evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    });
  type Box = Awaited<ReturnType<typeof box>>;
  const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const BUTTON_LOOK = ['padding', 'border-radius', 'font-weight', 'font-size', 'background-color', 'border-color', 'color'];
  const look = (p: OpenedPage, selector: string) =>
    p.page.locator(selector).first().evaluate((e, names) => names.map((n) => getComputedStyle(e).getPropertyValue(n)), BUTTON_LOOK);

  it('shows the defaults the engine uses, starts no onboarding, and its notice covers nothing', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow(CUT_SHORT) });
    await p.page.waitForSelector('.product-shell[data-store-status="error"]');
    const notice = p.page.getByRole('alert');
    await notice.waitFor();
    expect(await notice.locator('p').textContent()).toBe(
      'Die Einstellungen konnten nicht geladen werden. Änderungen werden nicht gespeichert.',
    );
    // The home view, not the onboarding, with the engine's record hotkey.
    await p.page.getByRole('heading', { name: 'Willkommen', level: 1 }).waitFor();
    await expect.poll(() => p.page.locator('.startup-panel').count()).toBe(0);
    expect(await p.page.getByRole('region', { name: 'Schnelleinstellungen' }).getByRole('button').first().innerText()).toBe(
      'Hotkey\nSTRG+WIN',
    );

    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    const heading = p.page.getByRole('heading', { name: 'Einstellungen', level: 1 });
    await heading.waitFor();
    expect(await capture(p, 'Aufnahme-Hotkey').textContent()).toBe('STRG+WIN');
    expect(await capture(p, 'Korrektur-Hotkey').textContent()).toBe('WIN+STRG+ENTF');
    expect(await p.page.getByRole('combobox', { name: 'Sprache' }).textContent()).toBe('Automatisch');

    const noticeBox = await box(p, '.app-shell-notice');
    for (const other of ['.settings-view h1', '.window-close', '.sidebar']) {
      expect(overlaps(noticeBox, await box(p, other)), other).toBe(false);
    }
    await p.page.getByRole('navigation', { name: 'Einstellungsbereiche' }).getByRole('button', { name: 'System' }).click();
    expect(await look(p, '.app-shell-notice button')).toEqual(await look(p, '.settings-view .secondary-action'));
  });

  it('names the file and sets it aside on request: then the defaults are in use and changes are saved', async () => {
    const p = await harness.open('/index.html', {
      bridge: mainWindow({
        ...CUT_SHORT,
        data_root_get: { value: '/home/alex/.config/Talvero' },
        settings_set_aside: { sequence: [{ error: { kind: 'Io', message: 'Permission denied' } }, { value: ASIDE }] },
      }),
    });
    await p.page.waitForSelector('.product-shell[data-store-status="error"]');
    const notice = p.page.getByRole('alert');
    expect(await notice.locator('p').textContent()).toBe(
      'Die Einstellungen konnten nicht geladen werden: /home/alex/.config/Talvero/config/settings.json. Änderungen werden nicht gespeichert.',
    );
    const setAside = notice.getByRole('button', { name: 'Beiseitelegen und mit Standardwerten weitermachen' });
    await setAside.click();
    await expect.poll(() => notice.locator('p').nth(1).textContent()).toBe(
      'Die Datei konnte nicht beiseitegelegt werden: io: Permission denied',
    );
    expect((await p.commands()).filter((c) => c === 'settings_load')).toHaveLength(1);

    // Moved aside, the file is gone: the settings read as missing.
    await p.setResponse('settings_load', { value: null });
    await setAside.click();
    await storeReady(p);
    expect(await p.page.getByRole('alert').count()).toBe(0);
    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    // As on a first start, without a settings file.
    expect(await capture(p, 'Aufnahme-Hotkey').textContent()).toBe('STRG+WIN');
    const select = p.page.getByRole('combobox', { name: 'Sprache' });
    expect(await select.textContent()).toBe('English');
    await select.focus();
    await p.page.keyboard.press('Enter');
    await p.page.getByRole('option', { name: 'Français' }).focus();
    await p.page.keyboard.press('Enter');
    await expect.poll(() => patches(p)).toEqual([{ patch: { language: 'French' } }]);
  });

  it('loads again with "Erneut laden": a mended file is read, the notice goes and changes are saved', async () => {
    const p = await harness.open('/index.html', { bridge: mainWindow(CUT_SHORT) });
    await p.page.waitForSelector('.product-shell[data-store-status="error"]');
    await p.page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
    const retry = p.page.getByRole('button', { name: 'Erneut laden' });
    await retry.click();
    await p.page.waitForSelector('.product-shell[data-store-status="error"]');
    expect((await p.commands()).filter((c) => c === 'settings_load')).toHaveLength(2);

    await p.setResponse('settings_load', { value: { ...SET_UP_SETTINGS, hotkey: 'alt+win' } });
    await retry.click();
    await storeReady(p);
    expect(await p.page.getByRole('alert').count()).toBe(0);
    expect(await capture(p, 'Aufnahme-Hotkey').textContent()).toBe('ALT+WIN');
    expect(await p.page.getByRole('combobox', { name: 'Sprache' }).textContent()).toBe('Deutsch');
    const select = p.page.getByRole('combobox', { name: 'Sprache' });
    await select.focus();
    await p.page.keyboard.press('Enter');
    await p.page.getByRole('option', { name: 'Français' }).focus();
    await p.page.keyboard.press('Enter');
    await expect.poll(() => patches(p)).toEqual([{ patch: { language: 'French' } }]);
  });
});
