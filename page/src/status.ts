import { asRecord, pick, sceneName, statusSession, text, type JsonRecord } from './records';
import { formatRemaining, remainingMs } from './time';

export interface StatusPanel {
  title: string;
  detail: string;
  note: string;
  showAbandon: boolean;
  /** Whether the detail is a running countdown. */
  counting: boolean;
  /** Said only of a session that cannot be abandoned. */
  lock: string;
  /** Labels of the apps the session blocks. */
  blocked: string[];
}

export const LOCKED_NOTE = 'This session is locked: it cannot be abandoned before it ends.';

/**
 * Milliseconds left in the session: the report's `remainingMs` less the time
 * since it arrived (`elapsed`, from a clock the user cannot set), or, from an
 * agent that does not send it, the session's end less the wall clock.
 */
export function sessionRemaining(status: JsonRecord | null, session: JsonRecord, now: number, elapsed: number): number {
  const left = pick(status, 'remaining_ms', 'remainingMs');
  if (typeof left === 'number' && Number.isFinite(left)) return Math.max(0, left - elapsed);
  return remainingMs(pick(session, 'end_at', 'endAt'), now);
}

/** The session's milliseconds left at `now`, `elapsed` ms after the report arrived; null without a session. */
export function countdownMs(statusValue: unknown, now: number, elapsed: number): number | null {
  const status = asRecord(statusValue);
  const session = statusSession(status);
  return session ? sessionRemaining(status, session, now, elapsed) : null;
}

/** The labels of the status report's app rules, in their order, without blanks. */
export function ruleLabels(status: JsonRecord | null): string[] {
  const rules = pick(status, 'app_rules', 'appRules');
  if (!Array.isArray(rules)) return [];
  return rules.map((rule) => text(pick(asRecord(rule), 'label', 'label')).trim()).filter((label) => label !== '');
}

export const WAITING_NOTE = 'Waiting for a focus session. Start a session from the Chrome extension.';

/** The texts of the status panel for one status report at `now`, `elapsed` ms after it arrived. */
export function statusPanel(statusValue: unknown, now: number, elapsed = 0): StatusPanel {
  const status = asRecord(statusValue);
  const session = statusSession(status);
  if (!session) {
    return {
      title: 'Desktop protection',
      detail: status && pick(status, 'ok', 'ok') === false ? 'Not responding' : 'Ready ✓',
      note: WAITING_NOTE,
      showAbandon: false,
      counting: false,
      lock: '',
      blocked: [],
    };
  }
  const task = text(pick(session, 'task', 'task'));
  const locked = text(pick(session, 'force_level', 'forceLevel')).toLowerCase() === 'deadlock';
  return {
    title: sceneName(status, session) || 'Focus',
    detail: `${formatRemaining(sessionRemaining(status, session, now, elapsed))} remaining`,
    note: `Task: ${task || 'Protecting your focus.'}`,
    showAbandon: !locked && pick(status, 'can_quit', 'canQuit') === true,
    counting: true,
    lock: locked ? LOCKED_NOTE : '',
    blocked: ruleLabels(status),
  };
}

/**
 * The line that says the extension cannot reach this agent because its bridge
 * did not start: empty while the bridge listens (or is still starting).
 */
export function bridgeNote(statusValue: unknown): string {
  const status = asRecord(statusValue);
  if (!status) return '';
  const port = typeof status.port === 'number' ? status.port : 4517;
  switch (status.bridge) {
    case 'port-taken':
      return `Port ${port} is taken by another program, so the browser extension cannot reach this agent. Quit that program, then reopen Quillaven.`;
    case 'failed':
      return 'The connection for the browser extension could not be opened, so the extension cannot reach this agent.';
    default:
      return '';
  }
}

export function hasSession(statusValue: unknown): boolean {
  return statusSession(asRecord(statusValue)) !== null;
}

export function extensionLine(installed: boolean): string {
  return installed
    ? 'Browser extension connected ✓'
    : 'Browser extension not connected. Open the extension when you are ready.';
}

/** What is announced when the shown session changes; empty when nothing is. */
export function sessionAnnouncement(before: string | null, after: string | null, title: string, abandoned: boolean): string {
  if (before === after) return '';
  if (after !== null) return `Focus session started: ${title}.`;
  return abandoned ? 'Focus session abandoned.' : 'Focus session ended.';
}

export function sessionId(statusValue: unknown): string | null {
  const session = statusSession(asRecord(statusValue));
  return session ? text(pick(session, 'id', 'id')) || 'session' : null;
}

export const EXTENSION_UNAVAILABLE = 'Browser extension status unavailable.';
export const OPEN_EXTENSION_FAILED = 'Could not open the browser extension.';
export const ABANDON_QUESTION = 'End the current focus session?';
export const ABANDON_FAILED = 'Could not abandon focus session. ';

/** The status rendered after `agent_status` failed. */
export const UNREACHABLE_STATUS: JsonRecord = { ok: false, events: [] };
