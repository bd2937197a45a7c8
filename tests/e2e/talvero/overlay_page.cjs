// Opens talvero's own overlay page in headless Chromium (playwright-core from app/node_modules)
// with the real bridge, and prints one JSON line with what it saw.
//
//   node overlay_page.cjs URL drag DX DY   press and click the overlay; a browser tab cannot be
//                                           dragged, so this script stands in for the window
//                                           manager: once the page has asked to start the drag,
//                                           the window's outer position (talvero's own answer)
//                                           is reported DX, DY further on. Prints {"ops", "cmds",
//                                           "positions" (those the page was told)} after the
//                                           page's last bridge call of the press.
//   node overlay_page.cjs URL states         prints "ready" once the page listens, then the
//                                           runtime states the page took, {"states": [...]},
//                                           once it has gone back to "idle" after "recording".
//   node overlay_page.cjs URL message        prints "ready" once the page listens; once it shows a
//                                           message and the window has grown for it, {"message",
//                                           "grown" (what overlay_message_show answered)}; once
//                                           the message is gone and the window is back to its
//                                           size, {"ended": whether the status region is empty}.
const { TIMEOUT_MS, say, reportStatesUntilIdle, runPage } = require('./page_states.cjs');

// The bridge calls of the page: window ops and invoked commands, in order.
function recordBridge(page) {
  const calls = { ops: [], cmds: [] };
  page.on('request', (request) => {
    if (request.method() !== 'POST') return;
    const body = request.postDataJSON();
    if (request.url().endsWith('/__talvero/window')) calls.ops.push(body.op);
    if (request.url().endsWith('/__talvero/invoke')) calls.cmds.push(body.cmd);
  });
  return calls;
}

// The positions the page was told go into `calls.positions`.
async function standInForTheWindowManager(page, dx, dy, calls) {
  let dragging = false;
  calls.positions = [];
  await page.route('**/__talvero/window', async (route) => {
    // Decided in the order the page asked, before any answer: the page's two first requests
    // run at the same time.
    const op = route.request().postDataJSON().op;
    if (op === 'start_dragging') dragging = true;
    const moved = dragging;
    const response = await route.fetch();
    if (op !== 'outer_position') return route.fulfill({ response });
    const answer = await response.json();
    if (answer.ok && moved) answer.value = { x: answer.value.x + dx, y: answer.value.y + dy };
    calls.positions.push(answer.value);
    return route.fulfill({ response, json: answer });
  });
}

async function drag(page, dx, dy) {
  const calls = recordBridge(page);
  await standInForTheWindowManager(page, dx, dy, calls);
  await page.goto(process.argv[2]);
  const dot = page.locator('.overlay-dot');
  // Movable once the page has read the settings.
  await page.waitForFunction(
    () => getComputedStyle(document.querySelector('.overlay-dot')).cursor === 'grab',
    null,
    { timeout: TIMEOUT_MS },
  );
  // The press ends with a saved position or with the main window toggled.
  const ended = page.waitForResponse(
    (r) => r.url().endsWith('/__talvero/invoke') &&
      ['settings_patch', 'toggle_main_window'].includes(r.request().postDataJSON().cmd),
    { timeout: TIMEOUT_MS },
  );
  await dot.click();
  await ended;
  say(calls);
}

async function openListening(page) {
  // Headers of the event stream mean the page's first listen has its stream open.
  const streaming = page.waitForResponse((r) => r.url().includes('/__talvero/events'), {
    timeout: TIMEOUT_MS,
  });
  await page.goto(process.argv[2]);
  await page.waitForSelector('.overlay-dot', { timeout: TIMEOUT_MS });
  await streaming;
}

async function states(page) {
  await openListening(page);
  await reportStatesUntilIdle(page, '.overlay-dot', 'data-runtime-state', '^(.*)$');
}

// The answer of the page's next call of `cmd`.
async function answerOf(page, cmd) {
  const response = await page.waitForResponse(
    (r) => r.url().endsWith('/__talvero/invoke') && r.request().postDataJSON().cmd === cmd,
    { timeout: TIMEOUT_MS },
  );
  return response.json();
}

async function message(page) {
  await openListening(page);
  const status = page.locator('[role="status"]');
  const shown = answerOf(page, 'overlay_message_show');
  say('ready');
  const grown = await shown;
  const hidden = answerOf(page, 'overlay_message_hide');
  say({ message: (await status.textContent()).trim(), grown: grown.value ?? grown.error });
  await hidden;
  say({ ended: (await status.textContent()).trim() === '' });
}

runPage({ width: 52, height: 34 }, {
  drag: (page) => drag(page, Number(process.argv[4]), Number(process.argv[5])),
  states,
  message,
});
