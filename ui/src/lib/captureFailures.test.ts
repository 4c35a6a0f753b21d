import { describe, expect, it } from 'vitest';
import { captureFailureSentence } from './captureFailures';

const line = (error: string) => `Norvanta: failed to persist traffic event 5d1c…: database error: ${error}`;

describe('captureFailureSentence', () => {
  it.each([
    [3, line('FOREIGN KEY constraint failed'), '3 captured requests could not be stored: the session being recorded into no longer exists.'],
    [1, line('database or disk is full'), '1 captured request could not be stored: the disk is full.'],
    [2, line('attempt to write a readonly database'), '2 captured requests could not be stored: the database file cannot be written.'],
    [1234, line('disk I/O error'), '1,234 captured requests could not be stored: the disk could not be written.'],
    [1, line('no such table: traffic_events'), '1 captured request could not be stored. Settings → Diagnostics has the details.'],
    [2, null, '2 captured requests could not be stored. Settings → Diagnostics has the details.'],
  ] as [number, string | null, string][])('%d refused, last error %s', (count, lastError, expected) => {
    const sentence = captureFailureSentence(count, lastError);
    expect(sentence).toBe(expected);
    expect(sentence).not.toMatch(/Norvanta:|database error/);
  });
});
