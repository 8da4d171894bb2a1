// The shapes of the program's answers as the page reads them. Every key is always present; an
// absent optional value arrives as null. Counts and sizes are numbers, times are milliseconds
// since the Unix epoch.

export type StateWord = 'synced' | 'syncing' | 'starting' | 'paused' | 'error';

export interface FolderStatus {
  path: string;
  name: string;
  device: string | null;
  vault: string | null;
  state: StateWord;
  error: string | null;
  /** A condition the folder syncs under that a person should know of (folders walked, not watched). */
  notice: string | null;
  pending: number;
  uploadingFiles: number;
  uploadingBytes: number;
  incoming: number;
  trackedFiles: number;
  trackedBytes: number;
  busy: string[];
  conflicts: number;
  vaultStoredBytes: number | null;
  vaultLiveBytes: number | null;
  // Why the vault's clean-up stopped (a newer Kestrune wrote to it); null or absent while it runs.
  cleanupStopped?: string | null;
  // Since when another computer has held the clean-up this one is elected for; absent unless that
  // has lasted long.
  cleanupHeldSinceMs?: number | null;
  repos: number;
  held: number;
  reposAttention: number;
}

export interface Overview {
  folders: FolderStatus[];
  state: StateWord;
  // What of app.json did not read at start and where it was kept; absent when nothing was.
  setAside?: string[];
}

export interface ActivityEntry {
  folder: string;
  atMs: number;
  kind: string;
  path: string;
  detail: string;
  /** The synced folder's own path: two folders can share a label. */
  folderPath: string;
}

export interface UpdateStatus {
  canUpdate: boolean;
  whyNot: string | null;
  current: string;
  checkedMs: number | null;
  checking: boolean;
  available: string | null;
  notes: string;
  ready: boolean;
  error: string | null;
  auto: boolean;
}

export interface AppInfo {
  version: string;
  dataDir: string;
  logsDir: string;
  crashes: number;
}

export interface Project {
  name: string;
  markers: string[];
  generated: string[];
}

export interface BuiltinRules {
  projects: Project[];
  anywhere: string[];
  signatures: string[];
  clutter: string[];
}

export interface VaultCheck {
  vault: string;
  exists: boolean;
}

export interface VaultBeside {
  location: string;
  name: string;
  vault: string;
  usedBy: string | null;
}

export interface AutostartState {
  installed: boolean;
  enabled: boolean;
}

export interface SetupCode {
  text: string;
  code: string;
}

export interface SetupFolder {
  name: string;
  vault: string;
  there: string;
  here: string;
  syncing: boolean;
}

export interface OpenedSetup {
  from: string;
  folders: SetupFolder[];
}

export interface CopyProgress {
  target: string;
  filesDone: number;
  filesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  listing: boolean;
  finished: boolean;
  stopped: boolean;
  error: string | null;
}

export interface SizeCount {
  files: number;
  bytes: number;
}

export interface ReasonRow {
  label: string;
  synced: SizeCount;
  skipped: SizeCount;
}

export interface SkippedItem {
  path: string;
  label: string;
  bytes: number;
  files: number;
}

export interface NotSyncedReport {
  synced: SizeCount;
  skipped: SizeCount;
  skippedFolders: number;
  measured: boolean;
  reasons: ReasonRow[];
  folders: ReasonRow[];
  biggestSkipped: SkippedItem[];
  suspects: SkippedItem[];
  seconds: number | null;
}

export interface PathExplanation {
  syncs: boolean;
  reason: string | null;
  at: string | null;
  exists: boolean;
}

export interface RepoDevice {
  device: string;
  branch: string | null;
  head: string;
  state: 'in sync' | 'ahead' | 'other branch' | 'waiting' | 'held';
  note: string;
}

export interface RepoStatus {
  repo: string;
  branch: string | null;
  head: string | null;
  busy: string | null;
  devices: RepoDevice[];
  held: number;
  heldWhy: string[];
}

export interface HistoryItem {
  path: string;
  deleted: boolean;
  atMs: number;
  by: string;
  versions: number;
}

export interface HistoryList {
  keepDays: number;
  files: HistoryItem[];
}

export interface VersionEntry {
  id: string;
  size: number;
  atMs: number;
  by: string;
  deleted: boolean;
  replacedMs: number | null;
  replacedBy: string | null;
}

export interface RetentionInfo {
  keepDays: number;
}

export interface ConflictCopy {
  copy: string;
  original: string;
  from: string;
  when: string;
  originalExists: boolean;
}

// Where a vault lives, exactly as the set-up form filled it: the page trims none of the fields.
export type StorageInput =
  | {
      kind: 's3';
      bucket: string;
      prefix: string;
      endpoint: string;
      region: string;
      accessKeyId: string;
      secretAccessKey: string;
    }
  | { kind: 'folder'; path: string };

// One folder picked from an opened setup: its position in the setup's list and where it goes here.
export interface Chosen {
  index: number;
  path: string;
}
