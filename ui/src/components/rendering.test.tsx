// Rendered markup of the shared viewers for the cases whose choice or text matters.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { Body, Timing } from '../api/types';
import { textBody } from '../test/makeEvent';
import { BodyView } from './BodyView';
import { StatusBadge } from './StatusBadge';
import { TimingBars, timingScale } from './TimingBars';

const html = (node: React.ReactElement) => renderToStaticMarkup(node);
const text = (node: React.ReactElement) => html(node).replace(/<[^>]+>/g, '');

describe('BodyView chooses its viewer by kind and content type', () => {
  it.each([
    ['an empty body', { kind: 'EMPTY' }, null, 'No body'],
    ['an unavailable body', { kind: 'UNAVAILABLE', reason: 'cut at the capture limit' }, null, 'Body unavailablecut at the capture limit'],
    ['a deferred body', { kind: 'DEFERRED', size_bytes: 5242880 }, null, 'Body not loaded (5.0 MB)'],
    ['JSON with a charset', textBody('[1,2]'), 'application/json; charset=utf-8', 'Array (2)0: 11: 2'],
    ['XHTML as HTML, not XML', textBody('<p>x</p>'), 'application/xhtml+xml', 'PreviewSource'],
    ['XML as text', textBody('<a>1</a>'), 'text/xml', '<a>1</a>'],
    ['plain text', textBody('hello'), 'text/plain', 'Copyhello'],
    ['invalid UTF-8 as a hex dump', { kind: 'LOADED', bytes: [0xc3, 0x28], size_bytes: 2 }, 'text/plain', '00000000  c3 28'],
    ['the size of a dump of one byte in the singular', { kind: 'LOADED', bytes: [0xff], size_bytes: 1 }, null, 'Size1 byte'],
    ['the size of a dump of more bytes in the plural', { kind: 'LOADED', bytes: [0xc3, 0x28], size_bytes: 2 }, null, 'Size2 bytes'],
    ['invalid JSON as raw text with the reason', textBody('{oops'), 'application/json', 'Invalid JSON — showing raw text.'],
    [
      'a gzip body decoded, with its wire size',
      { ...textBody('x'.repeat(40)), decoded: { encoding: 'gzip', bytes: [91, 55, 93], size_bytes: 3 } },
      'application/json',
      'Decoded from gzip · 40 B on the wireRawCopyArray (1)0: 7',
    ],
    [
      'a body that does not decode as captured, with the reason',
      { ...textBody('plain'), decoded: { encoding: 'br', error: 'Truncated br data: the stream ends before its end.' } },
      'text/plain',
      'Shown as captured (br, 5 B): Truncated br data: the stream ends before its end.Copyplain',
    ],
  ] as [string, Body, string | null, string][])('%s', (_name, body, contentType, expected) => {
    expect(text(<BodyView body={body} contentType={contentType} onLoad={() => undefined} />)).toContain(expected.replace(/[<>]/g, (c) => (c === '<' ? '&lt;' : '&gt;')));
  });

  it('offers "Load body" only with a loader', () => {
    const deferred: Body = { kind: 'DEFERRED', size_bytes: 10 };
    expect(text(<BodyView body={deferred} contentType={null} onLoad={() => undefined} />)).toContain('Load body');
    expect(text(<BodyView body={deferred} contentType={null} />)).not.toContain('Load body');
  });

  it('shows any image/ content type as a data URL image, whatever the bytes', () => {
    const markup = html(<BodyView body={{ kind: 'LOADED', bytes: [1, 2, 3], size_bytes: 3 }} contentType="Image/PNG" />);
    expect(markup).toContain('src="data:Image/PNG;base64,AQID"');
    expect(markup).toContain('alt="Captured response preview"');
    expect(markup).toContain('3 B · Image/PNG');
  });

  it('sandboxes the HTML preview with no permissions', () => {
    expect(html(<BodyView body={textBody('<script>x()</script>')} contentType="text/html" />)).toContain('sandbox=""');
  });

  it('notes a dump cut at 512 bytes', () => {
    const bytes = new Array(600).fill(0xff);
    const out = text(<BodyView body={{ kind: 'LOADED', bytes, size_bytes: 600 }} contentType={null} />);
    expect(out).toContain('Showing the first 512 of 600 bytes.');
    expect(out).toContain('unknown');
  });
});

describe('large bodies render only what is shown', () => {
  const objects = JSON.stringify(
    Array.from({ length: 3_000 }, (_, i) => ({ id: i, name: `item ${i}`, tags: ['a', 'b'], owner: { id: i % 7 } })),
  );
  const count = (markup: string, pattern: RegExp) => markup.match(pattern)?.length ?? 0;

  it('shows the first page of a long array, with its first two levels open and deeper ones not built', () => {
    const markup = html(<BodyView body={textBody(objects)} contentType="application/json" />);
    expect(markup).toContain('Array (3000)');
    expect(count(markup, /Object \(4\)/g)).toBe(100);
    expect(markup).toContain('Show more (100 of 3,000 shown)');
    // The tags and owner of each element sit at depth 2: closed, with their entries not built.
    expect(count(markup, /Array \(2\)/g)).toBe(100);
    expect(markup).not.toContain('"a"');
    expect(markup).not.toContain('item 100"');
  });

  it('pages a long object by keys in its order', () => {
    const wide = Object.fromEntries(Array.from({ length: 150 }, (_, i) => [`k${i}`, i]));
    const markup = text(<BodyView body={textBody(JSON.stringify(wide))} contentType="application/json" />);
    expect(markup).toContain('k99: 99');
    expect(markup).not.toContain('k100:');
    expect(markup).toContain('Show more (100 of 150 shown)');
  });

  it.each([
    ['plain-text body', 'text/plain'],
    ['XML body', 'application/xml'],
  ])('windows a long %s to the rows in view', (_name, contentType) => {
    const markup = html(<BodyView body={textBody(`${'0123456789'.repeat(10)}\n`.repeat(2_000))} contentType={contentType} />);
    expect(markup).toContain('data-rows="2000"');
    expect(count(markup, /<div class="h-4 whitespace-pre/g)).toBeLessThanOrEqual(40);
  });

  it('keeps a short text as one block', () => {
    expect(html(<BodyView body={textBody('short')} contentType="text/plain" />)).not.toContain('windowed-text');
  });
});

describe('StatusBadge', () => {
  it.each([
    [null, '— in flight'],
    [101, '•101Informational'],
    [204, '✓204Success'],
    [304, '→304Redirect'],
    [404, '!404Client error'],
    [503, '×503Server error'],
  ])('%s', (status, expected) => {
    expect(text(<StatusBadge status={status} />)).toBe(expected);
  });
});

describe('TimingBars', () => {
  it.each([
    [{ dns_ms: 10, connect_ms: 30 }, 40],
    [{ dns_ms: 10, total_ms: 200 }, 200],
    [{}, 0],
  ] as [Timing, number][])('scale of %j is %i', (timing, scale) => {
    expect(timingScale(timing)).toBe(scale);
  });

  it('draws phases against the summed scale and never shows the sum as total', () => {
    const markup = html(<TimingBars timing={{ dns_ms: 10, connect_ms: 30 }} />);
    expect(markup).toContain('width:25%');
    expect(markup).toContain('width:75%');
    expect(text(<TimingBars timing={{ dns_ms: 10, connect_ms: 30 }} />)).toMatch(/Total—$/);
  });

  it('draws zero-width bars when the scale is 0', () => {
    expect(html(<TimingBars timing={{ dns_ms: 0, total_ms: 0 }} />)).toContain('width:0%');
  });
});
