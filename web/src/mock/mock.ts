// The development mock backend: answers every command of the page with sample data when the page
// runs in a plain browser, with no program behind it. It keeps the changes that the page's
// actions make until the page is reloaded and fails in a few fixed cases. The page address's
// query parameters shape it: state=setup starts with no folder, sync=WORD gives the first folder
// that state (sync=error also its error text), busy=1 makes one of its repositories busy.
import type { CopyProgress, FolderStatus, StateWord, StorageInput, VersionEntry } from '../core/types';
import {
  lastComponent,
  MAIN_FOLDER,
  MIB,
  MINUTE,
  SAMPLE_CONFLICTS,
  SAMPLE_OPENED_SETUP,
  SAMPLE_RECOVERY_KEY,
  SAMPLE_REPOS,
  SAMPLE_RULES,
  SAMPLE_SETUP_CODE,
  SAMPLE_SETUP_TEXT,
  SAMPLE_VAULTS_BESIDE,
  sampleActivity,
  sampleFolder,
  sampleFolders,
  sampleHistory,
  sampleReport,
} from './samples';

type Args = Record<string, unknown>;

const RANK: Partial<Record<StateWord, number>> = { error: 4, syncing: 3, starting: 3, paused: 2, synced: 1 };

/** The overall state: the folder state of the highest rank; the first of equal ones stays. */
export function overallState(folders: FolderStatus[]): StateWord {
  let state: StateWord = 'synced';
  let rank = 0;
  for (const f of folders) {
    const r = RANK[f.state] ?? 0;
    if (r > rank) {
      state = f.state;
      rank = r;
    }
  }
  return state;
}

/** The name a restored copy gets beside the file: before the last extension, or at the end. */
export function versionCopyPath(path: string): string {
  const tag = ' (version from 2026-11-03 091233Z)';
  const slash = path.lastIndexOf('/');
  const dot = path.lastIndexOf('.');
  return dot > slash + 1 ? path.slice(0, dot) + tag + path.slice(dot) : path + tag;
}

function explain(path: string) {
  const p = path.replaceAll('\\', '/');
  const nm = p.indexOf('node_modules');
  if (nm >= 0)
    return { syncs: false, reason: 'node_modules is generated wherever it appears', at: p.slice(0, nm + 12), exists: true };
  const git = p.indexOf('.git/');
  if (git >= 0 || p.endsWith('.git')) {
    const at = git >= 0 ? p.slice(0, git + 4) : p;
    return { syncs: false, reason: "git's own database; history lives on the git remote", at, exists: true };
  }
  if (p.includes('missing')) return { syncs: false, reason: null, at: null, exists: false };
  return { syncs: true, reason: null, at: null, exists: true };
}

function createState() {
  const loadMs = Date.now();
  const params = new URLSearchParams(typeof location === 'undefined' ? '' : location.search);
  const query = { state: params.get('state'), sync: params.get('sync'), busy: params.get('busy') };
  return {
    loadMs,
    query,
    folders: sampleFolders(query),
    rules: '',
    autostart: true,
    autoUpdate: true,
    keepDays: 30,
    copy: null as CopyProgress | null,
    conflicts: SAMPLE_CONFLICTS.map((c) => ({ ...c })),
    activity: sampleActivity(loadMs),
    history: sampleHistory(loadMs),
  };
}

let state: ReturnType<typeof createState> | undefined;

/** Starts the mock over, as a page reload does; for tests. */
export function resetMock(): void {
  state = undefined;
}

const after = <T>(ms: number, answer: () => T): Promise<T> =>
  new Promise((resolve, reject) =>
    setTimeout(() => {
      try {
        resolve(answer());
      } catch (reason) {
        reject(reason);
      }
    }, ms),
  );

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function vaultText(storage: StorageInput | undefined): string | null {
  if (!storage) return null;
  if (storage.kind === 's3') return `${storage.bucket} on ${storage.endpoint || 'AWS S3'}`;
  return storage.path;
}

function versions(path: string): VersionEntry[] {
  const file = state!.history.find((h) => h.path === path);
  if (!file) return [];
  const out: VersionEntry[] = [];
  let at = file.atMs;
  for (let a = 0; a < file.versions; a++) {
    const deleted = a === 0 && file.deleted;
    const previous = out[a - 1];
    out.push({
      id: `${path}#${a}`,
      size: deleted ? 0 : 4000 + 137 * a,
      atMs: at,
      by: a % 3 === 1 ? 'LAPTOP' : 'WORKSTATION',
      deleted,
      replacedMs: previous ? previous.atMs : null,
      replacedBy: previous ? previous.by : null,
    });
    at -= (a + 1) * 47 * MINUTE;
  }
  return out;
}

function answer(command: string, args: Args): unknown | Promise<unknown> {
  const s = state!;
  const byPath = (path: unknown) => s.folders.find((f) => f.path === path);
  const addFolder = (path: string, device: string, vault: string | null, extra: Partial<FolderStatus> = {}) => {
    s.folders.push({ ...sampleFolder(path, lastComponent(path), device, vault), state: 'syncing', ...extra });
  };
  switch (command) {
    case 'overview':
      return { folders: s.folders, state: overallState(s.folders) };
    case 'activity':
      return s.activity.slice(0, typeof args.limit === 'number' ? args.limit : undefined);
    case 'computer_name':
      return 'WORKSTATION';
    case 'app_info':
      return {
        version: '0.1.0',
        dataDir: '/home/you/.local/share/Kestrune',
        logsDir: '/home/you/.local/share/Kestrune/logs',
        crashes: 0,
      };
    case 'save_diagnostics':
    case 'open_logs':
    case 'update_check':
    case 'save_setup_text':
    case 'copy_reveal':
    case 'open_path':
    case 'reveal_path':
    case 'open_site':
      return null;
    case 'vault_exists': {
      const storage = args.storage as StorageInput | undefined;
      return after(500, () => storage?.kind === 'folder' && storage.path.includes('existing'));
    }
    case 'create_vault':
      return after(700, () => '5f3a9c1e');
    case 'add_folder':
      return after(900, () => {
        addFolder(text(args.folder), text(args.deviceName), vaultText(args.storage as StorageInput | undefined), {
          uploadingFiles: 1200,
          uploadingBytes: 410 * MIB,
          trackedFiles: 1200,
          trackedBytes: 410 * MIB,
        });
        return null;
      });
    case 'builtin_rules':
      return SAMPLE_RULES;
    case 'rules':
      return s.rules;
    case 'save_rules':
      s.rules = text(args.text);
      return null;
    case 'vaults_beside':
      return SAMPLE_VAULTS_BESIDE;
    case 'vault_beside':
      return after(300, () => ({
        vault: `${text(args.name).toLowerCase()} on s3.us-west-004.backblazeb2.com`,
        exists: false,
      }));
    case 'add_folder_beside':
      return after(900, () => {
        addFolder(text(args.folder), text(args.deviceName), null);
        return null;
      });
    case 'autostart':
      return { installed: true, enabled: s.autostart };
    case 'set_autostart':
      s.autostart = args.on === true;
      return null;
    case 'update_status':
      return {
        canUpdate: true,
        whyNot: null,
        current: '0.1.0',
        checkedMs: s.loadMs - 20 * MINUTE,
        checking: false,
        available: null,
        notes: '',
        ready: false,
        error: null,
        auto: s.autoUpdate,
      };
    case 'update_install':
      return after(600, () => null);
    case 'set_auto_update':
      s.autoUpdate = args.on === true;
      return null;
    case 'setup_create':
      return after(600, () => ({ text: SAMPLE_SETUP_TEXT, code: SAMPLE_SETUP_CODE }));
    case 'read_setup_file':
      return SAMPLE_SETUP_TEXT;
    case 'setup_open':
      return after(700, () => {
        if (text(args.code).trim() === '') throw new Error("that code doesn't open this setup text");
        return SAMPLE_OPENED_SETUP;
      });
    case 'setup_join':
      return after(900, () => {
        const chosen = Array.isArray(args.folders) ? (args.folders as { path?: unknown }[]) : [];
        const paths = chosen.map((c) => text(c.path));
        for (const path of paths) addFolder(path, text(args.deviceName), null);
        return paths;
      });
    case 'copy_start':
      s.copy = {
        target: text(args.target),
        filesDone: 0,
        filesTotal: 1200,
        bytesDone: 0,
        bytesTotal: 410 * MIB,
        listing: false,
        finished: false,
        stopped: false,
        error: null,
      };
      return null;
    case 'copy_progress': {
      const c = s.copy;
      if (c && !c.finished) {
        c.filesDone = Math.min(c.filesTotal, c.filesDone + 150);
        c.bytesDone = Math.min(c.bytesTotal, c.bytesDone + 50 * MIB);
        if (c.filesDone >= c.filesTotal) c.finished = true;
      }
      return c;
    }
    case 'copy_stop':
      if (s.copy) {
        s.copy.finished = true;
        s.copy.stopped = true;
      }
      return null;
    case 'recovery_key':
      return SAMPLE_RECOVERY_KEY;
    case 'save_recovery_key':
    case 'change_passphrase':
      return after(400, () => null);
    case 'set_paused': {
      const f = byPath(args.folder);
      if (f) f.state = args.paused === true ? 'paused' : 'syncing';
      return null;
    }
    case 'remove_folder':
      s.folders = s.folders.filter((f) => f.path !== args.folder);
      return null;
    case 'rename_device': {
      const f = byPath(args.folder);
      if (f) f.device = text(args.name);
      return null;
    }
    case 'scan_folder':
      return after(args.measure === true ? 1200 : 300, () => sampleReport(args.measure === true));
    case 'explain_path':
      return explain(text(args.path));
    case 'repos':
      return args.folder === MAIN_FOLDER ? SAMPLE_REPOS : [];
    case 'history_list':
      return { keepDays: s.keepDays, files: args.folder === MAIN_FOLDER ? s.history : [] };
    case 'file_versions':
      return versions(text(args.path));
    case 'restore_version':
      return after(400, () => (args.replace === true ? text(args.path) : versionCopyPath(text(args.path))));
    case 'vault_settings':
      return { keepDays: s.keepDays };
    case 'set_vault_settings':
      if (typeof args.keepDays === 'number') s.keepDays = args.keepDays;
      return null;
    case 'list_conflicts':
      return args.folder === MAIN_FOLDER ? s.conflicts : [];
    case 'resolve_conflict': {
      s.conflicts = s.conflicts.filter((c) => c.copy !== args.copy);
      const f = byPath(MAIN_FOLDER);
      if (f) f.conflicts = s.conflicts.length;
      return null;
    }
    default:
      throw new Error(`mock: unknown command ${command}`);
  }
}

/**
 * Answers one command as the program would: a promise of the answer, or a rejection with an
 * Error whose message is the error text. Answers are copies, so a view never holds the mock's
 * own state.
 */
export async function mock(command: string, args?: object): Promise<unknown> {
  state ??= createState();
  const result = await answer(command, (args ?? {}) as Args);
  return result === undefined ? null : structuredClone(result);
}

