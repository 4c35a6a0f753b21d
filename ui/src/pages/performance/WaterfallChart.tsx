import { useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { countText, formatDuration } from '../../lib/format';
import { openTrafficEvent } from '../../shell/navigation';
import type { WaterfallEntry } from './records';
import { waterfallGeometry } from './views';
import { Card } from './ScopeTabs';

/** Requests on a shared time axis; the zoom lives here and resets when the tab is left. */
export function WaterfallChart({ entries }: { entries: WaterfallEntry[] }) {
  const navigate = useNavigate();
  const [zoom, setZoom] = useState(1);
  if (entries.length === 0) {
    return (
      <Card>
        <p className="text-sm text-slate-500">No requests in this range yet.</p>
      </Card>
    );
  }
  const g = waterfallGeometry(entries, zoom);
  return (
    <Card>
      <div className="mb-3 flex items-center justify-between text-xs text-slate-600">
        <label className="flex items-center gap-2">
          Zoom
          <input type="range" min={0.25} max={8} step={0.25} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
          {zoom.toFixed(2)}×
        </label>
        <span>
          {countText(entries.length, 'request')} · total span {formatDuration(g.span)}
        </span>
      </div>
      <div className="overflow-x-auto">
        <div style={{ width: g.innerWidth }}>
          {entries.map((e, i) => {
            const name = `${e.method} ${e.host}${e.path}`;
            const bar = g.bars[i];
            return (
              <button
                key={e.id + i}
                type="button"
                title={`${e.method} ${e.host}${e.path} — ${e.status_code ?? 'in flight'} — ${formatDuration(e.duration_ms)}`}
                onClick={() => openTrafficEvent(navigate, e.id)}
                className="flex h-[22px] w-full items-center gap-2 text-left text-xs hover:bg-slate-50"
              >
                <span className="w-48 shrink-0 truncate text-slate-600">{name}</span>
                <span className="relative h-3 flex-1">
                  <span data-bar className="absolute top-0 h-3 rounded-sm" style={{ left: bar.left, width: bar.width, background: bar.colour }} />
                </span>
                <span className="w-10 text-right">{e.status_code ?? '—'}</span>
                <span className="w-14 text-right">{formatDuration(e.duration_ms)}</span>
              </button>
            );
          })}
        </div>
      </div>
    </Card>
  );
}
