import { describe, expect, it, vi } from 'vitest';
import type { ConflictCopy, FolderStatus, RepoDevice, RepoStatus } from '../core';
import { sampleFolder } from '../mock/samples';
import { click, fakeCommands, render, settle } from '../test/fakeHost';

const host = vi.hoisted(() => ({ invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null) }));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
}));
const { ConflictsView, resolvedText } = await import('./ConflictsView');
const { ReposView, repoNote, repoStateTitle } = await import('./ReposView');

const folderA = sampleFolder('/home/me/A', 'A', 'DESK', 'a');
const folderB = sampleFolder('/home/me/B', 'B', 'DESK', 'b');
const props = (folder: FolderStatus, reload = () => undefined) => ({
  folders: [folderA, folderB],
  folder,
  setFolder: () => undefined,
  reload,
  go: () => undefined,
});

const conflict = (fields: Partial<ConflictCopy> = {}): ConflictCopy => ({
  copy: 'notes/todo (conflict LAPTOP 2026-11-02 174501Z).md',
  original: 'notes/todo.md',
  from: 'LAPTOP',
  when: '2026-11-02 17:45:01 UTC',
  originalExists: true,
  ...fields,
});

describe('the conflicts view', () => {
  it.each([
    [true, "Kept LAPTOP's \u2068todo.md\u2069; the other is in the Trash"],
    [false, "Kept this computer's \u2068todo.md\u2069; the other is in the Trash"],
  ])('keeping the copy %s reads "%s"', (keepCopy, text) => {
    expect(resolvedText(conflict(), keepCopy)).toBe(text);
  });

  it('resolves in the folder its row was listed for, then polls again and reloads the overview', async () => {
    const commands = fakeCommands({ list_conflicts: () => undefined, resolve_conflict: () => undefined });
    host.invoke = commands.invoke;
    const reload = vi.fn();
    const v = render(<ConflictsView {...props(folderA, reload)} />);
    expect(v.$('.empty .spin')).not.toBeNull();
    commands.of('list_conflicts')[0].resolve([conflict(), conflict({ copy: 'gone (conflict).txt', original: 'gone.txt', originalExists: false })]);
    await settle();
    expect(v.$$('tbody td.mono.dim').map((td) => td.textContent)).toEqual(['2026-11-02 17:45:01', '2026-11-02 17:45:01']);
    const rows = v.$$('tbody tr');
    const buttons = (row: number) => Array.from(rows[row].querySelectorAll('button'));
    // The original is gone: only the other computer's version can be kept or opened.
    expect(buttons(1).map((b) => [b.textContent, b.disabled])).toEqual([
      ['Current', true],
      ["LAPTOP's", false],
      ['Open current', true],
      ['Open other', false],
    ]);
    await click(buttons(0)[1]);
    // The selection moves on while the resolve runs: the command still names the row's folder.
    v.rerender(<ConflictsView {...props(folderB, reload)} />);
    expect(v.$$('tbody tr')).toHaveLength(0);
    expect(commands.of('resolve_conflict')[0].args).toEqual({
      folder: '/home/me/A',
      copy: 'notes/todo (conflict LAPTOP 2026-11-02 174501Z).md',
      keepCopy: true,
    });
    commands.of('resolve_conflict')[0].resolve(null);
    await settle();
    expect(v.$('.toast')!.textContent).toBe("Kept LAPTOP's \u2068todo.md\u2069; the other is in the Trash");
    expect(reload).toHaveBeenCalledTimes(1);
    // A late answer for A never shows under B.
    commands.of('list_conflicts')[0].resolve([conflict()]);
    const forB = commands.of('list_conflicts').filter((c) => c.args.folder === '/home/me/B');
    expect(forB.length).toBeGreaterThan(0);
    for (const c of commands.of('list_conflicts').filter((c) => c.args.folder === '/home/me/A')) c.resolve([conflict()]);
    await settle();
    expect(v.$$('tbody tr')).toHaveLength(0);
    forB[forB.length - 1].resolve([]);
    await settle();
    expect(v.$('.empty')!.textContent).toBe('No conflicts. Every file has one version.');
    v.unmount();
  });

  it('shows a failed resolve word for word and no toast', async () => {
    const commands = fakeCommands({
      list_conflicts: () => [conflict()],
      resolve_conflict: () => ({ __fail: 'the conflict copy is no longer there' }),
    });
    host.invoke = commands.invoke;
    const v = render(<ConflictsView {...props(folderA)} />);
    await settle();
    await click(v.button('Current'));
    expect(commands.of('resolve_conflict')[0].args.keepCopy).toBe(false);
    expect(v.$('.banner.error')!.textContent).toBe('the conflict copy is no longer there');
    expect(v.$('.toast')).toBeNull();
    v.unmount();
  });
});

describe('the repositories view', () => {
  const device = (state: RepoDevice['state'], note = ''): RepoDevice => ({
    device: 'LAPTOP',
    branch: 'main',
    head: 'b'.repeat(40),
    state,
    note,
  });
  it.each([
    [device('in sync'), 'Same commit on both.', null],
    [device('ahead'), "This computer has LAPTOP's commit and more; LAPTOP follows this one.", null],
    [device('other branch'), "On another branch; its changes wait here until that branch is checked out.", null],
    [device('held', 'LAPTOP committed on main'), 'LAPTOP committed on main', 'LAPTOP committed on main'],
    [device('waiting', 'a rebase is in progress'), 'a rebase is in progress', 'LAPTOP: a rebase is in progress'],
    [device('waiting'), '', null],
  ])('%o', (d, title, note) => {
    expect(repoStateTitle(d)).toBe(title);
    expect(repoNote(d)).toBe(note);
  });

  it('lists a repository no other computer has, the root, a detached busy HEAD, and the empty folder', async () => {
    const repo = (fields: Partial<RepoStatus>): RepoStatus => ({
      repo: '',
      branch: null,
      head: null,
      busy: 'a merge is in progress',
      devices: [],
      held: 2,
      heldWhy: ['a', 'b'],
      ...fields,
    });
    const commands = fakeCommands({ repos: (args) => (args.folder === '/home/me/A' ? [repo({})] : []), reveal_path: () => null });
    host.invoke = commands.invoke;
    const v = render(<ReposView {...props(folderA)} />);
    await settle();
    const cells = v.$$('tbody td');
    expect(cells.map((c) => c.textContent)).toEqual(['(root)', 'detached · busy', '', 'not on another computer yet', '2']);
    expect(cells[1].title).toBe('a merge is in progress');
    expect(cells[4].title).toBe('a\nb');
    expect(v.$('.link')!.title).toBe('(the folder itself)\nClick to show in file manager');
    await click(v.$('.link'));
    expect(commands.of('reveal_path')[0].args).toEqual({ path: '/home/me/A' });

    v.rerender(<ReposView {...props(folderB)} />);
    await settle();
    expect(v.$('.empty')!.textContent).toBe('No git repositories in B yet.  Clone one into it and it shows up here.');
    v.unmount();
  });
});
