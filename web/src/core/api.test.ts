import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Chosen, StorageInput } from './types';

const sent: { command: string; args: object | undefined }[] = [];
vi.mock('./bridge', () => ({
  invokeCommand: (command: string, args?: object) => {
    sent.push({ command, args });
    return Promise.resolve(`answer of ${command}`);
  },
}));
const { api } = await import('./api');

const s3: StorageInput = {
  kind: 's3',
  bucket: ' my-bucket ',
  prefix: '/kestrune/',
  endpoint: '',
  region: 'us-east-1',
  accessKeyId: '',
  secretAccessKey: '',
};
const chosen: Chosen[] = [{ index: 1, path: '/home/you/Notes' }];

// Every function of the table: its call, the command it invokes and the exact argument object,
// keys in the order the program documents them. A command without arguments sends none, and
// invokeCommand then sends an empty object.
const CASES: [string, (a: typeof api) => Promise<unknown>, string, object | undefined][] = [
  ['overview', (a) => a.overview(), 'overview', undefined],
  ['activity', (a) => a.activity(500), 'activity', { limit: 500 }],
  ['computerName', (a) => a.computerName(), 'computer_name', undefined],
  ['appInfo', (a) => a.appInfo(), 'app_info', undefined],
  ['saveDiagnostics', (a) => a.saveDiagnostics('/tmp/d.txt'), 'save_diagnostics', { path: '/tmp/d.txt' }],
  ['recoveryKey', (a) => a.recoveryKey('/f'), 'recovery_key', { folder: '/f' }],
  ['saveRecoveryKey', (a) => a.saveRecoveryKey('/f', '/k.txt'), 'save_recovery_key', { folder: '/f', path: '/k.txt' }],
  ['changePassphrase', (a) => a.changePassphrase('/f', 'pw pw pw'), 'change_passphrase', { folder: '/f', passphrase: 'pw pw pw' }],
  ['rules', (a) => a.rules('/f'), 'rules', { folder: '/f' }],
  ['builtinRules', (a) => a.builtinRules(), 'builtin_rules', undefined],
  ['saveRules', (a) => a.saveRules('/f', 'dist/\n'), 'save_rules', { folder: '/f', text: 'dist/\n' }],
  ['vaultBeside', (a) => a.vaultBeside('/f', 'Notes'), 'vault_beside', { from: '/f', name: 'Notes' }],
  ['vaultsBeside', (a) => a.vaultsBeside('/f'), 'vaults_beside', { from: '/f' }],
  [
    'addFolderBeside',
    (a) => a.addFolderBeside('/f', null, 'Notes', '/n', '', 'WS'),
    'add_folder_beside',
    { from: '/f', location: null, name: 'Notes', folder: '/n', passphrase: '', deviceName: 'WS' },
  ],
  ['autostart', (a) => a.autostart(), 'autostart', undefined],
  ['setAutostart', (a) => a.setAutostart(false), 'set_autostart', { on: false }],
  ['updateStatus', (a) => a.updateStatus(), 'update_status', undefined],
  ['updateCheck', (a) => a.updateCheck(), 'update_check', undefined],
  ['updateInstall', (a) => a.updateInstall(), 'update_install', undefined],
  ['setAutoUpdate', (a) => a.setAutoUpdate(true), 'set_auto_update', { on: true }],
  ['setupCreate', (a) => a.setupCreate(), 'setup_create', undefined],
  ['saveSetupText', (a) => a.saveSetupText('/s.txt', 'KESTRUNE-SETUP-1:ab'), 'save_setup_text', { path: '/s.txt', text: 'KESTRUNE-SETUP-1:ab' }],
  ['readSetupFile', (a) => a.readSetupFile('/s.txt'), 'read_setup_file', { path: '/s.txt' }],
  ['setupOpen', (a) => a.setupOpen('KESTRUNE-SETUP-1:ab', 'ABCD-EFGH-JKMN'), 'setup_open', { text: 'KESTRUNE-SETUP-1:ab', code: 'ABCD-EFGH-JKMN' }],
  ['setupJoin', (a) => a.setupJoin(chosen, 'WS'), 'setup_join', { folders: chosen, deviceName: 'WS' }],
  ['copyStart', (a) => a.copyStart('/f', 'web', '/copy'), 'copy_start', { folder: '/f', prefix: 'web', target: '/copy' }],
  ['copyProgress', (a) => a.copyProgress(), 'copy_progress', undefined],
  ['copyStop', (a) => a.copyStop(), 'copy_stop', undefined],
  ['copyReveal', (a) => a.copyReveal(), 'copy_reveal', undefined],
  ['openLogs', (a) => a.openLogs(), 'open_logs', undefined],
  ['vaultExists', (a) => a.vaultExists(s3), 'vault_exists', { storage: s3 }],
  ['createVault', (a) => a.createVault(s3, 'pw pw pw'), 'create_vault', { storage: s3, passphrase: 'pw pw pw' }],
  [
    'addFolder',
    (a) => a.addFolder('/n', s3, 'pw', 'WS', 'KEY'),
    'add_folder',
    { folder: '/n', storage: s3, passphrase: 'pw', recoveryKey: 'KEY', deviceName: 'WS' },
  ],
  ['setPaused', (a) => a.setPaused('/f', true), 'set_paused', { folder: '/f', paused: true }],
  ['removeFolder', (a) => a.removeFolder('/f'), 'remove_folder', { folder: '/f' }],
  ['renameDevice', (a) => a.renameDevice('/f', 'LAPTOP'), 'rename_device', { folder: '/f', name: 'LAPTOP' }],
  ['scanFolder', (a) => a.scanFolder('/f', false), 'scan_folder', { folder: '/f', measure: false }],
  ['explainPath', (a) => a.explainPath('/f', 'web/node_modules'), 'explain_path', { folder: '/f', path: 'web/node_modules' }],
  ['repos', (a) => a.repos('/f'), 'repos', { folder: '/f' }],
  ['historyList', (a) => a.historyList('/f'), 'history_list', { folder: '/f' }],
  ['fileVersions', (a) => a.fileVersions('/f', 'a.ts'), 'file_versions', { folder: '/f', path: 'a.ts' }],
  [
    'restoreVersion',
    (a) => a.restoreVersion('/f', 'a.ts', 'a.ts#2', false),
    'restore_version',
    { folder: '/f', path: 'a.ts', id: 'a.ts#2', replace: false },
  ],
  ['vaultSettings', (a) => a.vaultSettings('/f'), 'vault_settings', { folder: '/f' }],
  ['setVaultSettings', (a) => a.setVaultSettings('/f', 90), 'set_vault_settings', { folder: '/f', keepDays: 90 }],
  ['listConflicts', (a) => a.listConflicts('/f'), 'list_conflicts', { folder: '/f' }],
  ['resolveConflict', (a) => a.resolveConflict('/f', 'a (conflict).ts', true), 'resolve_conflict', { folder: '/f', copy: 'a (conflict).ts', keepCopy: true }],
  ['openPath', (a) => a.openPath('/f/a.ts'), 'open_path', { path: '/f/a.ts' }],
  ['openSite', (a) => a.openSite('license.html'), 'open_site', { page: 'license.html' }],
  ['revealPath', (a) => a.revealPath('/f'), 'reveal_path', { path: '/f' }],
];

describe('the api table', () => {
  beforeEach(() => {
    sent.length = 0;
  });

  it('has one case here for each of its 49 functions', () => {
    expect(CASES.map(([name]) => name).sort()).toEqual(Object.keys(api).sort());
    expect(new Set(CASES.map(([, , command]) => command)).size).toBe(49);
  });

  it.each(CASES)('%s sends its command with the exact argument object', async (_name, call, command, args) => {
    await expect(call(api)).resolves.toBe(`answer of ${command}`);
    expect(sent).toHaveLength(1);
    expect(sent[0].command).toBe(command);
    expect(sent[0].args).toStrictEqual(args);
    if (args) expect(Object.keys(sent[0].args!)).toEqual(Object.keys(args));
  });

  it.each([
    ['no key', (a: typeof api) => a.addFolder('/n', s3, 'pw', 'WS')],
    ['undefined', (a: typeof api) => a.addFolder('/n', s3, 'pw', 'WS', undefined)],
    ['null', (a: typeof api) => a.addFolder('/n', s3, 'pw', 'WS', null)],
  ])('addFolder with %s for the recovery key sends the key with null', async (_name, call) => {
    await call(api);
    const args = sent[0].args as Record<string, unknown>;
    expect('recoveryKey' in args).toBe(true);
    expect(args.recoveryKey).toBeNull();
    expect(Object.keys(args)).toEqual(['folder', 'storage', 'passphrase', 'recoveryKey', 'deviceName']);
  });

  it('passes the storage object exactly as the caller built it', async () => {
    await api.vaultExists(s3);
    expect((sent[0].args as { storage: StorageInput }).storage).toBe(s3);
  });
});
