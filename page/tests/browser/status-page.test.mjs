import assert from 'node:assert/strict';
import { mkdir, readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { ARTIFACTS, DIST, accessibleNames, axeViolations, calls, contrastFailures, openPage, setAnswers, texts, waitForText } from './harness.mjs';

const NOW = Date.UTC(2025, 2, 12, 15, 0, 0); // Wednesday 12 March 2025, 15:00 in the page's UTC zone
const at = (month, day, hour = 12, minute = 0) => String(Date.UTC(2025, month, day, hour, minute));

const CONNECTED = { value: { installed: true, extensionId: 'abcdefghijklmnopabcdefghijklmnop' } };
const WAITING = 'Waiting for a focus session. Start a session from the Chrome extension.';
const NO_BLOCKS = 'No desktop app blocks on this day.';

function status({ session = null, canQuit = true, events = [], bridge = 'listening', appRules = [], remainingMs } = {}) {
  const value = { ok: true, enforce: !canQuit, agentMode: canQuit ? 'idle' : 'standard', canQuit, helperInstalled: true, port: 4517, intervalMs: 1500, session, sceneName: null, appRules, eventCount: events.length, events, lastAction: 'idle', lastScan: null, bridge };
  if (remainingMs !== undefined) value.remainingMs = remainingMs;
  return { value };
}

function session({ id = 'session-1', sceneName = 'Deep Work', task = 'Draft the quarterly report', endAt = NOW + 3_661_000, forceLevel = 'standard' } = {}) {
  return { id, sceneId: 'scene-1', sceneName, task, forceLevel, intervention: null, startAt: NOW - 600_000, endAt };
}

const rule = (label) => ({ id: `rule-${label}`, label, processNames: [label.toLowerCase()], bundleIds: [] });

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

// Each month's block count, as its name reads it ("March, 6 blocks").
const monthCounts = async (page) =>
  (await texts(page, '[data-month-grid] [data-month]')).map((name) => /(\d+) blocks?$/.exec(name)?.[1] ?? (name.endsWith('no blocks') ? '0' : name));
const focused = (page) =>
  page.evaluate(() => {
    const at = document.activeElement;
    if (at?.dataset.day) return `day ${at.dataset.day}`;
    if (at?.dataset.month) return `month ${at.dataset.month}`;
    return at ? [...at.attributes].find((a) => a.name.startsWith('data-'))?.name ?? at.tagName.toLowerCase() : null;
  });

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

test('starts with its initial texts, shows the status without waiting for the extension, and reads again when told', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: { pending: true }, agent_status: status() } });
  try {
    const { page } = app;
    assert.equal(await page.title(), 'Quillaven');
    await waitForText(page, '[data-dashboard-feedback]', 'Checking browser extension status...');
    assert.equal(await page.textContent('[data-title]'), 'Desktop protection');
    assert.equal(await page.textContent('[data-detail]'), 'Ready ✓');
    assert.equal(await page.textContent('[data-session-note]'), WAITING);
    assert.equal(await page.isHidden('[data-abandon]'), true);
    // The extension's answer never comes, yet the status is shown.
    await waitForText(page, '[data-calendar-year]', '2025');
    assert.deepEqual(await calls(page), ['extension_status', 'agent_status']);
    // Nothing more is asked until the window says something changed.
    await page.waitForTimeout(2500);
    assert.equal((await calls(page)).length, 2);

    await setAnswers(page, { extension_status: CONNECTED });
    await waitForText(page, '[data-dashboard-feedback]', 'Browser extension connected ✓');
    assert.deepEqual(await calls(page), ['extension_status', 'agent_status', 'extension_status', 'agent_status']);

    await setAnswers(page, { extension_status: { value: { installed: false, extensionId: null } } });
    await waitForText(page, '[data-dashboard-feedback]', 'Browser extension not connected. Open the extension when you are ready.');
    assert.equal(await page.textContent('[data-detail]'), 'Ready ✓');
    assert.equal(await page.isHidden('[data-abandon]'), true);

    // Shown again (a window brought back): read again.
    const before = (await calls(page)).length;
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.waitForFunction((n) => window.__fakeBridge.calls.length >= n + 2, before);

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
    assert.deepEqual(await page.$$eval('[data-month-grid] .month-name', (names) => names.map((n) => n.firstChild.textContent)), ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December']);
    assert.deepEqual(await monthCounts(page), ['0', '1', '6', '0', '0', '0', '0', '0', '0', '0', '0', '0']);
    assert.equal(await page.getAttribute('[data-month="2"]', 'aria-selected'), 'true');
    // 1 March 2025 is a Saturday: six empty cells lead the grid.
    assert.equal(await page.locator('[data-day-grid] [role="row"]:nth-child(2) .day-blank').count(), 6);
    assert.equal(await page.locator('[data-day-grid] [data-day]').count(), 31);
    // What a screen reader says, and that what is shown is part of it.
    const grid = page.getByRole('grid', { name: 'March 2025' });
    assert.deepEqual(await grid.getByRole('columnheader').allTextContents(), ['SunSunday', 'MonMonday', 'TueTuesday', 'WedWednesday', 'ThuThursday', 'FriFriday', 'SatSaturday']);
    assert.equal(await grid.getByRole('columnheader').first().evaluate((c) => c.querySelector('[aria-hidden]').textContent), 'Sun');
    for (const [day, name, shown] of [
      ['2025-03-03', 'Monday, March 3, 2025, 4 blocks', '34'],
      ['2025-03-07', 'Friday, March 7, 2025, no blocks', '7'],
      ['2025-03-18', 'Tuesday, March 18, 2025, no blocks', '18'],
    ]) {
      assert.equal(await page.textContent(`[data-day="${day}"]`), name);
      assert.equal(await page.$eval(`[data-day="${day}"]`, (cell) => [...cell.querySelectorAll('.day-number, .day-count')].map((part) => part.firstChild.textContent).join('')), shown);
    }
    const cellNames = await accessibleNames(page, 'gridcell');
    for (const name of ['Monday, March 3, 2025, 4 blocks', 'Friday, March 7, 2025, no blocks', 'Wednesday, March 12, 2025, 2 blocks', 'March, 6 blocks', 'April, no blocks', 'February, 1 block'])
      assert.ok(cellNames.includes(name), `${name} in ${cellNames}`);
    assert.equal(await page.getAttribute('[data-day="2025-03-12"]', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('[data-day="2025-03-12"]', 'aria-current'), 'date');
    assert.equal(await page.locator('[aria-current]').count(), 1);
    assert.equal(await page.$eval('[data-day="2025-03-12"] .day-number', (n) => getComputedStyle(n).textDecorationLine), 'underline');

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

    // Drawn as the keys walk it: three months to a row, seven days to a week, at any width.
    const columns = () =>
      page.$$eval('[data-month-grid] [role="row"], [data-day-grid] [role="row"]', (rows) => [...new Set(rows.map((row) => getComputedStyle(row).gridTemplateColumns.split(' ').length))]);
    assert.deepEqual(await columns(), [3, 7]);
    await page.setViewportSize({ width: 540, height: 720 });
    assert.deepEqual(await columns(), [3, 7]);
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
    await setAnswers(page, {});
    await page.waitForFunction((n) => window.__fakeBridge.calls.length >= n + 2, before, { timeout: 4000 });
    assert.equal(await page.textContent('[data-calendar-year]'), '2026');
    assert.equal(await page.textContent('[data-day-title]'), 'March 1, 2026');

    await page.click('[data-calendar-prev-year]');
    await page.click('[data-month="1"]');
    await waitForText(page, '[data-day-title]', 'February 18, 2025');
    assert.deepEqual(await texts(page, '[data-day-events] .day-row'), ['Messages1 block']);

    await page.click('[data-calendar-today]');
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    assert.equal(await page.getAttribute('[data-month="2"]', 'aria-selected'), 'true');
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
    assert.equal(await page.textContent('[data-announcer]'), 'Focus session abandoned.');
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
    await page.waitForFunction(() => !document.querySelector('[data-abandon]').hasAttribute('aria-disabled'));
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
    assert.equal(await page.getAttribute('[data-open-dashboard]', 'aria-disabled'), 'true');
    assert.equal(await focused(page), 'data-open-dashboard');
    const look = await page.$eval('[data-open-dashboard]', (button) => [getComputedStyle(button).cursor, getComputedStyle(button).opacity]);
    assert.deepEqual(look, ['wait', '0.58']);
    await page.evaluate(() => window.__fakeBridge.settle('open_dashboard', { value: { message: 'Opened', needsInstall: false, extensionPath: null } }));
    await page.waitForFunction(() => !document.querySelector('[data-open-dashboard]').hasAttribute('aria-disabled'));
    assert.equal(await page.textContent('[data-dashboard-feedback]'), 'Browser extension connected ✓');
    assert.equal(await focused(page), 'data-open-dashboard');

    // Pending, it takes no second call.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('[data-open-dashboard]', 'aria-disabled'), 'true');
    await page.evaluate(() => window.__fakeBridge.settle('open_dashboard', { error: 'open: Google Chrome not found' }));
    await waitForText(page, '[data-dashboard-feedback]', 'Could not open the browser extension.');
    assert.equal(await page.getAttribute('[data-dashboard-feedback]', 'role'), 'status');
    assert.equal(await page.getAttribute('[data-open-dashboard]', 'aria-disabled'), null);
    assert.equal(await focused(page), 'data-open-dashboard');
    assert.equal((await calls(page)).filter((c) => c === 'open_dashboard').length, 2);
  } finally {
    await app.close();
  }
});

// The states the page is seen in: nothing going on, a locked session with its
// rules, and a year of blocks with a month and a day open.
const YEAR_OF_BLOCKS = Array.from({ length: 12 }, (_, month) => [event('Slack', at(month, 3, 9)), event('Games', at(month, 20, 18))]).flat();
const STATES = [
  ['no session', status(), async () => {}],
  ['a deadlock session with rules', status({ session: session({ forceLevel: 'deadlock' }), canQuit: false, appRules: [rule('Slack'), rule('Steam')], events: EVENTS }), async () => {}],
  [
    'a year of blocks with a month and a day open',
    status({ session: session(), events: [...EVENTS, ...YEAR_OF_BLOCKS], bridge: 'port-taken', appRules: [rule('Slack')] }),
    async (page) => {
      await page.click('[data-month="5"]');
      await page.click('[data-day="2025-06-20"]');
      await waitForText(page, '[data-day-title]', 'June 20, 2025');
    },
  ],
];

for (const scheme of ['light', 'dark']) {
  test(`axe-core finds nothing and every text reads at 4.5:1 (${scheme})`, async () => {
    for (const [name, answer, open] of STATES) {
      const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: answer } });
      try {
        const { page } = app;
        await page.emulateMedia({ colorScheme: scheme });
        await waitForText(page, '[data-calendar-year]', '2025');
        await page.waitForFunction(() => document.querySelector('[data-day-grid] [data-day]'));
        await open(page);
        assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'light dark');
        const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(background, scheme === 'dark' ? 'rgb(18, 23, 21)' : 'rgb(246, 247, 243)', name);
        assert.deepEqual(await axeViolations(page), [], `${name}, ${scheme}`);
        assert.deepEqual(await contrastFailures(page), [], `${name}, ${scheme}`);
        if (name.startsWith('a year')) await page.screenshot({ path: join(ARTIFACTS, `status-page-${scheme}.png`), fullPage: true });
      } finally {
        await app.close();
      }
    }
  });
}

test('a locked session says it cannot be abandoned and lists what it blocks; a standard one lists them too', async () => {
  const app = await openPage({
    now: NOW,
    answers: { extension_status: CONNECTED, agent_status: status({ session: session({ forceLevel: 'deadlock' }), canQuit: true, appRules: [rule('Slack'), rule('<b>Steam')] }) },
  });
  try {
    const { page } = app;
    await waitForText(page, '[data-lock-note]', 'This session is locked: it cannot be abandoned before it ends.');
    assert.equal(await page.isHidden('[data-abandon]'), true);
    assert.deepEqual(await page.getByRole('list', { name: 'Blocked apps' }).getByRole('listitem').allTextContents(), ['Slack', '<b>Steam']);

    await setAnswers(page, { agent_status: status({ session: session(), canQuit: true, appRules: [rule('Mail')] }) });
    await page.waitForFunction(() => document.querySelector('[data-lock-note]').hidden);
    assert.equal(await page.isVisible('[data-abandon]'), true);
    assert.deepEqual(await texts(page, '[data-blocked-list] li'), ['Mail']);

    await setAnswers(page, { agent_status: status() });
    await page.waitForFunction(() => document.querySelector('[data-blocked]').hidden);
  } finally {
    await app.close();
  }
});

test('the countdown ticks in the page from remainingMs, is a timer, and session changes are announced once', async () => {
  // endAt says an hour; the agent's remainingMs (what the clock cannot bend) says 65 s.
  const app = await openPage({ answers: { extension_status: CONNECTED, agent_status: status() } });
  try {
    const { page } = app;
    await waitForText(page, '[data-detail]', 'Ready ✓');
    assert.equal(await page.getAttribute('[data-detail]', 'role'), null);
    assert.equal(await page.textContent('[data-announcer]'), '');
    await setAnswers(page, { agent_status: status({ session: session({ endAt: Date.now() + 3_600_000 }), remainingMs: 65_000 }) });
    await waitForText(page, '[data-detail]', '1:05 remaining');
    assert.equal(await page.getAttribute('[data-detail]', 'role'), 'timer');
    assert.equal(await page.textContent('[data-announcer]'), 'Focus session started: Deep Work.');
    const asked = (await calls(page)).length;
    await waitForText(page, '[data-detail]', '1:03 remaining', 4000);
    assert.equal((await calls(page)).length, asked, 'the countdown asks the agent nothing');
    await setAnswers(page, { agent_status: status() });
    await waitForText(page, '[data-announcer]', 'Focus session ended.');
    assert.equal(await page.getAttribute('[data-detail]', 'role'), null);
  } finally {
    await app.close();
  }
});

test('each grid is one Tab stop and the keys move, page and select in it', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ session: session(), events: EVENTS }) } });
  try {
    const { page } = app;
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    // Tab from the start of the page: every stop once, each grid once.
    const stops = [];
    await page.focus('[data-title]');
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press('Tab');
      stops.push(await focused(page));
    }
    assert.deepEqual(stops.slice(0, 7), ['data-open-dashboard', 'data-abandon', 'data-calendar-today', 'data-calendar-prev-year', 'data-calendar-next-year', 'month 2', 'day 2025-03-12']);

    // [grid, start cell, key, focused after, the month shown after]
    const CASES = [
      ['day', '2025-03-12', 'ArrowRight', 'day 2025-03-13', 'March 2025'],
      ['day', '2025-03-12', 'ArrowLeft', 'day 2025-03-11', 'March 2025'],
      ['day', '2025-03-12', 'ArrowDown', 'day 2025-03-19', 'March 2025'],
      ['day', '2025-03-12', 'ArrowUp', 'day 2025-03-05', 'March 2025'],
      ['day', '2025-03-12', 'Home', 'day 2025-03-09', 'March 2025'],
      ['day', '2025-03-12', 'End', 'day 2025-03-15', 'March 2025'],
      ['day', '2025-03-12', 'PageDown', 'day 2025-04-12', 'April 2025'],
      ['day', '2025-03-31', 'PageUp', 'day 2025-02-28', 'February 2025'],
      ['day', '2025-03-01', 'ArrowLeft', 'day 2025-02-28', 'February 2025'],
      ['day', '2025-03-01', 'Home', 'day 2025-03-01', 'March 2025'],
      ['day', '2025-03-31', 'End', 'day 2025-03-31', 'March 2025'],
      ['day', '2025-03-29', 'ArrowDown', 'day 2025-04-05', 'April 2025'],
      ['month', '2', 'ArrowRight', 'month 3', 'Months of 2025'],
      ['month', '2', 'ArrowLeft', 'month 1', 'Months of 2025'],
      ['month', '2', 'ArrowDown', 'month 5', 'Months of 2025'],
      ['month', '4', 'ArrowUp', 'month 1', 'Months of 2025'],
      ['month', '0', 'ArrowLeft', 'month 11', 'Months of 2024'],
      ['month', '4', 'Home', 'month 3', 'Months of 2025'],
      ['month', '4', 'End', 'month 5', 'Months of 2025'],
      ['month', '2', 'PageDown', 'month 2', 'Months of 2026'],
      ['month', '2', 'PageUp', 'month 2', 'Months of 2024'],
    ];
    for (const [grid, start, key, after, shown] of CASES) {
      await page.click('[data-calendar-today]');
      await page.focus(grid === 'day' ? `[data-day="${start}"]` : `[data-month="${start}"]`);
      await page.keyboard.press(key);
      const label = `${key} from ${grid} ${start}`;
      assert.equal(await focused(page), after, label);
      const gridHook = grid === 'day' ? '[data-day-grid]' : '[data-month-grid]';
      assert.equal(await page.getAttribute(gridHook, 'aria-label'), shown, label);
      assert.deepEqual(await page.$$eval(`${gridHook} [tabindex="0"]`, (cells) => cells.map((c) => c === document.activeElement)), [true], label);
    }

    // Enter and Space select; focus stays on the cell.
    await page.click('[data-calendar-today]');
    await page.focus('[data-day="2025-03-12"]');
    for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowUp']) await page.keyboard.press(key);
    await page.keyboard.press('Enter');
    await waitForText(page, '[data-day-title]', 'March 3, 2025');
    assert.equal(await page.getAttribute('[data-day="2025-03-03"]', 'aria-selected'), 'true');
    assert.equal(await focused(page), 'day 2025-03-03');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press(' ');
    await waitForText(page, '[data-day-title]', 'March 4, 2025');
    assert.equal(await focused(page), 'day 2025-03-04');
    await page.focus('[data-month="2"]');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press(' ');
    await waitForText(page, '[data-day-title]', 'February 18, 2025');
    assert.equal(await page.getAttribute('[data-month="1"]', 'aria-selected'), 'true');
    assert.equal(await focused(page), 'month 1');
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('focus stays where it was across refreshes and commands, and goes to the heading after Abandon', async () => {
  const ended = status({ events: EVENTS });
  const app = await openPage({
    now: NOW,
    answers: {
      extension_status: CONNECTED,
      agent_status: status({ session: session(), events: EVENTS }),
      abandon_focus: { value: { ok: true, message: 'Focus session abandoned.' }, then: { agent_status: ended } },
    },
  });
  try {
    const { page } = app;
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    const events = [...EVENTS];
    for (const [start, hook] of [['day 2025-03-03', '[data-day="2025-03-03"]'], ['month 2', '[data-month="2"]'], ['data-calendar-next-year', '[data-calendar-next-year]']]) {
      await page.click('[data-calendar-today]');
      await page.focus(hook);
      // A refresh that adds a block redraws both grids.
      events.push(event('Chat', at(2, 3, 13 + events.length)));
      await setAnswers(page, { agent_status: status({ session: session(), events }) });
      await page.waitForFunction((n) => document.querySelector('[data-month="2"]').textContent.endsWith(`${n} blocks`), events.length - 3);
      assert.equal(await focused(page), start);
    }
    // A command that leaves: Abandon hands focus to the status heading.
    await page.focus('[data-abandon]');
    app.decide(true);
    await page.keyboard.press('Enter');
    await waitForText(page, '[data-title]', 'Desktop protection');
    await page.waitForFunction(() => document.activeElement?.hasAttribute('data-title'));
    assert.equal(await focused(page), 'data-title');
  } finally {
    await app.close();
  }
});

test('at 200 % of the smallest window nothing overlaps or runs off the page; the grids scroll', async () => {
  const app = await openPage({ now: NOW, answers: { extension_status: CONNECTED, agent_status: status({ session: session({ forceLevel: 'deadlock' }), events: EVENTS, appRules: [rule('Slack')], bridge: 'port-taken' }) } });
  try {
    const { page } = app;
    // The smallest window is 360 x 520; zoomed to 200 % its page is 180 x 260 CSS pixels.
    await page.setViewportSize({ width: 180, height: 260 });
    await waitForText(page, '[data-day-title]', 'March 12, 2025');
    const problems = await page.evaluate(() => {
      const found = [];
      const cells = [...document.querySelectorAll('[role="gridcell"], [role="columnheader"]')].map((c) => [c, c.getBoundingClientRect()]);
      for (let i = 0; i < cells.length; i += 1)
        for (let j = i + 1; j < cells.length; j += 1) {
          const [a, b] = [cells[i][1], cells[j][1]];
          if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
            found.push(`overlap ${cells[i][0].dataset.day ?? cells[i][0].dataset.month} ${cells[j][0].dataset.day ?? cells[j][0].dataset.month}`);
        }
      if (document.documentElement.scrollWidth > innerWidth) found.push(`page ${document.documentElement.scrollWidth} wide in ${innerWidth}`);
      for (const element of document.querySelectorAll('.panel *:not(.sr-only):not(.sr-only *)')) {
        if (element.closest('.grid-scroll')) continue;
        if (element.scrollWidth > element.clientWidth + 1 && getComputedStyle(element).overflowX !== 'visible') found.push(`clipped ${element.className}`);
        const box = element.getBoundingClientRect();
        const panel = element.closest('.panel').getBoundingClientRect();
        if (box.width && (box.right > panel.right + 0.5 || box.left < panel.left - 0.5)) found.push(`outside its panel: ${element.className || element.tagName}`);
      }
      for (const scroller of document.querySelectorAll('.grid-scroll'))
        if (scroller.getBoundingClientRect().right > scroller.closest('.panel').getBoundingClientRect().right + 0.5) found.push('grid beyond its panel');
      return found;
    });
    assert.deepEqual(problems, []);
    await page.screenshot({ path: join(ARTIFACTS, 'status-page-zoomed.png'), fullPage: true });
  } finally {
    await app.close();
  }
});
