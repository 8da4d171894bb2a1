import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { HistoryItem, VersionEntry } from '../core';
import { formatTime } from '../core';
import { sampleFolder } from '../mock/samples';
import { choose, click, fakeCommands, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({ invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null) }));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
}));
const { HistoryView, filterHistory, versionState } = await import('./HistoryView');

const folder = sampleFolder('/home/me/Code', 'Code', 'DESK', 'v');
const item = (path: string, deleted: boolean, by: string, atMs = 1_000): HistoryItem => ({ path, deleted, atMs, by, versions: 2 });
const version = (fields: Partial<VersionEntry>): VersionEntry => ({
  id: 'v1',
  size: 4000,
  atMs: 1_700_000_000_000,
  by: 'DESK',
  deleted: false,
  replacedMs: null,
  replacedBy: null,
  ...fields,
});

describe('the history filter', () => {
  const files = [item('src/a.ts', false, 'DESK'), item('old.go', true, 'LAPTOP'), item('docs/LAPTOP.md', false, 'DESK')];
  it.each([
    ['', 'all', ['src/a.ts', 'old.go', 'docs/LAPTOP.md']],
    ['', 'deleted', ['old.go']],
    ['', 'edited', ['src/a.ts', 'docs/LAPTOP.md']],
    [' laptop ', 'all', ['old.go', 'docs/LAPTOP.md']],
    ['laptop', 'edited', ['docs/LAPTOP.md']],
  ] as const)('"%s" under %s', (text, kind, paths) => {
    expect(filterHistory(files, text, kind).map((f) => f.path)).toEqual(paths);
  });

  it.each([
    [version({ deleted: true, size: 0 }), 'deleted', 'tone-warn'],
    [version({}), 'current', 'tone-ok'],
    [version({ replacedMs: 1_700_000_060_000, replacedBy: 'LAPTOP' }), `replaced ${formatTime(1_700_000_060_000)} on LAPTOP`, 'dim'],
    [version({ replacedMs: 1_700_000_060_000 }), `replaced ${formatTime(1_700_000_060_000)}`, 'dim'],
  ])('a version reads %#', (v, text, tone) => {
    expect(versionState(v)).toEqual({ text, tone });
  });
});

describe('the history view', () => {
  const props = (go = vi.fn()) => ({ folders: [folder], folder, setFolder: () => undefined, reload: () => undefined, go });

  it.each([
    [{ keepDays: 0, files: [] }, 'Version history is off. Turn it on in Settings.'],
    [{ keepDays: 30, files: [] }, 'No file was edited or deleted in the last 30 days.'],
  ])('with %o says "%s"', async (answer, text) => {
    host.invoke = fakeCommands({ history_list: () => answer }).invoke;
    const go = vi.fn();
    const v = render(<HistoryView {...props(go)} />);
    await settle();
    expect(v.$('.empty')!.textContent).toBe(text);
    if (answer.keepDays === 0) {
      await click(v.button('Settings'));
      expect(go).toHaveBeenCalledWith('settings');
    }
    v.unmount();
  });

  it('keeps the list under a failed poll, filters it, and restores a version over the file and beside it', async () => {
    let fail = false;
    const commands = fakeCommands({
      history_list: () =>
        fail ? { __fail: 'history: the vault cannot be read' } : { keepDays: 30, files: [item('src/a.ts', false, 'DESK'), item('old.go', true, 'LAPTOP')] },
      file_versions: () => [
        version({ id: 'now' }),
        version({ id: 'old', atMs: 1_699_000_000_000, replacedMs: 1_700_000_000_000, replacedBy: 'DESK' }),
        version({ id: 'gone', deleted: true, replacedMs: 1_699_000_000_000 }),
      ],
      restore_version: (args) => (args.replace ? 'src/a.ts' : 'src/a (version from 2026-11-03 091233Z).ts'),
      reveal_path: () => null,
    });
    host.invoke = commands.invoke;
    const v = render(<HistoryView {...props()} />);
    await settle();
    expect(v.$('.filterbar .faint.nowrap')!.textContent).toBe('2 files · last 30 days');
    await choose(v.$('.filterbar select'), 'deleted');
    expect(v.$$('.panes > div:first-child tbody tr').map((r) => r.children[1].textContent)).toEqual(['old.go']);
    await choose(v.$('.filterbar select'), 'all');
    await type(v.$('.filterbar input'), 'nothing like it');
    expect(v.$('.empty')!.textContent).toBe('Nothing matches the filter.');
    await type(v.$('.filterbar input'), '');

    expect(v.$('.panes > div:last-child')!.textContent).toBe('Select a file to see its versions.');
    await click(v.$$('.panes > div:first-child tbody tr')[0]);
    expect(commands.of('file_versions')[0].args).toEqual({ folder: '/home/me/Code', path: 'src/a.ts' });
    const versions = v.$$('.panes > div:last-child tbody tr');
    // Only an earlier version that is no deletion can be restored.
    expect(versions.map((r) => r.querySelectorAll('button').length)).toEqual([0, 2, 0]);
    await click(v.button('Restore'));
    expect(commands.of('restore_version')[0].args).toEqual({ folder: '/home/me/Code', path: 'src/a.ts', id: 'old', replace: true });
    expect(v.$('.toast')!.textContent).toBe(`Restored a.ts to the version from ${formatTime(1_699_000_000_000)}`);
    await click(v.button('Copy'));
    expect(v.$('.toast')!.textContent).toBe('Restored beside it as a (version from 2026-11-03 091233Z).ts');
    expect(commands.of('reveal_path')[0].args).toEqual({ path: '/home/me/Code/src/a (version from 2026-11-03 091233Z).ts' });

    // A poll that fails shows its error above the list it keeps (the next tick is 3 s away).
    fail = true;
    await act(async () => {
      await new Promise((r) => setTimeout(r, 3100));
    });
    await settle();
    expect(v.$('.banner.error')!.textContent).toBe('history: the vault cannot be read');
    expect(v.$$('.panes > div:first-child tbody tr')).toHaveLength(2);
    v.unmount();
  });
});
