// Opens one page in headless Chromium (playwright-core from app/node_modules) and prints the
// text of #out once it no longer reads "waiting". Usage: node bridge_page.cjs URL
const path = require('node:path');
const { chromium } = require(path.join(__dirname, '../../../app/node_modules/playwright-core'));

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    page.on('console', (m) => console.error('[page]', m.text()));
    await page.goto(process.argv[2]);
    await page.waitForFunction(() => document.getElementById('out').textContent !== 'waiting', null, {
      timeout: 20000,
    });
    console.log(await page.textContent('#out'));
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(String(e));
  process.exit(1);
});
