// Preformatted text, wrapped anywhere. A long text is shown through a window of rows: only the
// rows in view, and a few around them, exist in the page, so a body of megabytes stays responsive.
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { visibleRowRange } from '../lib/columns';
import { WINDOWED_TEXT_CHARS, rowText, wrapRowStarts } from '../lib/textRows';

const ROW_HEIGHT = 16;
const FALLBACK_COLUMNS = 120;
const FALLBACK_HEIGHT = 384;
const PROBE = 'M'.repeat(100);

export function LongText({ text, className = '' }: { text: string; className?: string }) {
  if (text.length < WINDOWED_TEXT_CHARS) {
    return <pre className={`whitespace-pre-wrap break-all font-mono text-xs text-slate-800 ${className}`}>{text}</pre>;
  }
  return <WindowedText text={text} className={className} />;
}

function WindowedText({ text, className }: { text: string; className: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const [box, setBox] = useState<{ columns: number; height: number } | null>(null);
  const [scrollTop, setScrollTop] = useState(0);

  useLayoutEffect(() => {
    const el = scroller.current;
    const sample = probe.current;
    if (!el || !sample) return;
    const measure = () => {
      const charWidth = sample.getBoundingClientRect().width / PROBE.length;
      const style = getComputedStyle(el);
      const inner = el.clientWidth - parseFloat(style.paddingLeft || '0') - parseFloat(style.paddingRight || '0');
      if (charWidth > 0 && inner > 0) setBox({ columns: Math.floor(inner / charWidth), height: el.clientHeight });
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const columns = box?.columns ?? FALLBACK_COLUMNS;
  const starts = useMemo(() => wrapRowStarts(text, columns), [text, columns]);
  const { first, last } = visibleRowRange(scrollTop, box?.height ?? FALLBACK_HEIGHT, starts.length, ROW_HEIGHT);
  const rows = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <div key={i} className="h-4 whitespace-pre [tab-size:1]">
        {rowText(text, starts, i)}
      </div>,
    );
  }
  return (
    <div className="font-mono text-xs leading-4 text-slate-800">
      <div className="relative h-0 overflow-hidden" aria-hidden="true">
        <span ref={probe} className="invisible absolute whitespace-pre">
          {PROBE}
        </span>
      </div>
      <div
        ref={scroller}
        onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
        className={`h-96 overflow-auto ${className}`}
        data-testid="windowed-text"
        data-rows={starts.length}
      >
        <div style={{ height: starts.length * ROW_HEIGHT }}>
          <div style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>{rows}</div>
        </div>
      </div>
    </div>
  );
}
