// What became of a CONNECT tunnel, as its record tells: the proxy completes a tunnel's record with
// status 0 and a note, the reason of its unavailable body, that says whether the tunnel was
// decrypted, carried plain HTTP, or was relayed without being decrypted (and why). A tunnel that
// failed before any of that has no response, only its error texts.
import type { TrafficEvent } from '../api/types';
import { errorTexts, exchangeOutcome } from './exchangeOutcome';

export type TunnelKind = 'decrypted' | 'plain-http' | 'not-decrypted' | 'not-opened';

type TunnelRecord = Pick<TrafficEvent, 'request' | 'response' | 'errors' | 'error_state'>;

export const DECRYPTED_TUNNEL_NOTE = 'The tunnel was decrypted; its requests are recorded as exchanges of their own.';
export const PLAIN_HTTP_TUNNEL_NOTE =
  'The tunnel carried plain HTTP; its requests are recorded as exchanges of their own.';

/** A CONNECT record: a tunnel, not a request of its own. */
export function isTunnel(event: Pick<TrafficEvent, 'request'>): boolean {
  return event.request.method.toUpperCase() === 'CONNECT';
}

/**
 * What became of a tunnel; null for a record that is not one, and for a listed tunnel whose full
 * record has not loaded yet: the listing leaves the note out, and a decrypted tunnel must not read
 * as one that could not be decrypted meanwhile.
 */
export function tunnelKind(event: TunnelRecord): TunnelKind | null {
  if (!isTunnel(event)) return null;
  if (event.response?.body?.kind === 'DEFERRED') return null;
  // Whether inspection was on does not matter: a tunnel that never opened had nothing to decrypt.
  if (!event.response && exchangeOutcome(event).kind === 'failed') return 'not-opened';
  const body = event.response?.body;
  const note = body?.kind === 'UNAVAILABLE' ? body.reason : null;
  if (note === DECRYPTED_TUNNEL_NOTE) return 'decrypted';
  if (note === PLAIN_HTTP_TUNNEL_NOTE) return 'plain-http';
  return 'not-decrypted';
}

/**
 * The title and description of the tunnel's Security tab and of its one-line summary; `reasons`
 * are the error texts of a tunnel that was not opened.
 */
export function tunnelDescription(kind: TunnelKind, reasons: string[] = []): { title: string; description: string } {
  switch (kind) {
    case 'not-opened':
      return {
        title: 'Tunnel not opened',
        description:
          reasons.length > 0
            ? `The tunnel failed before anything passed through it: ${reasons.join(' ')}`
            : 'The tunnel failed before anything passed through it.',
      };
    case 'decrypted':
      return { title: 'Decrypted HTTPS tunnel', description: 'Its requests are recorded as exchanges of their own.' };
    case 'plain-http':
      return { title: 'Tunnel carrying plain HTTP', description: 'Its requests are recorded as exchanges of their own.' };
    case 'not-decrypted':
      return {
        title: 'Encrypted HTTPS tunnel',
        description:
          'Norvanta could not decrypt this connection. Enable HTTPS Inspection in Settings → Certificates to inspect it.',
      };
  }
}

/** A tunnel's target as its CONNECT carried it, host and port, with no scheme to claim. */
export function tunnelTarget(event: Pick<TrafficEvent, 'request'>): string {
  const { host, port } = event.request;
  return host.includes(':') && !host.startsWith('[') ? `[${host}]:${port}` : `${host}:${port}`;
}

/** What an inspector names an exchange by: its URL, or a tunnel's target. */
export function shownTarget(event: Pick<TrafficEvent, 'request'>): string {
  return isTunnel(event) ? tunnelTarget(event) : event.request.url;
}

/** What a tunnel's Security tab says of it; null for a record that is not a tunnel. */
export function tunnelSecurityText(event: TunnelRecord): { title: string; description: string } | null {
  const kind = tunnelKind(event);
  return kind ? tunnelDescription(kind, errorTexts(event)) : null;
}
