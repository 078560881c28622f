// @vitest-environment happy-dom
// The page's refresh over the real document: what a second with nothing new
// leaves alone, and what a new status changes.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startStatusPage, type StatusPage } from '../../src/app';

const BODY = /<body>([\s\S]*)<\/body>/.exec(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../index.html'), 'utf8'))![1];

const local = (month: number, day: number, hour = 12, minute = 0) => new Date(2025, month, day, hour, minute).getTime();
const NOW = local(2, 12, 15); // 2025-03-12 15:00, local time

const block = (name: string, createdAt: number) => ({
  id: `${name}-${createdAt}`,
  targetType: 'app',
  targetName: name,
  action: 'closed',
  createdAt: String(createdAt),
});

const EVENTS = [block('Slack', local(2, 3, 9)), block('Steam', local(2, 3, 10)), block('Mail', local(2, 12, 9))];

function status(events: unknown[]) {
  const session = { id: 's', sceneName: 'Deep Work', task: 'Write', forceLevel: 'standard', startAt: NOW - 60_000, endAt: NOW + 3_600_000 };
  return { ok: true, canQuit: true, session, events, bridge: 'listening' };
}

let answer: unknown;
let page: StatusPage;
const $ = (hook: string) => document.querySelector<HTMLElement>(`[${hook}]`)!;
const nodes = (hook: string) => [...$(hook).childNodes];
const GENERATED = ['data-month-grid', 'data-day-grid', 'data-day-events'];

// What a refresh changes in the document, as the elements (by hook) whose
// subtree it touched.
async function touchedBy(step: () => Promise<void> | void): Promise<string[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((list) => records.push(...list));
  observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  await step();
  await new Promise((done) => setTimeout(done, 0)); // the observer's delivery
  records.push(...observer.takeRecords());
  const touched = new Set<string>();
  for (const record of records) {
    let at: Node | null = record.target;
    while (at && !(at instanceof HTMLElement && [...at.attributes].some((a) => a.name.startsWith('data-') && a.name !== 'data-day' && a.name !== 'data-month')))
      at = at.parentNode;
    touched.add(at instanceof HTMLElement ? [...at.attributes].find((a) => a.name.startsWith('data-'))!.name : '?');
  }
  observer.disconnect();
  return [...touched].sort();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  document.body.innerHTML = BODY;
  answer = status(EVENTS);
  window.__quillavenInvoke = async (command: string) =>
    command === 'extension_status' ? { installed: true, extensionId: 'a'.repeat(32) } : structuredClone(answer);
  page = startStatusPage(document);
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__quillavenInvoke;
});

describe('refresh', () => {
  it('with an unchanged status touches only the countdown, and keeps the grids and the list', async () => {
    await page.refresh();
    expect($('data-detail').textContent).toBe('1:00:00 remaining');
    const before = GENERATED.map(nodes);
    expect(before.map((list) => list.length)).toEqual([4, 1 + 6, 1]); // rows: 3 months each; the weekdays and six weeks

    vi.setSystemTime(NOW + 1_000);
    expect(await touchedBy(() => page.refresh())).toEqual(['data-detail']);
    expect($('data-detail').textContent).toBe('59:59 remaining');
    GENERATED.forEach((hook, i) => nodes(hook).forEach((node, j) => expect(node).toBe(before[i][j])));

    // Nothing at all when even the countdown shows the same.
    vi.setSystemTime(NOW + 1_200);
    expect(await touchedBy(() => page.refresh())).toEqual([]);
  });

  it('with a changed status updates the grids and the list', async () => {
    await page.refresh();
    const list = nodes('data-day-events');
    expect($('data-day-events').textContent).toBe('MailBlocked09:00 AM');

    answer = status([...EVENTS, block('Chat', local(2, 12, 14))]);
    expect(await touchedBy(() => page.refresh())).toEqual(['data-day-events', 'data-day-grid', 'data-month-grid']);
    expect(nodes('data-day-events')[0]).not.toBe(list[0]);
    expect($('data-day-events').textContent).toBe('ChatBlocked02:00 PMMailBlocked09:00 AM');
    expect($('data-month="2"').querySelector('.month-count')!.textContent).toBe('4 blocks');
    expect($('data-day="2025-03-12"').querySelector('.day-count')!.textContent).toBe('2 blocks');

    // A session that ends changes the status panel and nothing else.
    answer = { ...status([...EVENTS, block('Chat', local(2, 12, 14))]), session: null, canQuit: false };
    expect(await touchedBy(() => page.refresh())).toEqual(['data-abandon', 'data-announcer', 'data-detail', 'data-session-note', 'data-title']);
    expect($('data-announcer').textContent).toBe('Focus session ended.');
    expect($('data-detail').textContent).toBe('Ready ✓');
  });

  it('keeps the navigation, and a refresh after it touches nothing new', async () => {
    await page.refresh();
    $('data-calendar-next-year').click();
    expect($('data-calendar-year').textContent).toBe('2026');
    const grid = nodes('data-day-grid');
    vi.setSystemTime(NOW + 60_000);
    expect(await touchedBy(() => page.refresh())).toEqual(['data-detail']);
    expect($('data-calendar-year').textContent).toBe('2026');
    expect(nodes('data-day-grid')).toEqual(grid);
  });
});
