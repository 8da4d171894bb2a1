import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CopyProgress, FolderStatus } from '../core';
import { formatTime } from '../core/format';
import { sampleFolder } from '../mock/samples';
import { click, fakeCommands, press, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({ invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null) }));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
}));
const { FoldersView, repoSummary, copyProgressText } = await import('./FoldersView');

afterEach(() => vi.unstubAllGlobals());

const folder = (fields: Partial<FolderStatus> = {}): FolderStatus => ({
  ...sampleFolder('/home/me/Code', 'Code', 'DESK', 'code on s3.example.com'),
  ...fields,
});

function view(f: FolderStatus, reload = () => undefined) {
  return <FoldersView folders={[f]} folder={f} setFolder={() => undefined} reload={reload} go={() => undefined} />;
}

describe('the folder details', () => {
  it.each([
    [{ repos: 0, held: 0, reposAttention: 0 }, null],
    [{ repos: 1, held: 0, reposAttention: 0 }, { text: '1 repository', attention: null }],
    [{ repos: 4, held: 7, reposAttention: 1 }, { text: '4 repositories, 7 changes held back', attention: ', 1 need attention' }],
    [{ repos: 2, held: 1, reposAttention: 0 }, { text: '2 repositories, 1 change held back', attention: null }],
  ])('git repositories of %o', (counts, expected) => {
    expect(repoSummary(counts)).toEqual(expected);
  });

  it('of a folder without a vault or vault sizes say so, and offer no copy', () => {
    const v = render(view(folder({ vault: null })));
    expect(v.text()).toContain('not connected');
    expect(v.text()).toContain('not measured yet (the computer that cleans up reports it)');
    expect(v.$('tbody tr td:last-child')!.textContent).toBe('–');
    expect(v.button('Download a copy…')).toBeUndefined();
    v.unmount();
  });

  it('shows what a folder syncs under beside its state, and nothing without it', () => {
    const notice = '2 folders inside it are not watched for changes';
    const v = render(view(folder({ notice })));
    expect(v.$('.banner.warn')!.textContent).toBe(notice);
    v.rerender(view(folder()));
    expect(v.$('.banner.warn')).toBeNull();
    v.unmount();
  });

  it('say why the vault is not cleaned up, or who holds its cleanup, only while that lasts', () => {
    const stopped = 'a newer Kestrune wrote to this vault: update this computer to clean it up';
    const v = render(view(folder({ cleanupStopped: stopped })));
    expect(v.text()).toContain('Cleanup' + stopped);
    v.rerender(view(folder()));
    expect(v.text()).not.toContain('Cleanup');
    // Held by another computer for long: since when, and that this one takes over.
    const since = new Date(2026, 2, 5, 14, 5).getTime();
    v.rerender(view(folder({ cleanupHeldSinceMs: since })));
    expect(v.text()).toContain('Cleanupheld by another computer since ' + formatTime(since));
    v.rerender(view(folder({ cleanupHeldSinceMs: null })));
    expect(v.text()).not.toContain('Cleanup');
    v.unmount();
  });

  it('renames, pauses and stops syncing only on OK, with a toast and a reload after each', async () => {
    const commands = fakeCommands({ rename_device: () => null, set_paused: () => null, remove_folder: () => null });
    host.invoke = commands.invoke;
    const reload = vi.fn();
    const v = render(view(folder(), reload));
    const name = v.$('.details input') as HTMLInputElement;
    expect(name.value).toBe('DESK');
    expect(v.button('Rename')!.disabled).toBe(true);
    await type(name, 'DESK 2');
    await press(name, 'Enter');
    expect(commands.of('rename_device')[0].args).toEqual({ folder: '/home/me/Code', name: 'DESK 2' });
    expect(v.$('.toast')!.textContent).toBe('Renamed');

    // A new name from the program replaces the one being typed.
    await type(name, 'typing');
    v.rerender(view(folder({ device: 'LAPTOP' }), reload));
    expect(name.value).toBe('LAPTOP');

    await click(v.button('Pause'));
    expect(commands.of('set_paused')[0].args).toEqual({ folder: '/home/me/Code', paused: true });
    expect(v.$('.toast')!.textContent).toBe('Paused');

    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    await click(v.button('Stop syncing'));
    expect(confirm).toHaveBeenCalledWith(
      'Stop syncing \u2068Code\u2069?\n\nThe files stay on this computer, and the vault keeps its copy.',
    );
    expect(commands.of('remove_folder')).toHaveLength(0);
    confirm.mockReturnValue(true);
    await click(v.button('Stop syncing'));
    expect(commands.of('remove_folder')[0].args).toEqual({ folder: '/home/me/Code' });
    expect(v.$('.toast')!.textContent).toBe('Stopped syncing \u2068Code\u2069');
    expect(reload).toHaveBeenCalledTimes(3);
    v.unmount();
  });

  it('shows a failed action word for word, without a toast, and reloads all the same', async () => {
    const commands = fakeCommands({ set_paused: () => ({ __fail: 'pausing Code: the runner is gone' }) });
    host.invoke = commands.invoke;
    const reload = vi.fn();
    const v = render(view(folder({ state: 'paused', error: 'storage: reset' }), reload));
    await click(v.button('Resume'));
    expect(commands.of('set_paused')[0].args.paused).toBe(false);
    expect(v.$$('.banner.error').map((b) => b.textContent)).toEqual(['storage: reset', 'pausing Code: the runner is gone']);
    expect(v.$('.toast')).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
    v.unmount();
  });
});

describe('the copy panel', () => {
  const progress = (fields: Partial<CopyProgress>): CopyProgress => ({
    target: '/tmp/out',
    filesDone: 150,
    filesTotal: 1200,
    bytesDone: 50 * 1024 ** 2,
    bytesTotal: 410 * 1024 ** 2,
    listing: false,
    finished: false,
    stopped: false,
    error: null,
    ...fields,
  });

  it.each([
    [{}, '150 of 1,200 files, 50.0 MB of 410 MB'],
    [{ filesDone: 1, filesTotal: 1, finished: true }, '1 of 1 file, 50.0 MB of 410 MB: done'],
    [{ finished: true, stopped: true }, '150 of 1,200 files, 50.0 MB of 410 MB: stopped'],
  ])('reads %o as "%s"', (fields, text) => {
    expect(copyProgressText(progress(fields))).toBe(text);
  });

  it('shows an earlier finished copy with Open, starts a copy with trimmed fields, and stops a running one', async () => {
    let current: CopyProgress | null = progress({ finished: true, filesDone: 1200 });
    const commands = fakeCommands({
      copy_progress: () => current,
      copy_start: () => {
        current = progress({});
        return null;
      },
      copy_stop: () => null,
    });
    host.invoke = commands.invoke;
    const v = render(view(folder()));
    await click(v.button('Download a copy…'));
    expect(v.text()).toContain(': done');
    expect(v.button('Open')).toBeDefined();
    const [from, into] = v.$$('.details input').slice(1) as HTMLInputElement[];
    expect(v.button('Download')!.disabled).toBe(true);
    await type(from, ' src ');
    await type(into, ' /tmp/out ');
    await click(v.button('Download'));
    expect(commands.of('copy_start')[0].args).toEqual({ folder: '/home/me/Code', prefix: 'src', target: '/tmp/out' });
    await settle();
    // Running: the fields and Close are locked, Stop takes Download's place.
    expect(into.disabled).toBe(true);
    expect(v.button('Close')!.disabled).toBe(true);
    await click(v.button('Stop'));
    expect(commands.of('copy_stop')).toHaveLength(1);
    v.unmount();
  });

  it('shows a refused copy in the panel', async () => {
    const commands = fakeCommands({
      copy_progress: () => null,
      copy_start: () => ({ __fail: 'the target folder is not empty' }),
    });
    host.invoke = commands.invoke;
    const v = render(view(folder()));
    await click(v.button('Download a copy…'));
    expect(v.text()).not.toContain('Progress');
    await type(v.$$('.details input')[2], '/tmp/full');
    await click(v.button('Download'));
    expect(v.$('.details .tone-bad')!.textContent).toBe('the target folder is not empty');
    expect(commands.of('copy_progress').length).toBeGreaterThanOrEqual(2);
    v.unmount();
  });
});
