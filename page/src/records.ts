// Reading the native records. Every key is also accepted in lower snake case,
// and the snake-case form is read first, so records written by older agents
// still show up.

export type JsonRecord = Record<string, unknown>;

export function asRecord(value: unknown): JsonRecord | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonRecord) : null;
}

/** The value under `snake`, else under `camel`; null and missing count as absent. */
export function pick(record: JsonRecord | null | undefined, snake: string, camel: string): unknown {
  if (!record) return undefined;
  const first = record[snake];
  if (first !== undefined && first !== null) return first;
  const second = record[camel];
  return second === null ? undefined : second;
}

export function text(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

export function statusSession(status: JsonRecord | null): JsonRecord | null {
  return asRecord(pick(status, 'session', 'session'));
}

export function statusEvents(status: JsonRecord | null): JsonRecord[] {
  const events = pick(status, 'events', 'events');
  if (!Array.isArray(events)) return [];
  return events.map(asRecord).filter((event): event is JsonRecord => event !== null);
}

export function sceneName(status: JsonRecord | null, session: JsonRecord | null): string {
  return text(pick(status, 'scene_name', 'scene_name') ?? pick(session, 'scene_name', 'sceneName'));
}

export function eventTargetType(event: JsonRecord): string {
  return text(pick(event, 'target_type', 'targetType'));
}

export function eventAction(event: JsonRecord): string {
  return text(pick(event, 'action', 'action'));
}

export function eventCreatedAt(event: JsonRecord): unknown {
  return pick(event, 'created_at', 'createdAt');
}

/** Only applications that were acted on count as blocks; abandons never do. */
export function isAppBlock(event: JsonRecord): boolean {
  return eventTargetType(event).toLowerCase() === 'app' && eventAction(event).toLowerCase() !== 'abandoned';
}

export function displayName(event: JsonRecord): string {
  return text(pick(event, 'target_name', 'targetName')) || text(event['raw_value']) || 'Blocked app';
}

export function actionLabel(action: string): string {
  const lower = action.toLowerCase();
  switch (lower) {
    case '':
    case 'closed':
    case 'blocked':
    case 'killed':
      return 'Blocked';
    case 'detected':
      return 'Detected';
    case 'abandoned':
      return 'Abandoned';
    default:
      return action.charAt(0).toUpperCase() + action.slice(1);
  }
}
