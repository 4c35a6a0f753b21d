// Pure helpers of the Sessions page.

/** A session name made safe as a file name: every run of characters other than ASCII letters, digits and "-" becomes one "_". */
export function safeFileName(name: string): string {
  return name.replace(/[^A-Za-z0-9-]+/g, '_');
}

/** The file name of a session's HAR export: {safe name}.har, or {safe name}.sanitized.har. */
export function harExportFileName(sessionName: string, sanitized: boolean): string {
  return `${safeFileName(sessionName)}${sanitized ? '.sanitized' : ''}.har`;
}
