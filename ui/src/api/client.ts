// The one road to the back end. Inside the desktop window the shell's in-page channel carries the
// call; in an ordinary browser the page came from the bridge, which answers POST /api/<command>.

export type CommandArgs = Record<string, unknown>;

export interface CommandError {
  message: string;
  technical_detail: string;
}

interface DesktopChannel {
  invoke(command: string, args: CommandArgs): Promise<unknown>;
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

export async function invokeCommand<T = unknown>(command: string, args?: CommandArgs): Promise<T> {
  const channel = desktopChannel();
  if (channel) return (await channel.invoke(command, args ?? {})) as T;

  const response = await fetch(`/api/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: args == null ? '{}' : JSON.stringify(args),
  });
  if (response.status < 200 || response.status > 299) {
    let failure: { message?: unknown };
    try {
      failure = (await response.json()) as { message?: unknown };
    } catch {
      failure = { message: response.statusText };
    }
    const message =
      failure && typeof failure === 'object' && typeof failure.message === 'string'
        ? failure.message
        : response.statusText;
    throw new Error(message);
  }
  const text = await response.text();
  return (text === '' ? null : JSON.parse(text)) as T;
}
