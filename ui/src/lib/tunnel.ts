// What became of a CONNECT tunnel, as its record tells: the proxy completes a tunnel's record with
// status 0 and a note, the reason of its unavailable body, that says whether the tunnel was
// decrypted, carried plain HTTP, or was relayed without being decrypted (and why).
import type { TrafficEvent } from '../api/types';

export type TunnelKind = 'decrypted' | 'plain-http' | 'not-decrypted';

export const DECRYPTED_TUNNEL_NOTE = 'The tunnel was decrypted; its requests are recorded as exchanges of their own.';
export const PLAIN_HTTP_TUNNEL_NOTE =
  'The tunnel carried plain HTTP; its requests are recorded as exchanges of their own.';

/** A CONNECT record: a tunnel, not a request of its own. */
export function isTunnel(event: Pick<TrafficEvent, 'request'>): boolean {
  return event.request.method.toUpperCase() === 'CONNECT';
}

/** What became of a tunnel; null for a record that is not one. */
export function tunnelKind(event: Pick<TrafficEvent, 'request' | 'response'>): TunnelKind | null {
  if (!isTunnel(event)) return null;
  const body = event.response?.body;
  const note = body?.kind === 'UNAVAILABLE' ? body.reason : null;
  if (note === DECRYPTED_TUNNEL_NOTE) return 'decrypted';
  if (note === PLAIN_HTTP_TUNNEL_NOTE) return 'plain-http';
  return 'not-decrypted';
}

/** The title and description of the tunnel's Security tab and of its one-line summary. */
export function tunnelDescription(kind: TunnelKind): { title: string; description: string } {
  switch (kind) {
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
