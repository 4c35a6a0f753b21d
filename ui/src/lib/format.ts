// Shared text formatting. Byte sizes step by 1024; durations are milliseconds.

/** Compact size used by the traffic table and body viewers: B, KB (1 decimal), MB (1 decimal). */
export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatBytes(n: number | null | undefined): string {
  if (n == null) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(2)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms == null) return '—';
  if (ms < 1000) return `${Math.round(ms)}ms`;
  return `${(ms / 1000).toFixed(2)}s`;
}

export function formatPercent(value: number | null | undefined, signed = true): string {
  if (value == null) return 'n/a';
  return `${signed && value > 0 ? '+' : ''}${value.toFixed(1)}%`;
}

/** Local time of day, 24-hour, two-digit fields. */
export function formatTime(text: string | null | undefined): string {
  if (!text) return '—';
  return new Date(text).toLocaleTimeString(undefined, {
    hour12: false,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

/** Local 24-hour time with milliseconds, for the moment a request started. */
export function formatTimeWithMillis(text: string): string {
  return new Date(text).toLocaleTimeString(undefined, {
    hour12: false,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 3,
  });
}

// How the two roads answer a command the back end does not have: the bridge's "Unknown command:
// {name}" and the desktop shell's "Command {name} not found".
const UNKNOWN_COMMAND = /^(Unknown command: \S+|Command \S+ not found)$/;

// The bridge's answer to arguments it could not read: its sentence says nothing, the reader's
// detail says what was wrong.
const INVALID_REQUEST = 'Invalid request.';

/** A detail that reads as a sentence of its own: a capital first, a full stop last. */
function isSentence(text: string): boolean {
  return /^[A-Z][\s\S]*\.$/.test(text);
}

/**
 * The text to show for a failure: a command error's message, or the caught value as text. A command
 * the back end does not have yet says so plainly. Arguments the bridge could not read are never shown
 * as a bare "Invalid request.": their detail is the sentence when it is one ("The list `headers` has
 * more than 10,000 entries; the limit is 10,000."), and follows it otherwise. A page that shows the
 * detail on a line of its own passes `detailShown`.
 */
export function errorMessage(error: unknown, { detailShown = false }: { detailShown?: boolean } = {}): string {
  const text =
    error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string'
      ? (error as { message: string }).message
      : String(error);
  if (UNKNOWN_COMMAND.test(text)) return `This is not available yet in this version (${text}).`;
  const detail = errorReason(error);
  if (text !== INVALID_REQUEST || detail === null || detailShown) return text;
  return isSentence(detail) ? detail : `Invalid request: ${detail}`;
}

/** Why a command refused, beside its sentence (the command error's technical detail), or null. */
export function errorReason(error: unknown): string | null {
  const detail =
    error !== null && typeof error === 'object' ? (error as { technical_detail?: unknown }).technical_detail : undefined;
  return typeof detail === 'string' && detail !== '' ? detail : null;
}

/** "{n}ms" with the number rounded to a whole millisecond, or the fallback when absent. */
export function formatMs(ms: number | null | undefined, fallback = ''): string {
  return ms == null ? fallback : `${Math.round(ms)}ms`;
}

/** A count with its noun in agreement: "1 request", "2 requests", "1,234 requests". */
export function countText(n: number, noun: string, plural = `${noun}s`): string {
  return `${n.toLocaleString()} ${n === 1 ? noun : plural}`;
}
