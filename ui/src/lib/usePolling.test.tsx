// @vitest-environment jsdom
// Polls wait for their answers: a slow answer never has a second call of the same poll beside it.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { StatusFooter } from '../shell/StatusFooter';
import { usePolling } from './usePolling';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const json = (value: unknown) => new Response(JSON.stringify(value), { status: 200 });

let container: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers();
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});
afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the footer', () => {
  it('asks for the summary once per answer, however slow, while the status goes on', async () => {
    const sent: string[] = [];
    const heldSummaries: (() => void)[] = [];
    vi.stubGlobal('fetch', (url: string) => {
      sent.push(url);
      if (url.endsWith('/get_proxy_status')) return Promise.resolve(json({ state: 'STOPPED' }));
      return new Promise<Response>((answer) => heldSummaries.push(() => answer(json({ total_requests: 7 }))));
    });
    const count = (command: string) => sent.filter((url) => url === `/api/${command}`).length;

    await act(async () => root.render(<StatusFooter />));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(count('get_metrics_summary')).toBe(1);
    expect(count('get_proxy_status')).toBeGreaterThan(3);

    await act(async () => heldSummaries.shift()!());
    expect(container.querySelector('[data-testid=request-count]')!.textContent).toBe('7 requests');
    expect(count('get_metrics_summary')).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(count('get_metrics_summary')).toBe(2);
  });
});

function Poller({ tick }: { tick: () => unknown }) {
  usePolling(tick, 1000);
  return null;
}

describe('usePolling', () => {
  it.each([
    ['a tick whose calls failed', () => Promise.reject(new Error('gone'))],
    ['a tick that threw', () => {
      throw new Error('broken');
    }],
    ['a tick with nothing to wait for', () => undefined],
  ])('goes on after %s', async (_name, outcome) => {
    const tick = vi.fn(outcome);
    await act(async () => root.render(<Poller tick={tick} />));
    await act(() => vi.advanceTimersByTimeAsync(2_500));
    expect(tick).toHaveBeenCalledTimes(3);
  });

  it('asks nothing more once its component is gone', async () => {
    const tick = vi.fn(() => Promise.resolve());
    await act(async () => root.render(<Poller tick={tick} />));
    await act(async () => root.render(<></>));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(tick).toHaveBeenCalledTimes(1);
  });
});
