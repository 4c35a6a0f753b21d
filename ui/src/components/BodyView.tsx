// Shows a message body by its kind and, once loaded, with a viewer chosen by content type. Large
// bodies stay responsive: long texts are windowed and the JSON tree builds a level only when it is
// opened, a page of entries at a time.
import { useMemo, useState, type ReactNode } from 'react';
import type { Body, BodyBytes } from '../api/types';
import { decodingNote, shownBody } from '../lib/bodyDecoding';
import { countText, formatSize } from '../lib/format';
import { bytesToBase64, HEX_DUMP_LIMIT, hexDumpLines } from '../lib/hexDump';
import { JSON_PAGE_SIZE, nextShownCount, shownEntries } from '../lib/jsonPaging';
import { bodyText } from '../lib/utf8';
import { CopyButton } from './CopyButton';
import { EmptyState } from './EmptyState';
import { LongText } from './LongText';

export function BodyView({
  body,
  contentType,
  onLoad,
}: {
  body: Body;
  contentType: string | null | undefined;
  onLoad?: () => void;
}) {
  switch (body.kind) {
    case 'EMPTY':
      return <EmptyState title="No body" />;
    case 'DEFERRED':
      return (
        <EmptyState
          title={`Body not loaded (${formatSize(body.size_bytes)})`}
          description="Large bodies are only fetched when you open them."
          action={
            onLoad && (
              <button
                type="button"
                onClick={onLoad}
                className="rounded-md bg-brand-500 px-3 py-1.5 text-xs font-medium text-white hover:bg-brand-600"
              >
                Load body
              </button>
            )
          }
        />
      );
    case 'UNAVAILABLE':
      return <EmptyState title="Body unavailable" description={body.reason} />;
    case 'LOADED':
      return <CodedBody body={body} contentType={contentType ?? null} />;
  }
}

/** A loaded body, decoded when it was sent with a content coding, under a line that says so. */
function CodedBody({ body, contentType }: { body: Body & { kind: 'LOADED' }; contentType: string | null }) {
  const note = decodingNote(body);
  const shown = shownBody(body);
  const bytes = shown.kind === 'LOADED' ? shown.bytes : body.bytes;
  if (!note) return <LoadedBody bytes={bytes} contentType={contentType} />;
  return (
    <div className="flex flex-col gap-1">
      <p data-testid="body-decoding" className={`text-[11px] ${note.failed ? 'text-amber-700' : 'text-slate-500'}`}>
        {note.text}
      </p>
      <LoadedBody bytes={bytes} contentType={contentType} />
    </div>
  );
}

function LoadedBody({ bytes, contentType }: { bytes: BodyBytes; contentType: string | null }) {
  const type = (contentType ?? '').toLowerCase();
  const text = type.includes('image/') ? null : bodyText(bytes);
  if (type.includes('image/')) {
    return (
      <figure className="flex flex-col gap-1">
        <img
          src={`data:${contentType};base64,${bytesToBase64(bytes)}`}
          alt="Captured response preview"
          className="max-h-80 max-w-full object-contain"
        />
        <figcaption className="text-xs text-slate-400">
          {formatSize(bytes.length)} · {contentType}
        </figcaption>
      </figure>
    );
  }
  if (text === null) return <HexDump bytes={bytes} contentType={contentType} />;
  if (type.includes('json')) return <JsonBodyView text={text} />;
  if (type.includes('html')) return <HtmlBodyView html={text} />;
  if (type.includes('xml')) return <LongText text={text} />;
  return <TextBodyView text={text} />;
}

export function TextBodyView({ text }: { text: string }) {
  return (
    <div className="relative">
      <CopyButton
        label="Copy"
        text={text}
        className="absolute right-0 top-0 rounded border border-slate-300 bg-white px-1.5 text-[11px] text-slate-600 hover:bg-slate-50"
      />
      <LongText text={text} className="pr-12" />
    </div>
  );
}

export function HexDump({ bytes, contentType }: { bytes: BodyBytes; contentType: string | null }) {
  return (
    <div className="flex flex-col gap-2 text-xs" data-testid="hex-dump">
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-slate-600">
        <dt className="text-slate-400">Content type</dt>
        <dd>{contentType ?? 'unknown'}</dd>
        <dt className="text-slate-400">Size</dt>
        <dd>{countText(bytes.length, 'byte')}</dd>
      </dl>
      <pre className="max-h-64 overflow-auto whitespace-pre rounded border border-slate-200 bg-slate-50 p-2 font-mono text-[11px] text-slate-700">
        {hexDumpLines(bytes).join('\n')}
      </pre>
      {bytes.length > HEX_DUMP_LIMIT && (
        <p className="text-slate-400">
          Showing the first {HEX_DUMP_LIMIT} of {bytes.length} bytes.
        </p>
      )}
    </div>
  );
}

export function HtmlBodyView({ html }: { html: string }) {
  const [mode, setMode] = useState<'preview' | 'source'>('preview');
  const tab = (m: 'preview' | 'source', label: string) => (
    <button
      type="button"
      onClick={() => setMode(m)}
      className={`rounded px-2 py-0.5 text-xs ${mode === m ? 'bg-brand-50 text-brand-700' : 'text-slate-500 hover:text-slate-700'}`}
    >
      {label}
    </button>
  );
  return (
    <div className="flex flex-col gap-2">
      <div className="flex gap-1">
        {tab('preview', 'Preview')}
        {tab('source', 'Source')}
      </div>
      {mode === 'preview' ? (
        <iframe
          sandbox=""
          srcDoc={html}
          title="Captured HTML preview (sandboxed — scripts never run)"
          className="h-64 w-full rounded border border-slate-200 bg-white"
        />
      ) : (
        <LongText text={html} className="max-h-64 overflow-auto" />
      )}
    </div>
  );
}

type ParsedJson = { ok: true; value: unknown } | { ok: false; error: string };

// The last texts parsed, so that showing a body again (another tab and back) does not parse it
// again. Keyed by the text itself: the same body gives the same string each time it is shown.
const PARSED_KEPT = 2;
const parsedTexts = new Map<string, ParsedJson>();

function parseJsonOnce(text: string): ParsedJson {
  const known = parsedTexts.get(text);
  if (known) return known;
  let parsed: ParsedJson;
  try {
    parsed = { ok: true, value: JSON.parse(text) };
  } catch (e) {
    parsed = { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
  parsedTexts.set(text, parsed);
  if (parsedTexts.size > PARSED_KEPT) parsedTexts.delete(parsedTexts.keys().next().value!);
  return parsed;
}

export function JsonBodyView({ text }: { text: string }) {
  const [search, setSearch] = useState('');
  const [raw, setRaw] = useState(false);
  const parsed = useMemo(() => parseJsonOnce(text), [text]);

  if (!parsed.ok) {
    return (
      <div className="flex flex-col gap-1">
        <p className="text-xs text-rose-600">Invalid JSON — showing raw text. ({parsed.error})</p>
        <LongText text={text} />
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-2" data-testid="json-view">
      <div className="flex items-center gap-2">
        <input
          value={search}
          onChange={(e) => setSearch(e.target.value)}
          placeholder="Search in body…"
          className="min-w-0 flex-1 rounded border border-slate-300 px-2 py-1 text-xs"
        />
        <button
          type="button"
          onClick={() => setRaw(!raw)}
          className="rounded border border-slate-300 px-2 py-1 text-xs text-slate-600 hover:bg-slate-50"
        >
          {raw ? 'Pretty' : 'Raw'}
        </button>
        <CopyButton label="Copy" text={() => JSON.stringify(parsed.value, null, 2)} />
      </div>
      {raw ? (
        <LongText text={text} />
      ) : (
        <div className="font-mono text-xs">
          <JsonTree value={parsed.value} search={search} depth={0} />
        </div>
      )}
    </div>
  );
}

function Highlight({ text, search }: { text: string; search: string }) {
  if (search === '') return <>{text}</>;
  const at = text.toLowerCase().indexOf(search.toLowerCase());
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <mark className="bg-amber-200 text-inherit">{text.slice(at, at + search.length)}</mark>
      {text.slice(at + search.length)}
    </>
  );
}

export function JsonTree({ value, search, depth }: { value: unknown; search: string; depth: number }): ReactNode {
  if (value === null) return <span className="text-slate-400">null</span>;
  if (typeof value === 'boolean') return <span className="text-sky-600">{String(value)}</span>;
  if (typeof value === 'number') return <span className="text-emerald-600">{String(value)}</span>;
  if (typeof value === 'string')
    return (
      <span className="text-amber-700">
        "<Highlight text={value} search={search} />"
      </span>
    );
  if (typeof value !== 'object') return null;
  return <JsonBranch value={value as unknown[] | Record<string, unknown>} search={search} depth={depth} />;
}

/** An array or object: its entries exist only while it is open, and come a page at a time. */
function JsonBranch({ value, search, depth }: { value: unknown[] | Record<string, unknown>; search: string; depth: number }) {
  const isArray = Array.isArray(value);
  const keys = useMemo(() => (isArray ? [] : Object.keys(value)), [value, isArray]);
  const count = isArray ? value.length : keys.length;
  const [open, setOpen] = useState(depth < 2);
  const [shown, setShown] = useState(JSON_PAGE_SIZE);
  if (count === 0) return <span className="text-slate-400">{isArray ? '[]' : '{}'}</span>;
  const visible = Math.min(shown, count);
  return (
    <details open={open} onToggle={(e) => setOpen(e.currentTarget.open)} className="inline-block align-top">
      <summary className="cursor-pointer text-slate-500">{isArray ? `Array (${count})` : `Object (${count})`}</summary>
      {open && (
        <div className="ml-3 border-l border-slate-200 pl-2">
          {shownEntries(value, visible, keys).map(([label, child]) => (
            <div key={label}>
              {isArray ? (
                <span className="text-slate-400">{label}: </span>
              ) : (
                <span className="text-slate-700">
                  <Highlight text={label} search={search} />:{' '}
                </span>
              )}
              <JsonTree value={child} search={search} depth={depth + 1} />
            </div>
          ))}
          {visible < count && (
            <button
              type="button"
              onClick={() => setShown(nextShownCount(visible, count))}
              className="my-0.5 rounded border border-slate-300 px-2 py-0.5 font-sans text-[11px] text-slate-600 hover:bg-slate-50"
            >
              Show more ({visible.toLocaleString()} of {count.toLocaleString()} shown)
            </button>
          )}
        </div>
      )}
    </details>
  );
}
