import { describe, expect, it } from 'vitest';
import type { Body, TrafficEvent } from '../api/types';
import { makeEvent } from '../test/makeEvent';
import {
  DECRYPTED_TUNNEL_NOTE,
  shownTarget,
  PLAIN_HTTP_TUNNEL_NOTE,
  tunnelDescription,
  tunnelKind,
  tunnelSecurityText,
  tunnelTarget,
  type TunnelKind,
} from './tunnel';

const tunnel = (body: Body | null, method = 'CONNECT', extra: Partial<TrafficEvent> = {}) =>
  makeEvent(
    { method, url: 'https://127.0.0.1:8080', scheme: 'https', host: '127.0.0.1', port: 8080 },
    body === null ? null : { status_code: 0, status_text: 'HTTPS tunnel', body },
    extra,
  );
const failed = (body: Body | null, errors: string[]) => tunnel(body, 'CONNECT', { errors, error_state: 'TRANSPORT_FAILURE' });
const DNS_FAILURE = 'DNS lookup failed for nowhere.invalid';
const unavailable = (reason: string): Body => ({ kind: 'UNAVAILABLE', reason });

describe('tunnelKind', () => {
  it.each([
    ['a decrypted tunnel', tunnel(unavailable(DECRYPTED_TUNNEL_NOTE)), 'decrypted'],
    ['a tunnel that carried plain HTTP', tunnel(unavailable(PLAIN_HTTP_TUNNEL_NOTE)), 'plain-http'],
    ['inspection off', tunnel(unavailable('HTTPS inspection requires certificate setup.')), 'not-decrypted'],
    ['a client that refused the leaf', tunnel(unavailable('TLS handshake with client failed: unknown ca')), 'not-decrypted'],
    ['a tunnel still opening', tunnel(null), 'not-decrypted'],
    ['a listed tunnel whose record has not loaded', tunnel({ kind: 'DEFERRED', size_bytes: 0 }), null],
    ['a tunnel that failed before any answer', failed(null, [DNS_FAILURE]), 'not-opened'],
    ['a tunnel that failed without a text', failed(null, []), 'not-opened'],
    ['a relayed tunnel that failed on its way', failed(unavailable('HTTPS inspection requires certificate setup.'), ['reset']), 'not-decrypted'],
    ['a decrypted tunnel that failed on its way', failed(unavailable(DECRYPTED_TUNNEL_NOTE), ['reset']), 'decrypted'],
    ['a connect in lower case', tunnel(unavailable(DECRYPTED_TUNNEL_NOTE), 'connect'), 'decrypted'],
    ['an exchange that is no tunnel', tunnel(unavailable(DECRYPTED_TUNNEL_NOTE), 'GET'), null],
  ] as [string, TrafficEvent, TunnelKind | null][])('%s', (_name, event, expected) => {
    expect(tunnelKind(event)).toBe(expected);
  });

  it('names plain HTTP without calling it HTTPS', () => {
    expect(tunnelDescription('plain-http').title).not.toMatch(/HTTPS/);
    expect(tunnelDescription('decrypted').title).toBe('Decrypted HTTPS tunnel');
  });
});

describe('tunnelSecurityText', () => {
  it.each([
    ['a failed tunnel names its failure', failed(null, [DNS_FAILURE]), 'Tunnel not opened', `: ${DNS_FAILURE}`],
    ['a failed tunnel with two texts names both', failed(null, ['first.', 'second.']), 'Tunnel not opened', ': first. second.'],
    ['a failed tunnel without a text', failed(null, []), 'Tunnel not opened', 'passed through it.'],
    ['a tunnel relayed without inspection', tunnel(unavailable('HTTPS inspection requires certificate setup.')), 'Encrypted HTTPS tunnel', 'Settings → Certificates'],
  ] as [string, TrafficEvent, string, string][])('%s', (_name, event, title, said) => {
    const text = tunnelSecurityText(event);
    expect(text?.title).toBe(title);
    expect(text?.description).toContain(said);
  });

  it('never tells a tunnel that did not open to enable inspection', () => {
    expect(tunnelSecurityText(failed(null, [DNS_FAILURE]))?.description).not.toMatch(/decrypt|Settings/);
  });

  it('is null for an exchange that is no tunnel', () => {
    expect(tunnelSecurityText(makeEvent({ method: 'GET' }, null, { errors: [DNS_FAILURE] }))).toBeNull();
  });
});

describe('tunnelTarget', () => {
  it.each([
    ['127.0.0.1', 8080, '127.0.0.1:8080'],
    ['example.com', 443, 'example.com:443'],
    ['[::1]', 8443, '[::1]:8443'],
    ['::1', 8443, '[::1]:8443'],
  ] as [string, number, string][])('%s port %d reads %s', (host, port, expected) => {
    expect(tunnelTarget(makeEvent({ method: 'CONNECT', host, port }))).toBe(expected);
  });
});

describe('shownTarget', () => {
  it('names a tunnel by its target and every other exchange by its URL', () => {
    expect(shownTarget(makeEvent({ method: 'CONNECT', url: 'https://a.test:8080', host: 'a.test', port: 8080 }))).toBe('a.test:8080');
    expect(shownTarget(makeEvent({ url: 'https://a.test/x' }))).toBe('https://a.test/x');
  });
});
