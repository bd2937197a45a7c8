// Shared by the page scripts: records the runtime states a page element takes (from an attribute
// that changes with them) and reports them once a dictation has gone back to "idle".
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

module.exports = { TIMEOUT_MS, say, reportStatesUntilIdle };
