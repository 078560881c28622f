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

/**
 * A cell's name and its look at once: `label` (the words before the count,
 * drawn or only spoken) on its first line, the count below it. The cells lay
 * out their children as blocks, and a screen reader puts a space between
 * blocks, so the comma goes at the end of the first line and the count's
 * word inside the second.
 */
function cellHtml(label: string, count: number, lineClass: string, countClass: string): string {
  if (count === 0) return `<span class="${lineClass}">${label}${spoken(', no blocks')}</span>`;
  return (
    `<span class="${lineClass}">${label}${spoken(', ')}</span>` +
    `<span class="${countClass}">${count}${spoken(blockCount(count).slice(String(count).length))}</span>`
  );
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
      `${cellHtml(escapeHtml(cell.name), cell.count, 'month-name', 'month-count')}</div>`,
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
      cellHtml(
        cell.date.map((part) => (part.shown ? `<span class="day-number">${escapeHtml(part.text)}</span>` : spoken(part.text))).join(''),
        cell.count,
        'day-date',
        'day-count',
      ) +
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
