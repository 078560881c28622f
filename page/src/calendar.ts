// The block calendar as plain data: which months and days have app blocks,
// which day is selected, and what the selected day's list shows.

import { actionLabel, displayName, eventAction, eventCreatedAt, isAppBlock, type JsonRecord } from './records';
import { dateKey, dayKey, formatTimeOfDay, parseDateKey, readTime } from './time';


export interface Block {
  name: string;
  action: string;
  /** Milliseconds since the epoch, null when the event carries no readable time. */
  time: number | null;
}

export interface MonthCell {
  index: number;
  /** The month's full name in the page's locale. */
  name: string;
  count: number;
  selected: boolean;
}

/** A piece of a day's name: the day number is what the grid shows, the rest only a screen reader reads. */
export interface NamePart {
  text: string;
  shown: boolean;
}

export interface DayCell {
  key: string;
  day: number;
  count: number;
  selected: boolean;
  today: boolean;
  /** "Monday, March 3, 2025" in the page's locale, split so the day number can be shown alone. */
  date: NamePart[];
  /** The whole name as read: the date and the block count. */
  label: string;
}

export type DayRow =
  | { kind: 'event'; name: string; action: string; time: string }
  | { kind: 'group'; name: string; count: string };

export interface CalendarView {
  year: number;
  month: number;
  /** "March 2025" in the page's locale. */
  monthTitle: string;
  selectedDay: string;
  focusDay: string;
  focusMonth: number;
  months: MonthCell[];
  leadingBlanks: number;
  days: DayCell[];
  /** Sunday first: the short name shown and the full name read. */
  weekdays: Array<{ short: string; long: string }>;
  dayTitle: string;
  /** Empty when the selected day has no blocks. */
  rows: DayRow[];
}

export interface CalendarState {
  year: number;
  month: number;
  selectedDay: string | null;
  /** The day cell that holds the day grid's one tab stop; the selection when it is not in the shown month. */
  focusDay?: string | null;
  /** The month cell that holds the month grid's tab stop; the shown month when absent. */
  focusMonth?: number;
}

/** A local date that also works for years below 100. */
export function localDate(year: number, month: number, day: number): Date {
  const date = new Date(2000, 0, 1);
  date.setFullYear(year, month, day);
  return date;
}

/** App blocks by date key; a block without a readable time belongs to today. */
export function blocksByDay(events: JsonRecord[], now: number): Map<string, Block[]> {
  const today = dateKey(new Date(now));
  const days = new Map<string, Block[]>();
  for (const event of events) {
    if (!isAppBlock(event)) continue;
    const time = readTime(eventCreatedAt(event));
    const key = time === null ? today : dateKey(new Date(time));
    const block: Block = { name: displayName(event), action: actionLabel(eventAction(event)), time };
    const list = days.get(key);
    if (list) list.push(block);
    else days.set(key, [block]);
  }
  return days;
}

/** Block counts by month key ("YYYY-MM"). */
export function countsByMonth(days: Map<string, Block[]>): Map<string, number> {
  const months = new Map<string, number>();
  for (const [key, blocks] of days) {
    const month = key.slice(0, 7);
    months.set(month, (months.get(month) ?? 0) + blocks.length);
  }
  return months;
}

/** The selection kept when it lies in the shown month, else the month's first day with blocks, else its 1st. */
export function resolveSelection(state: CalendarState, days: Map<string, Block[]>): string {
  const prefix = dayKey(state.year, state.month, 1).slice(0, 8);
  if (state.selectedDay && state.selectedDay.startsWith(prefix)) return state.selectedDay;
  const withBlocks = [...days.keys()].filter((key) => key.startsWith(prefix)).sort();
  return withBlocks[0] ?? dayKey(state.year, state.month, 1);
}

export function blockCount(count: number): string {
  return count === 1 ? '1 block' : `${count} blocks`;
}

/** A count as read after a name: "no blocks", "1 block", "3 blocks". */
export function blockCountName(count: number): string {
  return count === 0 ? 'no blocks' : blockCount(count);
}

// The locale's formats, each made once: making one loads and builds the
// locale's patterns, and the calendar is redrawn with every change.
const formats = new Map<string, Intl.DateTimeFormat>();
function format(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let found = formats.get(key);
  if (!found) formats.set(key, (found = new Intl.DateTimeFormat(undefined, options)));
  return found;
}

/** The month's full name in the page's locale. */
export function monthName(year: number, month: number): string {
  return format({ month: 'long' }).format(localDate(year, month, 1));
}

/** Weekday names, Sunday first, from the locale (7 January 2024 was a Sunday). */
export function weekdayNames(): Array<{ short: string; long: string }> {
  return Array.from({ length: 7 }, (_, index) => {
    const date = localDate(2024, 0, 7 + index);
    return {
      short: format({ weekday: 'short' }).format(date),
      long: format({ weekday: 'long' }).format(date),
    };
  });
}

const dayNameFormat = (): Intl.DateTimeFormat => format({ weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });

/** A day's full date in the locale's order, the day number marked as the part shown. */
export function dayNameParts(format: Intl.DateTimeFormat, date: Date): NamePart[] {
  return format.formatToParts(date).map((part) => ({ text: part.value, shown: part.type === 'day' }));
}

/** Today's blocks one per row, newest first; a block without time sorts as 0. */
export function todayRows(blocks: Block[]): DayRow[] {
  return [...blocks]
    .sort((a, b) => (b.time ?? 0) - (a.time ?? 0))
    .map((block) => ({ kind: 'event', name: block.name, action: block.action, time: formatTimeOfDay(block.time) }));
}

/** Another day's blocks, one row per application, the most recently blocked first. */
export function groupedRows(blocks: Block[]): DayRow[] {
  const groups = new Map<string, { count: number; newest: number }>();
  for (const block of blocks) {
    const group = groups.get(block.name);
    const time = block.time ?? 0;
    if (group) {
      group.count += 1;
      group.newest = Math.max(group.newest, time);
    } else {
      groups.set(block.name, { count: 1, newest: time });
    }
  }
  return [...groups.entries()]
    .sort((a, b) => b[1].newest - a[1].newest)
    .map(([name, group]) => ({ kind: 'group', name, count: blockCount(group.count) }));
}

export function dayTitle(key: string): string {
  const day = parseDateKey(key);
  if (!day) return '';
  return format({ month: 'long', day: 'numeric', year: 'numeric' }).format(localDate(day.year, day.month, day.day));
}

/** Everything the calendar panel shows for these events and this navigation. */
export function buildCalendar(events: JsonRecord[], state: CalendarState, now: number): CalendarView {
  const { year, month } = state;
  const days = blocksByDay(events, now);
  const months = countsByMonth(days);
  const selectedDay = resolveSelection(state, days);

  const monthCells = Array.from({ length: 12 }, (_, index) => ({
    index,
    name: monthName(year, index),
    count: months.get(dayKey(year, index, 1).slice(0, 7)) ?? 0,
    selected: index === month,
  }));

  const today = dateKey(new Date(now));
  const dayNames = dayNameFormat();
  const length = localDate(year, month + 1, 0).getDate();
  const dayCells: DayCell[] = [];
  for (let day = 1; day <= length; day += 1) {
    const key = dayKey(year, month, day);
    const count = days.get(key)?.length ?? 0;
    const date = dayNameParts(dayNames, localDate(year, month, day));
    dayCells.push({
      key,
      day,
      count,
      selected: key === selectedDay,
      today: key === today,
      date,
      label: `${date.map((part) => part.text).join('')}, ${blockCountName(count)}`,
    });
  }

  const selectedBlocks = days.get(selectedDay) ?? [];
  const isToday = selectedDay === today;
  return {
    year,
    month,
    monthTitle: format({ month: 'long', year: 'numeric' }).format(localDate(year, month, 1)),
    selectedDay,
    focusDay: state.focusDay && state.focusDay.startsWith(selectedDay.slice(0, 8)) ? state.focusDay : selectedDay,
    focusMonth: state.focusMonth ?? month,
    months: monthCells,
    leadingBlanks: localDate(year, month, 1).getDay(),
    days: dayCells,
    weekdays: weekdayNames(),
    dayTitle: dayTitle(selectedDay),
    rows: isToday ? todayRows(selectedBlocks) : groupedRows(selectedBlocks),
  };
}
