// Markup of the calendar's generated parts. Every text that comes from a
// record, and every month name, goes through escapeHtml.

import type { CalendarView, DayRow } from './calendar';
import { escapeHtml } from './escape';

export const NO_BLOCKS = 'No desktop app blocks on this day.';

const classes = (...names: Array<string | false>): string => names.filter(Boolean).join(' ');

export function monthGridHtml(view: CalendarView): string {
  return view.months
    .map(
      (cell) =>
        `<button type="button" class="${classes('month', cell.selected && 'is-selected', cell.count > 0 && 'has-blocks')}"` +
        ` data-month="${cell.index}" aria-pressed="${cell.selected}">` +
        `<span class="month-name">${escapeHtml(cell.name)}</span>` +
        `<span class="month-count">${cell.count}</span></button>`,
    )
    .join('');
}

export function dayGridHtml(view: CalendarView): string {
  const blanks = '<span class="day-blank" aria-hidden="true"></span>'.repeat(view.leadingBlanks);
  const days = view.days
    .map(
      (cell) =>
        `<button type="button" class="${classes('day', cell.selected && 'is-selected', cell.count > 0 && 'has-blocks')}"` +
        ` data-day="${cell.key}" aria-pressed="${cell.selected}" aria-label="${escapeHtml(cell.label)}">` +
        `<span class="day-number">${cell.day}</span>` +
        (cell.count > 0 ? `<span class="day-count">${cell.count}</span>` : '') +
        `</button>`,
    )
    .join('');
  return blanks + days;
}

function rowHtml(row: DayRow): string {
  if (row.kind === 'event') {
    return (
      `<li class="day-row"><span class="row-name">${escapeHtml(row.name)}</span>` +
      `<span class="row-meta">${escapeHtml(row.action)}</span>` +
      `<span class="row-meta row-time">${escapeHtml(row.time)}</span></li>`
    );
  }
  return (
    `<li class="day-row"><span class="row-name">${escapeHtml(row.name)}</span>` +
    `<span class="row-meta">${escapeHtml(row.count)}</span></li>`
  );
}

export function dayEventsHtml(view: CalendarView): string {
  if (view.rows.length === 0) return `<p class="day-empty">${NO_BLOCKS}</p>`;
  return `<ul class="day-rows">${view.rows.map(rowHtml).join('')}</ul>`;
}
