// Shared pieces of the browser tests: a static server for the built page, a
// headless Chromium with a throw-away profile, and a fake native bridge whose
// answers each test sets and whose calls it can read back.

import { createRequire } from 'node:module';
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DIST = resolve(fileURLToPath(new URL('../../../dist', import.meta.url)));
export const ARTIFACTS = resolve(fileURLToPath(new URL('../../test-artifacts', import.meta.url)));
export const CHROMIUM = process.env.QUILLAVEN_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

/** Serves dist/ on 127.0.0.1 at an ephemeral port; any unknown path gets index.html. */
export async function startServer(root = DIST) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    requests.push(path);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep)) file = join(root, 'index.html');
    try {
      if (!(await stat(file)).isFile()) file = join(root, 'index.html');
    } catch {
      file = join(root, 'index.html');
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch (error) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error));
    }
  });
  await new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', done);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.();
        server.close(() => done());
      }),
  };
}

/** A headless Chromium with a fresh profile in a temporary folder. */
export async function startBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'quillaven-page-profile-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
        '--disable-quic',
      ],
      env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') },
      viewport: { width: 780, height: 720 },
      locale: 'en-US',
      timezoneId: 'UTC',
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Installs `window.__quillavenInvoke` before the page's scripts run. An answer
 * is { value }, { error } (rejects with that text), { pending: true } (never
 * settles) or { deferred: true } (settled later with settle()).
 */
export async function installFakeBridge(page, answers) {
  await page.addInitScript((initial) => {
    const bridge = { answers: initial, calls: [], deferred: {} };
    window.__fakeBridge = bridge;
    bridge.settle = (command, outcome) => {
      const waiting = bridge.deferred[command] ?? [];
      bridge.deferred[command] = [];
      for (const { resolve, reject } of waiting) {
        if ('error' in outcome) reject(outcome.error);
        else resolve(outcome.value);
      }
      return waiting.length;
    };
    window.__quillavenInvoke = (command) => {
      bridge.calls.push(command);
      const answer = bridge.answers[command];
      if (!answer) return Promise.reject(`unknown command ${command}`);
      if (answer.pending) return new Promise(() => {});
      if (answer.deferred) {
        return new Promise((resolve, reject) => {
          (bridge.deferred[command] ??= []).push({ resolve, reject });
        });
      }
      if ('error' in answer) return Promise.reject(answer.error);
      if (answer.then) bridge.answers = { ...bridge.answers, ...answer.then };
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    };
  }, answers);
}

/**
 * Replaces some of the fake bridge's answers and, as the window does when what
 * the page shows changed, tells the page so.
 */
export function setAnswers(page, answers) {
  return page.evaluate((next) => {
    window.__fakeBridge.answers = { ...window.__fakeBridge.answers, ...next };
    window.dispatchEvent(new Event('quillaven:changed'));
  }, answers);
}

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

/** axe-core's violations of WCAG 2.0/2.1/2.2 A and AA and its best practices, as "rule: targets". */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa', 'best-practice'] },
      // Experimental, so off unless asked for: the visible text of a control is part of its name.
      rules: { 'label-content-name-mismatch': { enabled: true } },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}

/**
 * The contrast of every drawn text (against the first opaque background
 * behind it, translucent ones blended in), of the grids' cell borders and of
 * the focus ring; what falls below its minimum, as readable lines.
 */
export function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (value) => {
      const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(value);
      return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
    };
    const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (l1 + 0.05) / (l2 + 0.05);
    };
    // The colour behind an element: its own and its ancestors' backgrounds, top to bottom.
    const backgroundOf = (element) => {
      const layers = [];
      for (let at = element; at; at = at.parentElement) {
        const c = parse(getComputedStyle(at).backgroundColor);
        if (c && c[3] > 0) {
          layers.push(c);
          if (c[3] === 1) break;
        }
      }
      let colour = [255, 255, 255, 1];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const drawn = (element) => {
      if (element.closest('.sr-only, [hidden], [aria-hidden="true"]:not(.weekday *)')) return false;
      const box = element.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    };
    const name = (element) =>
      `${element.tagName.toLowerCase()}${element.className ? '.' + String(element.className).split(' ').join('.') : ''}`;
    const failures = [];
    const seen = new Set();
    for (const element of document.body.querySelectorAll('*')) {
      const ownText = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!ownText || !drawn(element)) continue;
      if (element.closest('[aria-disabled="true"], :disabled')) continue; // inactive controls are exempt
      const style = getComputedStyle(element);
      const fg = parse(style.color);
      const bg = backgroundOf(element);
      const value = ratio(over(fg, bg), bg);
      const key = `${name(element)} ${style.color} on ${bg.join(',')}`;
      if (value < 4.5 && !seen.has(key)) {
        seen.add(key);
        failures.push(`text ${key}: ${value.toFixed(2)}`);
      }
    }
    for (const cell of document.querySelectorAll('[data-day], [data-month]')) {
      const border = parse(getComputedStyle(cell).borderTopColor);
      const behind = backgroundOf(cell.parentElement);
      const value = ratio(over(border, behind), behind);
      const key = `border ${name(cell)} ${getComputedStyle(cell).borderTopColor}`;
      if (value < 3 && !seen.has(key)) {
        seen.add(key);
        failures.push(`${key}: ${value.toFixed(2)}`);
      }
    }
    const ring = parse(getComputedStyle(document.documentElement).getPropertyValue('--accent').trim().replace(/^#(..)(..)(..)$/, (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`));
    for (const panel of document.querySelectorAll('.panel')) {
      const value = ratio(ring, backgroundOf(panel));
      if (value < 3) failures.push(`focus ring on ${name(panel)}: ${value.toFixed(2)}`);
    }
    return failures;
  });
}

export function calls(page) {
  return page.evaluate(() => [...window.__fakeBridge.calls]);
}

/** Waits until the element's text is exactly `expected`. */
export async function waitForText(page, selector, expected, timeout = 4000) {
  try {
    await page.waitForFunction(
      ([sel, text]) => document.querySelector(sel)?.textContent === text,
      [selector, expected],
      { timeout },
    );
  } catch {
    const actual = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, selector);
    throw new Error(`${selector}: expected ${JSON.stringify(expected)}, found ${JSON.stringify(actual)}`);
  }
}

export function texts(page, selector) {
  return page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
}

/** Starts server and browser, opens the page with the given answers at a fixed time. */
export async function openPage({ answers, now }) {
  const server = await startServer();
  let browser;
  try {
    browser = await startBrowser();
    const page = await browser.context.newPage();
    const dialogs = [];
    const decisions = [];
    page.on('dialog', async (dialog) => {
      dialogs.push({ type: dialog.type(), message: dialog.message() });
      if (decisions.shift() === false) await dialog.dismiss();
      else await dialog.accept();
    });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    if (now !== undefined) await page.clock.setFixedTime(now);
    await installFakeBridge(page, answers);
    await page.goto(server.url);
    return {
      page,
      server,
      dialogs,
      /** Queues how the next confirmation dialogs are answered (true accepts). */
      decide: (...answersInOrder) => decisions.push(...answersInOrder),
      errors,
      close: async () => {
        await browser.close();
        await server.close();
      },
    };
  } catch (error) {
    await browser?.close();
    await server.close();
    throw error;
  }
}

/** The names Chromium gives the elements of an ARIA role, as a screen reader gets them. */
export async function accessibleNames(page, role) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((node) => !node.ignored && node.role?.value === role).map((node) => node.name?.value ?? '');
  } finally {
    await cdp.detach();
  }
}
