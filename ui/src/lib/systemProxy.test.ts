import { describe, expect, it } from 'vitest';
import type { ProxyStatusDto } from '../api/types';
import { markerIsRunningProxy } from './systemProxy';

const marker = (host: string, port: number) => ({ host, port, enabled_at: '2026-12-15T09:00:00Z' });

describe('markerIsRunningProxy', () => {
  it.each([
    ['the running proxy', marker('127.0.0.1', 5000), { state: 'RUNNING', address: '127.0.0.1:5000' }, true],
    ['the paused proxy', marker('127.0.0.1', 5000), { state: 'PAUSED', address: '127.0.0.1:5000' }, true],
    ['another port', marker('127.0.0.1', 5001), { state: 'RUNNING', address: '127.0.0.1:5000' }, false],
    ['another host', marker('10.0.0.2', 5000), { state: 'RUNNING', address: '127.0.0.1:5000' }, false],
    ['no proxy running', marker('127.0.0.1', 5000), { state: 'STOPPED' }, false],
    ['a failed proxy', marker('127.0.0.1', 5000), { state: 'ERROR', message: 'x' }, false],
  ] as [string, ReturnType<typeof marker>, ProxyStatusDto, boolean][])('%s', (_name, m, status, expected) => {
    expect(markerIsRunningProxy(m, status)).toBe(expected);
  });
});
