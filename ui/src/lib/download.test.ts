import { describe, expect, it } from 'vitest';
import { utcFileStamp } from './download';

describe('utcFileStamp', () => {
  it.each([
    ['2026-12-13T04:40:05.999Z', '2026-12-13T04-40-05'],
    ['2026-12-13T23:59:59+05:00', '2026-12-13T18-59-59'],
    ['0999-01-02T03:04:05Z', '0999-01-02T03-04-05'],
  ])('%s gives %s', (input, stamp) => {
    expect(utcFileStamp(new Date(input))).toBe(stamp);
  });
});
