// The Home page's pure rules: reducing typed text to a domain, deciding whether it can be tracked,
// which captured hosts belong to it, and the small formats of its tracking view.

/** The example domain: the field's placeholder and the end of three refusal messages. */
export const EXAMPLE_DOMAIN = 'github.com';
export const DOMAIN_SUGGESTIONS = [EXAMPLE_DOMAIN, 'wikipedia.org', 'stackoverflow.com', 'api.example.com'];

/** Lower-case bare host of what the user typed: no scheme, credentials, path, port or "www.". */
export function normalizeDomain(text: string): string {
  let domain = text.trim().toLowerCase();
  if (domain === '') return '';
  domain = domain.replace(/^[a-z][a-z0-9+.-]*:\/\//, '');
  domain = domain.replace(/^\/\//, '');
  domain = domain.split(/[/?#]/, 1)[0];
  const at = domain.lastIndexOf('@');
  if (at >= 0) domain = domain.slice(at + 1);
  domain = domain.replace(/:\d+$/, '');
  domain = domain.replace(/^www\./, '');
  return domain;
}

export type DomainCheck = { ok: true } | { ok: false; reason: string };

const LABEL = '(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)';
const TRACKABLE = new RegExp(`^(?:${LABEL}\\.)+[a-z]{2,}$`);

/** Whether a normalised domain can be tracked; the first rule that applies decides. */
export function checkTrackableDomain(domain: string): DomainCheck {
  if (domain === '') return { ok: false, reason: `Enter a domain, for example: ${EXAMPLE_DOMAIN}` };
  if (domain === 'localhost' || domain.startsWith('localhost:')) {
    return { ok: false, reason: `localhost isn't a trackable domain — try a real website like ${EXAMPLE_DOMAIN}` };
  }
  if (/^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(domain)) {
    return { ok: false, reason: `IP addresses aren't supported yet — enter a domain name like ${EXAMPLE_DOMAIN}` };
  }
  if (TRACKABLE.test(domain)) return { ok: true };
  return { ok: false, reason: `Enter a valid domain, for example: ${EXAMPLE_DOMAIN}` };
}

/** Whether a captured request host is the site (or, with subdomains included, under it). */
export function hostMatchesDomain(host: string, domain: string, includeSubdomains: boolean): boolean {
  const bare = host.toLowerCase().replace(/^www\./, '');
  return bare === domain || (includeSubdomains && bare.endsWith(`.${domain}`));
}

/** The events of the site, in order, and the first five others. */
export function splitRecentEvents<E extends { request: { host: string } }>(
  events: E[],
  domain: string,
  includeSubdomains: boolean,
): { matching: E[]; unrelated: E[] } {
  const matching = events.filter((e) => hostMatchesDomain(e.request.host, domain, includeSubdomains));
  const unrelated = events.filter((e) => !hostMatchesDomain(e.request.host, domain, includeSubdomains)).slice(0, 5);
  return { matching, unrelated };
}

/** The "Data" tile: B, KB and MB with one decimal, no larger unit. */
export function formatDataSize(bytes: number | null | undefined): string {
  if (!bytes) return '0 B';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

/** The port of a listen address such as "127.0.0.1:51234": the number after the last colon. */
export function addressPort(address: string): number {
  return Number(address.slice(address.lastIndexOf(':') + 1));
}

/** What the rest of a URL is after its scheme and authority: the path and query. */
export function pathAfterAuthority(url: string): string {
  const rest = url.replace(/^https?:\/\//, '');
  const slash = rest.search(/[/?]/);
  return slash < 0 ? '' : rest.slice(slash);
}

/** The tone of a status code in the recent traffic list. */
export function statusTone(status: number | null | undefined): string {
  if (status == null) return 'text-slate-400';
  if (status >= 500) return 'text-rose-600';
  if (status >= 400) return 'text-amber-600';
  return 'text-emerald-600';
}
