// Shared pieces of the browser tests: a static server for the built page, a
// headless Chromium with a throw-away profile, and a fake native bridge whose
// answers each test sets and whose calls it can read back.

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

/** Replaces some of the fake bridge's answers. */
export function setAnswers(page, answers) {
  return page.evaluate((next) => {
    window.__fakeBridge.answers = { ...window.__fakeBridge.answers, ...next };
  }, answers);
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
