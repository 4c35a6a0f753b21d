// First render of the WebSocket and gRPC views (their lists load later, through the back end).
import { renderToStaticMarkup } from 'react-dom/server';
import { StaticRouter } from 'react-router-dom/server';
import { describe, expect, it } from 'vitest';
import type { GrpcSession, WsConnection } from '../../api/types';
import { makeEvent } from '../../test/makeEvent';
import { GrpcInspector } from './GrpcInspector';
import { TrafficInspector } from './TrafficInspector';
import { WebSocketInspector } from './WebSocketInspector';

const text = (node: React.ReactElement) => renderToStaticMarkup(node).replace(/<[^>]+>/g, ' ').replace(/\s+/g, ' ');

const grpc: GrpcSession = {
  id: 'g1',
  traffic_event_id: null,
  service: 'shop.Cart',
  method: 'Add',
  authority: null,
  call_kind: 'BIDI_STREAMING',
  status: null,
  status_message: null,
  request_metadata: [],
  response_metadata: [],
  trailers: [],
  started_at: '2026-12-14T08:00:00Z',
  headers_at: null,
  first_message_at: null,
  completed_at: null,
  total_duration_ms: 1500,
};

const ws: WsConnection = {
  id: 'w1',
  traffic_event_id: 'e1',
  url: 'wss://chat.test/socket',
  scheme: 'wss',
  host: 'chat.test',
  port: 443,
  protocol: null,
  status: 'OPEN',
  message_count: 3,
  bytes_sent: 1536,
  bytes_received: 10,
  close_info: null,
  handshake_at: '2026-12-14T08:00:00Z',
  connected_at: null,
  disconnected_at: null,
};

describe('gRPC and WebSocket views', () => {
  it('shows a call without status as in flight, its call kind spelt out and the capture note', () => {
    const out = text(<GrpcInspector session={grpc} />);
    expect(out).toContain('BIDI STREAMING');
    expect(out).toContain('In flight / unknown');
    expect(out).toContain('1.50s');
    expect(out).toContain('This session has no underlying captured HTTP/2 request');
    expect(out).not.toContain('Ok');
  });

  it('shows a connection with host, port and byte counts', () => {
    const out = text(<WebSocketInspector connection={ws} handshakeEvent={null} />);
    expect(out).toContain('WSS wss://chat.test/socket');
    expect(out).toContain('chat.test:443');
    expect(out).toContain('1.5 KB');
    expect(out).toContain('OPEN');
  });

  it.each([
    ['WEB_SOCKET', 'Loading connection…'],
    ['GRPC', 'Loading gRPC session…'],
    ['HTTP1', 'Overview'],
  ])('a %s event first shows %s', (protocol, expected) => {
    const out = text(
      <StaticRouter location="/traffic">
        <TrafficInspector event={makeEvent({}, {}, { protocol })} onEventChanged={() => undefined} />
      </StaticRouter>,
    );
    expect(out).toContain(expected);
  });
});
