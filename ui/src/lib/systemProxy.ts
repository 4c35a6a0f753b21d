// The system proxy as Home's tracking sets it: whether a left-behind marker is in fact this run's
// own tracking, and the tracking that a reload of the page must find again.
import type { Browser, ProxyMarker, ProxyStatusDto } from '../api/types';
import { addressPort } from './home';

/** Sent in the page when Home points the system proxy at the capture proxy or puts it back. */
export const SYSTEM_PROXY_CHANGED = 'norvanta:system-proxy-changed';

export function announceSystemProxyChange(): void {
  window.dispatchEvent(new Event(SYSTEM_PROXY_CHANGED));
}

/** True when the system proxy points at the capture proxy this program runs now: tracking, not a leftover. */
export function markerIsRunningProxy(marker: ProxyMarker, status: ProxyStatusDto): boolean {
  if (status.state !== 'RUNNING' && status.state !== 'PAUSED') return false;
  const loopback = marker.host === '127.0.0.1' || marker.host === 'localhost' || marker.host === '::1';
  return loopback && marker.port === addressPort(status.address);
}

export interface RememberedTracking {
  domain: string;
  includeSubdomains: boolean;
  browser: Browser;
  sessionId: string;
  port: number;
}

// Kept for this tab only, so that a reload while tracking shows the tracking again; checked against
// the running proxy before it is believed.
const TRACKING_KEY = 'norvanta.home.tracking';

export function rememberTracking(tracking: RememberedTracking | null): void {
  try {
    if (tracking) window.sessionStorage.setItem(TRACKING_KEY, JSON.stringify(tracking));
    else window.sessionStorage.removeItem(TRACKING_KEY);
  } catch {
    // Without storage a reload shows the Start form, with Stop offered for the running proxy.
  }
}

export function recallTracking(): RememberedTracking | null {
  try {
    const value: unknown = JSON.parse(window.sessionStorage.getItem(TRACKING_KEY) ?? 'null');
    if (value === null || typeof value !== 'object') return null;
    const t = value as Record<string, unknown>;
    if (typeof t.domain !== 'string' || typeof t.sessionId !== 'string' || typeof t.port !== 'number') return null;
    return {
      domain: t.domain,
      includeSubdomains: t.includeSubdomains !== false,
      browser: t.browser === 'EDGE' ? 'EDGE' : 'CHROME',
      sessionId: t.sessionId,
      port: t.port,
    };
  } catch {
    return null;
  }
}
