import assert from 'node:assert/strict';
import { mkdir, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { ARTIFACTS, DIST, calls, openPage, setAnswers, texts, waitForText } from './harness.mjs';

const NOW = Date.UTC(2025, 2, 12, 15, 0, 0); // Wednesday 12 March 2025, 15:00 in the page's UTC zone
const at = (month, day, hour = 12, minute = 0) => String(Date.UTC(2025, month, day, hour, minute));

const CONNECTED = { value: { installed: true, extensionId: 'abcdefghijklmnopabcdefghijklmnop' } };
const WAITING = 'Waiting for a focus session. Start a session from the Chrome extension.';
const NO_BLOCKS = 'No desktop app blocks on this day.';

function status({ session = null, canQuit = true, events = [], bridge = 'listening' } = {}) {
  return { value: { ok: true, enforce: !canQuit, agentMode: canQuit ? 'idle' : 'standard', canQuit, helperInstalled: true, port: 4517, intervalMs: 1500, session, sceneName: null, appRules: [], eventCount: events.length, events, lastAction: 'idle', lastScan: null, bridge } };
}

function session({ sceneName = 'Deep Work', task = 'Draft the quarterly report', endAt = NOW + 3_661_000 } = {}) {
  return { id: 'session-1', sceneId: 'scene-1', sceneName, task, forceLevel: 'standard', intervention: null, startAt: NOW - 600_000, endAt };
}

function event(targetName, createdAt, action = 'closed', targetType = 'app') {
  return { id: `event-${createdAt}-${targetName}`, sessionId: 'session-1', targetType, targetName, rawValue: targetName.toLowerCase(), pid: 4242, action, createdAt };
}

const EVENTS = [
  event('Slack', at(2, 3, 9)),
  event('Slack', at(2, 3, 10)),
  event('Slack', at(2, 3, 11)),
  event('Steam', at(2, 3, 12)),
  event('Messages', at(1, 18, 8)),
  event('Mail', at(2, 12, 9, 15), 'detected'),
  event('<b>&x', at(2, 12, 14, 40)),
  event('Abandon Session', at(2, 12, 14, 50), 'abandoned', 'agent'),
  event('Slack', at(2, 12, 14, 55), 'abandoned'),
];

const monthCounts = (page) => texts(page, '[data-month-grid] .month-count');

test('the build holds one document, one script and one style sheet', async () => {
  const top = (await readdir(DIST)).sort();
  assert.deepEqual(top, ['assets', 'index.html']);
  const assets = await readdir(join(DIST, 'assets'));
  assert.equal(assets.length, 2, `assets: ${assets}`);
  assert.equal(assets.filter((name) => /^index-[\w-]+\.js$/.test(name)).length, 1, `assets: ${assets}`);
  assert.equal(assets.filter((name) => /^index-[\w-]+\.css$/.test(name)).length, 1, `assets: ${assets}`);
  const html = await readFile(join(DIST, 'index.html'), 'utf8');
  for (const name of assets) assert.ok(html.includes(`"/assets/${name}"`), `index.html links /assets/${name}`);
});

test('starts with its initial texts and refreshes every second without waiting', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: { pending: true }, agent_status: status() } });
  try {
    const { page } = app;
    assert.equal(await page.title(), 'Quillaven');
    await waitForText(page, '[data-dashboard-feedback]', 'Checking browser extension status...');
    assert.equal(await page.textContent('[data-title]'), 'Desktop protection');
    assert.equal(await page.textContent('[data-detail]'), 'Ready ✓');
    assert.equal(await page.textContent('[data-session-note]'), WAITING);
    assert.equal(await page.isHidden('[data-abandon]'), true);
    // The first call never settles, yet the timer keeps starting new refreshes.
    await page.waitForFunction(() => window.__fakeBridge.calls.length >= 3, null, { timeout: 4000 });
    assert.deepEqual(new Set(await calls(page)), new Set(['extension_status']));

    await setAnswers(page, { extension_status: CONNECTED });
    await waitForText(page, '[data-dashboard-feedback]', 'Browser extension connected ✓');
    const seen = await calls(page);
    const first = seen.indexOf('agent_status');
    assert.equal(seen[first - 1], 'extension_status');
    assert.equal(await page.textContent('[data-calendar-year]'), '2025');

    await setAnswers(page, { extension_status: { value: { installed: false, extensionId: null } } });
    await waitForText(page, '[data-dashboard-feedback]', 'Browser extension not connected. Open the extension when you are ready.');
    assert.equal(await page.textContent('[data-detail]'), 'Ready ✓');
    assert.equal(await page.isHidden('[data-abandon]'), true);

    const fetched = app.server.requests.filter((path) => path !== '/');
    assert.ok(fetched.every((path) => /^\/assets\/index-[\w-]+\.(js|css)$/.test(path)), `unexpected requests: ${fetched}`);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('shows a session with its scene, countdown, task and quit rule', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ session: session(), canQuit: true }) } });
  try {
    const { page } = app;
    await waitForText(page, '[data-title]', 'Deep Work');
    assert.equal(await page.textContent('[data-detail]'), '1:01:01 remaining');
    assert.equal(await page.textContent('[data-session-note]'), 'Task: Draft the quarterly report');
    assert.equal(await page.isVisible('[data-abandon]'), true);

    await setAnswers(page, { agent_status: status({ session: session({ sceneName: '', task: null, endAt: NOW + 59_001 }), canQuit: false }) });
    await waitForText(page, '[data-title]', 'Focus');
    assert.equal(await page.textContent('[data-detail]'), '1:00 remaining');
    assert.equal(await page.textContent('[data-session-note]'), 'Task: Protecting your focus.');
    assert.equal(await page.isHidden('[data-abandon]'), true);

    await setAnswers(page, { agent_status: status({ session: session({ endAt: NOW - 2_000 }), canQuit: true }) });
    await waitForText(page, '[data-detail]', '0:00 remaining');
    assert.equal(await page.isVisible('[data-abandon]'), true);
  } finally {
    await app.close();
  }
});

test('draws the block calendar and keeps its navigation across refreshes', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ session: session(), canQuit: true, events: EVENTS }) } });
  try {
    const { page } = app;
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    assert.deepEqual(await texts(page, '[data-month-grid] .month-name'), ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']);
    assert.deepEqual(await monthCounts(page), ['0', '1', '6', '0', '0', '0', '0', '0', '0', '0', '0', '0']);
    assert.equal(await page.getAttribute('[data-month="2"]', 'aria-pressed'), 'true');
    // 1 March 2025 is a Saturday: six empty cells lead the grid.
    assert.equal(await page.locator('[data-day-grid] .day-blank').count(), 6);
    assert.equal(await page.locator('[data-day-grid] [data-day]').count(), 31);
    assert.equal(await page.getAttribute('[data-day="2025-03-03"]', 'aria-label'), 'Mar 2025 3, 4 blocks');
    assert.equal(await page.getAttribute('[data-day="2025-03-07"]', 'aria-label'), 'Mar 2025 7, 0 blocks');
    assert.equal(await page.getAttribute('[data-day="2025-03-12"]', 'aria-pressed'), 'true');

    // Today: one row per block, newest first, names shown as text.
    const rows = await page.$$eval('[data-day-events] .day-row', (items) => items.map((item) => [...item.children].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['<b>&x', 'Blocked', '02:40 PM'],
      ['Mail', 'Detected', '09:15 AM'],
    ]);
    assert.equal(await page.locator('[data-day-events] b').count(), 0);
    assert.equal(await page.getAttribute('[aria-live="polite"]', 'class'), 'day-detail');

    await mkdir(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'status-page.png'), fullPage: true });

    const columns = () => page.$eval('[data-month-grid]', (grid) => getComputedStyle(grid).gridTemplateColumns.split(' ').length);
    assert.equal(await columns(), 6);
    await page.setViewportSize({ width: 540, height: 720 });
    assert.equal(await columns(), 3);
    await page.screenshot({ path: join(ARTIFACTS, 'status-page-narrow.png'), fullPage: true });
    await page.setViewportSize({ width: 780, height: 720 });

    await page.click('[data-day="2025-03-03"]');
    await waitForText(page, '[data-day-title]', 'March 3, 2025');
    assert.deepEqual(await texts(page, '[data-day-events] .day-row'), ['Steam1 block', 'Slack3 blocks']);

    await page.click('[data-calendar-next-year]');
    await waitForText(page, '[data-calendar-year]', '2026');
    assert.equal(await page.textContent('[data-day-title]'), 'March 1, 2026');
    assert.equal(await page.textContent('[data-day-events]'), NO_BLOCKS);
    assert.deepEqual(new Set(await monthCounts(page)), new Set(['0']));
    // A refresh re-renders with the same navigation.
    const before = (await calls(page)).length;
    await page.waitForFunction((n) => window.__fakeBridge.calls.length >= n + 2, before, { timeout: 4000 });
    assert.equal(await page.textContent('[data-calendar-year]'), '2026');
    assert.equal(await page.textContent('[data-day-title]'), 'March 1, 2026');

    await page.click('[data-calendar-prev-year]');
    await page.click('[data-month="1"]');
    await waitForText(page, '[data-day-title]', 'February 18, 2025');
    assert.deepEqual(await texts(page, '[data-day-events] .day-row'), ['Messages1 block']);

    await page.click('[data-calendar-today]');
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    assert.equal(await page.getAttribute('[data-month="2"]', 'aria-pressed'), 'true');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('reports an unreachable agent and extension status', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ session: session(), events: EVENTS }) } });
  try {
    const { page } = app;
    await waitForText(page, '[data-title]', 'Deep Work');
    await setAnswers(page, { extension_status: { error: 'profile unreadable' }, agent_status: { error: 'agent gone' } });
    await waitForText(page, '[data-detail]', 'Not responding');
    assert.equal(await page.textContent('[data-title]'), 'Desktop protection');
    assert.equal(await page.textContent('[data-session-note]'), WAITING);
    assert.equal(await page.isHidden('[data-abandon]'), true);
    assert.equal(await page.textContent('[data-dashboard-feedback]'), 'Browser extension status unavailable.');
    assert.deepEqual(new Set(await monthCounts(page)), new Set(['0']));
    assert.equal(await page.locator('[data-day-grid] .has-blocks').count(), 0);
    assert.equal(await page.textContent('[data-day-events]'), NO_BLOCKS);
  } finally {
    await app.close();
  }
});

test('says when another program holds the bridge port, and stops saying so once it is free', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ bridge: 'port-taken' }) } });
  try {
    const { page } = app;
    await waitForText(page, '[data-bridge-note]', 'Port 4517 is taken by another program, so the browser extension cannot reach this agent. Quit that program, then reopen Quillaven.');
    assert.equal(await page.isVisible('[data-bridge-note]'), true);
    assert.equal(await page.getAttribute('[data-bridge-note]', 'role'), 'alert');
    assert.equal(await page.textContent('[data-detail]'), 'Ready ✓');
    await setAnswers(page, { agent_status: status({ session: session(), bridge: 'listening' }) });
    await waitForText(page, '[data-title]', 'Deep Work');
    assert.equal(await page.isHidden('[data-bridge-note]'), true);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('abandons a session only after confirmation', async () => {
  const ended = status({ canQuit: true });
  const app = await openPage({
    now: NOW,
    answers: {
      extension_status: CONNECTED,
      agent_status: status({ session: session(), canQuit: true }),
      abandon_focus: { value: { ok: true, message: 'Focus session abandoned. App blocking stopped and the event was recorded.' }, then: { agent_status: ended } },
    },
  });
  try {
    const { page } = app;
    await waitForText(page, '[data-title]', 'Deep Work');

    app.decide(false);
    await page.click('[data-abandon]');
    assert.deepEqual(app.dialogs, [{ type: 'confirm', message: 'End the current focus session?' }]);
    assert.equal((await calls(page)).includes('abandon_focus'), false);
    assert.equal(await page.textContent('[data-title]'), 'Deep Work');

    app.decide(true);
    await page.click('[data-abandon]');
    await waitForText(page, '[data-title]', 'Desktop protection', 800);
    const seen = await calls(page);
    assert.equal(seen.filter((c) => c === 'abandon_focus').length, 1);
    assert.deepEqual(seen.slice(seen.indexOf('abandon_focus') + 1, seen.indexOf('abandon_focus') + 3), ['extension_status', 'agent_status']);
    assert.equal(await page.isHidden('[data-abandon]'), true);
  } finally {
    await app.close();
  }
});

test('tells when abandoning fails', async () => {
  const app = await openPage({
    now: NOW,
    answers: { extension_status: CONNECTED, agent_status: status({ session: session(), canQuit: true }), abandon_focus: { error: 'state file locked' } },
  });
  try {
    const { page } = app;
    await waitForText(page, '[data-title]', 'Deep Work');
    app.decide(true);
    await page.click('[data-abandon]');
    await page.waitForFunction(() => !document.querySelector('[data-abandon]').disabled);
    assert.deepEqual(app.dialogs, [
      { type: 'confirm', message: 'End the current focus session?' },
      { type: 'alert', message: 'Could not abandon focus session. state file locked' },
    ]);
  } finally {
    await app.close();
  }
});

test('opens the extension and tells when that fails', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status(), open_dashboard: { deferred: true } } });
  try {
    const { page } = app;
    await waitForText(page, '[data-dashboard-feedback]', 'Browser extension connected ✓');
    // Hold further refreshes so the message is not overwritten while we read it.
    await setAnswers(page, { extension_status: { pending: true } });

    await page.click('[data-open-dashboard]');
    assert.equal(await page.isDisabled('[data-open-dashboard]'), true);
    const look = await page.$eval('[data-open-dashboard]', (button) => [getComputedStyle(button).cursor, getComputedStyle(button).opacity]);
    assert.deepEqual(look, ['wait', '0.58']);
    await page.evaluate(() => window.__fakeBridge.settle('open_dashboard', { value: { message: 'Opened', needsInstall: false, extensionPath: null } }));
    await page.waitForFunction(() => !document.querySelector('[data-open-dashboard]').disabled);
    assert.equal(await page.textContent('[data-dashboard-feedback]'), 'Browser extension connected ✓');

    await page.click('[data-open-dashboard]');
    assert.equal(await page.isDisabled('[data-open-dashboard]'), true);
    await page.evaluate(() => window.__fakeBridge.settle('open_dashboard', { error: 'open: Google Chrome not found' }));
    await waitForText(page, '[data-dashboard-feedback]', 'Could not open the browser extension.');
    assert.equal(await page.isEnabled('[data-open-dashboard]'), true);
    assert.equal((await calls(page)).filter((c) => c === 'open_dashboard').length, 2);
  } finally {
    await app.close();
  }
});
