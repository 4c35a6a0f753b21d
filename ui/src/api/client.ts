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
async function bridgeAnswer(command: string, args?: CommandArgs): Promise<Response> {
  const response = await fetch(`/api/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: args == null ? '{}' : JSON.stringify(args),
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

export async function invokeCommand<T = unknown>(command: string, args?: CommandArgs): Promise<T> {
  const channel = desktopChannel();
  if (channel) return (await channel.invoke(command, args ?? {})) as T;
  const text = await (await bridgeAnswer(command, args)).text();
  return (text === '' ? null : JSON.parse(text)) as T;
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
