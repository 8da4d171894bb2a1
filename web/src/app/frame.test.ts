import { describe, expect, it } from 'vitest';
import type { FolderStatus } from '../core';
import { sampleFolder } from '../mock/samples';
import { statusTexts } from './StatusBar';
import { tabBadges } from './tabs';

const folder = (fields: Partial<FolderStatus>): FolderStatus => ({
  ...sampleFolder('/home/you/Code', 'Code', '', null),
  ...fields,
});

describe('the status bar', () => {
  it('of an idle folder shows only the totals, and says files for one file', () => {
    const f = folder({ trackedFiles: 1, trackedBytes: 10 });
    expect(statusTexts({ folders: [f], state: 'synced' }, f)).toEqual({
      settling: null,
      uploading: null,
      incoming: null,
      busy: null,
      totals: '1 files · 10 B',
    });
  });

  it('sums over every folder and gives the totals of the selected one', () => {
    const a = folder({
      path: '/a',
      pending: 1,
      uploadingFiles: 1,
      uploadingBytes: 1536,
      incoming: 1,
      busy: ['web'],
      trackedFiles: 116657,
      trackedBytes: 1024 ** 3,
      vaultStoredBytes: 0,
      device: 'WORKSTATION',
    });
    const b = folder({ path: '/b', pending: 2, uploadingFiles: 11, uploadingBytes: 512, incoming: 1, busy: ['api', 'docs'] });
    expect(statusTexts({ folders: [a, b], state: 'syncing' }, a)).toEqual({
      settling: '3 changes settling',
      uploading: '↑ 12 files · 2.0 KB',
      incoming: '↓ 2 changes',
      busy: 'busy: web, api, docs',
      totals: '116,657 files · 1.0 GB · vault 0 B · WORKSTATION',
    });
    expect(statusTexts({ folders: [a, b], state: 'syncing' }, b).totals).toBe('0 files · 0 B');
  });
});

describe('the tab badges', () => {
  it.each([
    ['quiet folders', [folder({})], 0, {}],
    [
      'errors in two folders give one mark',
      [folder({ state: 'error' }), folder({ path: '/b', state: 'error' })],
      0,
      { folders: { text: '!', tone: 'alert' } },
    ],
    [
      'conflicts count over all folders, repositories only the selected one',
      [folder({ conflicts: 2, repos: 4 }), folder({ path: '/b', conflicts: 1, repos: 1, reposAttention: 1 })],
      0,
      { repos: { text: '4', tone: '' }, conflicts: { text: '3', tone: 'alert' } },
    ],
    [
      'a repository needing attention warns',
      [folder({ repos: 4 }), folder({ path: '/b', repos: 1, reposAttention: 1 })],
      1,
      { repos: { text: '1', tone: 'warn' } },
    ],
  ])('%s', (_name, folders, selected, badges) => {
    expect(tabBadges(folders, folders[selected])).toEqual(badges);
  });
});
