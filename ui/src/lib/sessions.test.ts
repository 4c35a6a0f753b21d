import { describe, expect, it } from 'vitest';
import { formatSize } from './format';
import { harExportFileName, safeFileName } from './sessions';

describe('safeFileName', () => {
  it.each([
    ['Tracking example.com', 'Tracking_example_com'],
    ['!!!', '_'],
    ['a--b_c', 'a--b_c'],
    ['', ''],
    ['Démo  (copy)', 'D_mo_copy_'],
  ])('%j gives %j', (name, expected) => {
    expect(safeFileName(name)).toBe(expected);
  });
});

describe('harExportFileName', () => {
  it.each([
    ['Tracking example.com', false, 'Tracking_example_com.har'],
    ['Tracking example.com', true, 'Tracking_example_com.sanitized.har'],
    ['!!!', false, '_.har'],
  ])('%j (sanitized %s) gives %j', (name, sanitized, expected) => {
    expect(harExportFileName(name, sanitized)).toBe(expected);
  });
});

describe('session sizes', () => {
  it.each([
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 * 1024 * 1024, '5120.0 MB'],
  ])('%d bytes show as %s', (n, expected) => {
    expect(formatSize(n)).toBe(expected);
  });
});
