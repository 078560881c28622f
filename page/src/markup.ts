// Markup of the calendar's generated parts. Every text that comes from a
// record, and every name from the locale, goes through escapeHtml.
//
// Both calendars are ARIA grids with one tab stop each (roving tabindex): the
// cell with tabindex="0" is where Tab lands and where the arrow keys start.

import { blockCount, type CalendarView, type DayRow } from './calendar';
import { escapeHtml } from './escape';

export const NO_BLOCKS = 'No desktop app blocks on this day.';
/** Months per row of the month grid, as drawn and as the arrow keys walk it. */
export const MONTHS_PER_ROW = 3;

const classes = (...names: Array<string | false>): string => names.filter(Boolean).join(' ');
// Words a screen reader reads inside a cell's name but the grid does not show.
// Inline and of no size, so the name reads as one phrase ("Monday, March 3,
// 2025"); a positioned element would be read as a separate piece.
const spoken = (text: string): string => (text ? `<span class="spoken">${escapeHtml(text)}</span>` : '');

/** The count as shown (only when there are blocks) inside the words read around it. */
function countHtml(count: number, className: string): string {
  if (count === 0) return spoken(', no blocks');
  return spoken(', ') + `<span class="${className}">${count}</span>` + spoken(blockCount(count).slice(String(count).length));
}

function rows(cells: string[], size: number): string {
  let html = '';
  for (let start = 0; start < cells.length; start += size) {
    html += `<div role="row" class="grid-row">${cells.slice(start, start + size).join('')}</div>`;
  }
  return html;
}

export function monthGridHtml(view: CalendarView): string {
  const cells = view.months.map(
    (cell) =>
      `<div role="gridcell" class="${classes('month', cell.selected && 'is-selected', cell.count > 0 && 'has-blocks')}"` +
      ` data-month="${cell.index}" tabindex="${cell.index === view.focusMonth ? 0 : -1}" aria-selected="${cell.selected}">` +
      `<span class="month-name">${escapeHtml(cell.name)}</span>${countHtml(cell.count, 'month-count')}</div>`,
  );
  return rows(cells, MONTHS_PER_ROW);
}

export function dayGridHtml(view: CalendarView): string {
  const header =
    '<div role="row" class="grid-row weekdays">' +
    view.weekdays
      .map(
        (name) =>
          `<span role="columnheader" class="weekday"><span aria-hidden="true">${escapeHtml(name.short)}</span>` +
          `<span class="sr-only">${escapeHtml(name.long)}</span></span>`,
      )
      .join('') +
    '</div>';
  const blanks = Array.from({ length: view.leadingBlanks }, () => '<span role="gridcell" class="day-blank"></span>');
  const days = view.days.map(
    (cell) =>
      `<div role="gridcell" class="${classes('day', cell.selected && 'is-selected', cell.count > 0 && 'has-blocks', cell.today && 'is-today')}"` +
      ` data-day="${cell.key}" tabindex="${cell.key === view.focusDay ? 0 : -1}" aria-selected="${cell.selected}"` +
      `${cell.today ? ' aria-current="date"' : ''}>` +
      cell.date.map((part) => (part.shown ? `<span class="day-number">${escapeHtml(part.text)}</span>` : spoken(part.text))).join('') +
      countHtml(cell.count, 'day-count') +
      `</div>`,
  );
  const cells = [...blanks, ...days];
  while (cells.length % 7 !== 0) cells.push('<span role="gridcell" class="day-blank"></span>');
  return header + rows(cells, 7);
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
