// Display values derived from analysis results: chart and waterfall geometry, bar widths,
// change badges and the Traffic filter texts the tabs open.
import { formatPercent } from '../../lib/format';
import type { ErrorGroupBy, TimeseriesBucket, WaterfallEntry } from './records';

export type ChartMetric = 'requests' | 'errors' | 'latency' | 'bytes';

export const METRIC_COLOURS: Record<ChartMetric, string> = {
  requests: '#16a34a',
  errors: '#e11d48',
  latency: '#2563eb',
  bytes: '#7c3aed',
};

export function bucketValue(bucket: TimeseriesBucket, metric: ChartMetric): number {
  switch (metric) {
    case 'requests':
      return bucket.request_count;
    case 'errors':
      return bucket.error_count;
    case 'latency':
      return bucket.avg_latency_ms ?? 0;
    case 'bytes':
      return bucket.transferred_bytes;
  }
}

export interface ChartGeometry {
  width: number;
  height: number;
  points: { x: number; y: number }[];
  areaPath: string;
  linePath: string;
  peakIndex: number;
  peakValue: number;
}

export const CHART_HEIGHT = 120;

export function chartGeometry(buckets: TimeseriesBucket[], metric: ChartMetric): ChartGeometry {
  const n = buckets.length;
  const width = Math.max(8 * n, 240);
  const height = CHART_HEIGHT;
  const values = buckets.map((b) => bucketValue(b, metric));
  let peakIndex = 0;
  values.forEach((v, i) => {
    if (v > values[peakIndex]) peakIndex = i;
  });
  const max = Math.max(...values, 0.0001);
  const points = values.map((v, i) => ({
    x: (i / Math.max(n - 1, 1)) * (width - 8) + 4,
    y: height - (v / max) * (height - 16) - 8,
  }));
  const through = points.map((p) => `L${p.x},${p.y}`).join(' ');
  const areaPath = `M4,${height - 8} ${through} L${width - 4},${height - 8} Z`;
  const linePath = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x},${p.y}`).join(' ');
  return { width, height, points, areaPath, linePath, peakIndex, peakValue: values[peakIndex] ?? 0 };
}

/** Width in per cent of a percentile bar: value over the scale maximum, at least 2; 0 for none. */
export function percentileBarWidth(value: number | null, values: (number | null)[]): number {
  if (value == null) return 0;
  const max = Math.max(1, ...values.filter((v): v is number => v != null));
  return Math.max((value / max) * 100, 2);
}

export function statusColour(status: number | null): string {
  if (status == null) return '#94a3b8';
  if (status >= 500) return '#e11d48';
  if (status >= 400) return '#f59e0b';
  if (status >= 300) return '#7c3aed';
  return '#16a34a';
}

export interface WaterfallGeometry {
  span: number;
  scale: number;
  innerWidth: number;
  bars: { left: number; width: number; colour: string }[];
}

export function waterfallGeometry(entries: WaterfallEntry[], zoom: number): WaterfallGeometry {
  const span = Math.max(1, ...entries.map((e) => e.start_offset_ms + (e.duration_ms ?? 0)));
  const scale = (0.4 * zoom) / Math.max(span / 1000, 1);
  return {
    span,
    scale,
    innerWidth: Math.max(span * scale + 200, 600),
    bars: entries.map((e) => ({
      left: e.start_offset_ms * scale,
      width: Math.max((e.duration_ms ?? 4) * scale, 2),
      colour: statusColour(e.status_code),
    })),
  };
}

/** The Traffic filter of an error group: failures alone, narrowed by the group's own key. */
export function errorGroupFilter(grouping: ErrorGroupBy, key: string): string {
  switch (grouping) {
    case 'STATUS':
      // Failing requests without a response have no status to filter by.
      return key === 'No response' ? 'error:true' : `error:true status:${key}`;
    case 'HOST':
      return `error:true host:${key}`;
    case 'METHOD':
      return `error:true method:${key}`;
    case 'PATH':
      return `error:true ${key}`;
  }
}

export function changeBadge(value: number | null): { text: string; tone: 'none' | 'worse' | 'better' } {
  if (value == null) return { text: 'n/a', tone: 'none' };
  return { text: formatPercent(value), tone: value > 0 ? 'worse' : 'better' };
}

export function retryLabel(index: number): string {
  return index === 0 ? 'Original' : `Retry #${index}`;
}
