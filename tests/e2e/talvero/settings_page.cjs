// The settings view of talvero's own main page in headless Chromium with the real bridge. The
// keys and buttons of a hotkey capture are pressed on the test's X display with xdotool, as the
// user would press them; the page reads them through talvero's capture.
//
//   node settings_page.cjs URL change DISPLAY
//       in "Aufnahme": a lone left click as the record hotkey (refused), then Ctrl+F8; French as
//       the language; in "Sound & Overlay": a sound test and the overlay turned off. Prints
//       {"refusal", "hotkey", "language", "listScrollbar" (the language list's scrollbar-width),
//       "soundTest", "subSwitches", "calls": [{cmd, args, ok, value}]} with every settings_patch,
//       hotkeys_apply and sound_test the page made.
//   node settings_page.cjs URL aside
//       with a settings file that cannot be read: sets it aside from the main window's notice,
//       then chooses French in "Aufnahme". Prints {"notice" (its text before), "setAside" (the
//       answer of settings_set_aside), "alerts" (notices left after), "hotkey", "language",
//       "patch" (the answer of the language's settings_patch)}.
//   node settings_page.cjs URL mic GATES
//       prints each step's name, then waits for the file of that name in GATES before going on:
//       "shown" (Aufnahme shown, its meter started), "hidden" (the page hidden), "visible" (shown
//       again), "left" (the section "System" chosen). After "shown" it waits for the meter to
//       move and prints {"meter"}, the median of its values over the next half second.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { TIMEOUT_MS, say, runPage } = require('./page_states.cjs');

async function openSettings(page) {
  await page.goto(process.argv[2]);
  await page.waitForSelector('.ready-card.ready-card--idle', { timeout: TIMEOUT_MS });
  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  await page.getByRole('heading', { name: 'Einstellungen', level: 1 }).waitFor({ timeout: TIMEOUT_MS });
}

const section = (page, name) =>
  page.getByRole('navigation', { name: 'Einstellungsbereiche' }).getByRole('button', { name, exact: true });

// Resolves with the answer of the page's next call of `cmd`.
function answerOf(page, cmd) {
  return page
    .waitForResponse((r) => r.url().endsWith('/__talvero/invoke') && r.request().postDataJSON().cmd === cmd, {
      timeout: TIMEOUT_MS,
    })
    .then((r) => r.json());
}

// Every call of the listed commands, with its answer.
function recordCalls(page, cmds) {
  const calls = [];
  page.on('response', async (r) => {
    if (!r.url().endsWith('/__talvero/invoke')) return;
    const { cmd, args } = r.request().postDataJSON();
    if (!cmds.includes(cmd)) return;
    const answer = await r.json();
    calls.push({ cmd, args, ok: answer.ok, value: answer.ok ? answer.value : answer.error });
  });
  return calls;
}

const WAITING = 'Warte auf deine Eingabe …';

// Holds the X input `down` until the capture dialog shows `label` (the capture has seen all of
// it), then lets it go, as a hand would. The capture takes input only once it has seen none
// held: an input held from before that shows nothing for a while, and is let go and pressed
// again while the dialog is open.
async function press(page, display, down, up, label) {
  const env = { ...process.env, DISPLAY: display };
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    execFileSync('xdotool', down, { env });
    const seen = await page
      .waitForFunction((waiting) => (document.querySelector('.hotkey-dialog-value')?.textContent ?? waiting) !== waiting, WAITING, {
        timeout: 5000,
        polling: 20,
      })
      .then(
        () => true,
        () => false,
      );
    if (seen) {
      await page.waitForFunction((l) => document.querySelector('.hotkey-dialog-value')?.textContent === l, label, {
        timeout: TIMEOUT_MS,
        polling: 20,
      });
      execFileSync('xdotool', up, { env });
      return;
    }
    execFileSync('xdotool', up, { env });
    if ((await page.locator('.hotkey-dialog-value').count()) === 0) return;
    if (Date.now() > deadline) throw new Error('the capture never saw ' + label + ' held');
  }
}

async function capture(page, display, down, up, label) {
  const button = page.getByRole('button', { name: 'Aufnahme-Hotkey', exact: true });
  const started = answerOf(page, 'hotkey_capture_start');
  await button.click();
  const answer = await started;
  if (!answer.ok) throw new Error('hotkey_capture_start failed: ' + answer.error);
  await press(page, display, down, up, label);
  await page.getByRole('dialog', { name: 'Hotkey festlegen' }).waitFor({ state: 'detached', timeout: TIMEOUT_MS });
  return button;
}

async function change(page) {
  const display = process.argv[4];
  const calls = recordCalls(page, ['settings_patch', 'hotkeys_apply', 'sound_test']);
  await openSettings(page);

  // A lone left click is refused where the user looks: beside the button.
  await capture(page, display, ['mousedown', '1'], ['mouseup', '1'], 'MAUS LINKS');
  const refusal = await page.locator('.capture-error').textContent();
  const patched = answerOf(page, 'settings_patch');
  const button = await capture(page, display, ['keydown', 'ctrl+F8'], ['keyup', 'ctrl+F8'], 'STRG+F8');
  await patched;
  const hotkey = await button.textContent();

  const language = page.getByRole('combobox', { name: 'Sprache' });
  await language.click();
  const listbox = page.getByRole('listbox');
  await listbox.waitFor({ timeout: TIMEOUT_MS });
  const listScrollbar = await listbox.evaluate(
    (list) => getComputedStyle(list.querySelector('[data-radix-select-viewport]')).scrollbarWidth,
  );
  const languageSaved = answerOf(page, 'settings_patch');
  await page.getByRole('option', { name: 'Français', exact: true }).click();
  await languageSaved;
  const languageShown = await language.textContent();

  await section(page, 'Sound & Overlay').click();
  const tested = answerOf(page, 'sound_test');
  await page.getByRole('button', { name: 'Sound testen', exact: true }).click();
  await page.getByRole('button', { name: 'Test läuft', exact: true }).waitFor({ timeout: TIMEOUT_MS });
  await tested;
  await page.getByRole('button', { name: 'Sound testen', exact: true }).waitFor({ timeout: TIMEOUT_MS });

  const overlaySaved = answerOf(page, 'settings_patch');
  await page.getByRole('switch', { name: 'Overlay anzeigen', exact: true }).click();
  await overlaySaved;
  const subSwitches = await page.locator('.switch-row--sub').count();
  say({
    refusal,
    hotkey,
    language: languageShown,
    listScrollbar,
    soundTest: await page.getByRole('button', { name: 'Sound testen', exact: true }).isEnabled(),
    subSwitches,
    calls,
  });
}

// Says `name` and waits until the test has made the file `name` in the gate folder.
async function gate(name) {
  say(name);
  const file = path.join(process.argv[4], name);
  const deadline = Date.now() + TIMEOUT_MS;
  while (!fs.existsSync(file)) {
    if (Date.now() > deadline) throw new Error('no go for ' + name);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The page hidden or shown as a window hidden to the tray and shown again makes it.
function setVisibility(page, state) {
  return page.evaluate((s) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

async function mic(page) {
  const started = answerOf(page, 'mic_monitor_start');
  await openSettings(page);
  const answer = await started;
  if (!answer.ok) throw new Error('mic_monitor_start failed: ' + answer.error);
  await gate('shown');
  // The meter's value while the tone plays: the median of what it shows for half a second once
  // it has moved.
  const meter = page.getByRole('meter', { name: 'Mikrofonpegel' });
  await page.waitForFunction(() => Number(document.querySelector('[role=meter]')?.getAttribute('aria-valuenow')) > 0, null, {
    timeout: TIMEOUT_MS,
    polling: 20,
  });
  const values = [];
  for (const until = Date.now() + 500; Date.now() < until; ) {
    values.push(Number(await meter.getAttribute('aria-valuenow')));
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  values.sort((a, b) => a - b);
  say({ meter: values[Math.floor(values.length / 2)] });

  const stopped = answerOf(page, 'mic_monitor_stop');
  await setVisibility(page, 'hidden');
  await stopped;
  await gate('hidden');
  const restarted = answerOf(page, 'mic_monitor_start');
  await setVisibility(page, 'visible');
  await restarted;
  await gate('visible');
  const left = answerOf(page, 'mic_monitor_stop');
  await section(page, 'System').click();
  await left;
  await gate('left');
}

async function aside(page) {
  await page.goto(process.argv[2]);
  await page.waitForSelector('.product-shell[data-store-status="error"]', { timeout: TIMEOUT_MS });
  const notice = page.getByRole('alert');
  const text = await notice.locator('p').first().textContent();
  const setAside = answerOf(page, 'settings_set_aside');
  await notice.getByRole('button', { name: 'Beiseitelegen und mit Standardwerten weitermachen' }).click();
  const answer = await setAside;
  await page.waitForSelector('.product-shell[data-store-status="ready"]', { timeout: TIMEOUT_MS });
  const alerts = await page.getByRole('alert').count();

  await page.getByRole('button', { name: 'Einstellungen', exact: true }).click();
  await page.getByRole('heading', { name: 'Einstellungen', level: 1 }).waitFor({ timeout: TIMEOUT_MS });
  const hotkey = await page.getByRole('button', { name: 'Aufnahme-Hotkey', exact: true }).textContent();
  const language = page.getByRole('combobox', { name: 'Sprache' });
  const languageBefore = await language.textContent();
  await language.click();
  const patched = answerOf(page, 'settings_patch');
  await page.getByRole('option', { name: 'Français', exact: true }).click();
  say({ notice: text, setAside: answer, alerts, hotkey, language: languageBefore, patch: await patched });
}

runPage({ width: 1180, height: 760 }, { change, mic, aside });
