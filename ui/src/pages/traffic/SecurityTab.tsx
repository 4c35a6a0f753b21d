// The inspector's Security tab of one request: its TLS details, the sensitive headers it carries,
// and its tags and notes, saved as the user acts.
import { useEffect, useRef, useState } from 'react';
import type { TrafficEvent } from '../../api/types';
import { EmptyState } from '../../components/EmptyState';
import { SavingNote } from '../../components/SavingNote';
import { errorMessage } from '../../lib/format';
import { isSensitiveHeader } from '../../lib/traffic';
import { tunnelSecurityText } from '../../lib/tunnel';
import { useSavedValue } from '../../lib/useSavedValue';
import { Definitions, Heading, dash } from './Definitions';
import { saveNotes, saveTags, type OnEventChanged } from './eventSaves';

type SecurityTabProps = {
  event: TrafficEvent;
  onEventChanged: OnEventChanged;
  onSaveFailed: (message: string | null) => void;
};

// Each event gets the tab afresh, so that a note typed for one event is stored for that event
// when another is shown.
export function SecurityTab(props: SecurityTabProps) {
  return <SecurityTabOfEvent key={props.event.id} {...props} />;
}

// A failed save is reported through `onSaveFailed` (null clears it): the inspector shows it above
// the tabs, so a note stored on leaving the tab still shows its failure.
function SecurityTabOfEvent({ event, onEventChanged, onSaveFailed }: SecurityTabProps) {
  const [tagInput, setTagInput] = useState('');
  const [notes, setNotes] = useState(event.notes ?? '');
  const tls = event.response?.tls_info;
  const tunnel = tunnelSecurityText(event);
  const sensitive = [...event.request.headers, ...(event.response?.headers ?? [])].filter((h) => isSensitiveHeader(h.name));

  // The tag typed last goes back to its field when the tags could not be saved.
  const lastTyped = useRef('');
  const tags = useSavedValue(saveTags, event.id, event.tags, {
    notSaved: 'The tags were not saved',
    onStored: (stored) => onEventChanged(event.id, { tags: stored }),
    onFailed: (message) => {
      onSaveFailed(message);
      setTagInput((field) => (field === '' ? lastTyped.current : field));
    },
  });
  const changeTags = (update: Parameters<typeof tags.change>[0]) => {
    onSaveFailed(null);
    tags.change(update);
  };
  // The store keeps a name once per request: a name already on it is not added again.
  const addTag = () => {
    const name = tagInput.trim();
    if (name === '') return;
    setTagInput('');
    if (tags.value.some((t) => t.name === name)) return;
    lastTyped.current = name;
    changeTags((current) => (current.some((t) => t.name === name) ? current : [...current, { name, color: null }]));
  };

  // Text typed and not stored yet. It is stored when the field loses the focus, and also when the
  // tab goes away without a blur (another event selected, Escape), so nothing typed is lost.
  const unsaved = useRef<string | null>(null);
  const savingOnLeave = useRef(false);
  const storedNotes = useSavedValue(saveNotes, event.id, event.notes ?? null, {
    notSaved: 'The notes were not saved',
    onStored: (stored) => onEventChanged(event.id, { notes: stored }),
    onFailed: (_message, _stored, error) => {
      const what = savingOnLeave.current ? `The notes for ${event.request.method} ${event.request.url}` : 'The notes';
      onSaveFailed(`${what} were not saved: ${errorMessage(error)}`);
    },
  });
  const storeNotes = (text: string, leaving: boolean) => {
    savingOnLeave.current = leaving;
    if (!leaving) onSaveFailed(null);
    storedNotes.change(() => (text === '' ? null : text));
  };
  const storeOnLeave = useRef(storeNotes);
  storeOnLeave.current = storeNotes;
  useEffect(
    () => () => {
      if (unsaved.current !== null) storeOnLeave.current(unsaved.current, true);
    },
    [],
  );
  const saveTypedNotes = () => {
    unsaved.current = null;
    storeNotes(notes, false);
  };

  return (
    <div className="flex flex-col gap-2">
      <Heading>TLS</Heading>
      {tunnel ? (
        <EmptyState {...tunnel} />
      ) : tls ? (
        <div className="flex flex-col gap-3" data-testid="tls-details">
          <div className="rounded-md border border-slate-200 p-2">
            <div className="mb-1 text-xs font-medium text-slate-700">Norvanta → destination (upstream, validated)</div>
            <Definitions
              items={[
                ['Protocol', dash(tls.protocol)],
                ['Cipher', dash(tls.cipher_suite)],
                ['Server hostname', event.request.host],
                ['Certificate subject', dash(tls.certificate_subject)],
                ['Certificate issuer', dash(tls.certificate_issuer)],
                ['Validity', `${dash(tls.certificate_not_before)} → ${dash(tls.certificate_not_after)}`],
                ['Fingerprint (SHA-256)', <span className="font-mono">{dash(tls.certificate_fingerprint_sha256)}</span>],
                ['Verification', tls.valid == null ? '—' : tls.valid ? 'Passed' : 'Failed'],
              ]}
            />
          </div>
          <div className="rounded-md border border-slate-200 p-2">
            <div className="mb-1 text-xs font-medium text-slate-700">Client → Norvanta (leaf cert Norvanta presented)</div>
            <Definitions
              items={[
                ['Subject', dash(tls.client_facing_subject)],
                ['Fingerprint (SHA-256)', <span className="font-mono">{dash(tls.client_facing_fingerprint_sha256)}</span>],
              ]}
            />
          </div>
        </div>
      ) : (
        <EmptyState title="No TLS details" description="Plain HTTP request, or HTTPS inspection was off when captured." />
      )}

      <Heading>Sensitive headers detected</Heading>
      {sensitive.length === 0 ? (
        <p className="text-xs text-slate-500">None detected.</p>
      ) : (
        sensitive.map((h, i) => (
          <p key={i} className="text-xs text-rose-600">
            <strong>{h.name}</strong> present in captured traffic — avoid sharing this session without sanitizing credentials.
          </p>
        ))
      )}

      <Heading>
        Tags <SavingNote saving={tags.saving} className="ml-1" />
      </Heading>
      <div className="flex flex-wrap gap-1" data-testid="tags">
        {tags.value.map((t, i) => (
          <span key={`${t.name}-${i}`} className="inline-flex items-center gap-1 rounded bg-slate-100 px-1.5 py-0.5 text-xs text-slate-700">
            {t.name}
            <button
              type="button"
              aria-label={`Remove tag ${t.name}`}
              onClick={() => changeTags((current) => current.filter((x) => x.name !== t.name))}
              className="text-slate-400 hover:text-rose-600"
            >
              ×
            </button>
          </span>
        ))}
      </div>
      <div className="flex gap-2">
        <input
          value={tagInput}
          onChange={(e) => setTagInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') addTag();
          }}
          placeholder="payment, production, bug…"
          className="min-w-0 flex-1 rounded border border-slate-300 px-2 py-1 text-xs"
        />
        <button type="button" onClick={addTag} className="rounded bg-brand-500 px-3 py-1 text-xs font-medium text-white hover:bg-brand-600">
          Add
        </button>
      </div>

      <Heading>
        Notes <SavingNote saving={storedNotes.saving} className="ml-1" />
      </Heading>
      <textarea
        value={notes}
        onChange={(e) => {
          setNotes(e.target.value);
          unsaved.current = e.target.value;
        }}
        onBlur={saveTypedNotes}
        placeholder="e.g. Checkout failure"
        rows={3}
        className="w-full rounded border border-slate-300 px-2 py-1 text-xs"
      />
    </div>
  );
}
