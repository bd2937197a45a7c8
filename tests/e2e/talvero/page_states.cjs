// Shared by the page scripts: runs a script's mode on one page of headless Chromium, and records
// the runtime states a page element takes (from an attribute that changes with them) and
// reports them once a dictation has gone back to "idle".
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../../../app/node_modules/playwright-core'));

const TIMEOUT_MS = 45000;

function say(value) {
  process.stdout.write((typeof value === 'string' ? value : JSON.stringify(value)) + '\n');
}

// The state is the first group of `pattern` in the attribute's value.
async function reportStatesUntilIdle(page, selector, attribute, pattern) {
  await page.evaluate(
    ([sel, attr, source]) => {
      const element = document.querySelector(sel);
      const state = () => (new RegExp(source).exec(element.getAttribute(attr) ?? '') ?? [])[1];
      window.__states = [];
      new MutationObserver(() => window.__states.push(state())).observe(element, {
        attributes: true,
        attributeFilter: [attr],
      });
    },
    [selector, attribute, pattern],
  );
  say('ready');
  await page.waitForFunction(
    () => {
      const seen = window.__states;
      const recording = seen.indexOf('recording');
      return recording >= 0 && seen.indexOf('idle', recording) > recording;
    },
    null,
    { timeout: TIMEOUT_MS, polling: 50 },
  );
  say({ states: await page.evaluate(() => window.__states) });
}

// The install panel's choice card once its PC check is through, and the title of the card it
// selected.
async function checkedChoice(page) {
  const choice = page.getByRole('region', { name: 'PC-Check und Auswahl' });
  await choice.waitFor({ timeout: TIMEOUT_MS });
  await page.waitForFunction(
    () => document.querySelector('.install-section-head small')?.textContent === 'geprüft',
    null,
    { timeout: TIMEOUT_MS },
  );
  const selected = await choice
    .locator('.install-choice-card.selected .install-choice-title')
    .evaluate((title) => title.firstChild.textContent);
  return { choice, selected };
}

// Opens one page of `viewport` size and runs modes[argv[3]] on it; the page's errors and warnings
// go to stderr, and a failure ends the script with exit code 1.
function runPage(viewport, modes) {
  (async () => {
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    try {
      const page = await browser.newPage({ viewport });
      page.on('console', (m) => {
        if (m.type() === 'error' || m.type() === 'warning') console.error('[page]', m.text());
      });
      page.on('pageerror', (e) => console.error('[page error]', e.message));
      const mode = modes[process.argv[3]];
      if (!mode) throw new Error('unknown mode ' + process.argv[3]);
      await mode(page);
    } finally {
      await browser.close();
    }
  })().catch((e) => {
    console.error(String(e));
    process.exit(1);
  });
}

module.exports = { TIMEOUT_MS, say, reportStatesUntilIdle, runPage, checkedChoice };
