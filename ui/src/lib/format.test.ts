import { describe, expect, it } from 'vitest';
import { countText, errorMessage, errorReason, formatBytes, formatDuration, formatPercent, formatSize } from './format';

describe('size, byte, duration and percent formatting', () => {
  it.each([
    [formatSize, 0, '0 B'],
    [formatSize, 1023, '1023 B'],
    [formatSize, 1024, '1.0 KB'],
    [formatSize, 1048575, '1024.0 KB'],
    [formatSize, 1048576, '1.0 MB'],
    [formatSize, 5242880, '5.0 MB'],
    [formatSize, 5 * 1073741824, '5120.0 MB'],
    [formatBytes, null, '—'],
    [formatBytes, undefined, '—'],
    [formatBytes, 1023, '1023 B'],
    [formatBytes, 1536, '1.5 KB'],
    [formatBytes, 1048576, '1.00 MB'],
    [formatBytes, 1073741824, '1.00 GB'],
    [formatDuration, null, '—'],
    [formatDuration, 0, '0ms'],
    [formatDuration, 999.4, '999ms'],
    [formatDuration, 999.6, '1000ms'],
    [formatDuration, 1500, '1.50s'],
    [formatPercent, null, 'n/a'],
    [formatPercent, 0, '0.0%'],
    [formatPercent, 12.34, '+12.3%'],
    [formatPercent, -5, '-5.0%'],
  ] as [(n: number | null | undefined) => string, number | null | undefined, string][])(
    '%o(%o) gives %s',
    (fn, input, expected) => {
      expect(fn(input)).toBe(expected);
    },
  );

  it('writes an unsigned percent without a plus sign', () => {
    expect(formatPercent(12.34, false)).toBe('12.3%');
  });
});

describe('errorMessage', () => {
  it.each([
    ['a command error object from the desktop channel', { message: 'Unable to load.', technical_detail: 'x' }, 'Unable to load.'],
    ['an exception from the browser road', new Error('Not Found'), 'Not Found'],
    ['a plain text refusal from the shell', 'invalid args `id` for command `get_session`: bad', 'invalid args `id` for command `get_session`: bad'],
    ['a command the shell does not have', 'Command foo not found', 'This is not available yet in this version (Command foo not found).'],
    ['a command the bridge does not have', new Error('Unknown command: export_session_har'), 'This is not available yet in this version (Unknown command: export_session_har).'],
    ['a message that only mentions an unknown command', new Error('Unknown command: a b'), 'Unknown command: a b'],
    ['an object whose message is not text', { message: 42 }, '[object Object]'],
    ['null', null, 'null'],
    [
      'unreadable arguments whose detail is a sentence',
      Object.assign(new Error('Invalid request.'), {
        technical_detail: 'The list `headers` has more than 10,000 entries; the limit is 10,000.',
      }),
      'The list `headers` has more than 10,000 entries; the limit is 10,000.',
    ],
    [
      "unreadable arguments with the reader's own words",
      { message: 'Invalid request.', technical_detail: 'invalid value: integer `70000`, expected u16' },
      'Invalid request: invalid value: integer `70000`, expected u16',
    ],
    ['unreadable arguments without a detail', new Error('Invalid request.'), 'Invalid request.'],
    ['another sentence keeps its detail apart', { message: 'Unable to load.', technical_detail: 'Database is locked.' }, 'Unable to load.'],
  ])('%s', (_name, error, expected) => {
    expect(errorMessage(error)).toBe(expected);
  });

  it('leaves the detail to a page that shows it on its own line', () => {
    const error = { message: 'Invalid request.', technical_detail: 'missing field `id`' };
    expect(errorMessage(error, { detailShown: true })).toBe('Invalid request.');
  });
});

describe('errorReason', () => {
  it.each([
    ['a command error object from the desktop channel', { message: 'Refused.', technical_detail: 'rule 2: missing field `id`' }, 'rule 2: missing field `id`'],
    ['an exception from the browser road that carries the detail', Object.assign(new Error('Refused.'), { technical_detail: 'why' }), 'why'],
    ['an empty detail', { message: 'Refused.', technical_detail: '' }, null],
    ['an exception without detail', new Error('Not Found'), null],
    ['a plain text refusal from the shell', 'invalid args', null],
    ['null', null, null],
  ])('%s', (_name, error, expected) => {
    expect(errorReason(error)).toBe(expected);
  });
});

describe('countText', () => {
  it.each([
    [0, 'request', undefined, '0 requests'],
    [1, 'request', undefined, '1 request'],
    [1234, 'request', undefined, '1,234 requests'],
    [1, 'history entry', 'history entries', '1 history entry'],
    [2, 'history entry', 'history entries', '2 history entries'],
  ])('%i %s', (n, noun, plural, expected) => {
    expect(countText(n, noun, plural)).toBe(expected);
  });
});
