// Pure helpers of the Sessions page.

/** A session name made safe as a file name: every run of characters other than ASCII letters, digits and "-" becomes one "_". */
export function safeFileName(name: string): string {
  return name.replace(/[^A-Za-z0-9-]+/g, '_');
}

/** The file name of a session's HAR export: {safe name}.har, or {safe name}.sanitized.har. */
export function harExportFileName(sessionName: string, sanitized: boolean): string {
  return `${safeFileName(sessionName)}${sanitized ? '.sanitized' : ''}.har`;
}

/** What a sanitised HAR export hides, as the pages say it. */
export const SANITIZED_EXPORT_NOTE =
  'Export sanitized replaces with [REDACTED] every cookie value, the values of the Cookie, Set-Cookie, ' +
  'Authorization and Proxy-Authorization headers and of every header whose name contains token, secret, ' +
  'password, session, api-key, apikey or auth, and the values of query parameters with such names, in the URL ' +
  'and the query list. Bodies are exported as captured.';
