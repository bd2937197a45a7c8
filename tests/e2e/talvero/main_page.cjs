// Opens talvero's own main page in headless Chromium (playwright-core from app/node_modules)
// with the real bridge, and prints JSON lines with what it saw.
//
//   node main_page.cjs URL views    waits for the status card to read "Bereit", then opens each
//                                   view through the sidebar; prints {"card", "views": [{"nav",
//                                   "active", "heading"}]}.
//   node main_page.cjs URL states   prints "ready" once the card reads "Bereit", then the card's
//                                   states in order, {"states": [...]}, once it has gone back to
//                                   "idle" after "recording".
//   node main_page.cjs URL notice   prints "ready" once the page listens, whatever the card reads;
//                                   then, once the card shows a message under its label,
//                                   {"card" (the label), "notice"}.
//   node main_page.cjs URL install  waits for the install panel's PC check to finish; prints
//                                   {"note", "facts": [...], "selected"} of the choice card.
//   node main_page.cjs URL history TEXT FIRST SECOND TERM
//                                   opens "Verlauf" and prints "ready"; once the dictated TEXT is
//                                   listed, corrects it to FIRST and then to SECOND in the edit
//                                   dialog, adds TERM in "Wörterbuch"; prints {"saves": [...]} with
//                                   "saved" or the dialog's error text per correction.
const { TIMEOUT_MS, say, reportStatesUntilIdle, runPage, checkedChoice } = require('./page_states.cjs');

async function openReady(page) {
  await page.goto(process.argv[2]);
  await page.waitForSelector('.ready-card.ready-card--idle', { timeout: TIMEOUT_MS });
}

async function views(page) {
  await openReady(page);
  const card = (await page.locator('.ready-card').textContent()).trim();
  const seen = [];
  for (const nav of ['Verlauf', 'Wörterbuch', 'Einstellungen', 'Start']) {
    await page.getByRole('button', { name: nav, exact: true }).click();
    await page.waitForFunction((n) => document.querySelector('.nav-item.active')?.textContent === n, nav, {
      timeout: TIMEOUT_MS,
    });
    const heading = await page.locator('.workspace h1').first().textContent();
    seen.push({ nav, active: await page.locator('.nav-item.active').textContent(), heading });
  }
  say({ card, views: seen });
}

async function states(page) {
  await openReady(page);
  await reportStatesUntilIdle(page, '.ready-card', 'class', 'ready-card--(\\w+)');
}

async function notice(page) {
  const streaming = page.waitForResponse((r) => r.url().includes('/__talvero/events'), {
    timeout: TIMEOUT_MS,
  });
  await page.goto(process.argv[2]);
  await page.waitForSelector('.ready-card', { timeout: TIMEOUT_MS });
  await streaming;
  say('ready');
  const line = page.locator('.ready-card .ready-notice');
  await line.waitFor({ timeout: TIMEOUT_MS });
  say({
    card: (await page.locator('.ready-card .ready-label').textContent()).trim(),
    notice: (await line.textContent()).trim(),
  });
}

async function install(page) {
  await page.goto(process.argv[2]);
  const { choice, selected } = await checkedChoice(page);
  say({
    note: await choice.locator('.install-note').count(),
    facts: await choice.locator('.install-facts dd').allTextContents(),
    selected,
  });
}

async function correct(page, from, to) {
  await page.locator('.history-preview', { hasText: from }).first().click();
  await page.getByRole('textbox', { name: 'History-Text bearbeiten' }).fill(to);
  await page.getByRole('button', { name: 'Speichern' }).click();
  const dialog = page.getByRole('dialog', { name: 'Text korrigieren' });
  const alert = page.getByRole('alert');
  await Promise.race([
    dialog.waitFor({ state: 'detached', timeout: TIMEOUT_MS }),
    alert.waitFor({ timeout: TIMEOUT_MS }),
  ]);
  if (await alert.count()) {
    const text = await alert.textContent();
    await page.keyboard.press('Escape');
    return text;
  }
  await page.waitForFunction((t) => [...document.querySelectorAll('.history-preview')].some((e) => e.textContent === t), to.trim(), {
    timeout: TIMEOUT_MS,
  });
  return 'saved';
}

async function history(page) {
  const [text, first, second, term] = process.argv.slice(4);
  await openReady(page);
  await page.getByRole('button', { name: 'Verlauf', exact: true }).click();
  say('ready');
  await page.waitForFunction((t) => [...document.querySelectorAll('.history-preview')].some((e) => e.textContent === t), text, {
    timeout: TIMEOUT_MS,
    polling: 50,
  });
  const saves = [await correct(page, text, first), await correct(page, first.trim(), second)];
  await page.getByRole('button', { name: 'Wörterbuch', exact: true }).click();
  await page.getByRole('button', { name: 'Begriff', exact: true }).click();
  await page.getByRole('textbox', { name: 'Begriff', exact: true }).fill(term);
  await page.keyboard.press('Enter');
  // The profile is saved 250 ms after the last change.
  await page.waitForResponse(
    (r) => r.url().endsWith('/__talvero/invoke') && r.request().postDataJSON().cmd === 'profile_save',
    { timeout: TIMEOUT_MS },
  );
  say({ saves });
}

runPage({ width: 1180, height: 760 }, { views, states, history, install, notice });
