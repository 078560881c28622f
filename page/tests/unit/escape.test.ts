import { describe, expect, it } from 'vitest';
import { buildCalendar } from '../../src/calendar';
import { escapeHtml } from '../../src/escape';
import { dayEventsHtml, monthGridHtml } from '../../src/markup';

describe('escapeHtml', () => {
  it.each([
    ['plain', 'plain'],
    ['<b>&x', '&lt;b&gt;&amp;x'],
    ['"quoted"', '&quot;quoted&quot;'],
    ["it's", 'it&#039;s'],
    ['&amp;', '&amp;amp;'],
    [null, ''],
    [7, '7'],
  ])('%s → %s', (value, expected) => {
    expect(escapeHtml(value)).toBe(expected);
  });
});

describe('calendar markup', () => {
  const now = new Date(2025, 0, 20, 12, 0).getTime();
  const at = new Date(2025, 0, 7, 10, 0).getTime();

  it('writes record texts as text, not markup', () => {
    const events = [
      { targetType: 'app', action: '<i>', targetName: '<b>&x', createdAt: String(now - 1000) },
      { targetType: 'app', action: 'closed', targetName: 'Tom\'s "App"', createdAt: String(at) },
    ];
    const today = buildCalendar(events, { year: 2025, month: 0, selectedDay: '2025-01-20' }, now);
    const todayHtml = dayEventsHtml(today);
    expect(todayHtml).toContain('&lt;b&gt;&amp;x');
    expect(todayHtml).toContain('&lt;i&gt;');
    expect(todayHtml).not.toContain('<b>');

    const other = buildCalendar(events, { year: 2025, month: 0, selectedDay: '2025-01-07' }, now);
    expect(dayEventsHtml(other)).toContain('Tom&#039;s &quot;App&quot;');
  });

  it('names the months January to December in the locale', () => {
    const view = buildCalendar([], { year: 2025, month: 0, selectedDay: null }, now);
    const names = [...monthGridHtml(view).matchAll(/<span class="month-name">([^<]*)</g)].map((m) => m[1]);
    expect(names).toEqual(Array.from({ length: 12 }, (_, i) => new Date(2025, i, 1).toLocaleDateString(undefined, { month: 'long' })));
  });
});
