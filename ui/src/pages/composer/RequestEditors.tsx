// The controls that edit the composer's request: URL field with its live check, options row,
// key/value rows, authorization and body. Each is controlled and reports a whole new value.
import { forwardRef, useState } from 'react';
import {
  AUTH_MODES,
  BODY_MODES,
  bodyOfMode,
  base64ByteLength,
  bytesToBase64,
  checkComposerUrl,
  newMultipartRow,
  newRow,
  timeoutFromSeconds,
  type AuthConfig,
  type ComposerBody,
  type EditedRequest,
  type KeyValue,
  type MultipartRow,
} from './model';
import { countText } from '../../lib/format';

const field = 'rounded border border-slate-300 px-2 py-1 text-sm focus:border-brand-500 focus:outline-none';
const modeButton = (active: boolean) =>
  `rounded px-2 py-1 text-xs ${active ? 'bg-brand-500 text-white' : 'bg-slate-100 text-slate-600 hover:bg-slate-200'}`;

export const UrlField = forwardRef<HTMLInputElement, { url: string; onChange: (url: string) => void }>(function UrlField(
  { url, onChange },
  ref,
) {
  const check = checkComposerUrl(url);
  return (
    <div className="flex-1">
      <input
        ref={ref}
        aria-label="URL"
        value={url}
        onChange={(e) => onChange(e.target.value)}
        placeholder="https://api.example.com/users or {{baseUrl}}/users"
        className={`${field} w-full font-mono ${check.valid ? '' : 'border-rose-500'}`}
      />
      {!check.valid && <p className="mt-1 text-xs text-rose-600">{check.error}</p>}
      {check.note && <p className="mt-1 text-xs text-slate-400">{check.note}</p>}
      {check.parts && (
        <dl className="mt-1 grid grid-cols-[4rem_1fr] text-xs text-slate-500">
          <dt>Scheme</dt>
          <dd>{check.parts.scheme}</dd>
          <dt>Host</dt>
          <dd>{check.parts.host}</dd>
          <dt>Port</dt>
          <dd>{check.parts.port}</dd>
          <dt>Path</dt>
          <dd className="truncate">{check.parts.path}</dd>
        </dl>
      )}
    </div>
  );
});

export function OptionsRow({ request, onChange }: { request: EditedRequest; onChange: (request: EditedRequest) => void }) {
  return (
    <div className="flex items-center gap-3 text-xs text-slate-500">
      <label className="flex items-center gap-1">
        <input
          type="checkbox"
          checked={request.follow_redirects}
          onChange={(e) => onChange({ ...request, follow_redirects: e.target.checked })}
        />
        Follow redirects
      </label>
      <label className="flex items-center gap-1">
        Timeout
        <input
          type="number"
          aria-label="Timeout in seconds"
          className={`${field} w-16 py-0.5 text-xs`}
          value={request.timeout_ms / 1000}
          onChange={(e) => onChange({ ...request, timeout_ms: timeoutFromSeconds(e.target.value) })}
        />
        s
      </label>
      <select
        aria-label="Proxy mode"
        className={`${field} py-0.5 text-xs`}
        value={request.proxy_mode}
        onChange={(e) => onChange({ ...request, proxy_mode: e.target.value as EditedRequest['proxy_mode'] })}
      >
        <option value="DIRECT">Direct</option>
        <option value="NORVANTA_PROXY">Norvanta Proxy</option>
      </select>
    </div>
  );
}

export function KeyValueTable({
  rows,
  onChange,
  suggestions = [],
  namePlaceholder = 'Name',
  valuePlaceholder = 'Value',
}: {
  rows: KeyValue[];
  onChange: (rows: KeyValue[]) => void;
  suggestions?: string[];
  namePlaceholder?: string;
  valuePlaceholder?: string;
}) {
  const update = (index: number, patch: Partial<KeyValue>) => onChange(rows.map((row, i) => (i === index ? { ...row, ...patch } : row)));
  return (
    <div className="p-2">
      <table className="w-full text-sm">
        <thead>
          <tr className="text-left text-xs text-slate-400">
            <th className="w-6" />
            <th>Name</th>
            <th>Value</th>
            <th className="w-6" />
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => (
            <tr key={index} className={row.enabled ? '' : 'opacity-50'}>
              <td>
                <input
                  type="checkbox"
                  aria-label={`Enable ${row.name || 'row'}`}
                  checked={row.enabled}
                  onChange={(e) => update(index, { enabled: e.target.checked })}
                />
              </td>
              <td>
                <input
                  className={`${field} w-full`}
                  placeholder={namePlaceholder}
                  list={suggestions.length ? 'kv-suggestions' : undefined}
                  value={row.name}
                  onChange={(e) => update(index, { name: e.target.value })}
                />
              </td>
              <td>
                <input
                  className={`${field} w-full`}
                  placeholder={valuePlaceholder}
                  value={row.value}
                  onChange={(e) => update(index, { value: e.target.value })}
                />
              </td>
              <td>
                <button type="button" aria-label="Remove row" onClick={() => onChange(rows.filter((_, i) => i !== index))}>
                  ×
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {suggestions.length > 0 && (
        <datalist id="kv-suggestions">
          {suggestions.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
      )}
      <button type="button" className="mt-2 text-xs text-brand-600" onClick={() => onChange([...rows, newRow()])}>
        + Add
      </button>
    </div>
  );
}

export function AuthEditor({ auth, onChange }: { auth: AuthConfig; onChange: (auth: AuthConfig) => void }) {
  const [shown, setShown] = useState(false);
  const reveal = (
    <button type="button" className="text-xs text-slate-500" onClick={() => setShown(!shown)}>
      {shown ? 'Hide' : 'Show'}
    </button>
  );
  return (
    <div className="space-y-2 p-3">
      <div className="flex gap-1">
        {AUTH_MODES.map(([mode, label]) => (
          <button key={mode} type="button" className={modeButton(auth.mode === mode)} onClick={() => onChange({ ...auth, mode })}>
            {label}
          </button>
        ))}
      </div>
      {auth.mode === 'NONE' && <p className="text-sm text-slate-400">No authorization will be sent.</p>}
      {auth.mode === 'BEARER' && (
        <div className="flex gap-2">
          <input
            type={shown ? 'text' : 'password'}
            className={`${field} flex-1 font-mono`}
            placeholder="Token (supports {{variables}})"
            value={auth.token ?? ''}
            onChange={(e) => onChange({ ...auth, token: e.target.value })}
          />
          {reveal}
        </div>
      )}
      {auth.mode === 'BASIC' && (
        <div className="space-y-2">
          <input
            className={`${field} w-full`}
            placeholder="Username"
            value={auth.username ?? ''}
            onChange={(e) => onChange({ ...auth, username: e.target.value })}
          />
          <div className="flex gap-2">
            <input
              type={shown ? 'text' : 'password'}
              className={`${field} flex-1`}
              placeholder="Password"
              value={auth.password ?? ''}
              onChange={(e) => onChange({ ...auth, password: e.target.value })}
            />
            {reveal}
          </div>
        </div>
      )}
    </div>
  );
}

async function fileBase64(file: File): Promise<string> {
  return bytesToBase64(new Uint8Array(await file.arrayBuffer()));
}

function JsonBodyEditor({ text, onChange }: { text: string; onChange: (text: string) => void }) {
  const [error, setError] = useState<string | null>(null);
  const reformat = (indent?: number) => {
    try {
      onChange(JSON.stringify(JSON.parse(text), null, indent));
    } catch {
      // Not JSON: the buttons leave the text alone.
    }
  };
  const edit = (value: string) => {
    onChange(value);
    if (value.trim() === '') return setError(null);
    try {
      JSON.parse(value);
      setError(null);
    } catch (e) {
      setError(String(e));
    }
  };
  return (
    <div className="space-y-1">
      <div className="flex gap-2 text-xs">
        <button type="button" className={modeButton(false)} onClick={() => reformat(2)}>
          Pretty print
        </button>
        <button type="button" className={modeButton(false)} onClick={() => reformat()}>
          Minify
        </button>
      </div>
      <textarea
        aria-label="JSON body"
        className={`${field} h-40 w-full font-mono ${error ? 'border-rose-500' : ''}`}
        placeholder='{"key": "value"}'
        value={text}
        onChange={(e) => edit(e.target.value)}
      />
      {error && <p className="text-xs text-rose-600">Invalid JSON: {error}</p>}
    </div>
  );
}

function MultipartEditor({ fields, onChange }: { fields: MultipartRow[]; onChange: (fields: MultipartRow[]) => void }) {
  const update = (index: number, patch: Partial<MultipartRow>) =>
    onChange(fields.map((row, i) => (i === index ? { ...row, ...patch } : row)));
  return (
    <div className="space-y-1">
      {fields.map((row, index) => (
        <div key={index} className="flex items-center gap-2">
          <input type="checkbox" checked={row.enabled} onChange={(e) => update(index, { enabled: e.target.checked })} />
          <input className={`${field} w-32`} placeholder="Field name" value={row.name} onChange={(e) => update(index, { name: e.target.value })} />
          {row.filename !== null ? (
            <span className="text-xs text-slate-500">{row.filename} (file)</span>
          ) : (
            <input className={`${field} flex-1`} placeholder="Value" value={row.value} onChange={(e) => update(index, { value: e.target.value })} />
          )}
          <input
            type="file"
            className="w-32 text-xs"
            onChange={async (e) => {
              const file = e.target.files?.[0];
              if (file) update(index, { filename: file.name, content_base64: await fileBase64(file) });
            }}
          />
          <button type="button" aria-label="Remove field" onClick={() => onChange(fields.filter((_, i) => i !== index))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="text-xs text-brand-600" onClick={() => onChange([...fields, newMultipartRow()])}>
        + Add field
      </button>
    </div>
  );
}

export function BodyEditor({ body, onChange }: { body: ComposerBody; onChange: (body: ComposerBody) => void }) {
  return (
    <div className="space-y-2 p-3">
      <div className="flex flex-wrap gap-1">
        {BODY_MODES.map(([mode, label]) => (
          <button key={mode} type="button" className={modeButton(body.mode === mode)} onClick={() => onChange(bodyOfMode(body, mode))}>
            {label}
          </button>
        ))}
      </div>
      {body.mode === 'NONE' && <p className="text-sm text-slate-400">No body for this request.</p>}
      {body.mode === 'JSON' && <JsonBodyEditor text={body.text} onChange={(text) => onChange({ ...body, text })} />}
      {(body.mode === 'RAW_TEXT' || body.mode === 'XML') && (
        <textarea
          aria-label="Body text"
          className={`${field} h-40 w-full font-mono`}
          placeholder={body.mode === 'XML' ? '<root></root>' : undefined}
          value={body.text}
          onChange={(e) => onChange({ ...body, text: e.target.value })}
        />
      )}
      {body.mode === 'FORM_URL_ENCODED' && <KeyValueTable rows={body.fields} onChange={(fields) => onChange({ ...body, fields })} />}
      {body.mode === 'MULTIPART' && <MultipartEditor fields={body.fields} onChange={(fields) => onChange({ ...body, fields })} />}
      {body.mode === 'BINARY' && (
        <div className="space-y-1">
          <input
            className={`${field} w-full`}
            placeholder="Content-Type (e.g. image/png)"
            value={body.content_type}
            onChange={(e) => onChange({ ...body, content_type: e.target.value })}
          />
          <input
            type="file"
            className="text-xs"
            onChange={async (e) => {
              const file = e.target.files?.[0];
              if (file) onChange({ mode: 'BINARY', base64: await fileBase64(file), content_type: file.type || body.content_type });
            }}
          />
          {body.base64 !== '' && (
            <p className="text-xs text-slate-400">{countText(base64ByteLength(body.base64), 'byte')} loaded</p>
          )}
        </div>
      )}
    </div>
  );
}
