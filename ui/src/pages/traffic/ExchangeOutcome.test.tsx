// The status a tunnel's record shows: "Tunnel" and what became of it, never a status class of 0.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Body } from '../../api/types';
import { DECRYPTED_TUNNEL_NOTE, PLAIN_HTTP_TUNNEL_NOTE } from '../../lib/tunnel';
import { makeEvent } from '../../test/makeEvent';
import { OutcomeBadge, OutcomeSummary, ResponseStatus } from './ExchangeOutcome';

const text = (node: React.ReactElement) => renderToStaticMarkup(node).replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ').trim();
const tunnel = (reason: string) => {
  const body: Body = { kind: 'UNAVAILABLE', reason };
  return makeEvent({ method: 'CONNECT', url: 'https://127.0.0.1:8080', host: '127.0.0.1', port: 8080 },
    { status_code: 0, status_text: 'HTTPS tunnel', body }, { error_state: 'NONE', errors: [] });
};

describe('a tunnel record', () => {
  it.each([
    [DECRYPTED_TUNNEL_NOTE, 'Tunnel Decrypted HTTPS tunnel'],
    [PLAIN_HTTP_TUNNEL_NOTE, 'Tunnel Tunnel carrying plain HTTP'],
    ['HTTPS inspection requires certificate setup.', 'Tunnel Encrypted HTTPS tunnel'],
  ])('with the note "%s" reads "%s"', (note, expected) => {
    const event = tunnel(note);
    expect(text(<OutcomeBadge event={event} />)).toBe('Tunnel');
    expect(text(<ResponseStatus event={event} />)).toBe(expected);
    expect(text(<OutcomeSummary event={event} />)).toBe(expected);
  });

  it('that failed reads as failed', () => {
    const failed = { ...tunnel(DECRYPTED_TUNNEL_NOTE), error_state: 'TRANSPORT_FAILURE' as const, errors: ['reset'] };
    expect(text(<OutcomeBadge event={failed} />)).toBe('× Failed');
  });

  it('leaves the statuses of other exchanges as they were', () => {
    expect(text(<ResponseStatus event={makeEvent({}, { status_code: 101, status_text: 'Switching Protocols' })} />)).toBe(
      '• 101 Informational Switching Protocols',
    );
  });
});
