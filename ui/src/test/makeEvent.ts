// A small traffic event for unit tests; each test overrides only what it is about.
import type { Body, Request, Response, TrafficEvent } from '../api/types';

export function textBody(text: string): Body {
  const bytes = Array.from(new TextEncoder().encode(text));
  return { kind: 'LOADED', bytes, size_bytes: bytes.length };
}

export function makeEvent(
  request: Partial<Request> = {},
  response: Partial<Response> | null = {},
  extra: Partial<TrafficEvent> = {},
): TrafficEvent {
  return {
    id: '3b1f2a52-8a8e-4d4b-9a57-0d7a1f4b6c11',
    session_id: '9d2c1e07-5f0a-4a53-8c8b-7e7b2d9a1f00',
    protocol: 'HTTP1',
    bookmarked: false,
    tags: [],
    notes: null,
    rule_effects: [],
    process_source: null,
    request: {
      method: 'GET',
      url: 'https://api.example.com/v1/items?page=2',
      scheme: 'https',
      host: 'api.example.com',
      port: 443,
      http_version: '1.1',
      headers: [],
      cookies: [],
      query_params: [],
      body: { kind: 'EMPTY' },
      content_type: null,
      timestamp: '2026-12-14T08:00:00.123Z',
      ...request,
    },
    response:
      response === null
        ? null
        : {
            status_code: 200,
            status_text: 'OK',
            headers: [],
            cookies: [],
            body: { kind: 'EMPTY' },
            content_type: null,
            size_bytes: 0,
            timing: {},
            tls_info: null,
            ...response,
          },
    ...extra,
  };
}
