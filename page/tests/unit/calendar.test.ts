import { describe, expect, it } from 'vitest';
import { buildCalendar, groupedRows, type Block } from '../../src/calendar';
import { bridgeNote, LOCKED_NOTE, statusPanel } from '../../src/status';
import { dateKey } from '../../src/time';

const local = (month: number, day: number, hour = 12, minute = 0) => new Date(2025, month, day, hour, minute).getTime();
const NOW = local(2, 12, 15); // 2025-03-12 15:00, local time
const block = (name: string, createdAt: unknown, action = 'closed') => ({
  id: `${name}-${String(createdAt)}`,
  targetType: 'app',
  targetName: name,
  action,
  createdAt,
});

describe('calendar model', () => {
  const events = [
    block('Slack', String(local(1, 3, 9))),
    block('Slack', String(local(1, 3, 10))),
    block('Slack', String(local(1, 3, 11))),
    block('Steam', String(local(1, 3, 12))),
    block('Games', String(local(1, 18))),
    block('Mail', String(local(2, 12, 9, 15)), 'detected'),
    block('Chat', String(local(2, 12, 14, 40))),
    block('Undated', 'not a time'),
    { ...block('Agent', String(local(2, 12))), targetType: 'agent', action: 'abandoned' },
    block('Quit app', String(local(2, 12)), 'abandoned'),
  ];

  it('counts app blocks by month and marks days', () => {
    const view = buildCalendar(events, { year: 2025, month: 1, selectedDay: null }, NOW);
    expect(view.months.map((m) => m.count)).toEqual([0, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
    expect(view.months[1].selected).toBe(true);
    expect(view.leadingBlanks).toBe(6); // 1 February 2025 is a Saturday
    expect(view.days).toHaveLength(28);
    // The test runs in en-US; the page takes whatever locale it is shown in.
    expect(view.days[2]).toMatchObject({ key: '2025-02-03', count: 4, label: 'Monday, February 3, 2025, 4 blocks' });
    expect(view.days[0].label).toBe('Saturday, February 1, 2025, no blocks');
    expect(view.days[17].label).toBe('Tuesday, February 18, 2025, 1 block');
    expect(view.days[2].date.filter((part) => part.shown).map((part) => part.text)).toEqual(['3']);
    expect(view.days.filter((d) => d.today)).toEqual([]);
    expect(buildCalendar(events, { year: 2025, month: 2, selectedDay: null }, NOW).days.filter((d) => d.today).map((d) => d.key)).toEqual(['2025-03-12']);
    expect(view.monthTitle).toBe('February 2025');
    expect(view.weekdays.map((w) => w.long)).toEqual(['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday']);
  });

  it.each([
    ['keeps a selection inside the shown month', { year: 2025, month: 1, selectedDay: '2025-02-18' }, '2025-02-18'],
    ['takes the earliest day with blocks', { year: 2025, month: 1, selectedDay: null }, '2025-02-03'],
    ['drops a selection outside the shown month', { year: 2025, month: 1, selectedDay: '2025-03-12' }, '2025-02-03'],
    ['takes the 1st of a month without blocks', { year: 2026, month: 1, selectedDay: null }, '2026-02-01'],
  ])('%s', (_name, state, expected) => {
    const view = buildCalendar(events, state, NOW);
    expect(view.selectedDay).toBe(expected);
    expect(view.days.filter((d) => d.selected).map((d) => d.key)).toEqual([expected]);
  });

  it('groups another day by application, most recently blocked first', () => {
    const view = buildCalendar(events, { year: 2025, month: 1, selectedDay: '2025-02-03' }, NOW);
    expect(view.rows).toEqual([
      { kind: 'group', name: 'Steam', count: '1 block' },
      { kind: 'group', name: 'Slack', count: '3 blocks' },
    ]);
    expect(view.dayTitle).toBe(new Date(2025, 1, 3).toLocaleDateString(undefined, { month: 'long', day: 'numeric', year: 'numeric' }));
  });

  it('lists today one block per row, newest first, undated blocks last', () => {
    const view = buildCalendar(events, { year: 2025, month: 2, selectedDay: dateKey(new Date(NOW)) }, NOW);
    const time = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    expect(view.rows).toEqual([
      { kind: 'event', name: 'Chat', action: 'Blocked', time: time(local(2, 12, 14, 40)) },
      { kind: 'event', name: 'Mail', action: 'Detected', time: time(local(2, 12, 9, 15)) },
      { kind: 'event', name: 'Undated', action: 'Blocked', time: '--:--' },
    ]);
  });

  it('shows no rows for a day without blocks', () => {
    expect(buildCalendar(events, { year: 2024, month: 5, selectedDay: null }, NOW).rows).toEqual([]);
  });
});

describe('grouped rows', () => {
  const b = (name: string, time: number | null): Block => ({ name, action: 'Blocked', time });
  it.each([
    ['one application', [b('A', 1), b('A', 2)], ['A:2 blocks']],
    ['newest block decides', [b('A', 5), b('B', 3), b('B', 9), b('B', 1)], ['B:3 blocks', 'A:1 block']],
    ['ties keep first appearance', [b('A', 4), b('B', 4)], ['A:1 block', 'B:1 block']],
  ])('%s', (_name, blocks, expected) => {
    expect(groupedRows(blocks).map((row) => (row.kind === 'group' ? `${row.name}:${row.count}` : ''))).toEqual(expected);
  });
});

describe('status panel', () => {
  const now = 1_700_000_000_000;
  const waiting = 'Waiting for a focus session. Start a session from the Chrome extension.';
  it.each([
    ['no status', null, { title: 'Desktop protection', detail: 'Ready ✓', note: waiting, showAbandon: false }],
    ['no session', { ok: true, canQuit: true, session: null }, { title: 'Desktop protection', detail: 'Ready ✓', note: waiting, showAbandon: false }],
    ['unreachable agent', { ok: false, events: [] }, { title: 'Desktop protection', detail: 'Not responding', note: waiting, showAbandon: false }],
    [
      'full session',
      { ok: true, canQuit: true, session: { sceneName: 'Deep Work', task: 'Write the report', endAt: now + 3_661_000 } },
      { title: 'Deep Work', detail: '1:01:01 remaining', note: 'Task: Write the report', showAbandon: true },
    ],
    [
      'bare session',
      { ok: true, canQuit: false, session: { sceneName: '', endAt: now + 59_001 } },
      { title: 'Focus', detail: '1:00 remaining', note: 'Task: Protecting your focus.', showAbandon: false },
    ],
    [
      'snake-case session past its end',
      { ok: true, can_quit: true, canQuit: false, session: { scene_name: 'Reading', end_at: now - 10 } },
      { title: 'Reading', detail: '0:00 remaining', note: 'Task: Protecting your focus.', showAbandon: true },
    ],
    [
      'deadlock session with its rules',
      { ok: true, canQuit: true, session: { sceneName: 'Exam', forceLevel: 'deadlock', endAt: now + 5_000 }, appRules: [{ label: 'Slack' }, { label: ' ' }, { label: 'Steam' }] },
      { title: 'Exam', showAbandon: false, counting: true, lock: LOCKED_NOTE, blocked: ['Slack', 'Steam'] },
    ],
    [
      'standard session lists its rules without a lock',
      { ok: true, canQuit: true, session: { sceneName: 'Work', forceLevel: 'standard', endAt: now }, appRules: [{ label: 'Mail' }] },
      { showAbandon: true, lock: '', blocked: ['Mail'] },
    ],
  ])('%s', (_name, status, expected) => {
    expect(statusPanel(status, now)).toMatchObject(expected);
  });

  it.each([
    ['remainingMs wins over the wall clock', { remainingMs: 65_000, session: { endAt: now + 999_000 } }, 0, '1:05 remaining'],
    ['the time since the report counts down', { remainingMs: 65_000, session: { endAt: now } }, 5_500, '1:00 remaining'],
    ['never below zero', { remainingMs: 1_000, session: {} }, 9_000, '0:00 remaining'],
    ['without remainingMs, the end less the clock', { session: { endAt: now + 61_000 } }, 5_000, '1:01 remaining'],
  ])('%s', (_name, status, elapsed, detail) => {
    expect(statusPanel(status, now, elapsed).detail).toBe(detail);
  });
});

describe('bridge note', () => {
  it.each([
    ['no status', null, ''],
    ['listening', { ok: true, bridge: 'listening', port: 4517 }, ''],
    ['starting', { ok: true, bridge: 'starting', port: 4517 }, ''],
    ['an agent that does not say', { ok: true }, ''],
    [
      'port taken',
      { ok: true, bridge: 'port-taken', port: 4517 },
      'Port 4517 is taken by another program, so the browser extension cannot reach this agent. Quit that program, then reopen Quillaven.',
    ],
    [
      'other bind failure',
      { ok: true, bridge: 'failed', port: 4517 },
      'The connection for the browser extension could not be opened, so the extension cannot reach this agent.',
    ],
  ])('%s', (_name, status, expected) => {
    expect(bridgeNote(status)).toBe(expected);
  });
});
