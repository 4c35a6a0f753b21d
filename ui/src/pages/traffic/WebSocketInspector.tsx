// A stored WebSocket connection: facts, metrics, messages with payloads, handshake and TLS.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { Body, TrafficEvent, WsConnection, WsConnectionMetrics, WsMessage } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { BodyView } from '../../components/BodyView';
import { EmptyState } from '../../components/EmptyState';
import { StatusBadge } from '../../components/StatusBadge';
import { TabBar } from '../../components/TabBar';
import { errorMessage, formatBytes, formatDuration, formatTime } from '../../lib/format';
import { isPlainWebSocket, wsMessagePreview } from '../../lib/traffic';
import { Definitions, dash } from './Definitions';

const TABS = ['Overview', 'Messages', 'Handshake', 'Headers', 'Timing', 'Security'];
const MESSAGE_PAGE = 200;

function statusClass(status: string): string {
  if (status === 'OPEN') return 'bg-brand-50 text-brand-700';
  if (status === 'CLOSED') return 'bg-slate-100 text-slate-600';
  if (status === 'FAILED') return 'bg-rose-50 text-rose-700';
  return 'bg-amber-50 text-amber-800';
}

export function WebSocketInspector({ connection, handshakeEvent }: { connection: WsConnection; handshakeEvent: TrafficEvent | null }) {
  const [tab, setTab] = useState('Overview');
  const [messages, setMessages] = useState<WsMessage[]>([]);
  const [offset, setOffset] = useState(0);
  const [selected, setSelected] = useState<WsMessage | null>(null);
  const [loadedBody, setLoadedBody] = useState<Body | null>(null);
  const [metrics, setMetrics] = useState<WsConnectionMetrics | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const current = useRef(connection.id);
  current.current = connection.id;
  const selectedId = useRef<string | null>(null);
  selectedId.current = selected?.id ?? null;

  useEffect(() => {
    const id = connection.id;
    setMessages([]);
    setSelected(null);
    setLoadedBody(null);
    setOffset(0);
    setTab('Overview');
    setMetrics(null);
    setLoadError(null);
    api.getWsConnectionMetrics(id).then(
      (m) => current.current === id && setMetrics(m),
      (e: unknown) => current.current === id && setLoadError(`The connection metrics could not be loaded: ${errorMessage(e)}`),
    );
  }, [connection.id]);

  useEffect(() => {
    const id = connection.id;
    api.listWsMessages(id, MESSAGE_PAGE, offset).then(
      (page) => {
        if (current.current !== id) return;
        setMessages((old) => (offset === 0 ? page : [...old, ...page]));
      },
      (e: unknown) => current.current === id && setLoadError(`The messages could not be loaded: ${errorMessage(e)}`),
    );
  }, [connection.id, offset]);

  const response = handshakeEvent?.response ?? null;
  const tls = response?.tls_info;

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="websocket-inspector">
      <div className="flex shrink-0 items-center gap-2 border-b border-slate-200 px-4 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-slate-500">
          {connection.scheme.toUpperCase()} {connection.url}
        </span>
        <span className={`rounded px-1.5 text-xs ${statusClass(connection.status)}`}>{connection.status}</span>
      </div>
      <ActionError message={loadError} className="mx-4 my-2 shrink-0" />
      <TabBar tabs={TABS} active={tab} onChange={setTab} />
      <div className="min-h-0 flex-1 overflow-auto p-4" role="tabpanel">
        {tab === 'Overview' && (
          <div className="flex flex-col gap-3">
            <div>
              <div className="text-[11px] uppercase tracking-wide text-slate-400">{connection.scheme}</div>
              <div className="break-all font-mono text-sm text-slate-900">{connection.url}</div>
            </div>
            <Definitions
              items={[
                ['Host', `${connection.host}:${connection.port}`],
                ['Protocol', dash(connection.protocol)],
                ['Status', connection.status],
                ['Messages', String(connection.message_count)],
                ['Bytes sent', formatBytes(connection.bytes_sent)],
                ['Bytes received', formatBytes(connection.bytes_received)],
              ]}
            />
            {metrics && (
              <div className="rounded-md bg-slate-50 p-2">
                <div className="mb-1 text-xs font-medium text-slate-700">Connection Metrics</div>
                <Definitions
                  items={[
                    ['Client messages', String(metrics.client_message_count)],
                    ['Server messages', String(metrics.server_message_count)],
                    ['Avg message size', formatBytes(metrics.avg_message_size)],
                    ['Largest message', formatBytes(metrics.largest_message_bytes)],
                    ['Connection duration', formatDuration(metrics.duration_ms)],
                  ]}
                />
              </div>
            )}
            {connection.error && (
              <div className="rounded-md border border-rose-200 bg-rose-50 p-2" data-testid="websocket-failure">
                <div className="mb-1 text-xs font-medium text-rose-700">Failure</div>
                <div className="break-words text-sm text-rose-800">{connection.error}</div>
              </div>
            )}
            {connection.close_info && (
              <div className="rounded-md border border-slate-200 p-2">
                <div className="mb-1 text-xs font-medium text-slate-700">Close</div>
                <Definitions
                  items={[
                    ['Code', dash(connection.close_info.code)],
                    ['Reason', dash(connection.close_info.reason)],
                    ['Initiator', connection.close_info.initiator],
                  ]}
                />
              </div>
            )}
          </div>
        )}
        {tab === 'Messages' && (
          <div className="flex h-full min-h-0 gap-3">
            <div className="min-w-0 flex-1 overflow-auto">
              <table className="w-full text-left text-xs">
                <thead className="sticky top-0 bg-white text-[11px] uppercase tracking-wide text-slate-400">
                  <tr>
                    <th className="px-1 py-1">Dir</th>
                    <th className="px-1 py-1">Time</th>
                    <th className="px-1 py-1">Type</th>
                    <th className="px-1 py-1 text-right">Size</th>
                    <th className="px-1 py-1">Preview</th>
                  </tr>
                </thead>
                <tbody>
                  {messages.map((m) => (
                    <tr
                      key={m.id}
                      onClick={() => {
                        setSelected(m);
                        setLoadedBody(null);
                      }}
                      className={`cursor-pointer border-b border-slate-100 ${selected?.id === m.id ? 'bg-brand-50' : 'hover:bg-slate-50'}`}
                    >
                      <td className="px-1 py-1">{m.direction === 'CLIENT_TO_SERVER' ? '→' : '←'}</td>
                      <td className="px-1 py-1">{formatTime(m.timestamp)}</td>
                      <td className="px-1 py-1">{m.frame_type}</td>
                      <td className="px-1 py-1 text-right">{formatBytes(m.size_bytes)}</td>
                      <td className="max-w-[12rem] truncate px-1 py-1 text-slate-400">{wsMessagePreview(m)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {messages.length === 0 && <EmptyState title="No messages captured" />}
              {messages.length > 0 && messages.length % MESSAGE_PAGE === 0 && (
                <button
                  type="button"
                  onClick={() => setOffset(offset + MESSAGE_PAGE)}
                  className="mt-2 w-full rounded border border-slate-300 py-1 text-xs text-slate-600 hover:bg-slate-50"
                >
                  Load more
                </button>
              )}
            </div>
            <div className="min-w-0 flex-1 overflow-auto">
              {selected ? (
                <div className="flex flex-col gap-2">
                  <Definitions
                    items={[
                      ['Direction', selected.direction === 'CLIENT_TO_SERVER' ? 'CLIENT → SERVER' : 'SERVER → CLIENT'],
                      ['Type', selected.frame_type],
                      ['Timestamp', formatTime(selected.timestamp)],
                      ['Size', formatBytes(selected.size_bytes)],
                    ]}
                  />
                  {selected.error && (
                    <div className="rounded-md border border-amber-200 bg-amber-50 p-2 text-xs text-amber-800" data-testid="websocket-message-error">
                      {selected.error}
                    </div>
                  )}
                  {selected.frame_type === 'TEXT' || selected.frame_type === 'BINARY' ? (
                    <BodyView
                      body={loadedBody ?? selected.body}
                      contentType={selected.frame_type === 'TEXT' ? 'text/plain' : 'application/octet-stream'}
                      onLoad={() => {
                        const id = selected.id;
                        api.loadWsMessageBody(id).then(
                          (body) => selectedId.current === id && setLoadedBody(body),
                          (e: unknown) =>
                            selectedId.current === id && setLoadError(`The message could not be loaded: ${errorMessage(e)}`),
                        );
                      }}
                    />
                  ) : (
                    <EmptyState
                      title={`${selected.frame_type} control frame`}
                      description="Control frames carry no application payload to display."
                    />
                  )}
                </div>
              ) : (
                <EmptyState title="No message selected" description="Select a message to view its full payload." />
              )}
            </div>
          </div>
        )}
        {tab === 'Handshake' &&
          (handshakeEvent ? (
            <div className="flex flex-col gap-2 text-xs">
              <div className="break-all font-mono text-slate-500">
                {handshakeEvent.request.method} {handshakeEvent.request.url}
              </div>
              {response && (
                <div className="flex items-center gap-2">
                  <StatusBadge status={response.status_code} />
                  <span>{response.status_text}</span>
                </div>
              )}
              <Definitions items={[['Negotiated protocol', dash(connection.protocol)]]} />
            </div>
          ) : (
            <EmptyState title="Handshake not available" description="The original upgrade request/response was not captured for this connection." />
          ))}
        {tab === 'Headers' &&
          (handshakeEvent ? (
            <div className="flex flex-col gap-3 text-xs">
              {[
                ['Request Headers', handshakeEvent.request.headers] as const,
                ...(response ? [['Response Headers', response.headers] as const] : []),
              ].map(([title, headers]) => (
                <section key={title}>
                  <h3 className="mb-1 text-sm font-semibold text-slate-800">{title}</h3>
                  {headers.map((h, i) => (
                    <div key={i} className="break-all">
                      <span className="font-mono text-slate-400">{h.name}:</span> {h.value}
                    </div>
                  ))}
                </section>
              ))}
            </div>
          ) : (
            <EmptyState title="No headers available" />
          ))}
        {tab === 'Timing' && (
          <Definitions
            items={[
              ['Handshake', formatTime(connection.handshake_at)],
              ['Connected', formatTime(connection.connected_at)],
              ['Disconnected', formatTime(connection.disconnected_at)],
            ]}
          />
        )}
        {tab === 'Security' &&
          (isPlainWebSocket(connection.scheme) ? (
            <EmptyState title="Plain WebSocket" description="This connection is not encrypted (ws://) — nothing to report here." />
          ) : tls ? (
            <Definitions
              items={[
                ['Protocol', dash(tls.protocol)],
                ['Cipher suite', dash(tls.cipher_suite)],
                ['Certificate subject', dash(tls.certificate_subject)],
              ]}
            />
          ) : (
            <EmptyState
              title="Secure WebSocket inspection unavailable"
              description="HTTPS/TLS inspection was not active for this connection, so its contents could not be decrypted or inspected."
            />
          ))}
      </div>
    </div>
  );
}
