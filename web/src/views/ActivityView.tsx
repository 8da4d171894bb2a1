import { useMemo, useState } from 'react';
import type { ViewProps } from '../app/viewProps';
import { api, FILE_MANAGER, formatBytes, formatTime, joinPath, Search, usePoll } from '../core';
import type { ActivityEntry, FolderStatus } from '../core';

const KIND_LABELS: Record<string, string> = {
  captured: 'changed',
  applied: 'updated',
  received: 'incoming',
  'upload-retry': 'retry',
  'short-lived': 'temporary',
  hot: 'busy',
  cooled: 'quiet',
  followed: 'git',
  compacted: 'compacted',
};

const BOOKKEEPING_KINDS = new Set(['scanned', 'cooled', 'deferred', 'compacted']);

const EMPTY_COMMIT = ' 0 changes, 0 bytes';

export type ActivityFilter = 'all' | 'changes' | 'git' | 'problems';

const kinds = (...words: string[]) => {
  const set = new Set(words);
  return (e: ActivityEntry) => set.has(e.kind);
};

export const ACTIVITY_FILTERS: Record<ActivityFilter, (e: ActivityEntry) => boolean> = {
  all: () => true,
  changes: kinds('captured', 'deleted', 'uploaded', 'applied', 'received', 'merged', 'conflict'),
  git: kinds('held', 'followed'),
  problems: kinds('error', 'upload-retry', 'conflict', 'held'),
};

const FILTER_NAMES: [ActivityFilter, string][] = [
  ['all', 'All'],
  ['changes', 'Changes'],
  ['git', 'Git'],
  ['problems', 'Needs attention'],
];

/** Routine entries that say nothing changed: hidden unless Bookkeeping is ticked. */
export function isBookkeeping(e: ActivityEntry): boolean {
  return BOOKKEEPING_KINDS.has(e.kind) || (e.kind === 'uploaded' && e.detail.endsWith(EMPTY_COMMIT));
}

export function activityLabel(e: ActivityEntry): string {
  if (e.kind === 'applied' && e.detail.startsWith('deleted')) return 'removed';
  return KIND_LABELS[e.kind] ?? e.kind;
}

export function activityTone(kind: string): string {
  switch (kind) {
    case 'error':
    case 'upload-retry':
      return 'tone-bad';
    case 'conflict':
    case 'held':
    case 'hot':
      return 'tone-warn';
    case 'uploaded':
    case 'followed':
    case 'merged':
      return 'tone-ok';
    case 'applied':
    case 'received':
      return 'tone-info';
    default:
      return 'dim';
  }
}

const COMMIT = /^commit \d+: (\d+) changes, (\d+) bytes$/;

/** The Detail cell: commits and byte counts in words. */
export function activityDetail(e: ActivityEntry): string {
  const commit = COMMIT.exec(e.detail);
  if (commit) {
    const [, n, b] = commit;
    if (n === '0' && b === '0') return "git state of this computer's repositories";
    return `${n} changes, ${formatBytes(Number(b))} new`;
  }
  const bytes = /^(\d+) bytes$/.exec(e.detail);
  if (e.kind === 'captured' && bytes) return formatBytes(Number(bytes[1]));
  return e.detail.replace(/\b(\d{4,}) bytes/g, (_all, digits: string) => formatBytes(Number(digits)));
}

/** The entries that pass the filters, in the order received. */
export function filterActivity(
  entries: ActivityEntry[],
  text: string,
  filter: ActivityFilter,
  bookkeeping: boolean,
): ActivityEntry[] {
  const needle = text.trim().toLowerCase();
  const pass = ACTIVITY_FILTERS[filter] ?? ACTIVITY_FILTERS.all;
  return entries.filter(
    (e) =>
      (bookkeeping || !isBookkeeping(e)) &&
      pass(e) &&
      (needle === '' ||
        e.path.toLowerCase().includes(needle) ||
        e.detail.toLowerCase().includes(needle) ||
        e.kind.includes(needle)),
  );
}

/** The synced folder an entry belongs to, found by its path (two folders can share a name). */
export function entryFolder(e: ActivityEntry, folders: FolderStatus[]): FolderStatus | undefined {
  return folders.find((f) => f.path === e.folderPath);
}

export function ActivityView({ folders }: ViewProps) {
  const [text, setText] = useState('');
  const [filter, setFilter] = useState<ActivityFilter>('all');
  const [bookkeeping, setBookkeeping] = useState(false);
  const poll = usePoll(() => api.activity(500), 1500);
  const entries = poll.data;
  const shown = useMemo(
    () => (entries ? filterActivity(entries, text, filter, bookkeeping) : []),
    [entries, text, filter, bookkeeping],
  );
  const many = folders.length > 1;

  const reveal = (e: ActivityEntry) => {
    const folder = entryFolder(e, folders);
    if (folder) api.revealPath(joinPath(folder.path, e.path)).catch(() => undefined);
  };

  return (
    <>
      <div className="filterbar">
        <Search size={13} className="faint" />
        <input
          className="input grow"
          style={{ maxWidth: 320 }}
          placeholder="Filter by path or detail"
          spellCheck={false}
          value={text}
          onChange={(ev) => setText(ev.target.value)}
        />
        <select className="input" value={filter} onChange={(ev) => setFilter(ev.target.value as ActivityFilter)}>
          {FILTER_NAMES.map(([value, name]) => (
            <option key={value} value={value}>
              {name}
            </option>
          ))}
        </select>
        <label className="check dim">
          <input type="checkbox" checked={bookkeeping} onChange={(ev) => setBookkeeping(ev.target.checked)} />
          Bookkeeping
        </label>
        <span className="grow" />
        <span className="faint nowrap">{entries ? `${shown.length} of ${entries.length}` : 'loading'}</span>
      </div>
      <table className="grid">
        <colgroup>
          <col style={{ width: 92 }} />
          {many && <col style={{ width: 100 }} />}
          <col style={{ width: 82 }} />
          <col />
          <col style={{ width: '38%' }} />
        </colgroup>
        <thead>
          <tr>
            <th>Time</th>
            {many && <th>Folder</th>}
            <th>Event</th>
            <th>Path</th>
            <th>Detail</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((e, i) => (
            <tr key={i}>
              <td className="mono faint">{formatTime(e.atMs)}</td>
              {many && <td>{e.folder}</td>}
              <td className={activityTone(e.kind)}>{activityLabel(e)}</td>
              <td className="mono">
                {e.path !== '' && (
                  <span className="link" title={`${e.path}\nClick to show in ${FILE_MANAGER}`} onClick={() => reveal(e)}>
                    <bdi>{e.path}</bdi>
                  </span>
                )}
              </td>
              <td className="dim selectable" title={e.detail}>
                {activityDetail(e)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {entries && shown.length === 0 && (
        <div className="empty">
          {entries.length > 0 ? 'Nothing matches the filter.' : 'Nothing has happened yet. Changes show up here as they sync.'}
        </div>
      )}
    </>
  );
}
