import { describe, expect, it } from 'vitest';
import type { TrafficEvent } from '../api/types';
import { makeEvent } from '../test/makeEvent';
import { exchangeOutcome, missingResponseTitle, outcomeLabel, type ExchangeOutcome } from './exchangeOutcome';

const refused = 'connection refused by 127.0.0.1:9';

describe('exchangeOutcome', () => {
  it.each([
    ['a refused request (no response, its error stored)', makeEvent({}, null, { error_state: 'TRANSPORT_FAILURE', errors: [refused] }), { kind: 'failed', errors: [refused] }],
    ['a list row of a failure (no errors carried)', makeEvent({}, null, { error_state: 'TRANSPORT_FAILURE', errors: [] }), { kind: 'failed', errors: [] }],
    ['a reset after the response began', makeEvent({}, { status_code: 200 }, { error_state: 'TRANSPORT_FAILURE', errors: ['reset'] }), { kind: 'failed', errors: ['reset'] }],
    ['an imported entry with status 0', makeEvent({}, { status_code: 0, status_text: '' }, { error_state: 'TRANSPORT_FAILURE' }), { kind: 'failed', errors: [] }],
    ['errors without a response, whatever the state', makeEvent({}, null, { error_state: 'NONE', errors: ['timed out'] }), { kind: 'failed', errors: ['timed out'] }],
    ['a CONNECT record relayed blind', makeEvent({ method: 'CONNECT' }, { status_code: 0, status_text: 'HTTPS tunnel' }, { error_state: 'NONE' }), { kind: 'tunnel' }],
    ['a tunnel that failed after its answer', makeEvent({ method: 'CONNECT' }, { status_code: 0, status_text: 'HTTPS tunnel' }, { error_state: 'TRANSPORT_FAILURE', errors: ['reset'] }), { kind: 'failed', errors: ['reset'] }],
    ['a tunnel refused before any answer', makeEvent({ method: 'CONNECT' }, null, { error_state: 'TRANSPORT_FAILURE', errors: ['refused'] }), { kind: 'failed', errors: ['refused'] }],
    ['status 0 with a text, not a tunnel', makeEvent({}, { status_code: 0, status_text: 'Blocked' }, { error_state: 'NONE' }), { kind: 'noted', text: 'Blocked' }],
    ['status 0 without a text', makeEvent({}, { status_code: 0, status_text: '' }, { error_state: 'NONE' }), { kind: 'status', code: 0, text: '' }],
    ['an HTTP error answered by the origin', makeEvent({}, { status_code: 503, status_text: 'Service Unavailable' }, { error_state: 'HTTP_ERROR' }), { kind: 'status', code: 503, text: 'Service Unavailable' }],
    ['a plain success', makeEvent({}, { status_code: 200 }, { error_state: 'NONE', errors: [] }), { kind: 'status', code: 200, text: 'OK' }],
    ['neither a response nor an error', makeEvent({}, null, { error_state: 'NONE', errors: [] }), { kind: 'in-flight' }],
    ['a record without the error fields', makeEvent({}, null), { kind: 'in-flight' }],
    ['non-text and empty errors ignored', makeEvent({}, null, { errors: [42, '', null] }), { kind: 'in-flight' }],
  ] as [string, TrafficEvent, ExchangeOutcome][])('%s', (_name, event, expected) => {
    expect(exchangeOutcome(event)).toEqual(expected);
  });
});

describe('outcomeLabel', () => {
  it.each([
    [{ kind: 'failed', errors: [refused] }, 'Failed'],
    [{ kind: 'status', code: 404, text: 'Not Found' }, '404'],
    [{ kind: 'tunnel' }, 'Tunnel'],
    [{ kind: 'noted', text: 'Blocked' }, 'Blocked'],
    [{ kind: 'in-flight' }, 'in flight'],
  ] as [ExchangeOutcome, string][])('%j reads %s', (outcome, expected) => {
    expect(outcomeLabel(outcome)).toBe(expected);
  });
});

describe('missingResponseTitle', () => {
  const failed = makeEvent({}, null, { error_state: 'TRANSPORT_FAILURE', errors: [refused] });
  const pending = makeEvent({}, null, { error_state: 'NONE', errors: [] });
  it.each([
    [failed, 'response', 'No response — the request failed'],
    [failed, 'timing', 'No timing — the request failed'],
    [pending, 'response', 'No response yet'],
    [pending, 'timing', 'No timing yet'],
  ] as [TrafficEvent, 'response' | 'timing', string][])('%#: %s reads %s', (event, part, expected) => {
    expect(missingResponseTitle(event, part)).toBe(expected);
  });
});
