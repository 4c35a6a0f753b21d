// Short notices the shell shows at the bottom of the window ("Copied", where a download was
// saved). Any code may announce one; the shell's notice area shows the newest.

export const NOTICE_EVENT = 'norvanta:notice';
// Sent by the desktop window once a download has been written (or has failed).
export const WINDOW_DOWNLOAD_EVENT = 'norvanta:download';

export interface WindowDownload {
  path: string;
  error: string | null;
}

export function announce(text: string): void {
  window.dispatchEvent(new CustomEvent<string>(NOTICE_EVENT, { detail: text }));
}

/** What the notice says about a finished download in the window: the file's name and its folder. */
export function windowDownloadText({ path, error }: WindowDownload): string {
  if (error) return `The download failed: ${error}`;
  const slash = path.lastIndexOf('/');
  if (slash < 0) return `Saved ${path}`;
  return `Saved ${path.slice(slash + 1)} in ${path.slice(0, slash) || '/'}`;
}
