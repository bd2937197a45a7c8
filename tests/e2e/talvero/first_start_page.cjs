// A new user's first start on talvero's own main page in headless Chromium with the real bridge.
//
//   node first_start_page.cjs URL install TEXT
//       waits for the install panel's PC check, presses "Einrichtung starten" and walks the
//       onboarding to "Fertig" while the setup runs; once the panel has handed over to the home
//       view and its card reads "Bereit", prints {"selected", "bars", "heads", "onboarding"}:
//       the chosen card, every value the progress bar took and every head note, in order, and
//       the answer of the onboarding's settings_patch. Then opens "Verlauf" and prints
//       {"history"} once the dictated TEXT is listed there.
const { TIMEOUT_MS, say, runPage, checkedChoice } = require('./page_states.cjs');

// The whole installation under the sanitizers, with the stand-in uv's venv and wheels.
const INSTALL_MS = 300000;

async function install(page) {
  const text = process.argv[4];
  await page.goto(process.argv[2]);
  const { selected } = await checkedChoice(page);

  // What the progress card shows, each change once, until the page is read below.
  await page.evaluate(() => {
    const seen = (window.__seen = { bars: [], heads: [] });
    const note = (list, value) => {
      if (value != null && list[list.length - 1] !== value) list.push(value);
    };
    setInterval(() => {
      const bar = document.querySelector('.install-panel [role=progressbar]');
      note(seen.bars, bar ? Number(bar.getAttribute('aria-valuenow')) : null);
      note(seen.heads, document.querySelector('.install-panel .install-head small')?.textContent ?? null);
    }, 20);
  });
  await page.getByRole('button', { name: 'Einrichtung starten', exact: true }).click();
  await page.getByRole('progressbar').waitFor({ timeout: TIMEOUT_MS });

  const onboarding = page.getByRole('region', { name: 'Onboarding' });
  for (let step = 0; step < 3; ++step) await onboarding.getByRole('button', { name: 'Weiter', exact: true }).click();
  const done = page.waitForResponse(
    (r) =>
      r.url().endsWith('/__talvero/invoke') &&
      r.request().postDataJSON().cmd === 'settings_patch' &&
      r.request().postDataJSON().args.patch.startup_onboarding_done === true,
    { timeout: TIMEOUT_MS },
  );
  await onboarding.getByRole('button', { name: 'Fertig', exact: true }).click();
  const answer = await (await done).json();

  await page.waitForSelector('.ready-card.ready-card--idle', { timeout: INSTALL_MS });
  await page.getByRole('region', { name: 'Startzustand' }).waitFor({ state: 'detached', timeout: TIMEOUT_MS });
  say({ selected, ...(await page.evaluate(() => window.__seen)), onboarding: answer });

  await page.getByRole('button', { name: 'Verlauf', exact: true }).click();
  await page.waitForFunction((t) => [...document.querySelectorAll('.history-preview')].some((e) => e.textContent === t), text, {
    timeout: TIMEOUT_MS,
    polling: 50,
  });
  say({ history: text });
}

runPage({ width: 1180, height: 760 }, { install });
