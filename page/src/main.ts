import './style.css';
import { errorText, invoke } from './bridge';
import { buildCalendar, type CalendarState } from './calendar';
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

const REFRESH_MS = 1000;

function element<T extends HTMLElement = HTMLElement>(hook: string): T {
  const found = document.querySelector<T>(`[${hook}]`);
  if (!found) throw new Error(`missing element [${hook}]`);
  return found;
}

const ui = {
  title: element('data-title'),
  detail: element('data-detail'),
  note: element('data-session-note'),
  bridgeNote: element('data-bridge-note'),
  openDashboard: element<HTMLButtonElement>('data-open-dashboard'),
  abandon: element<HTMLButtonElement>('data-abandon'),
  feedback: element('data-dashboard-feedback'),
  today: element<HTMLButtonElement>('data-calendar-today'),
  prevYear: element<HTMLButtonElement>('data-calendar-prev-year'),
  year: element('data-calendar-year'),
  nextYear: element<HTMLButtonElement>('data-calendar-next-year'),
  monthGrid: element('data-month-grid'),
  dayGrid: element('data-day-grid'),
  dayTitle: element('data-day-title'),
  dayEvents: element('data-day-events'),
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

function renderCalendar(status: unknown): void {
  const view = buildCalendar(statusEvents(asRecord(status)), page.calendar, Date.now());
  page.calendar.selectedDay = view.selectedDay;
  ui.year.textContent = String(view.year);
  ui.monthGrid.innerHTML = monthGridHtml(view);
  ui.dayGrid.innerHTML = dayGridHtml(view);
  ui.dayTitle.textContent = view.dayTitle;
  ui.dayEvents.innerHTML = dayEventsHtml(view);
}

function renderStatus(status: unknown): void {
  const panel = statusPanel(status, Date.now());
  ui.title.textContent = panel.title;
  ui.detail.textContent = panel.detail;
  ui.note.textContent = panel.note;
  ui.abandon.hidden = !panel.showAbandon;
  const bridge = bridgeNote(status);
  ui.bridgeNote.textContent = bridge;
  ui.bridgeNote.hidden = bridge === '';
  renderCalendar(status);
}

async function refresh(): Promise<void> {
  try {
    const result = asRecord(await invoke('extension_status'));
    page.extensionInstalled = result?.installed === true;
    ui.feedback.textContent = extensionLine(page.extensionInstalled);
  } catch {
    page.extensionInstalled = false;
    ui.feedback.textContent = EXTENSION_UNAVAILABLE;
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

void refresh();
setInterval(() => void refresh(), REFRESH_MS);
