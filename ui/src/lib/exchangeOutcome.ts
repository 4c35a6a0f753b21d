// How an exchange ended, as the traffic list and the inspector show it: failed on the way (refused,
// reset, timed out, no such host), answered with a status, a CONNECT tunnel that ran its course
// (status 0: no status class of its own), recorded with a status text only, or still in flight.
import type { TrafficEvent } from '../api/types';
import { isTunnel } from './tunnel';

export type ExchangeOutcome =
  | { kind: 'failed'; errors: string[] }
  | { kind: 'status'; code: number; text: string }
  | { kind: 'tunnel' }
  | { kind: 'noted'; text: string }
  | { kind: 'in-flight' };

/** The error texts stored with an event; list rows carry none, the full record does. */
export function errorTexts(event: Pick<TrafficEvent, 'errors'>): string[] {
  return (event.errors ?? []).filter((e): e is string => typeof e === 'string' && e !== '');
}

/**
 * A transport failure is a failure whether or not a response had begun; only an event with
 * neither a response nor an error is in flight.
 */
export function exchangeOutcome(
  event: Pick<TrafficEvent, 'request' | 'response' | 'errors' | 'error_state'>,
): ExchangeOutcome {
  const errors = errorTexts(event);
  const { response } = event;
  if (event.error_state === 'TRANSPORT_FAILURE' || (!response && errors.length > 0)) return { kind: 'failed', errors };
  if (!response) return { kind: 'in-flight' };
  if (response.status_code === 0 && isTunnel(event)) return { kind: 'tunnel' };
  if (response.status_code === 0 && response.status_text !== '') return { kind: 'noted', text: response.status_text };
  return { kind: 'status', code: response.status_code, text: response.status_text };
}

/** What a table or comparison says in one line for the outcome. */
export function outcomeLabel(outcome: ExchangeOutcome): string {
  switch (outcome.kind) {
    case 'failed':
      return 'Failed';
    case 'status':
      return String(outcome.code);
    case 'tunnel':
      return 'Tunnel';
    case 'noted':
      return outcome.text;
    case 'in-flight':
      return 'in flight';
  }
}

/** What a tab without a response says: a failed exchange will get none, an unfinished one may. */
export function missingResponseTitle(
  event: Pick<TrafficEvent, 'request' | 'response' | 'errors' | 'error_state'>,
  part: 'response' | 'timing',
): string {
  return exchangeOutcome(event).kind === 'failed' ? `No ${part} — the request failed` : `No ${part} yet`;
}
