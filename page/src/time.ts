// Instants arrive from native records as integers of milliseconds since the
// Unix epoch; older records may carry them as decimal text or as date text.

/** Milliseconds since the epoch, or null when the value holds no time. */
export function readTime(value: unknown): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) && value !== 0 ? value : null;
  }
  if (typeof value !== 'string' || value.trim() === '') return null;
  const numeric = Number(value);
  if (Number.isFinite(numeric)) {
    // "0" and other numbers that are not above zero are not instants; handing
    // them to Date.parse would turn "0" into the year 2000.
    return numeric > 0 ? numeric : null;
  }
  const parsed = Date.parse(value);
  return Number.isNaN(parsed) || parsed === 0 ? null : parsed;
}

/** Milliseconds left until `endAt`, never below zero. */
export function remainingMs(endAt: unknown, now: number): number {
  const end = readTime(endAt) ?? 0;
  return Math.max(0, end - now);
}

const pad2 = (n: number): string => String(n).padStart(2, '0');

/** "h:mm:ss" from one hour on, "m:ss" below; seconds are rounded up. */
export function formatRemaining(ms: number): string {
  const total = Math.ceil(Math.max(0, ms) / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  if (hours > 0) return `${hours}:${pad2(minutes)}:${pad2(seconds)}`;
  return `${minutes}:${pad2(seconds)}`;
}

/** Local calendar date as "YYYY-MM-DD". */
export function dateKey(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** Local calendar month as "YYYY-MM". */
export function monthKey(date: Date): string {
  return dateKey(date).slice(0, 7);
}

/** Date key of a calendar day given as year, month (0 to 11) and day. */
export function dayKey(year: number, month: number, day: number): string {
  return `${String(year).padStart(4, '0')}-${pad2(month + 1)}-${pad2(day)}`;
}

/** The calendar day a date key names, at local midnight. */
export function parseDateKey(key: string): { year: number; month: number; day: number } | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!match) return null;
  return { year: Number(match[1]), month: Number(match[2]) - 1, day: Number(match[3]) };
}

let timeOfDay: Intl.DateTimeFormat | undefined; // made once, as the calendar's formats

/** Time of day with a two-digit hour and minute, or "--:--" without a time. */
export function formatTimeOfDay(ms: number | null): string {
  if (ms === null) return '--:--';
  timeOfDay ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  return timeOfDay.format(new Date(ms));
}
