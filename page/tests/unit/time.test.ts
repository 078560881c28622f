import { describe, expect, it } from 'vitest';
import { dateKey, formatRemaining, formatTimeOfDay, monthKey, readTime, remainingMs } from '../../src/time';

describe('readTime', () => {
  const jan7 = Date.parse('2025-01-07T10:30:00Z');
  it.each([
    ['a millisecond count', 1736245800000, 1736245800000],
    ['a negative number', -5, -5],
    ['numeric text', '1736245800000', 1736245800000],
    ['numeric text with spaces', ' 42 ', 42],
    ['date text', '2025-01-07T10:30:00Z', jan7],
    ['zero', 0, null],
    ['zero as text', '0', null],
    ['negative numeric text', '-12', null],
    ['empty text', '', null],
    ['blank text', '   ', null],
    ['junk text', 'soon', null],
    ['NaN', Number.NaN, null],
    ['Infinity', Number.POSITIVE_INFINITY, null],
    ['null', null, null],
    ['missing', undefined, null],
    ['a boolean', true, null],
    ['an object', { at: 5 }, null],
  ])('%s', (_name, value, expected) => {
    expect(readTime(value)).toBe(expected);
  });
});

describe('remaining time', () => {
  const now = 1_700_000_000_000;
  it.each([
    [now + 3_661_000, '1:01:01'],
    [now + 59_001, '1:00'],
    [now + 60_000, '1:00'],
    [now + 3_599_001, '1:00:00'],
    [now + 3_600_000, '1:00:00'],
    [now + 36_000_000, '10:00:00'],
    [now + 9_000, '0:09'],
    [now + 1, '0:01'],
    [now, '0:00'],
    [now - 5_000, '0:00'],
    [String(now + 61_000), '1:01'],
    [null, '0:00'],
    ['junk', '0:00'],
  ])('endAt %s', (endAt, expected) => {
    expect(formatRemaining(remainingMs(endAt, now))).toBe(expected);
  });
});

describe('calendar keys', () => {
  it('uses the local date with padded fields', () => {
    const date = new Date(2025, 0, 7, 23, 59);
    expect(dateKey(date)).toBe('2025-01-07');
    expect(monthKey(date)).toBe('2025-01');
    expect(dateKey(new Date(2024, 11, 31, 0, 0))).toBe('2024-12-31');
  });

  it('writes the time of day or a placeholder', () => {
    const at = new Date(2025, 0, 7, 9, 5).getTime();
    expect(formatTimeOfDay(at)).toBe(new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }));
    expect(formatTimeOfDay(null)).toBe('--:--');
  });
});
