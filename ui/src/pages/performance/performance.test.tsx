// The Performance page's derived values: the filter built for each scope, chart and waterfall
// geometry, percentile bars, change badges and the Traffic filters the tabs open.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { ChangeBadge } from './CompareSessionsTab';
import { inFlightNote, TimeseriesChart } from './OverviewTab';
import { buildPerformanceQuery, localFieldToUtc, reportFileName, type PerformanceScope } from './query';
import type { ErrorGroupBy, TimeseriesBucket, WaterfallEntry } from './records';
import { chartGeometry, errorGroupFilter, percentileBarWidth, retryLabel, statusColour, waterfallGeometry } from './views';

const NOW = new Date('2024-05-01T10:00:00.000Z');

describe('buildPerformanceQuery', () => {
  it.each([
    ['CURRENT_SESSION', { session_id: 'cur', since: null, until: null }],
    ['SELECTED_SESSION', { session_id: 'sel', since: null, until: null }],
    ['LAST_5M', { session_id: null, since: '2024-05-01T09:55:00.000Z', until: null }],
    ['LAST_15M', { session_id: null, since: '2024-05-01T09:45:00.000Z', until: null }],
    ['LAST_1H', { session_id: null, since: '2024-05-01T09:00:00.000Z', until: null }],
  ] as [PerformanceScope, object][])('%s', (scope, expected) => {
    expect(buildPerformanceQuery(scope, 'cur', 'sel', '', '', NOW)).toEqual(expected);
  });

  it.each([
    ['the current session before one is known', 'CURRENT_SESSION', null, 'sel'],
    ['a selected session before one is chosen', 'SELECTED_SESSION', 'cur', null],
  ] as [string, PerformanceScope, string | null, string | null][])(
    'names nothing, rather than all traffic, for %s',
    (_name, scope, current, selected) => {
      expect(buildPerformanceQuery(scope, current, selected, '', '', NOW)).toBeNull();
    },
  );

  it('gives an open end or all traffic for empty custom fields', () => {
    const from = '2024-05-01T10:30';
    expect(buildPerformanceQuery('CUSTOM', 'cur', null, from, '', NOW)).toEqual({
      session_id: null,
      since: new Date(2024, 4, 1, 10, 30).toISOString(),
      until: null,
    });
    expect(buildPerformanceQuery('CUSTOM', 'cur', null, '', '', NOW)).toEqual({ session_id: null, since: null, until: null });
    expect(localFieldToUtc('')).toBeNull();
  });

  it('names the report by the UTC second', () => {
    expect(reportFileName(new Date('2024-05-01T10:20:30.456Z'))).toBe('norvanta-performance-report-2024-05-01T10-20-30.json');
  });
});

const bucket = (request_count: number, avg_latency_ms: number | null = null): TimeseriesBucket => ({
  bucket_start: '2024-05-01T10:00:00Z',
  request_count,
  error_count: 0,
  avg_latency_ms,
  transferred_bytes: 0,
});

describe('the overview', () => {
  it('names the exchanges still in flight, which neither Successful nor Failed counts', () => {
    expect(inFlightNote(null)).toBeUndefined();
    expect(inFlightNote({ in_flight_requests: 0 })).toBeUndefined();
    expect(inFlightNote({ in_flight_requests: 2 })).toBe('incl. 2 in flight');
  });
  it('counts one bucket in the singular and more in the plural', () => {
    const caption = (n: number) =>
      renderToStaticMarkup(<TimeseriesChart buckets={Array.from({ length: n }, () => bucket(3))} metric="requests" />).replace(/<!-- -->/g, '');
    expect(caption(1)).toContain('· 1 bucket<');
    expect(caption(2)).toContain('· 2 buckets<');
  });
});

describe('chart geometry', () => {
  it('draws one bucket as one point at x 4', () => {
    const g = chartGeometry([bucket(3)], 'requests');
    expect(g.width).toBe(240);
    expect(g.points).toEqual([{ x: 4, y: 8 }]);
  });
  it('spaces points by position and scales to the peak', () => {
    const g = chartGeometry([bucket(0), bucket(10), bucket(5)], 'requests');
    expect(g.points.map((p) => p.x)).toEqual([4, 120, 236]);
    expect(g.points.map((p) => p.y)).toEqual([112, 8, 60]);
    expect([g.peakIndex, g.peakValue]).toEqual([1, 10]);
    expect(g.areaPath.startsWith('M4,112 ')).toBe(true);
    expect(g.areaPath.endsWith('L236,112 Z')).toBe(true);
  });
  it('keeps a flat zero line on the base line with the first bucket as peak', () => {
    const g = chartGeometry([bucket(0), bucket(0)], 'requests');
    expect(g.points.every((p) => p.y === 112)).toBe(true);
    expect(g.peakIndex).toBe(0);
  });
  it('widens the view box with many buckets and reads null latency as 0', () => {
    const g = chartGeometry(Array.from({ length: 40 }, (_, i) => bucket(1, i === 3 ? 50 : null)), 'latency');
    expect(g.width).toBe(320);
    expect(g.peakIndex).toBe(3);
  });
});

describe('percentile bars', () => {
  it.each([
    [null, [null, null], 0],
    [0.5, [0.5, 0.2], 50], // all below 1 ms scale against 1
    [1, [1, 200], 2], // at least 2 per cent
    [100, [50, 100], 100],
  ] as [number | null, (number | null)[], number][])('%s of %j', (value, values, width) => {
    expect(percentileBarWidth(value, values)).toBe(width);
  });
});

const entry = (start: number, duration: number | null, status: number | null): WaterfallEntry => ({
  id: 'x',
  method: 'GET',
  host: 'h',
  path: '/',
  status_code: status,
  start_offset_ms: start,
  duration_ms: duration,
});

describe('waterfall geometry', () => {
  it('scales a short span at 0.4 px per ms with a 600 px floor', () => {
    const g = waterfallGeometry([entry(0, 100, 200), entry(150, 100, 404)], 1);
    expect([g.span, g.scale, g.innerWidth]).toEqual([250, 0.4, 600]);
    expect(g.bars[1]).toEqual({ left: 60, width: 40, colour: '#f59e0b' });
  });
  it('fits a long span into 400 px per zoom step and draws unanswered requests 4 ms wide', () => {
    const g = waterfallGeometry([entry(0, 4000, null), entry(1000, null, null)], 2);
    expect(g.scale).toBeCloseTo(0.2);
    expect(g.innerWidth).toBe(1000);
    expect(g.bars[1].width).toBe(2);
  });
  it.each([
    [null, '#94a3b8'],
    [200, '#16a34a'],
    [399, '#7c3aed'],
    [400, '#f59e0b'],
    [499, '#f59e0b'],
    [500, '#e11d48'],
  ] as [number | null, string][])('status %s is drawn %s', (status, colour) => {
    expect(statusColour(status)).toBe(colour);
  });
});

describe('texts the tabs use', () => {
  it.each([
    ['STATUS', '404', 'error:true status:404'],
    ['STATUS', 'No response', 'error:true'],
    ['HOST', 'api.test', 'error:true host:api.test'],
    ['METHOD', 'POST', 'error:true method:POST'],
    ['PATH', '/users/:id', 'error:true /users/:id'],
  ] as [ErrorGroupBy, string, string][])('%s %s opens %s', (grouping, key, filter) => {
    expect(errorGroupFilter(grouping, key)).toBe(filter);
  });
  it('labels retries after the original', () => {
    expect([0, 1, 2].map(retryLabel)).toEqual(['Original', 'Retry #1', 'Retry #2']);
  });
  it.each([
    [null, 'n/a', 'text-slate-400'],
    [0, '0.0%', 'text-emerald-600'],
    [-3.2, '-3.2%', 'text-emerald-600'],
    [12, '+12.0%', 'text-rose-600'],
  ] as [number | null, string, string][])('ChangeBadge of %s', (value, text, tone) => {
    const html = renderToStaticMarkup(<ChangeBadge value={value} />);
    expect(html).toContain(`>${text}<`);
    expect(html).toContain(tone);
  });
});
