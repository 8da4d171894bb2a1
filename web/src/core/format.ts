// Texts for sizes, counts, times and commit hashes, and full paths from folder-relative ones.

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** 1023 B, 1.5 KB, 100 KB; nothing beyond TB. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}

const COUNT = new Intl.NumberFormat('en-US');

/** 1,234,567 */
export function formatCount(n: number): string {
  return COUNT.format(n);
}

/** "1 file", "0 files", "1,234 changes". */
export function plural(count: number, word: string, pluralWord: string = `${word}s`): string {
  return `${formatCount(count)} ${count === 1 ? word : pluralWord}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time: "14:05:09" for a moment of today, else "Mar 5 14:05". */
export function formatTime(ms: number, now: number = Date.now()): string {
  const at = new Date(ms);
  const today = new Date(now);
  const sameDay =
    at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() && at.getDate() === today.getDate();
  if (sameDay) return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
  const date = at.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
  return `${date} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

/**
 * A name for a sentence or a tooltip, isolated from the text around it: a name holding the marks
 * that reorder text (a right-to-left override in "invoice\u202Efdp.exe") reorders only itself.
 */
export function isolated(name: string): string {
  return `\u2068${name}\u2069`;
}

/** The first 10 characters of a commit id; empty for none. */
export function shortHash(hash: string | null | undefined): string {
  return hash ? hash.slice(0, 10) : '';
}

/**
 * A full path from a synced folder's path and a folder-relative path with forward slashes. A
 * folder written the Windows way (a drive letter, or any backslash) is joined with backslashes.
 */
export function joinPath(folder: string, relative: string): string {
  if (relative === '') return folder;
  const sep = /^[A-Za-z]:/.test(folder) || folder.includes('\\') ? '\\' : '/';
  return folder.replace(/[\\/]+$/, '') + sep + relative.replaceAll('/', sep);
}
