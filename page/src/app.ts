// The status page's behaviour over a document: its refresh, its countdown and
// its controls. main.ts starts it on the window's document and decides when to
// refresh; the unit tests drive it on their own.
//
// Focus is never dropped to the body: the grids are redrawn from markup, so
// after each redraw the grid that held focus gives it to its current cell, and
// a command that disappears (Abandon) hands it to the status heading.

import { errorText, invoke } from './bridge';
import { buildCalendar, localDate, type CalendarState } from './calendar';
import { setAttribute, setHidden, setMarkup, setText } from './dom';
import { escapeHtml } from './escape';
import { dayEventsHtml, dayGridHtml, MONTHS_PER_ROW, monthGridHtml } from './markup';
import { asRecord, statusEvents } from './records';
import {
  ABANDON_FAILED,
  ABANDON_QUESTION,
  bridgeNote,
  countdownMs,
  EXTENSION_UNAVAILABLE,
  extensionLine,
  hasSession,
  OPEN_EXTENSION_FAILED,
  sessionAnnouncement,
  sessionId,
  statusPanel,
  UNREACHABLE_STATUS,
} from './status';
import { dateKey, parseDateKey } from './time';

/** How often the page reads the status when the window has told it nothing. */
export const REREAD_MS = 30_000;
/** The event the window fires when the state, the session or the extension line changed. */
export const CHANGED_EVENT = 'quillaven:changed';

function element<T extends HTMLElement = HTMLElement>(root: ParentNode, hook: string): T {
  const found = root.querySelector<T>(`[${hook}]`);
  if (!found) throw new Error(`missing element [${hook}]`);
  return found;
}

export interface StatusPage {
  /** Asks for the extension and the agent's status and shows them; settles once the status is shown. */
  refresh(): Promise<void>;
  /** Redraws the countdown; the milliseconds until it next changes, or null when nothing counts down. */
  tick(): number | null;
}

/** Where an arrow, Home, End or Page key moves in a grid; null for any other key. */
export type GridMove = { by: number } | { edge: 'start' | 'end' } | { page: number };

export function gridMove(key: string, rowLength: number): GridMove | null {
  switch (key) {
    case 'ArrowLeft':
      return { by: -1 };
    case 'ArrowRight':
      return { by: 1 };
    case 'ArrowUp':
      return { by: -rowLength };
    case 'ArrowDown':
      return { by: rowLength };
    case 'Home':
      return { edge: 'start' };
    case 'End':
      return { edge: 'end' };
    case 'PageUp':
      return { page: -1 };
    case 'PageDown':
      return { page: 1 };
    default:
      return null;
  }
}

/** The day a move reaches from `key`; days beyond the month lead into the next or previous one. */
export function movedDay(key: string, move: GridMove): string {
  const day = parseDateKey(key);
  if (!day) return key;
  const length = (year: number, month: number) => localDate(year, month + 1, 0).getDate();
  if ('by' in move) return dateKey(localDate(day.year, day.month, day.day + move.by));
  if ('page' in move) {
    const first = localDate(day.year, day.month + move.page, 1);
    const last = length(first.getFullYear(), first.getMonth());
    return dateKey(localDate(first.getFullYear(), first.getMonth(), Math.min(day.day, last)));
  }
  // The row is the week, cut to the month.
  const weekday = localDate(day.year, day.month, day.day).getDay();
  const target = move.edge === 'start' ? day.day - weekday : day.day + 6 - weekday;
  return dateKey(localDate(day.year, day.month, Math.min(Math.max(target, 1), length(day.year, day.month))));
}

/** The month (as year and 0-11) a move reaches in the month grid; Page keys move a year. */
export function movedMonth(year: number, month: number, move: GridMove): { year: number; month: number } {
  let index = year * 12 + month;
  if ('by' in move) index += move.by;
  else if ('page' in move) index += 12 * move.page;
  else index += move.edge === 'start' ? -(month % MONTHS_PER_ROW) : MONTHS_PER_ROW - 1 - (month % MONTHS_PER_ROW);
  return { year: Math.floor(index / 12), month: ((index % 12) + 12) % 12 };
}

const isBusy = (button: HTMLElement): boolean => button.getAttribute('aria-disabled') === 'true';

// Pending commands stay focusable: a disabled button would push focus to the body.
function setBusy(button: HTMLElement, busy: boolean): void {
  if (busy) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
}

export function startStatusPage(root: Document): StatusPage {
  const ui = {
    title: element(root, 'data-title'),
    detail: element(root, 'data-detail'),
    note: element(root, 'data-session-note'),
    lockNote: element(root, 'data-lock-note'),
    blocked: element(root, 'data-blocked'),
    blockedList: element(root, 'data-blocked-list'),
    bridgeNote: element(root, 'data-bridge-note'),
    openDashboard: element<HTMLButtonElement>(root, 'data-open-dashboard'),
    abandon: element<HTMLButtonElement>(root, 'data-abandon'),
    feedback: element(root, 'data-dashboard-feedback'),
    announcer: element(root, 'data-announcer'),
    today: element<HTMLButtonElement>(root, 'data-calendar-today'),
    prevYear: element<HTMLButtonElement>(root, 'data-calendar-prev-year'),
    year: element(root, 'data-calendar-year'),
    nextYear: element<HTMLButtonElement>(root, 'data-calendar-next-year'),
    monthGrid: element(root, 'data-month-grid'),
    dayGrid: element(root, 'data-day-grid'),
    dayTitle: element(root, 'data-day-title'),
    dayEvents: element(root, 'data-day-events'),
  };

  const started = new Date();
  const page = {
    lastStatus: null as unknown,
    /** performance.now() when lastStatus arrived: the countdown runs from there. */
    receivedAt: 0,
    /** The session shown, once a status has been read (undefined before). */
    shownSession: undefined as string | null | undefined,
    abandoning: false,
    extensionInstalled: false,
    calendar: {
      year: started.getFullYear(),
      month: started.getMonth(),
      selectedDay: dateKey(started),
    } as CalendarState,
    // Answers older than the newest one shown are dropped.
    asked: { extension: 0, status: 0 },
    shown: { extension: 0, status: 0 },
  };

  const focusedGrid = (): HTMLElement | null =>
    [ui.monthGrid, ui.dayGrid].find((grid) => grid.contains(root.activeElement)) ?? null;

  function focusCell(grid: HTMLElement): void {
    const cell = grid.querySelector<HTMLElement>('[tabindex="0"]');
    if (cell && root.activeElement !== cell) cell.focus();
  }

  function renderCalendar(status: unknown, keepFocusIn: HTMLElement | null = focusedGrid()): void {
    const view = buildCalendar(statusEvents(asRecord(status)), page.calendar, Date.now());
    page.calendar.selectedDay = view.selectedDay;
    setText(ui.year, String(view.year));
    setAttribute(ui.monthGrid, 'aria-label', `Months of ${view.year}`);
    setAttribute(ui.dayGrid, 'aria-label', view.monthTitle);
    setMarkup(ui.monthGrid, monthGridHtml(view));
    setMarkup(ui.dayGrid, dayGridHtml(view));
    setText(ui.dayTitle, view.dayTitle);
    setMarkup(ui.dayEvents, dayEventsHtml(view));
    if (keepFocusIn) focusCell(keepFocusIn);
  }

  function renderStatus(status: unknown): void {
    const panel = statusPanel(status, Date.now(), performance.now() - page.receivedAt);
    setText(ui.title, panel.title);
    setText(ui.detail, panel.detail);
    // A timer is not read out at each second; other details are plain text.
    setAttribute(ui.detail, 'role', panel.counting ? 'timer' : null);
    setText(ui.note, panel.note);
    setText(ui.lockNote, panel.lock);
    setHidden(ui.lockNote, panel.lock === '');
    setMarkup(ui.blockedList, panel.blocked.map((label) => `<li>${escapeHtml(label)}</li>`).join(''));
    setHidden(ui.blocked, panel.blocked.length === 0);

    const abandonHadFocus = root.activeElement === ui.abandon;
    setHidden(ui.abandon, !panel.showAbandon);
    if (abandonHadFocus && ui.abandon.hidden) ui.title.focus();

    const bridge = bridgeNote(status);
    setText(ui.bridgeNote, bridge);
    setHidden(ui.bridgeNote, bridge === '');

    // An agent that did not answer says nothing about its session.
    if (asRecord(status)?.ok !== false) {
      const id = sessionId(status);
      if (page.shownSession !== undefined) {
        const said = sessionAnnouncement(page.shownSession, id, panel.title, page.abandoning);
        if (said) setText(ui.announcer, said);
      }
      page.shownSession = id;
    }
    renderCalendar(status);
  }

  async function refreshExtension(): Promise<void> {
    const asked = ++page.asked.extension;
    let line: string;
    try {
      const result = asRecord(await invoke('extension_status'));
      page.extensionInstalled = result?.installed === true;
      line = extensionLine(page.extensionInstalled);
    } catch {
      page.extensionInstalled = false;
      line = EXTENSION_UNAVAILABLE;
    }
    if (asked < page.shown.extension) return;
    page.shown.extension = asked;
    setText(ui.feedback, line);
  }

  async function refresh(): Promise<void> {
    // The extension's answer may take a while (it reads the browser's
    // profiles); the status is not held up by it.
    void refreshExtension();
    const asked = ++page.asked.status;
    let status: unknown;
    try {
      status = await invoke('agent_status');
    } catch (error) {
      console.error(error);
      status = null;
    }
    if (asked < page.shown.status) return;
    page.shown.status = asked;
    page.lastStatus = status;
    page.receivedAt = performance.now();
    renderStatus(status ?? UNREACHABLE_STATUS);
  }

  function tick(): number | null {
    const elapsed = performance.now() - page.receivedAt;
    setText(ui.detail, statusPanel(page.lastStatus ?? UNREACHABLE_STATUS, Date.now(), elapsed).detail);
    const left = countdownMs(page.lastStatus, Date.now(), elapsed);
    // Wake just after the shown second turns; at zero the window's next news ends it.
    return left === null || left <= 0 ? null : (left % 1000) + 5;
  }

  ui.today.addEventListener('click', () => {
    const now = new Date();
    page.calendar = { year: now.getFullYear(), month: now.getMonth(), selectedDay: dateKey(now) };
    renderCalendar(page.lastStatus);
  });

  function moveYear(step: number): void {
    page.calendar = { ...page.calendar, year: page.calendar.year + step, selectedDay: null, focusDay: null };
    renderCalendar(page.lastStatus);
  }
  ui.prevYear.addEventListener('click', () => moveYear(-1));
  ui.nextYear.addEventListener('click', () => moveYear(1));

  function selectMonth(index: number): void {
    page.calendar = { ...page.calendar, month: index, selectedDay: null, focusDay: null, focusMonth: index };
    renderCalendar(page.lastStatus, ui.monthGrid);
  }

  function selectDay(key: string): void {
    page.calendar = { ...page.calendar, selectedDay: key, focusDay: key };
    renderCalendar(page.lastStatus, ui.dayGrid);
  }

  ui.monthGrid.addEventListener('click', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-month]');
    if (cell) selectMonth(Number(cell.dataset.month));
  });

  ui.dayGrid.addEventListener('click', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-day]');
    if (cell?.dataset.day) selectDay(cell.dataset.day);
  });

  // Wherever focus lands in a grid (a click, a screen reader's cursor) becomes its tab stop.
  ui.monthGrid.addEventListener('focusin', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-month]');
    if (cell) page.calendar.focusMonth = Number(cell.dataset.month);
  });
  ui.dayGrid.addEventListener('focusin', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-day]');
    if (cell?.dataset.day) page.calendar.focusDay = cell.dataset.day;
  });

  ui.monthGrid.addEventListener('keydown', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-month]');
    if (!cell) return;
    const index = Number(cell.dataset.month);
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      selectMonth(index);
      return;
    }
    const move = gridMove(event.key, MONTHS_PER_ROW);
    if (!move) return;
    event.preventDefault();
    const to = movedMonth(page.calendar.year, index, move);
    const yearChanged = to.year !== page.calendar.year;
    page.calendar = {
      ...page.calendar,
      year: to.year,
      focusMonth: to.month,
      ...(yearChanged ? { selectedDay: null, focusDay: null } : {}),
    };
    renderCalendar(page.lastStatus, ui.monthGrid);
  });

  ui.dayGrid.addEventListener('keydown', (event) => {
    const cell = (event.target as Element).closest<HTMLElement>('[data-day]');
    if (!cell?.dataset.day) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      selectDay(cell.dataset.day);
      return;
    }
    const move = gridMove(event.key, 7);
    if (!move) return;
    event.preventDefault();
    const target = movedDay(cell.dataset.day, move);
    const day = parseDateKey(target);
    if (!day) return;
    const sameMonth = day.year === page.calendar.year && day.month === page.calendar.month;
    page.calendar = sameMonth
      ? { ...page.calendar, focusDay: target }
      : { year: day.year, month: day.month, selectedDay: null, focusDay: target, focusMonth: day.month };
    renderCalendar(page.lastStatus, ui.dayGrid);
  });

  ui.openDashboard.addEventListener('click', async () => {
    if (isBusy(ui.openDashboard)) return;
    setBusy(ui.openDashboard, true);
    try {
      await invoke('open_dashboard');
    } catch (error) {
      console.error(error);
      ui.feedback.textContent = OPEN_EXTENSION_FAILED;
    } finally {
      setBusy(ui.openDashboard, false);
    }
  });

  ui.abandon.addEventListener('click', async () => {
    if (isBusy(ui.abandon) || !hasSession(page.lastStatus)) return;
    if (!window.confirm(ABANDON_QUESTION)) return;
    setBusy(ui.abandon, true);
    // Set before the call: the window's word that the session changed may come first.
    page.abandoning = true;
    try {
      await invoke('abandon_focus');
      await refresh();
    } catch (error) {
      console.error(error);
      window.alert(ABANDON_FAILED + errorText(error));
    } finally {
      page.abandoning = false;
      setBusy(ui.abandon, false);
    }
  });

  return { refresh, tick };
}
