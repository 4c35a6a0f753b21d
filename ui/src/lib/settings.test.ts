import { describe, expect, it } from 'vitest';
import {
  certificateDotWord,
  certificateStatusText,
  dataLocation,
  diagnosticsCopyText,
  megabytes,
  rulesEnabledText,
  statusDotClass,
  type Diagnostics,
} from './settings';

const base: Diagnostics = {
  app_version: '1.0.0',
  os: 'linux',
  os_arch: 'x86_64',
  proxy_status: { state: 'STOPPED' },
  system_proxy_status: 'DISABLED',
  certificate_status: 'NOT_CONFIGURED',
  certificate_trusted: false,
  database_path: '/home/u/.local/share/com.norvanta.desktop/norvanta.sqlite3',
  database_size_bytes: null,
  database_reachable: true,
  session_count: 3,
  rules_count: 4,
  rules_enabled_count: 2,
  generated_at: '2025-03-01T08:30:00.250Z',
};

describe('diagnostics copy text', () => {
  it('writes nine lines without address, trust or size when absent', () => {
    expect(diagnosticsCopyText(base)).toBe(
      [
        'Norvanta Desktop 1.0.0',
        'OS: linux (x86_64)',
        'Proxy: STOPPED',
        'System proxy: DISABLED',
        'Certificate: NOT_CONFIGURED',
        'Database: reachable',
        'Sessions: 3',
        'Rules: 2/4 enabled',
        'Generated: 2025-03-01T08:30:00.250Z',
      ].join('\n'),
    );
  });

  it('adds the address, the trust and the size, even for an unreachable database', () => {
    const lines = diagnosticsCopyText({
      ...base,
      proxy_status: { state: 'PAUSED', address: '127.0.0.1:8877' },
      certificate_status: 'GENERATED',
      certificate_trusted: true,
      database_reachable: false,
      database_size_bytes: 1572864,
    }).split('\n');
    expect(lines[2]).toBe('Proxy: PAUSED @ 127.0.0.1:8877');
    expect(lines[4]).toBe('Certificate: GENERATED (trusted)');
    expect(lines[5]).toBe('Database: unreachable, 1.50 MB');
  });

  it('carries the technical text of refused captures, which the footer only names in words', () => {
    const lines = diagnosticsCopyText({
      ...base,
      capture_failure_count: 3,
      capture_last_error: 'Norvanta: failed to persist traffic event 1: database error: FOREIGN KEY constraint failed',
    }).split('\n');
    expect(lines[8]).toBe(
      'Captures not stored: 3 — last error: Norvanta: failed to persist traffic event 1: database error: FOREIGN KEY constraint failed',
    );
  });
});

describe('certificate line', () => {
  it.each([
    [{ certificate_status: 'NOT_CONFIGURED' }, 'NOT_CONFIGURED', 'NOT_CONFIGURED'],
    [{ certificate_status: 'GENERATED', certificate_trusted: true }, 'GENERATED (trusted)', 'GENERATED'],
    [{ certificate_status: 'GENERATED', certificate_expired: true }, 'GENERATED (expired)', 'ERROR'],
    [{ certificate_status: 'GENERATED', certificate_expired: true, certificate_trusted: true }, 'GENERATED (expired, trusted)', 'ERROR'],
  ])('%o reads %s with the dot of %s', (fields, text, dot) => {
    const d = { ...base, ...fields };
    expect(certificateStatusText(d)).toBe(text);
    expect(certificateDotWord(d)).toBe(dot);
    expect(diagnosticsCopyText(d).split('\n')[4]).toBe(`Certificate: ${text}`);
  });
});

describe('status dots and sizes', () => {
  it.each([
    ['ENABLED', 'bg-emerald-500'],
    ['RUNNING', 'bg-emerald-500'],
    ['GENERATED', 'bg-emerald-500'],
    ['STOPPED', 'bg-slate-300'],
    ['UNKNOWN', 'bg-slate-300'],
    ['PAUSED', 'bg-amber-400'],
    ['ERROR', 'bg-rose-500'],
    ['SOMETHING', 'bg-slate-300'],
    [null, 'bg-slate-300'],
  ])('%s is %s', (word, dot) => {
    expect(statusDotClass(word)).toBe(dot);
  });

  it.each([
    [0, '0.00 MB'],
    [1048576, '1.00 MB'],
    [123456, '0.12 MB'],
  ])('%d bytes are %s', (bytes, text) => {
    expect(megabytes(bytes)).toBe(text);
  });

  it.each([
    [2, 4, '2 of 4 rules enabled'],
    [1, 1, '1 of 1 rule enabled'],
    [0, 1, '0 of 1 rule enabled'],
    [0, 0, '0 of 0 rules enabled'],
  ])('%i of %i rules: %s', (enabled, total, text) => {
    expect(rulesEnabledText({ rules_enabled_count: enabled, rules_count: total })).toBe(text);
  });

  it('drops the database file name from the data location', () => {
    expect(dataLocation(base.database_path)).toBe('/home/u/.local/share/com.norvanta.desktop/');
    expect(dataLocation('/elsewhere/db')).toBe('/elsewhere/db');
  });
});
