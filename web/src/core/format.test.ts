import { describe, expect, it } from 'vitest';
import { formatBytes, formatCount, formatTime, joinPath, plural, shortHash } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    // Just below 1024 after one division: stays in kilobytes, written without decimals.
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [3.4 * 1024 ** 2, '3.4 MB'],
    [6.54 * 1024 ** 3, '6.5 GB'],
    [1024 ** 4, '1.0 TB'],
    // There is no unit beyond TB.
    [1024 ** 5, '1024 TB'],
  ])('%d gives %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('counts and plurals', () => {
  it.each([
    [1, 'file', undefined, '1 file'],
    [0, 'file', undefined, '0 files'],
    [1234, 'change', undefined, '1,234 changes'],
    [2, 'copy', 'copies', '2 copies'],
    [1, 'copy', 'copies', '1 copy'],
  ])('plural(%d, %s, %s) gives %s', (count, word, pluralWord, text) => {
    expect(plural(count, word, pluralWord)).toBe(text);
  });

  it('groups digits the English way', () => {
    expect([formatCount(0), formatCount(999), formatCount(116657), formatCount(1234567)]).toEqual([
      '0',
      '999',
      '116,657',
      '1,234,567',
    ]);
  });
});

describe('formatTime', () => {
  const now = new Date(2026, 10, 3, 15, 30, 0).getTime();
  it.each([
    ['earlier today shows seconds', new Date(2026, 10, 3, 9, 5, 7), '09:05:07'],
    ['midnight today shows seconds', new Date(2026, 10, 3, 0, 0, 0), '00:00:00'],
    ['23:59 yesterday shows the date and minutes', new Date(2026, 10, 2, 23, 59, 59), 'Nov 2 23:59'],
    ['a day of another year shows the date', new Date(2025, 2, 5, 8, 1, 0), 'Mar 5 08:01'],
  ])('%s', (_name, at, text) => {
    expect(formatTime(at.getTime(), now)).toBe(text);
  });
});

describe('shortHash', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['3f9c2a7', '3f9c2a7'],
    ['4e1f0c9b7a2d5e8f3c6b', '4e1f0c9b7a'],
  ])('%s gives %s', (hash, text) => {
    expect(shortHash(hash)).toBe(text);
  });
});

describe('joinPath', () => {
  it.each([
    ['C:\\Code\\', 'web/src/a.ts', 'C:\\Code\\web\\src\\a.ts'],
    ['C:', 'a.ts', 'C:\\a.ts'],
    ['\\\\nas\\share', 'docs/x.md', '\\\\nas\\share\\docs\\x.md'],
    ['/home/you/Code', 'web/src/a.ts', '/home/you/Code/web/src/a.ts'],
    ['/home/you/Code//', 'a.ts', '/home/you/Code/a.ts'],
    ['/', 'etc/x', '/etc/x'],
    // An empty relative path gives the folder unchanged, trailing separator included.
    ['C:\\Code\\', '', 'C:\\Code\\'],
    ['/home/you/Code/', '', '/home/you/Code/'],
  ])('%s + %s gives %s', (folder, relative, path) => {
    expect(joinPath(folder, relative)).toBe(path);
  });
});
