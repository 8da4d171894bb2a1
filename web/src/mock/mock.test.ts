import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CopyProgress, FolderStatus, Overview } from '../core/types';
import { mock, resetMock, versionCopyPath } from './mock';
import { MAIN_FOLDER, MIB } from './samples';

// The mock reads the page address's query once, when it first answers.
function at(query: string) {
  window.history.replaceState(null, '', `/${query}`);
  resetMock();
}

const overview = () => mock('overview') as Promise<Overview>;

beforeEach(() => at(''));
afterEach(() => vi.useRealTimers());

describe('the sample folders follow the query', () => {
  it.each([
    ['', ['syncing', 'synced'], 'syncing', null],
    ['?sync=paused', ['paused', 'synced'], 'paused', null],
    ['?sync=error', ['error', 'synced'], 'error', 'storage: connection reset by peer'],
    ['?sync=synced', ['synced', 'synced'], 'synced', null],
    ['?sync=bogus', ['bogus', 'synced'], 'synced', null],
  ])('%s', async (query, states, overall, error) => {
    at(query);
    const o = await overview();
    expect(o.folders.map((f) => f.state)).toEqual(states);
    expect(o.state).toBe(overall);
    expect(o.folders[0].error).toBe(error);
  });

  it('state=setup has no folder, whatever sync and busy say', async () => {
    at('?state=setup&sync=error&busy=1');
    await expect(overview()).resolves.toEqual({ folders: [], state: 'synced' });
  });

  it('busy gives the first folder one busy repository', async () => {
    expect((await overview()).folders[0].busy).toEqual([]);
    at('?busy=1');
    expect((await overview()).folders[0].busy).toHaveLength(1);
  });
});

describe('the mock keeps what the page changes', () => {
  it('adds, pauses, renames and removes folders', async () => {
    vi.useFakeTimers();
    const added = mock('add_folder', {
      folder: '/home/you/Site',
      storage: { kind: 's3', bucket: 'site', prefix: '', endpoint: '', region: '', accessKeyId: '', secretAccessKey: '' },
      passphrase: 'pw pw pw pw',
      recoveryKey: null,
      deviceName: 'DESK',
    });
    // A delayed command changes nothing before its delay has passed.
    expect((await overview()).folders).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(900);
    await expect(added).resolves.toBeNull();
    const site = (await overview()).folders[2];
    expect(site).toMatchObject({
      path: '/home/you/Site',
      name: 'Site',
      device: 'DESK',
      vault: 'site on AWS S3',
      state: 'syncing',
      uploadingFiles: 1200,
      trackedBytes: 410 * MIB,
    });

    await mock('set_paused', { folder: MAIN_FOLDER, paused: true });
    await mock('rename_device', { folder: MAIN_FOLDER, name: 'DESK' });
    await mock('remove_folder', { folder: '/data/Notes' });
    const folders: FolderStatus[] = (await overview()).folders;
    expect(folders.map((f) => [f.path, f.state, f.device])).toEqual([
      [MAIN_FOLDER, 'paused', 'DESK'],
      ['/home/you/Site', 'syncing', 'DESK'],
    ]);
  });

  it('answers copies: changing an answer changes nothing in the mock', async () => {
    const first = await overview();
    first.folders[0].name = 'changed';
    expect((await overview()).folders[0].name).toBe('Projects');
  });

  it('downloads a copy 150 files and 50 MiB a poll, never past the totals', async () => {
    await expect(mock('copy_progress')).resolves.toBeNull();
    await mock('copy_start', { folder: MAIN_FOLDER, prefix: '', target: '/tmp/copy' });
    let progress!: CopyProgress;
    for (let i = 0; i < 8; i++) progress = (await mock('copy_progress')) as CopyProgress;
    expect(progress).toMatchObject({ filesDone: 1200, filesTotal: 1200, bytesDone: 400 * MIB, finished: true, stopped: false });
    await expect(mock('copy_progress')).resolves.toEqual(progress);
    await mock('copy_stop');
    await expect(mock('copy_progress')).resolves.toMatchObject({ finished: true, stopped: true });
  });

  it('resolves conflicts by copy name and counts what remains', async () => {
    const list = (await mock('list_conflicts', { folder: MAIN_FOLDER })) as { copy: string; when: string }[];
    // The times read as the program writes them, in UTC and saying so.
    expect(list.map((c) => c.when)).toEqual(['2026-11-02 17:45 UTC', '2026-11-03 09:12 UTC']);
    await mock('resolve_conflict', { folder: MAIN_FOLDER, copy: 'not a copy.txt', keepCopy: true });
    expect((await overview()).folders[0].conflicts).toBe(2);
    await mock('resolve_conflict', { folder: MAIN_FOLDER, copy: list[0].copy, keepCopy: false });
    expect((await overview()).folders[0].conflicts).toBe(1);
    await expect(mock('list_conflicts', { folder: '/data/Notes' })).resolves.toEqual([]);
  });
});

describe('answers', () => {
  it('gives all 19 activity entries for the limit of 500, newest first', async () => {
    const entries = (await mock('activity', { limit: 500 })) as { atMs: number; folder: string }[];
    expect(entries).toHaveLength(19);
    expect(entries.every((e, i) => i === 0 || e.atMs <= entries[i - 1].atMs)).toBe(true);
    expect(entries.filter((e) => e.folder !== 'Projects')).toHaveLength(1);
    await expect(mock('activity', { limit: 3 })).resolves.toHaveLength(3);
  });

  it.each([
    ['web/node_modules/react/index.js', { syncs: false, at: 'web/node_modules', exists: true }],
    ['web\\node_modules', { syncs: false, at: 'web/node_modules', exists: true }],
    ['api/.git/config', { syncs: false, at: 'api/.git', exists: true }],
    ['api/.git', { syncs: false, at: 'api/.git', exists: true }],
    ['docs/missing.md', { syncs: false, reason: null, at: null, exists: false }],
    ['web/src/App.tsx', { syncs: true, reason: null, at: null, exists: true }],
  ])('explains %s', async (path, expected) => {
    await expect(mock('explain_path', { folder: MAIN_FOLDER, path })).resolves.toMatchObject(expected);
  });

  it.each([
    ['src/app.ts', 'src/app (version from 2026-11-03 091233Z).ts'],
    ['Makefile', 'Makefile (version from 2026-11-03 091233Z)'],
    ['v1.2/notes', 'v1.2/notes (version from 2026-11-03 091233Z)'],
    ['archive.tar.gz', 'archive.tar (version from 2026-11-03 091233Z).gz'],
  ])('names the restored copy of %s', (path, copy) => {
    expect(versionCopyPath(path)).toBe(copy);
  });

  it('lists versions newest first, each replaced by the one before it', async () => {
    const v = (await mock('file_versions', { folder: MAIN_FOLDER, path: 'api/old_routes.go' })) as {
      id: string;
      size: number;
      deleted: boolean;
      atMs: number;
      by: string;
      replacedMs: number | null;
      replacedBy: string | null;
    }[];
    expect(v.map((e) => [e.id, e.size, e.deleted, e.by])).toEqual([
      ['api/old_routes.go#0', 0, true, 'WORKSTATION'],
      ['api/old_routes.go#1', 4137, false, 'LAPTOP'],
    ]);
    expect(v[0].atMs - v[1].atMs).toBe(47 * 60_000);
    expect([v[0].replacedMs, v[1].replacedMs, v[1].replacedBy]).toEqual([null, v[0].atMs, 'WORKSTATION']);
    await expect(mock('file_versions', { folder: MAIN_FOLDER, path: 'nope' })).resolves.toEqual([]);
  });

  it('scans without measuring faster and without the skipped bytes', async () => {
    vi.useFakeTimers();
    const quick = mock('scan_folder', { folder: MAIN_FOLDER, measure: false });
    await vi.advanceTimersByTimeAsync(300);
    const report = (await quick) as { measured: boolean; skipped: { bytes: number; files: number } };
    expect(report.measured).toBe(false);
    expect(report.skipped).toEqual({ files: 578368, bytes: 0 });
  });

  it.each([
    ['', "that code doesn't open this setup text"],
    ['   ', "that code doesn't open this setup text"],
  ])('refuses to open a setup with the code %j', async (code, error) => {
    vi.useFakeTimers();
    const opened = mock('setup_open', { text: 'KESTRUNE-SETUP-1:00', code });
    const caught = expect(opened).rejects.toThrow(error);
    await vi.advanceTimersByTimeAsync(700);
    await caught;
  });

  it('rejects an unknown command', async () => {
    await expect(mock('format_disk')).rejects.toThrow('mock: unknown command format_disk');
  });

  it('has samples of the promised forms', async () => {
    expect(await mock('recovery_key', { folder: MAIN_FOLDER })).toMatch(/^[0-9A-Z]{5}(-[0-9A-Z]{5}){10}$/);
    vi.useFakeTimers();
    const created = mock('setup_create');
    await vi.advanceTimersByTimeAsync(600);
    const { text, code } = (await created) as { text: string; code: string };
    expect(text).toMatch(/^KESTRUNE-SETUP-1:[0-9a-f]{540}$/);
    expect(code).toMatch(/^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/);
  });
});
