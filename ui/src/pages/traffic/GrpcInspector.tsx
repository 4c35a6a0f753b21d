// A stored gRPC call: facts, request and response messages, metadata and timing.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { Body, GrpcMessage, GrpcMetadataEntry, GrpcSession } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { BodyView } from '../../components/BodyView';
import { EmptyState } from '../../components/EmptyState';
import { TabBar } from '../../components/TabBar';
import { errorMessage, formatDuration, formatTime } from '../../lib/format';
import { isSensitiveHeader } from '../../lib/traffic';
import { Definitions, Heading, dash } from './Definitions';

const TABS = ['Overview', 'Request', 'Response', 'Metadata', 'Timing'];

function MetadataSection({ title, entries }: { title: string; entries: GrpcMetadataEntry[] }) {
  if (entries.length === 0) return null;
  return (
    <section className="mb-3 text-xs">
      <h3 className="mb-1 text-sm font-semibold text-slate-800">{title}</h3>
      {entries.map((e, i) => (
        <div key={i} className="break-all">
          <span className="font-mono text-slate-400">{e.key}:</span>{' '}
          {e.is_sensitive || isSensitiveHeader(e.key) ? '•••• (sensitive — value hidden)' : e.value}
        </div>
      ))}
    </section>
  );
}

export function GrpcInspector({ session }: { session: GrpcSession }) {
  const [tab, setTab] = useState('Overview');
  const [messages, setMessages] = useState<GrpcMessage[]>([]);
  const [selected, setSelected] = useState<GrpcMessage | null>(null);
  const [loadedBody, setLoadedBody] = useState<Body | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const current = useRef(session.id);
  current.current = session.id;
  const selectedId = useRef<string | null>(null);
  selectedId.current = selected?.id ?? null;

  useEffect(() => {
    const id = session.id;
    setMessages([]);
    setSelected(null);
    setLoadedBody(null);
    setLoadError(null);
    api.listGrpcMessages(id, 200, 0).then(
      (list) => current.current === id && setMessages(list),
      (e: unknown) => current.current === id && setLoadError(`The messages could not be loaded: ${errorMessage(e)}`),
    );
  }, [session.id]);

  const side = (direction: GrpcMessage['direction']) => {
    const list = messages.filter((m) => m.direction === direction);
    if (list.length === 0) return <EmptyState title="No messages" description="No messages captured on this side of the stream yet." />;
    return (
      <div className="flex min-h-0 gap-3">
        <div className="flex w-40 shrink-0 flex-col gap-0.5">
          {list.map((m) => (
            <button
              key={m.id}
              type="button"
              onClick={() => {
                setSelected(m);
                setLoadedBody(null);
              }}
              className={`flex justify-between rounded px-2 py-1 text-xs ${selected?.id === m.id ? 'bg-brand-50 text-brand-700' : 'hover:bg-slate-50'}`}
            >
              <span>#{m.sequence}</span>
              <span className="text-slate-400">{formatTime(m.timestamp)}</span>
            </button>
          ))}
        </div>
        <div className="min-w-0 flex-1">
          {selected && selected.direction === direction ? (
            <>
              {selected.decoded && selected.decoded.fields.length > 0 ? (
                <>
                  <Heading>Decoded Fields</Heading>
                  <table className="w-full text-left text-xs">
                    <thead className="text-[11px] uppercase tracking-wide text-slate-400">
                      <tr>
                        <th className="px-1">Field</th>
                        <th className="px-1">Type</th>
                        <th className="px-1">Value</th>
                      </tr>
                    </thead>
                    <tbody>
                      {selected.decoded.fields.map((f, i) => (
                        <tr key={i} className="border-t border-slate-100">
                          <td className="px-1 font-mono">{f.field}</td>
                          <td className="px-1">{f.field_type}</td>
                          <td className="break-all px-1 font-mono">{f.value}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </>
              ) : (
                <p className="text-xs text-slate-400">Protobuf schema unavailable — showing raw protobuf bytes below.</p>
              )}
              <Heading>Raw protobuf</Heading>
              <BodyView
                body={loadedBody ?? selected.raw_protobuf}
                contentType="application/octet-stream"
                onLoad={() => {
                  const id = selected.id;
                  setLoadError(null);
                  api.loadGrpcMessageBody(id).then(
                    (body) => selectedId.current === id && setLoadedBody(body),
                    (e: unknown) =>
                      selectedId.current === id && setLoadError(`The message could not be loaded: ${errorMessage(e)}`),
                  );
                }}
              />
            </>
          ) : (
            <EmptyState title="Select a message" />
          )}
        </div>
      </div>
    );
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="grpc-inspector">
      <div className="flex shrink-0 items-center gap-2 border-b border-slate-200 px-4 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-slate-500">
          {session.service}/{session.method}
        </span>
        {session.status && (
          <span className={`rounded px-1.5 text-xs ${session.status === 'Ok' ? 'bg-brand-50 text-brand-700' : 'bg-rose-50 text-rose-700'}`}>
            {session.status}
          </span>
        )}
      </div>
      <TabBar tabs={TABS} active={tab} onChange={setTab} />
      <ActionError message={loadError} className="mx-4 mt-2" />
      <div className="min-h-0 flex-1 overflow-auto p-4" role="tabpanel">
        {tab === 'Overview' && (
          <div className="flex flex-col gap-3">
            <div>
              <div className="text-[11px] uppercase tracking-wide text-slate-400">{session.call_kind.replace(/_/g, ' ')}</div>
              <div className="break-all font-mono text-sm text-slate-900">
                {session.service} <span className="text-slate-400">/</span> {session.method}
              </div>
            </div>
            <Definitions
              items={[
                ['Authority', dash(session.authority)],
                ['Status', session.status ?? 'In flight / unknown'],
                ['Status message', dash(session.status_message)],
                ['Duration', formatDuration(session.total_duration_ms)],
              ]}
            />
            {!session.traffic_event_id && (
              <p className="rounded-md border border-amber-200 bg-amber-50 p-2 text-xs text-amber-800">
                This session has no underlying captured HTTP/2 request — gRPC live capture requires HTTP/2 framing, which this
                build's proxy does not yet implement (architecture-only in this phase).
              </p>
            )}
          </div>
        )}
        {tab === 'Request' && side('CLIENT_TO_SERVER')}
        {tab === 'Response' && side('SERVER_TO_CLIENT')}
        {tab === 'Metadata' && (
          <>
            <MetadataSection title="Request Metadata" entries={session.request_metadata} />
            <MetadataSection title="Response Metadata" entries={session.response_metadata} />
            <MetadataSection title="Trailers" entries={session.trailers} />
          </>
        )}
        {tab === 'Timing' && (
          <Definitions
            items={[
              ['Started', formatTime(session.started_at)],
              ['Headers', formatTime(session.headers_at)],
              ['First message', formatTime(session.first_message_at)],
              ['Completed', formatTime(session.completed_at)],
              ['Total duration', formatDuration(session.total_duration_ms)],
            ]}
          />
        )}
      </div>
    </div>
  );
}
