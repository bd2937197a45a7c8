// The main page of a talvero whose package must be set up again, in headless Chromium with the
// real bridge.
//
//   node install_repair_page.cjs URL shown
//       once the install panel's PC check is through, waits for the repair dialog and prints
//       {"repair"}: whether the dialog "Talvero kann nicht starten" showed over the panel (a first
//       start shows the same panel without it).
const { TIMEOUT_MS, say, runPage, checkedChoice } = require('./page_states.cjs');

async function shown(page) {
  await page.goto(process.argv[2]);
  await checkedChoice(page);
  const dialog = page.getByRole('alertdialog', { name: 'Talvero kann nicht starten' });
  const repair = await dialog.waitFor({ timeout: TIMEOUT_MS }).then(
    () => true,
    () => false,
  );
  say({ repair });
}

runPage({ width: 1180, height: 760 }, { shown });
