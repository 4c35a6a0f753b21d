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
  'Export sanitized replaces with [REDACTED] every cookie value and every value under a credential name: ' +
  'a name that contains token, secret, password, passwd, pwd, session, auth, api-key, apikey, access-key, ' +
  'private-key, credential, signature or jwt, that is key, sig, sid or code, that ends in -key or -sid, ' +
  'or that begins with X-Amz- (in any letter case, with - and _ alike, and the words and names also with ' +
  '- and _ left out, as in accessKey or AWSAccessKeyId), and the Cookie and Set-Cookie headers. ' +
  'It hides them in header values; in the query and fragment of every URL (the request URL, query list, ' +
  'redirect URL, Location, Referer and the HTTP/2 :path); in form fields; and in JSON request and response ' +
  'bodies at any depth, a leading byte order mark or raw control characters in strings included. ' +
  'A user name and password in a URL become [REDACTED]@. Other body text is exported as captured.';
