import { asRecord, pick, sceneName, statusSession, text, type JsonRecord } from './records';
import { formatRemaining, remainingMs } from './time';

export interface StatusPanel {
  title: string;
  detail: string;
  note: string;
  showAbandon: boolean;
}

export const WAITING_NOTE = 'Waiting for a focus session. Start a session from the Chrome extension.';

/** The texts of the status panel for one status report at `now`. */
export function statusPanel(statusValue: unknown, now: number): StatusPanel {
  const status = asRecord(statusValue);
  const session = statusSession(status);
  if (!session) {
    return {
      title: 'Desktop protection',
      detail: status && pick(status, 'ok', 'ok') === false ? 'Not responding' : 'Ready ✓',
      note: WAITING_NOTE,
      showAbandon: false,
    };
  }
  const task = text(pick(session, 'task', 'task'));
  return {
    title: sceneName(status, session) || 'Focus',
    detail: `${formatRemaining(remainingMs(pick(session, 'end_at', 'endAt'), now))} remaining`,
    note: `Task: ${task || 'Protecting your focus.'}`,
    showAbandon: pick(status, 'can_quit', 'canQuit') === true,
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

export const EXTENSION_UNAVAILABLE = 'Browser extension status unavailable.';
export const OPEN_EXTENSION_FAILED = 'Could not open the browser extension.';
export const ABANDON_QUESTION = 'End the current focus session?';
export const ABANDON_FAILED = 'Could not abandon focus session. ';

/** The status rendered after `agent_status` failed. */
export const UNREACHABLE_STATUS: JsonRecord = { ok: false, events: [] };
