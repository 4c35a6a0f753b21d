// The one road to the back end. Inside the desktop window the shell's in-page channel carries the
// call; in an ordinary browser the page came from the bridge, which answers POST /api/<command>.

export type CommandArgs = Record<string, unknown>;

export interface CommandError {
  message: string;
  technical_detail: string;
}

interface DesktopChannel {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
  /** The answer's JSON text, unparsed, as the body of a Response; rejects as `invoke` does. */
  invokeAnswer?(command: string, args: CommandArgs): Promise<Response>;
}

declare global {
  interface Window {
    __NORVANTA__?: DesktopChannel;
  }
}

function desktopChannel(): DesktopChannel | undefined {
  if (typeof window === 'undefined') return undefined;
  const channel = window.__NORVANTA__;
  return channel && typeof channel.invoke === 'function' ? channel : undefined;
}

/** Looked up at every call: the shell may install its channel after the script starts. */
export function isDesktopShell(): boolean {
  return desktopChannel() !== undefined;
}

/** What a command carries that may be too large for the bridge, and the bridge's limit for it. */
const LARGE_BODIES: Record<string, { what: string; limit: string }> = {
  import_har: { what: 'The HAR file is', limit: '200 MiB' },
  add_grpc_descriptor: { what: 'The descriptor file is', limit: '200 MiB' },
  send_composer_request: { what: 'The request to send is', limit: '200 MiB' },
  save_composer_request: { what: 'The request to save is', limit: '200 MiB' },
  update_saved_composer_request: { what: 'The request to save is', limit: '200 MiB' },
  import_curl_command: { what: 'The curl command to import is', limit: '200 MiB' },
  import_raw_http_request: { what: 'The raw request to import is', limit: '200 MiB' },
  set_traffic_notes: { what: 'The notes are', limit: '2 MiB' },
};

/** The sentence shown when the bridge refuses a body as too large (413), never its bare status text. */
export function tooLargeMessage(command: string): string {
  const known = LARGE_BODIES[command];
  return `${known?.what ?? 'This request is'} too large for the browser bridge: the limit is ${known?.limit ?? '2 MiB'}.`;
}

/** A command's answer from the bridge; a failure throws with the command error's message. */
async function bridgeAnswer(command: string, args?: CommandArgs, signal?: AbortSignal): Promise<Response> {
  const response = await fetch(`/api/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: args == null ? '{}' : JSON.stringify(args),
    signal,
  });
  if (response.status === 413) throw new Error(tooLargeMessage(command));
  if (response.status < 200 || response.status > 299) {
    let failure: { message?: unknown; technical_detail?: unknown };
    try {
      failure = (await response.json()) as { message?: unknown; technical_detail?: unknown };
    } catch {
      failure = { message: response.statusText };
    }
    const known = failure && typeof failure === 'object';
    const message = known && typeof failure.message === 'string' ? failure.message : response.statusText;
    // The detail travels with the error as on the desktop road, where the command error itself is thrown.
    const detail = known && typeof failure.technical_detail === 'string' ? { technical_detail: failure.technical_detail } : {};
    throw Object.assign(new Error(message), detail);
  }
  return response;
}

/**
 * The commands the back end runs on its few heavy-read threads (Performance's queries, session
 * analysis, reports, exports, the assistant, comparisons). The browser keeps six connections to the
 * bridge: were a page to send all its heavy reads at once they would hold every connection for
 * seconds, and nothing else the page asks for (the status, a listing) could even be sent.
 */
export const HEAVY_READS: ReadonlySet<string> = new Set([
  'get_performance_summary',
  'get_performance_timeseries',
  'list_slow_requests',
  'list_endpoint_stats',
  'list_host_stats',
  'list_error_groups',
  'get_waterfall',
  'get_critical_path',
  'list_request_dependencies',
  'detect_retries',
  'detect_duplicates',
  'compare_sessions',
  'list_endpoint_regressions',
  'export_performance_report',
  'export_session_har',
  'export_traffic_events_har',
  'analyze_session',
  'export_diagnosis_report',
  'ask_ai_assistant',
  'reconstruct_estimated_journey',
  'get_websocket_performance_summary',
]);

/** Heavy reads on the road at once; the others wait their turn in the order asked. */
export const HEAVY_READS_AT_ONCE = 3;

interface Waiter {
  send: () => void;
  signal?: AbortSignal;
}

/** Hands out the heavy reads' places; a waiter whose page was left is dropped unsent. */
class HeavyReadGate {
  private onTheRoad = 0;
  private readonly waiting: Waiter[] = [];

  enter(waiter: Waiter): void {
    if (waiter.signal?.aborted) return;
    if (this.onTheRoad < HEAVY_READS_AT_ONCE) {
      this.start(waiter);
      return;
    }
    this.waiting.push(waiter);
    waiter.signal?.addEventListener('abort', () => this.drop(waiter), { once: true });
  }

  leave(): void {
    this.onTheRoad -= 1;
    const next = this.waiting.shift();
    if (next) this.start(next);
  }

  private start(waiter: Waiter): void {
    this.onTheRoad += 1;
    waiter.send();
  }

  private drop(waiter: Waiter): void {
    const at = this.waiting.indexOf(waiter);
    if (at >= 0) this.waiting.splice(at, 1);
  }
}

const heavyReads = new HeavyReadGate();

/**
 * Runs `send` for `command` in its turn. `scope` is the caller's lifetime (a page, or one load of
 * it): once it is aborted, a call still waiting is never sent, one on the road is let go, and no
 * answer of it reaches the caller; its promise stays unsettled, so that nothing on a page that was
 * left (or a load that was replaced) changes.
 */
function inTurn<T>(command: string, scope: AbortSignal | undefined, send: () => Promise<T>): Promise<T> {
  const heavy = HEAVY_READS.has(command);
  if (!heavy && !scope) return send();
  return new Promise<T>((resolve, reject) => {
    const go = () => {
      send()
        .then(
          (value) => scope?.aborted || resolve(value),
          (error: unknown) => scope?.aborted || reject(error),
        )
        .finally(() => heavy && heavyReads.leave());
    };
    if (heavy) heavyReads.enter({ send: go, signal: scope });
    else if (!scope?.aborted) go();
  });
}

export function invokeCommand<T = unknown>(command: string, args?: CommandArgs, scope?: AbortSignal): Promise<T> {
  return inTurn(command, scope, async () => {
    const channel = desktopChannel();
    if (channel) return (await channel.invoke(command, args ?? {})) as T;
    const text = await (await bridgeAnswer(command, args, scope)).text();
    return (text === '' ? null : JSON.parse(text)) as T;
  });
}

/** Reads an answer fed to it in pieces of its UTF-8 text, then gives its value. */
export interface AnswerReader {
  push(chunk: Uint8Array): void;
  finish(): unknown;
}

/**
 * A command whose answer carries message bodies: its text goes to a reader of its own (one that
 * takes the bytes out of the text directly) instead of through a generic JSON tree. On both roads
 * the reader takes the answer as it arrives, so reading overlaps the transfer.
 */
export async function invokeCommandReading<T>(command: string, args: CommandArgs, reader: () => AnswerReader): Promise<T> {
  const channel = desktopChannel();
  if (channel && !channel.invokeAnswer) return (await channel.invoke(command, args)) as T;
  const response = channel?.invokeAnswer ? await channel.invokeAnswer(command, args) : await bridgeAnswer(command, args);
  const answer = reader();
  let length = 0;
  if (!response.body) {
    const bytes = new Uint8Array(await response.arrayBuffer());
    length = bytes.length;
    answer.push(bytes);
  } else {
    const pieces = response.body.getReader();
    for (;;) {
      const { done, value } = await pieces.read();
      if (done) break;
      length += value.length;
      answer.push(value);
    }
  }
  return (length === 0 ? null : answer.finish()) as T;
}
