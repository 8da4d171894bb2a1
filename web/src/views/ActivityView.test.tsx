import { describe, expect, it, vi } from 'vitest';
import type { ActivityEntry, FolderStatus } from '../core';
import { sampleFolder } from '../mock/samples';
import { click, fakeCommands, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({ invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null) }));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
}));
const { ActivityView, activityDetail, activityLabel, activityTone, filterActivity, isBookkeeping } = await import(
  './ActivityView'
);

const entry = (kind: string, detail = '', path = '', folderPath = '/a/Code'): ActivityEntry => ({
  folder: folderPath.split('/').pop()!,
  atMs: Date.now(),
  kind,
  path,
  detail,
  folderPath,
});

describe('an activity entry reads', () => {
  it.each([
    ['uploaded', 'commit 12: 0 changes, 0 bytes', "git state of this computer's repositories", 'uploaded', 'tone-ok', true],
    ['uploaded', 'commit 13: 3 changes, 6123 bytes', '3 changes, 6.0 KB new', 'uploaded', 'tone-ok', false],
    ['uploaded', 'commit 14: 1 changes, 10 bytes', '1 changes, 10 B new', 'uploaded', 'tone-ok', false],
    ['captured', '4821 bytes', '4.7 KB', 'changed', 'dim', false],
    [
      'cleanup',
      '3 packs deleted (512381120 bytes), 1 condemned, 0 needed again, 999 bytes repacked; 3350074327 bytes stored, 3189013217 in use',
      '3 packs deleted (489 MB), 1 condemned, 0 needed again, 999 bytes repacked; 3.1 GB stored, 3189013217 in use',
      'cleanup',
      'dim',
      false,
    ],
    ['applied', 'deleted on LAPTOP', 'deleted on LAPTOP', 'removed', 'tone-info', false],
    ['applied', 'from LAPTOP', 'from LAPTOP', 'updated', 'tone-info', false],
    ['upload-retry', 'attempt 2: storage: timeout', 'attempt 2: storage: timeout', 'retry', 'tone-bad', false],
    ['hot', '', '', 'busy', 'tone-warn', false],
    ['cooled', '', '', 'quiet', 'dim', true],
    ['scanned', '10 files, 2 to check, 5 ms', '10 files, 2 to check, 5 ms', 'scanned', 'dim', true],
    ['something-new', 'x', 'x', 'something-new', 'dim', false],
  ])('%s "%s" as "%s" under %s', (kind, detail, shown, label, tone, bookkeeping) => {
    const e = entry(kind, detail);
    expect(activityDetail(e)).toBe(shown);
    expect(activityLabel(e)).toBe(label);
    expect(activityTone(kind)).toBe(tone);
    expect(isBookkeeping(e)).toBe(bookkeeping);
  });
});

describe('the activity filters', () => {
  const entries = [
    entry('conflict', 'other version kept as a (conflict).txt', 'a.txt'),
    entry('captured', '10 bytes', 'src/Main.ts'),
    entry('held', 'LAPTOP committed', 'web'),
    entry('uploaded', 'commit 1: 0 changes, 0 bytes'),
    entry('error', 'upload: storage: reset'),
    entry('followed', 'web moved to main to match LAPTOP', 'web'),
  ];
  const kinds = (list: ActivityEntry[]) => list.map((e) => e.kind);
  it.each([
    ['', 'all', false, ['conflict', 'captured', 'held', 'error', 'followed']],
    ['', 'all', true, ['conflict', 'captured', 'held', 'uploaded', 'error', 'followed']],
    ['', 'changes', true, ['conflict', 'captured', 'uploaded']],
    ['', 'git', false, ['held', 'followed']],
    ['', 'problems', false, ['conflict', 'held', 'error']],
    // By kind word, path and raw detail, never by the label.
    ['conf', 'all', false, ['conflict']],
    ['changed', 'all', false, []],
    ['  MAIN ', 'all', false, ['captured', 'followed']],
    ['laptop', 'git', false, ['held', 'followed']],
  ] as const)('"%s" under %s, bookkeeping %s', (text, filter, bookkeeping, expected) => {
    expect(kinds(filterActivity(entries, text, filter, bookkeeping))).toEqual(expected);
  });
});

describe('the activity view', () => {
  const folder = (path: string, name: string): FolderStatus => sampleFolder(path, name, 'DESK', 'v');
  const props = (folders: FolderStatus[]) => ({
    folders,
    folder: folders[0],
    setFolder: () => undefined,
    reload: () => undefined,
    go: () => undefined,
  });

  it('is loading, then empty, then counts what the filter keeps', async () => {
    const commands = fakeCommands({ activity: () => undefined });
    host.invoke = commands.invoke;
    const view = render(<ActivityView {...props([folder('/a/Code', 'Code')])} />);
    expect(view.$('.filterbar .faint.nowrap')!.textContent).toBe('loading');
    expect(view.$('.empty')).toBeNull();
    expect(commands.of('activity')[0].args).toEqual({ limit: 500 });
    commands.of('activity')[0].resolve([]);
    await settle();
    expect(view.$('.empty')!.textContent).toBe('Nothing has happened yet. Changes show up here as they sync.');
    view.unmount();

    commands.handlers.activity = () => [entry('captured', '10 bytes', 'a.txt'), entry('cooled')];
    const second = render(<ActivityView {...props([folder('/a/Code', 'Code')])} />);
    await settle();
    expect(second.$('.filterbar .faint.nowrap')!.textContent).toBe('1 of 2');
    // One folder: no Folder column.
    expect(second.$$('th').map((th) => th.textContent)).toEqual(['Time', 'Event', 'Path', 'Detail']);
    await type(second.$('.filterbar input'), 'zzz');
    expect(second.$('.empty')!.textContent).toBe('Nothing matches the filter.');
    second.unmount();
  });

  it('shows a path in the folder of its own path, also when two folders share a name', async () => {
    const commands = fakeCommands({
      activity: () => [
        entry('captured', '1 bytes', 'docs/a.md', '/mnt/work/Code'),
        entry('captured', '1 bytes', 'b.md', '/home/me/Code'),
        entry('captured', '1 bytes', 'c.md', '/home/me/Gone'),
      ],
      reveal_path: () => null,
    });
    host.invoke = commands.invoke;
    const folders = [folder('/home/me/Code', 'Code'), folder('/mnt/work/Code', 'Code'), folder('/home/me/Notes', 'Notes')];
    const view = render(<ActivityView {...props(folders)} />);
    await settle();
    expect(view.$$('th').map((th) => th.textContent)).toContain('Folder');
    const links = view.$$('.link');
    expect(links[0].title).toBe('docs/a.md\nClick to show in file manager');
    for (const link of links) await click(link);
    // The entry of a folder no longer synced is revealed nowhere.
    expect(commands.of('reveal_path').map((c) => c.args)).toEqual([
      { path: '/mnt/work/Code/docs/a.md' },
      { path: '/home/me/Code/b.md' },
    ]);
    view.unmount();
  });
});
