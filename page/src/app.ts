// The status page's behaviour over a document: its refresh and its controls.
// main.ts starts it on the window's document; the unit tests on their own.

import { errorText, invoke } from './bridge';
import { buildCalendar, type CalendarState } from './calendar';
import { setHidden, setMarkup, setText } from './dom';
import { dayEventsHtml, dayGridHtml, monthGridHtml } from './markup';
import { asRecord, statusEvents } from './records';
import {
  ABANDON_FAILED,
  ABANDON_QUESTION,
  bridgeNote,
  EXTENSION_UNAVAILABLE,
  extensionLine,
  hasSession,
  OPEN_EXTENSION_FAILED,
  statusPanel,
  UNREACHABLE_STATUS,
} from './status';
import { dateKey } from './time';

export const REFRESH_MS = 1000;

function element<T extends HTMLElement = HTMLElement>(root: ParentNode, hook: string): T {
  const found = root.querySelector<T>(`[${hook}]`);
  if (!found) throw new Error(`missing element [${hook}]`);
  return found;
}

export interface StatusPage {
  /** Asks for the extension and the agent's status and shows them. */
  refresh(): Promise<void>;
}

export function startStatusPage(root: Document): StatusPage {
  const ui = {
    title: element(root, 'data-title'),
    detail: element(root, 'data-detail'),
    note: element(root, 'data-session-note'),
    bridgeNote: element(root, 'data-bridge-note'),
    openDashboard: element<HTMLButtonElement>(root, 'data-open-dashboard'),
    abandon: element<HTMLButtonElement>(root, 'data-abandon'),
    feedback: element(root, 'data-dashboard-feedback'),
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
    extensionInstalled: false,
    calendar: {
      year: started.getFullYear(),
      month: started.getMonth(),
      selectedDay: dateKey(started),
    } as CalendarState,
  };

  // Every second this runs again; only what differs from what is shown is written.
  function renderCalendar(status: unknown): void {
    const view = buildCalendar(statusEvents(asRecord(status)), page.calendar, Date.now());
    page.calendar.selectedDay = view.selectedDay;
    setText(ui.year, String(view.year));
    setMarkup(ui.monthGrid, monthGridHtml(view));
    setMarkup(ui.dayGrid, dayGridHtml(view));
    setText(ui.dayTitle, view.dayTitle);
    setMarkup(ui.dayEvents, dayEventsHtml(view));
  }

  function renderStatus(status: unknown): void {
    const panel = statusPanel(status, Date.now());
    setText(ui.title, panel.title);
    setText(ui.detail, panel.detail);
    setText(ui.note, panel.note);
    setHidden(ui.abandon, !panel.showAbandon);
    const bridge = bridgeNote(status);
    setText(ui.bridgeNote, bridge);
    setHidden(ui.bridgeNote, bridge === '');
    renderCalendar(status);
  }

  async function refresh(): Promise<void> {
    try {
      const result = asRecord(await invoke('extension_status'));
      page.extensionInstalled = result?.installed === true;
      setText(ui.feedback, extensionLine(page.extensionInstalled));
    } catch {
      page.extensionInstalled = false;
      setText(ui.feedback, EXTENSION_UNAVAILABLE);
    }

    try {
      page.lastStatus = await invoke('agent_status');
      renderStatus(page.lastStatus);
    } catch (error) {
      console.error(error);
      page.lastStatus = null;
      renderStatus(UNREACHABLE_STATUS);
    }
  }

  ui.today.addEventListener('click', () => {
    const now = new Date();
    page.calendar = { year: now.getFullYear(), month: now.getMonth(), selectedDay: dateKey(now) };
    renderCalendar(page.lastStatus);
  });

  function moveYear(step: number): void {
    page.calendar = { ...page.calendar, year: page.calendar.year + step, selectedDay: null };
    renderCalendar(page.lastStatus);
  }
  ui.prevYear.addEventListener('click', () => moveYear(-1));
  ui.nextYear.addEventListener('click', () => moveYear(1));

  ui.monthGrid.addEventListener('click', (event) => {
    const button = (event.target as Element).closest<HTMLElement>('[data-month]');
    if (!button) return;
    page.calendar = { ...page.calendar, month: Number(button.dataset.month), selectedDay: null };
    renderCalendar(page.lastStatus);
  });

  ui.dayGrid.addEventListener('click', (event) => {
    const button = (event.target as Element).closest<HTMLElement>('[data-day]');
    if (!button?.dataset.day) return;
    page.calendar = { ...page.calendar, selectedDay: button.dataset.day };
    renderCalendar(page.lastStatus);
  });

  ui.openDashboard.addEventListener('click', async () => {
    ui.openDashboard.disabled = true;
    try {
      await invoke('open_dashboard');
    } catch (error) {
      console.error(error);
      ui.feedback.textContent = OPEN_EXTENSION_FAILED;
    } finally {
      ui.openDashboard.disabled = false;
    }
  });

  ui.abandon.addEventListener('click', async () => {
    if (!hasSession(page.lastStatus)) return;
    if (!window.confirm(ABANDON_QUESTION)) return;
    ui.abandon.disabled = true;
    try {
      await invoke('abandon_focus');
      await refresh();
    } catch (error) {
      console.error(error);
      window.alert(ABANDON_FAILED + errorText(error));
    } finally {
      ui.abandon.disabled = false;
    }
  });

  return { refresh };
}
