import { describe, expect, it } from 'vitest';
import { estimatedStepLabel, moveStep, stepCount } from './reorder';

describe('moveStep', () => {
  it.each([
    [0, 2, ['b', 'c', 'a']],
    [2, 0, ['c', 'a', 'b']],
    [1, 2, ['a', 'c', 'b']],
    [1, 1, ['a', 'b', 'c']],
    [0, 3, ['a', 'b', 'c']],
  ] as [number, number, string[]][])('from %i onto %i', (from, to, expected) => {
    expect(moveStep(['a', 'b', 'c'], from, to)).toEqual(expected);
  });
});

describe('journey texts', () => {
  it.each([
    [0, '0 steps'],
    [1, '1 step'],
    [3, '3 steps'],
  ] as [number, string][])('%i', (n, text) => expect(stepCount(n)).toBe(text));
  it('labels an added step by its reason, else its URL', () => {
    expect(estimatedStepLabel({ boundary_reason: 'Sequence start', url: 'https://a/' })).toBe('Sequence start');
    expect(estimatedStepLabel({ boundary_reason: '', url: 'https://a/' })).toBe('https://a/');
  });
});
