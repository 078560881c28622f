// The only way the page reaches native code. The desktop shell installs
// `window.__quillavenInvoke` before any page script runs; it resolves with the
// command's JSON result or rejects with the error text.

declare global {
  interface Window {
    __quillavenInvoke?: (command: string) => Promise<unknown>;
  }
}

export type NativeCommand = 'extension_status' | 'agent_status' | 'open_dashboard' | 'abandon_focus';

export function invoke(command: NativeCommand): Promise<unknown> {
  const native = typeof window === 'undefined' ? undefined : window.__quillavenInvoke;
  if (typeof native !== 'function') {
    return Promise.reject(new Error('native bridge unavailable'));
  }
  try {
    return Promise.resolve(native(command));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The text of a rejected native call: the shell rejects with plain strings. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(error);
}
