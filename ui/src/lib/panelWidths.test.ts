import { describe, expect, it } from 'vitest';
import { clampStoredWidths, dragWidth, fitPanelWidths, panelMinimums } from './panelWidths';

// The Traffic page's panels: sessions (the shared 180), list 320, inspector 440.
const MINIMUMS = panelMinimums(3, 180, { 1: 320, 2: 440 });

describe('panelMinimums', () => {
  it('takes the shared minimum where the page names none', () => {
    expect(MINIMUMS).toEqual([180, 320, 440]);
    expect(panelMinimums(2, 180)).toEqual([180, 180]);
  });
});

describe('clampStoredWidths', () => {
  it.each([
    ['a layout that fits as stored', [220, 640], [220, 640]],
    ['a squeezed list panel raised to its minimum', [220, 100], [220, 320]],
    ['a panel stored at zero or below', [0, -50], [180, 320]],
    ['entries that are not numbers keep the initial widths', ['wide', null], [220, 640]],
    ['infinite and fractional entries', [Infinity, 400.6], [220, 401]],
    ['a very wide panel is left to the fitting', [220, 1200], [220, 1200]],
  ])('%s', (_name, stored, expected) => {
    expect(clampStoredWidths(stored as unknown[], [220, 640], MINIMUMS)).toEqual(expected);
  });
});

describe('fitPanelWidths', () => {
  // At 1280 × 800 the row beside the 208-pixel sidebar is 1072 wide; two separators leave 1064.
  it.each([
    ['the initial widths in a 1920 window are kept', [220, 640], 1704, 440, [220, 640]],
    ['the initial widths at 1280 give the list up to the inspector minimum', [220, 640], 1064, 440, [220, 404]],
    ['a stored [220, 1200] at 1280 opens usable', [220, 1200], 1064, 440, [220, 404]],
    ['when the list reaches its minimum the sessions panel gives way', [300, 640], 1000, 440, [240, 320]],
    ['a window too narrow for the minimums leaves every panel at its minimum', [220, 640], 600, 440, [180, 320]],
    ['widths below their minimum are raised first', [100, 100], 1704, 440, [180, 320]],
    ['exactly enough room changes nothing', [220, 404], 1064, 440, [220, 404]],
  ])('%s', (_name, wanted, available, lastMinimum, expected) => {
    expect(fitPanelWidths(wanted, [180, 320], available, lastMinimum)).toEqual(expected);
  });

  it('fits only the panels it is given (a collapsed sessions panel takes no part)', () => {
    expect(fitPanelWidths([900], [320], 1040, 400)).toEqual([640]);
  });
});

describe('dragWidth', () => {
  it.each([
    ['follows the pointer between the limits', 500.4, 320, 744, 500],
    ['stops at the panel minimum on the far left', -40, 320, 744, 320],
    ['stops where the last panel would go below its minimum', 2000, 320, 744, 744],
    ['never goes below the minimum even when nothing is left', 10, 320, 100, 320],
    ['without a known row there is no maximum', 5000, 180, Infinity, 5000],
  ])('%s', (_name, pointer, minimum, maximum, expected) => {
    expect(dragWidth(pointer, minimum, maximum)).toBe(expected);
  });
});
