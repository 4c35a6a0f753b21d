// The inspector panel: WebSocket and gRPC events get their own views, everything else the HTTP one.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { GrpcSession, TrafficEvent, WsConnection } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { errorMessage } from '../../lib/format';
import { EventInspector } from './EventInspector';
import { GrpcInspector } from './GrpcInspector';
import { WebSocketInspector } from './WebSocketInspector';
import type { OnEventChanged } from './eventSaves';

const LOOKUP_LIMIT = 500;

export function TrafficInspector({
  event,
  onEventChanged,
}: {
  event: TrafficEvent | null;
  onEventChanged: OnEventChanged;
}) {
  // The lookup result remembers its event, so a view never shows another event's record.
  // `error` is the lookup command's failure: "not found" is said only when the lookup answered.
  const [found, setFound] = useState<{
    key: string;
    connection: WsConnection | null;
    grpc: GrpcSession | null;
    error: string | null;
  } | null>(null);
  const lookup = useRef(0);
  const id = event?.id ?? null;
  const protocol = event?.protocol ?? null;
  const sessionId = event?.session_id ?? null;
  const key = `${id}|${protocol}|${sessionId}`;

  useEffect(() => {
    const ticket = ++lookup.current;
    if (!id) return;
    const settle = (connection: WsConnection | null, grpc: GrpcSession | null, error: string | null = null) => {
      if (ticket === lookup.current) setFound({ key, connection, grpc, error });
    };
    const failed = (e: unknown) => settle(null, null, errorMessage(e));
    if (protocol === 'WEB_SOCKET') {
      // Asked for by the handshake itself: a connection behind any number of newer ones is found.
      api.listWsConnections(sessionId, 1, id).then(
        (list) => settle(list.find((c) => c.traffic_event_id === id) ?? null, null),
        failed,
      );
    } else if (protocol === 'GRPC') {
      api.listGrpcSessions(sessionId, LOOKUP_LIMIT).then(
        (list) => settle(null, list.find((s) => s.traffic_event_id === id) ?? null),
        failed,
      );
    }
  }, [id, protocol, sessionId, key]);

  const loading = found?.key !== key;
  const connection = loading ? null : found.connection;
  const grpcSession = loading ? null : found.grpc;
  const lookupError = loading ? null : found.error;

  if (!event) return <EventInspector event={null} onEventChanged={onEventChanged} />;

  if (event.protocol === 'WEB_SOCKET') {
    if (loading) return <p className="p-6 text-center text-sm text-slate-400">Loading connection…</p>;
    if (connection) return <WebSocketInspector connection={connection} handshakeEvent={event} />;
    if (lookupError) return <LookupFailed what="WebSocket connection" message={lookupError} event={event} onEventChanged={onEventChanged} />;
    return (
      <div className="flex min-h-0 flex-1 flex-col">
        <EmptyState
          title="WebSocket connection not found"
          description="Its connection record could not be located — only the handshake request is shown."
        />
        <EventInspector event={event} onEventChanged={onEventChanged} />
      </div>
    );
  }
  if (event.protocol === 'GRPC') {
    if (loading) return <p className="p-6 text-center text-sm text-slate-400">Loading gRPC session…</p>;
    if (grpcSession) return <GrpcInspector session={grpcSession} />;
    if (lookupError) return <LookupFailed what="gRPC session" message={lookupError} event={event} onEventChanged={onEventChanged} />;
    return (
      <div className="flex min-h-0 flex-1 flex-col">
        <EmptyState
          title="gRPC session not found"
          description="Live gRPC capture requires HTTP/2 framing, which this build's proxy does not implement yet — this request is shown as plain HTTP below."
        />
        <EventInspector event={event} onEventChanged={onEventChanged} />
      </div>
    );
  }
  return <EventInspector event={event} onEventChanged={onEventChanged} />;
}

// The record behind a WebSocket or gRPC event could not be looked up: the failure, then the
// handshake request as an ordinary exchange.
function LookupFailed({
  what,
  message,
  event,
  onEventChanged,
}: {
  what: string;
  message: string;
  event: TrafficEvent;
  onEventChanged: OnEventChanged;
}) {
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ActionError message={`The ${what} could not be loaded: ${message}`} className="m-4 shrink-0" />
      <EventInspector event={event} onEventChanged={onEventChanged} />
    </div>
  );
}
