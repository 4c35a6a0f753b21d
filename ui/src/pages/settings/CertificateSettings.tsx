// Settings → Certificates: the local certificate authority (generate, copy, export, trust, delete)
// and the hosts HTTPS inspection leaves alone.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import { ActionError } from '../../components/ActionError';
import { SavingNote } from '../../components/SavingNote';
import { errorMessage } from '../../lib/format';
import { orderedSaves } from '../../lib/orderedSaves';
import { useSavedValue } from '../../lib/useSavedValue';
import { Box, Heading, StatusLine, dangerOutlineButton, plainButton, primaryButton } from './parts';
import { downloadText } from '../../lib/download';

interface CaInfo {
  status: string;
  common_name: string | null;
  issuer: string | null;
  not_before: string | null;
  not_after: string | null;
  fingerprint_sha256: string | null;
  expired?: boolean;
}

const CA_STATUS_LABELS: Record<string, string> = {
  NOT_CONFIGURED: 'Not configured',
  GENERATED: 'Certificate generated',
  ERROR: 'Error',
  UNKNOWN: 'Status unknown',
};
const CA_STATUS_DOTS: Record<string, string> = {
  NOT_CONFIGURED: 'bg-slate-300',
  GENERATED: 'bg-amber-400',
  ERROR: 'bg-rose-500',
};

// The exclusions are one record: its saves go one after another, the last list winning.
const saveExclusions = orderedSaves((patterns: string[]) => api.setHttpsExclusions(patterns));

export function CertificateSettings() {
  const [info, setInfo] = useState<CaInfo | null>(null);
  // Set when the status could not be read: the section then claims no status (not "Not configured",
  // whose button would generate an authority over one that may exist) and keeps what it showed.
  const [statusError, setStatusError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [trusted, setTrusted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [storedExclusions, setStoredExclusions] = useState<string[]>([]);
  const [pattern, setPattern] = useState('');

  const [exclusionsError, setExclusionsError] = useState<string | null>(null);

  const load = useCallback(() => {
    api.getCertificateStatus().then(
      (result) => {
        setInfo(result as unknown as CaInfo);
        setStatusError(null);
      },
      (e: unknown) => setStatusError(`The certificate status could not be read: ${errorMessage(e)}`),
    );
    api.getHttpsExclusions().then(setStoredExclusions, (e: unknown) =>
      setExclusionsError(`The exclusions could not be read: ${errorMessage(e)}`));
  }, []);
  useEffect(load, [load]);

  const status = info?.status ?? (statusError ? 'UNKNOWN' : 'NOT_CONFIGURED');
  const expired = status === 'GENERATED' && info?.expired === true;
  const label = expired
    ? 'Certificate expired'
    : status === 'GENERATED' && trusted
      ? 'Trusted and ready'
      : (CA_STATUS_LABELS[status] ?? status);

  const generate = async () => {
    setError(null);
    try {
      await api.generateCertificate();
      setConfirming(false);
      load();
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const exportPem = async () => {
    setError(null);
    try {
      const pem = (await api.exportCertificate()) as unknown as string;
      downloadText(pem, 'norvanta-ca.pem', 'application/x-pem-file');
    } catch (e) {
      // No download is offered when there is nothing to export.
      setError(`The certificate was not exported: ${errorMessage(e)}`);
    }
  };
  const trust = async () => {
    setError(null);
    try {
      await api.installCertificateTrust();
      setTrusted(true);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  const remove = async () => {
    setError(null);
    try {
      await api.deleteCertificate();
      setTrusted(false);
      load();
    } catch (e) {
      // The section stays as it was.
      setError(`The certificate was not deleted: ${errorMessage(e)}`);
    }
  };
  // The pattern added last goes back to its field when the list could not be saved.
  const lastAdded = useRef('');
  const exclusions = useSavedValue(saveExclusions, 'https-exclusions', storedExclusions, {
    notSaved: 'The exclusions were not saved',
    onStored: setStoredExclusions,
    onFailed: (message) => {
      setExclusionsError(message);
      setPattern((field) => (field === '' ? lastAdded.current : field));
    },
  });
  const changeExclusions = (update: (current: string[]) => string[]) => {
    setExclusionsError(null);
    exclusions.change(update);
  };
  const add = () => {
    const trimmed = pattern.trim();
    if (trimmed === '') return;
    lastAdded.current = trimmed;
    setPattern('');
    changeExclusions((current) => [...current, trimmed]);
  };

  return (
    <div className="flex max-w-xl flex-col gap-8">
      <section>
        <Heading>HTTPS Inspection</Heading>
        <StatusLine
          dot={expired ? 'bg-rose-500' : (CA_STATUS_DOTS[status] ?? 'bg-slate-300')}
          label={label}
          testId="certificate-status"
        />
        {expired && (
          <div className="mt-3 rounded-lg border border-rose-200 bg-rose-50 p-3 text-sm text-rose-800" role="alert">
            The local certificate authority expired on {info?.not_after}. HTTPS inspection cannot use it until a new one is
            generated (trust the new one afterwards).
            <div className="mt-2">
              <button type="button" className={primaryButton} onClick={generate}>
                Regenerate Certificate
              </button>
            </div>
          </div>
        )}
        {status === 'NOT_CONFIGURED' && !confirming && (
          <div className="mt-3">
            <p className="text-sm text-slate-600">
              Norvanta needs a local certificate authority to inspect encrypted HTTPS traffic.
            </p>
            <button type="button" className={`mt-2 ${primaryButton}`} onClick={() => setConfirming(true)}>
              Enable HTTPS Inspection
            </button>
          </div>
        )}
        {confirming && (
          <div className="mt-3 rounded-lg border border-amber-200 bg-amber-50 p-3 text-sm text-amber-800">
            Norvanta will generate a local certificate authority stored only on this machine. Nothing is installed until
            you also choose to trust it below.
            <div className="mt-2 flex gap-2">
              <button type="button" className={primaryButton} onClick={generate}>
                Generate Certificate
              </button>
              <button type="button" className={plainButton} onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </div>
          </div>
        )}
        <ActionError message={statusError} className="mt-2" />
        <ActionError message={error} className="mt-2" />
        {status === 'GENERATED' && info && (
          <div className="mt-3">
            <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
              <dt className="text-slate-500">Name</dt>
              <dd>{info.common_name}</dd>
              <dt className="text-slate-500">Issuer</dt>
              <dd>{info.issuer}</dd>
              <dt className="text-slate-500">Valid from</dt>
              <dd data-testid="certificate-not-before">{info.not_before ?? '—'}</dd>
              <dt className="text-slate-500">Valid until</dt>
              <dd data-testid="certificate-not-after">{info.not_after ?? '—'}</dd>
              <dt className="text-slate-500">Fingerprint (SHA-256)</dt>
              <dd className="break-all font-mono text-xs" data-testid="certificate-fingerprint">
                {info.fingerprint_sha256}
              </dd>
            </dl>
            <div className="mt-3 flex flex-wrap gap-2">
              <button
                type="button"
                className={plainButton}
                onClick={() => {
                  if (info.fingerprint_sha256) navigator.clipboard?.writeText(info.fingerprint_sha256).catch(() => undefined);
                }}
              >
                Copy fingerprint
              </button>
              <button type="button" className={plainButton} onClick={exportPem}>
                Export Certificate (.pem)
              </button>
              <button type="button" className={primaryButton} onClick={trust}>
                Trust Certificate
              </button>
              <button type="button" className={dangerOutlineButton} onClick={remove}>
                Delete Certificate
              </button>
            </div>
          </div>
        )}
      </section>

      <section>
        <Heading>
          HTTPS Exclusions <SavingNote saving={exclusions.saving} className="ml-1" />
        </Heading>
        <p className="text-sm text-slate-600">
          Domains here always pass through as an encrypted tunnel — Norvanta never decrypts them. Exclude sensitive apps
          or sites (e.g. banking) when appropriate.
        </p>
        <div className="mt-2 flex gap-2">
          <input
            aria-label="Exclusion pattern"
            className="flex-1 rounded-md border border-slate-300 px-2 py-1 text-sm"
            placeholder="*.mybank.example"
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
          />
          <button type="button" className={plainButton} onClick={add}>
            Add
          </button>
        </div>
        <ActionError message={exclusionsError} className="mt-2" />
        <div className="mt-2 flex flex-col gap-1" data-testid="exclusions">
          {exclusions.value.map((p, i) => (
            <Box key={`${p}-${i}`} className="flex items-center justify-between bg-slate-50 !p-2 text-sm">
              <span className="font-mono">{p}</span>
              <button
                type="button"
                className="text-xs text-rose-600"
                onClick={() => changeExclusions((current) => current.filter((q) => q !== p))}
              >
                Remove
              </button>
            </Box>
          ))}
        </div>
      </section>
    </div>
  );
}
