// The mock backend's sample data. Every time is a fixed distance before the moment the mock
// loaded, so the page always shows the same picture.
import type {
  ActivityEntry,
  BuiltinRules,
  ConflictCopy,
  FolderStatus,
  HistoryItem,
  NotSyncedReport,
  OpenedSetup,
  ReasonRow,
  RepoStatus,
  SkippedItem,
  VaultBeside,
} from '../core/types';

export const SECOND = 1000;
export const MINUTE = 60 * SECOND;
export const HOUR = 60 * MINUTE;
export const DAY = 24 * HOUR;
export const MIB = 1024 ** 2;
export const GIB = 1024 ** 3;

export const THIS_DEVICE = 'WORKSTATION';
export const OTHER_DEVICE = 'LAPTOP';

export const MAIN_FOLDER = '/home/you/Projects';
export const QUIET_FOLDER = '/data/Notes';
const B2 = 's3.us-west-004.backblazeb2.com';

/** A folder with every count at zero, as the program reports one that has just been added. */
export function sampleFolder(path: string, name: string, device: string, vault: string | null): FolderStatus {
  return {
    path,
    name,
    device,
    vault,
    state: 'synced',
    error: null,
    notice: null,
    pending: 0,
    uploadingFiles: 0,
    uploadingBytes: 0,
    incoming: 0,
    trackedFiles: 0,
    trackedBytes: 0,
    busy: [],
    conflicts: 0,
    vaultStoredBytes: null,
    vaultLiveBytes: null,
    repos: 0,
    held: 0,
    reposAttention: 0,
  };
}

/** The last component of a path written either way. */
export function lastComponent(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

export interface Query {
  state: string | null;
  sync: string | null;
  busy: string | null;
}

export function sampleFolders(query: Query): FolderStatus[] {
  if (query.state === 'setup') return [];
  const main: FolderStatus = {
    ...sampleFolder(MAIN_FOLDER, 'Projects', THIS_DEVICE, `kestrune-projects on ${B2}`),
    state: (query.sync ?? 'syncing') as FolderStatus['state'],
    error: query.sync === 'error' ? 'storage: connection reset by peer' : null,
    pending: 3,
    uploadingFiles: 12,
    uploadingBytes: Math.round(3.4 * MIB),
    incoming: 2,
    trackedFiles: 116657,
    trackedBytes: Math.round(6.54 * GIB),
    busy: query.busy ? ['web'] : [],
    conflicts: 2,
    vaultStoredBytes: Math.round(3.12 * GIB),
    vaultLiveBytes: Math.round(2.97 * GIB),
    repos: 4,
    held: 7,
    reposAttention: 1,
  };
  const quiet: FolderStatus = {
    ...sampleFolder(QUIET_FOLDER, 'Notes', THIS_DEVICE, '/mnt/nas/kestrune/notes'),
    trackedFiles: 8211,
    trackedBytes: 412 * MIB,
    vaultStoredBytes: 220 * MIB,
    vaultLiveBytes: 214 * MIB,
    repos: 1,
  };
  return [main, quiet];
}

// Newest first, as the program answers.
const ACTIVITY: [number, string, string, string][] = [
  [8 * SECOND, 'captured', 'web/src/App.tsx', '18422 bytes'],
  [9 * SECOND, 'uploaded', '', 'commit 1842: 3 changes, 41230 bytes'],
  [2 * MINUTE, 'followed', 'web', 'web moved to feature/login to match LAPTOP'],
  [3 * MINUTE, 'applied', 'api/handlers/auth.go', 'from LAPTOP'],
  [3 * MINUTE + 2 * SECOND, 'received', '', '4 changes from LAPTOP'],
  [6 * MINUTE, 'held', 'tools/cli', 'LAPTOP committed on main, and changes are staged here: commit or unstage them, and this computer follows'],
  [11 * MINUTE, 'short-lived', 'web/.eslintcache.tmp', 'came and went before syncing'],
  [14 * MINUTE, 'hot', 'web/node_modules/.cache', 'holding its files until it is quiet'],
  [14 * MINUTE + 5 * SECOND, 'deferred', 'web/dist/index.js', ''],
  [27 * MINUTE, 'merged', 'docs/setup.md', "with LAPTOP's edit"],
  [41 * MINUTE, 'conflict', 'src/app.ts', 'other version kept as src/app (conflict LAPTOP 2026-11-03 091233Z).ts'],
  [52 * MINUTE, 'captured', 'journal/2026-11.md', '2210 bytes'],
  [HOUR + 8 * MINUTE, 'deleted', 'api/old_routes.go', ''],
  [HOUR + 30 * MINUTE, 'applied', 'web/src/legacy.css', 'deleted on LAPTOP'],
  [2 * HOUR, 'captured', 'README.md', '5120 bytes'],
  [2 * HOUR + 10 * SECOND, 'uploaded', '', 'commit 1817: 1 changes, 5120 bytes'],
  [3 * HOUR, 'upload-retry', '', 'attempt 1: storage: connection reset'],
  [4 * HOUR, 'cleanup', '', '3 packs deleted (48211968 bytes), 12 condemned, 1 needed again, 1048576 bytes repacked; 3350074327 bytes stored, 3189013217 in use'],
  [5 * HOUR, 'error', '', 'upload: storage: connection reset by peer'],
];

export function sampleActivity(loadMs: number): ActivityEntry[] {
  return ACTIVITY.map(([ago, kind, path, detail], i) => ({
    folder: i === 11 ? 'Notes' : 'Projects',
    atMs: loadMs - ago,
    kind,
    path,
    detail,
    folderPath: i === 11 ? QUIET_FOLDER : MAIN_FOLDER,
  }));
}

const HEAD_A = '4e1f0c9b7a2d5e8f3c6b9a0d1e2f3a4b5c6d7e8f';
const HEAD_B = 'a93d2e71c0f4b8a5d6e2c1f09b8a7d6c5e4f3a2b';
const HEAD_C = '0b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c';
const HEAD_D = 'd2c4e6f8a0b1c3d5e7f9a1b3c5d7e9f1a3b5c7d9';

export const SAMPLE_REPOS: RepoStatus[] = [
  {
    repo: 'web',
    branch: 'main',
    head: HEAD_A,
    busy: null,
    devices: [{ device: OTHER_DEVICE, branch: 'feature/login', head: HEAD_B, state: 'other branch', note: '' }],
    held: 0,
    heldWhy: [],
  },
  {
    repo: 'api',
    branch: 'main',
    head: HEAD_C,
    busy: null,
    devices: [{ device: OTHER_DEVICE, branch: 'main', head: HEAD_C, state: 'in sync', note: '' }],
    held: 0,
    heldWhy: [],
  },
  {
    repo: 'tools/cli',
    branch: 'main',
    head: HEAD_D,
    busy: null,
    devices: [
      {
        device: OTHER_DEVICE,
        branch: 'main',
        head: HEAD_B,
        state: 'held',
        note: 'LAPTOP committed on main, and changes are staged here: commit or unstage them, and this computer follows',
      },
      { device: 'BUILDBOX', branch: 'main', head: HEAD_D, state: 'in sync', note: '' },
    ],
    held: 7,
    heldWhy: ['changes are staged here'],
  },
  {
    repo: 'docs',
    branch: 'main',
    head: HEAD_A,
    busy: 'a rebase is in progress',
    devices: [{ device: OTHER_DEVICE, branch: 'main', head: HEAD_C, state: 'waiting', note: 'a rebase is in progress' }],
    held: 0,
    heldWhy: [],
  },
];

const HISTORY: [string, number, number, boolean][] = [
  ['web/src/App.tsx', 14, 8 * SECOND, false],
  ['api/handlers/auth.go', 3, 40 * SECOND, false],
  ['api/old_routes.go', 2, 9 * MINUTE, true],
  ['web/src/legacy.css', 4, 5 * HOUR, true],
  ['docs/setup.md', 6, 26 * HOUR, false],
  ['README.md', 2, 3 * DAY, false],
];

export function sampleHistory(loadMs: number): HistoryItem[] {
  return HISTORY.map(([path, versions, ago, deleted], i) => ({
    path,
    deleted,
    atMs: loadMs - ago,
    by: i % 2 === 0 ? THIS_DEVICE : OTHER_DEVICE,
    versions,
  }));
}

export const SAMPLE_CONFLICTS: ConflictCopy[] = [
  {
    copy: 'notes/todo (conflict LAPTOP 2026-11-02 174501Z).md',
    original: 'notes/todo.md',
    from: OTHER_DEVICE,
    when: '2026-11-02 17:45 UTC',
    originalExists: true,
  },
  {
    copy: 'src/app (conflict LAPTOP 2026-11-03 091233Z).ts',
    original: 'src/app.ts',
    from: OTHER_DEVICE,
    when: '2026-11-03 09:12 UTC',
    originalExists: true,
  },
];

const sc = (files: number, bytes: number) => ({ files, bytes: Math.round(bytes) });

// The rows add up to the totals: the last row of each table takes what the others leave.
function withRest(rows: ReasonRow[], label: string, synced: [number, number], skipped: [number, number]): ReasonRow[] {
  const total = (pick: (r: ReasonRow) => number) => rows.reduce((s, r) => s + pick(r), 0);
  return [
    ...rows,
    {
      label,
      synced: sc(synced[0] - total((r) => r.synced.files), synced[1] - total((r) => r.synced.bytes)),
      skipped: sc(skipped[0] - total((r) => r.skipped.files), skipped[1] - total((r) => r.skipped.bytes)),
    },
  ];
}

const SYNCED: [number, number] = [116657, Math.round(6.54 * GIB)];
const SKIPPED: [number, number] = [578368, Math.round(73.4 * GIB)];

export function sampleReport(measured: boolean): NotSyncedReport {
  const reason = (label: string, skippedFiles: number, skippedBytes: number): ReasonRow => ({
    label,
    synced: sc(0, 0),
    skipped: sc(skippedFiles, skippedBytes),
  });
  const reasons = withRest(
    [
      reason('node_modules is generated wherever it appears', 402118, 31.2 * GIB),
      reason('Rust build output (target)', 61240, 22.7 * GIB),
      reason("git's own database; history lives on the git remote", 38977, 9.8 * GIB),
      reason('Python virtual environment (.venv)', 41022, 3.1 * GIB),
      reason('Next.js build output (.next)', 18830, 2.4 * GIB),
      reason('a cache folder (CACHEDIR.TAG)', 9411, 1.9 * GIB),
      reason('listed in .kestruneignore', 4208, 1.1 * GIB),
    ],
    'clutter (.DS_Store, Thumbs.db, editor swap files)',
    [0, 0],
    SKIPPED,
  );
  const folder = (label: string, syncedFiles: number, syncedBytes: number, skippedFiles: number, skippedBytes: number) => ({
    label,
    synced: sc(syncedFiles, syncedBytes),
    skipped: sc(skippedFiles, skippedBytes),
  });
  const folders = withRest(
    [
      folder('web', 31204, 1.9 * GIB, 298114, 26.1 * GIB),
      folder('api', 22871, 1.2 * GIB, 120662, 24.8 * GIB),
      folder('ml', 9120, 1.4 * GIB, 71380, 11.6 * GIB),
      folder('tools', 18114, 0.8 * GIB, 40215, 5.2 * GIB),
      folder('docs', 20017, 0.6 * GIB, 12008, 2.1 * GIB),
      folder('mobile', 12402, 0.5 * GIB, 30114, 2.9 * GIB),
      folder('infra', 2820, 0.1 * GIB, 4870, 0.5 * GIB),
    ],
    '(files at the top)',
    SYNCED,
    SKIPPED,
  );
  const item = (path: string, label: string, bytes: number, files: number): SkippedItem => ({
    path,
    label,
    bytes: Math.round(bytes),
    files,
  });
  return {
    synced: sc(...SYNCED),
    skipped: sc(SKIPPED[0], measured ? SKIPPED[1] : 0),
    skippedFolders: 4212,
    measured,
    reasons,
    folders,
    biggestSkipped: [
      item('api/target', 'Rust build output (target)', 14.2 * GIB, 40112),
      item('web/node_modules', 'node_modules is generated wherever it appears', 9.6 * GIB, 188204),
      item('ml/.venv', 'Python virtual environment (.venv)', 2.8 * GIB, 36410),
      item('web/.git', "git's own database; history lives on the git remote", 2.2 * GIB, 9120),
      item('mobile/node_modules', 'node_modules is generated wherever it appears', 1.9 * GIB, 61204),
      item('web/.next', 'Next.js build output (.next)', 1.6 * GIB, 12830),
    ],
    suspects: [
      item('ml/data/train.parquet', 'large', 780 * MIB, 1),
      item('ml/checkpoints/model-0412.pt', 'large', 412 * MIB, 1),
      item('tools/bin/cli-linux-amd64', 'binary', 38 * MIB, 1),
    ],
    seconds: 34.8,
  };
}

export const SAMPLE_RULES: BuiltinRules = {
  projects: [
    { name: 'Node.js', markers: ['package.json'], generated: ['node_modules', 'dist', '.next'] },
    { name: 'Rust', markers: ['Cargo.toml'], generated: ['target'] },
    { name: 'Python', markers: ['pyproject.toml', 'setup.py'], generated: ['.venv', '__pycache__', '.pytest_cache'] },
  ],
  anywhere: ['node_modules', '__pycache__', '.gradle'],
  signatures: ['CACHEDIR.TAG', 'pyvenv.cfg', 'CMakeCache.txt'],
  clutter: ['.DS_Store', 'Thumbs.db', '.swp', '~$'],
};

export const SAMPLE_VAULTS_BESIDE: VaultBeside[] = [
  {
    location: `s3://kestrune-website?endpoint=https://${B2}&region=us-west-004`,
    name: 'kestrune-website',
    vault: `kestrune-website on ${B2}`,
    usedBy: null,
  },
  {
    location: `s3://kestrune-projects?endpoint=https://${B2}&region=us-west-004`,
    name: 'kestrune-projects',
    vault: `kestrune-projects on ${B2}`,
    usedBy: MAIN_FOLDER,
  },
];

export const SAMPLE_OPENED_SETUP: OpenedSetup = {
  from: OTHER_DEVICE,
  folders: [
    {
      name: 'Projects',
      vault: `kestrune-projects on ${B2}`,
      there: '/home/me/Projects',
      here: '/home/you/Projects',
      syncing: false,
    },
    { name: 'Notes', vault: '/mnt/nas/kestrune/notes', there: '/home/me/Notes', here: '/home/you/Notes', syncing: false },
  ],
};

// A fixed run of hexadecimal digits, the same at every load.
function fixedHex(digits: number): string {
  let x = 0x2545f491;
  let out = '';
  while (out.length < digits) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += (x >>> 16).toString(16).padStart(4, '0');
  }
  return out.slice(0, digits);
}

export const SAMPLE_SETUP_TEXT = `KESTRUNE-SETUP-1:${fixedHex(540)}`;
export const SAMPLE_SETUP_CODE = '7KQ2-M9XD-4HTR';
export const SAMPLE_RECOVERY_KEY = 'K7M2Q-9XD4H-TR3WB-N8FJC-6PVA1-ZE5GK-Y2SQM-H7D9X-R4TBN-C3WFJ-8QV6P';
