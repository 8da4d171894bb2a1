// One function per command of the program. Each passes its parameters, in order, as the keys of
// the command's argument object and returns invokeCommand's promise unchanged. A folder (or from)
// parameter is a synced folder's path exactly as FolderStatus.path gives it, except for addFolder
// and addFolderBeside, which take the folder about to be synced. Answers marked unknown are
// not read by any view.
import { invokeCommand } from './bridge';
import type {
  ActivityEntry,
  AppInfo,
  AutostartState,
  BuiltinRules,
  Chosen,
  ConflictCopy,
  CopyProgress,
  HistoryList,
  NotSyncedReport,
  OpenedSetup,
  Overview,
  PathExplanation,
  RepoStatus,
  RetentionInfo,
  SetupCode,
  StorageInput,
  UpdateStatus,
  VaultBeside,
  VaultCheck,
  VersionEntry,
} from './types';

const call = invokeCommand;

export const api = {
  overview: () => call<Overview>('overview'),
  activity: (limit: number) => call<ActivityEntry[]>('activity', { limit }),
  computerName: () => call<string>('computer_name'),
  appInfo: () => call<AppInfo>('app_info'),
  saveDiagnostics: (path: string) => call<unknown>('save_diagnostics', { path }),
  recoveryKey: (folder: string) => call<string>('recovery_key', { folder }),
  saveRecoveryKey: (folder: string, path: string) => call<unknown>('save_recovery_key', { folder, path }),
  changePassphrase: (folder: string, passphrase: string) =>
    call<unknown>('change_passphrase', { folder, passphrase }),
  rules: (folder: string) => call<string>('rules', { folder }),
  builtinRules: () => call<BuiltinRules>('builtin_rules'),
  saveRules: (folder: string, text: string) => call<unknown>('save_rules', { folder, text }),
  vaultBeside: (from: string, name: string) => call<VaultCheck>('vault_beside', { from, name }),
  vaultsBeside: (from: string) => call<VaultBeside[]>('vaults_beside', { from }),
  addFolderBeside: (
    from: string,
    location: string | null,
    name: string,
    folder: string,
    passphrase: string,
    deviceName: string,
  ) => call<unknown>('add_folder_beside', { from, location, name, folder, passphrase, deviceName }),
  autostart: () => call<AutostartState>('autostart'),
  setAutostart: (on: boolean) => call<unknown>('set_autostart', { on }),
  updateStatus: () => call<UpdateStatus>('update_status'),
  updateCheck: () => call<unknown>('update_check'),
  updateInstall: () => call<unknown>('update_install'),
  setAutoUpdate: (on: boolean) => call<unknown>('set_auto_update', { on }),
  setupCreate: () => call<SetupCode>('setup_create'),
  saveSetupText: (path: string, text: string) => call<unknown>('save_setup_text', { path, text }),
  readSetupFile: (path: string) => call<string>('read_setup_file', { path }),
  setupOpen: (text: string, code: string) => call<OpenedSetup>('setup_open', { text, code }),
  setupJoin: (folders: Chosen[], deviceName: string) => call<string[]>('setup_join', { folders, deviceName }),
  copyStart: (folder: string, prefix: string, target: string) =>
    call<unknown>('copy_start', { folder, prefix, target }),
  copyProgress: () => call<CopyProgress | null>('copy_progress'),
  copyStop: () => call<unknown>('copy_stop'),
  copyReveal: () => call<unknown>('copy_reveal'),
  openLogs: () => call<unknown>('open_logs'),
  vaultExists: (storage: StorageInput) => call<boolean>('vault_exists', { storage }),
  createVault: (storage: StorageInput, passphrase: string) => call<unknown>('create_vault', { storage, passphrase }),
  // The program reads a missing key and null alike; the page always sends the key.
  addFolder: (folder: string, storage: StorageInput, passphrase: string, deviceName: string, recoveryKey?: string | null) =>
    call<unknown>('add_folder', { folder, storage, passphrase, recoveryKey: recoveryKey ?? null, deviceName }),
  setPaused: (folder: string, paused: boolean) => call<unknown>('set_paused', { folder, paused }),
  removeFolder: (folder: string) => call<unknown>('remove_folder', { folder }),
  renameDevice: (folder: string, name: string) => call<unknown>('rename_device', { folder, name }),
  scanFolder: (folder: string, measure: boolean) => call<NotSyncedReport>('scan_folder', { folder, measure }),
  explainPath: (folder: string, path: string) => call<PathExplanation>('explain_path', { folder, path }),
  repos: (folder: string) => call<RepoStatus[]>('repos', { folder }),
  historyList: (folder: string) => call<HistoryList>('history_list', { folder }),
  fileVersions: (folder: string, path: string) => call<VersionEntry[]>('file_versions', { folder, path }),
  restoreVersion: (folder: string, path: string, id: string, replace: boolean) =>
    call<string>('restore_version', { folder, path, id, replace }),
  vaultSettings: (folder: string) => call<RetentionInfo>('vault_settings', { folder }),
  setVaultSettings: (folder: string, keepDays: number) => call<unknown>('set_vault_settings', { folder, keepDays }),
  listConflicts: (folder: string) => call<ConflictCopy[]>('list_conflicts', { folder }),
  resolveConflict: (folder: string, copy: string, keepCopy: boolean) =>
    call<unknown>('resolve_conflict', { folder, copy, keepCopy }),
  openPath: (path: string) => call<unknown>('open_path', { path }),
  openSite: (page: string) => call<unknown>('open_site', { page }),
  revealPath: (path: string) => call<unknown>('reveal_path', { path }),
};

export type Api = typeof api;
