import { useEffect, useState } from 'react';
import type { TabKey, ViewProps } from '../app/viewProps';
import {
  api,
  Download,
  ErrorBanner,
  FILE_MANAGER,
  FolderOpen,
  formatBytes,
  formatCount,
  formatTime,
  isolated,
  NoticeBanner,
  Pause,
  pickFolder,
  Play,
  plural,
  Spinner,
  StateDot,
  stateLabel,
  Unlink,
  useAction,
  usePoll,
  useToast,
} from '../core';
import type { CopyProgress, FolderStatus } from '../core';

export function FoldersView({ folders, folder, setFolder, reload, go }: ViewProps) {
  return (
    <>
      <table className="grid">
        <colgroup>
          <col style={{ width: 110 }} />
          <col style={{ width: 130 }} />
          <col />
          <col style={{ width: 80 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: 80 }} />
          <col style={{ width: 120 }} />
          <col style={{ width: 90 }} />
        </colgroup>
        <thead>
          <tr>
            <th>State</th>
            <th>Folder</th>
            <th>Path</th>
            <th className="num">Settling</th>
            <th className="num">To upload</th>
            <th className="num">Incoming</th>
            <th className="num">Synced</th>
            <th className="num">Vault</th>
          </tr>
        </thead>
        <tbody>
          {folders.map((f) => (
            <tr key={f.path} className={f.path === folder.path ? 'selected' : undefined} onClick={() => setFolder(f.path)}>
              <td>
                <span className="row">
                  <StateDot state={f.state} />
                  {stateLabel(f.state)}
                </span>
              </td>
              <td>
                <b>{f.name}</b>
              </td>
              <td className="mono dim" title={f.path}>
                {f.path}
              </td>
              <td className="num">{f.pending > 0 ? f.pending : ''}</td>
              <td className="num">
                {f.uploadingFiles > 0 ? `${formatCount(f.uploadingFiles)} · ${formatBytes(f.uploadingBytes)}` : ''}
              </td>
              <td className="num">{f.incoming > 0 ? f.incoming : ''}</td>
              <td className="num" title={plural(f.trackedFiles, 'file')}>
                {formatBytes(f.trackedBytes)}
              </td>
              <td className="num">
                {f.vaultStoredBytes === null ? <span className="faint">–</span> : formatBytes(f.vaultStoredBytes)}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <FolderDetails key={folder.path} folder={folder} reload={reload} go={go} />
    </>
  );
}

/** The "Git repositories" value: counts that lead to the Repositories tab. */
export function repoSummary(f: Pick<FolderStatus, 'repos' | 'held' | 'reposAttention'>): {
  text: string;
  attention: string | null;
} | null {
  if (f.repos === 0) return null;
  let text = plural(f.repos, 'repository', 'repositories');
  if (f.held > 0) text += `, ${plural(f.held, 'change')} held back`;
  return { text, attention: f.reposAttention > 0 ? `, ${f.reposAttention} need attention` : null };
}

function FolderDetails({ folder, reload, go }: { folder: FolderStatus; reload: () => void; go: (tab: TabKey) => void }) {
  const [name, setName] = useState(folder.device ?? '');
  const [copyOpen, setCopyOpen] = useState(false);
  const action = useAction();
  const toast = useToast();
  // A new name from the program replaces an edit in progress.
  useEffect(() => setName(folder.device ?? ''), [folder.device]);

  const paused = folder.state === 'paused';
  const busy = action.busy !== null;
  const runThenReload = async (label: string, fn: () => Promise<unknown>, done: string) => {
    const ok = await action.run(label, fn);
    if (ok) toast.show(done);
    reload();
  };
  const rename = () => {
    if (name.trim() === '') return;
    void runThenReload('name', () => api.renameDevice(folder.path, name), 'Renamed');
  };
  const stop = () => {
    const ask = `Stop syncing ${isolated(folder.name)}?\n\nThe files stay on this computer, and the vault keeps its copy.`;
    if (!window.confirm(ask)) return;
    void runThenReload('remove', () => api.removeFolder(folder.path), `Stopped syncing ${isolated(folder.name)}`);
  };
  const repos = repoSummary(folder);

  return (
    <>
      <div className="section">{folder.name}</div>
      {folder.error && <ErrorBanner text={folder.error} />}
      {folder.notice && <NoticeBanner text={folder.notice} />}
      {action.error && <ErrorBanner text={action.error} />}
      <div className="details">
        <span className="k">Path</span>
        <span className="v mono selectable ellipsis" title={folder.path}>
          {folder.path}
        </span>
        <span className="k">Vault</span>
        {folder.vault === null ? (
          <span className="v faint">not connected</span>
        ) : (
          <span className="v selectable ellipsis" title={folder.vault}>
            {folder.vault}
          </span>
        )}
        <span className="k">Vault storage</span>
        {folder.vaultStoredBytes === null ? (
          <span className="v faint">not measured yet (the computer that cleans up reports it)</span>
        ) : (
          <span className="v">
            {formatBytes(folder.vaultStoredBytes)} stored, {formatBytes(folder.vaultLiveBytes ?? 0)} of it current files{' '}
            <span className="faint">(the rest is version history, cleaned up as it ages out)</span>
          </span>
        )}
        {folder.cleanupStopped ? (
          <>
            <span className="k">Cleanup</span>
            <span className="v">{folder.cleanupStopped}</span>
          </>
        ) : folder.cleanupHeldSinceMs != null ? (
          <>
            <span className="k">Cleanup</span>
            <span className="v">
              held by another computer since {formatTime(folder.cleanupHeldSinceMs)}: this computer cleans the vault up
              once that one lets go of it
            </span>
          </>
        ) : null}
        <span className="k">Synced here</span>
        <span className="v">
          {plural(folder.trackedFiles, 'file')}, {formatBytes(folder.trackedBytes)}
        </span>
        <span className="k">Git repositories</span>
        {repos === null ? (
          <span className="v faint">none</span>
        ) : (
          <span className="v">
            <span className="link" onClick={() => go('repos')}>
              {repos.text}
              {repos.attention && <span className="tone-warn">{repos.attention}</span>}
            </span>
          </span>
        )}
        <span className="k">This computer</span>
        <span className="v row">
          <input
            className="input"
            style={{ width: 200 }}
            spellCheck={false}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && rename()}
          />
          <button
            className="btn"
            disabled={name.trim() === '' || name === (folder.device ?? '') || busy}
            onClick={rename}
          >
            {action.busy === 'name' && <Spinner />}
            Rename
          </button>
          <span className="faint">shown on your other computers</span>
        </span>
      </div>
      <div className="actions">
        <button
          className="btn"
          disabled={busy}
          onClick={() =>
            void runThenReload('pause', () => api.setPaused(folder.path, !paused), paused ? 'Resumed' : 'Paused')
          }
        >
          {paused ? <Play size={13} /> : <Pause size={13} />}
          {paused ? 'Resume' : 'Pause'}
        </button>
        <button className="btn" onClick={() => api.revealPath(folder.path).catch(() => undefined)}>
          <FolderOpen size={13} />
          Show in {FILE_MANAGER}
        </button>
        {folder.vault !== null && (
          <button className="btn" onClick={() => setCopyOpen(true)}>
            <Download size={13} />
            Download a copy…
          </button>
        )}
        <span className="grow" />
        <button className="btn danger" disabled={busy} onClick={stop}>
          {action.busy === 'remove' ? <Spinner size={13} /> : <Unlink size={13} />}
          Stop syncing
        </button>
      </div>
      {copyOpen && <DownloadCopyPanel folder={folder} onClose={() => setCopyOpen(false)} />}
      {toast.node}
    </>
  );
}

/** The Progress row's text and whether it reads as done. */
export function copyProgressText(p: CopyProgress): string {
  let text = `${formatCount(p.filesDone)} of ${plural(p.filesTotal, 'file')}, ${formatBytes(p.bytesDone)} of ${formatBytes(p.bytesTotal)}`;
  if (p.stopped) text += ': stopped';
  else if (p.finished) text += ': done';
  return text;
}

function DownloadCopyPanel({ folder, onClose }: { folder: FolderStatus; onClose: () => void }) {
  const [from, setFrom] = useState('');
  const [into, setInto] = useState('');
  const action = useAction();
  const progress = usePoll(api.copyProgress, 500);
  const p = progress.data ?? null;
  const running = p !== null && !p.finished;
  const busy = action.busy !== null;

  const browse = async () => {
    const path = await pickFolder('Download the copy into').catch(() => null);
    if (path) setInto(path);
  };
  const start = async () => {
    await action.run('copy', () => api.copyStart(folder.path, from.trim(), into.trim()));
    progress.reload();
  };
  const stop = async () => {
    await api.copyStop().catch(() => undefined);
    progress.reload();
  };

  return (
    <>
      <div className="section">Download a copy</div>
      <div className="details">
        <span className="k" />
        <span className="v faint">
          The files as they are in the vault now, into a folder that doesn't sync: to look at everything, or to get files
          onto a computer that won't join. To set up a replacement computer, add this vault in Setup instead; that brings
          everything down and keeps it in sync.
        </span>
        <span className="k">From</span>
        <span className="v row">
          <input
            className="input mono"
            style={{ width: 260 }}
            placeholder="(everything)"
            spellCheck={false}
            disabled={running}
            value={from}
            onChange={(e) => setFrom(e.target.value)}
          />
          <span className="faint">a subfolder, like project/src</span>
        </span>
        <span className="k">Into</span>
        <span className="v row">
          <input
            className="input mono grow"
            placeholder="an empty folder, not inside a synced one"
            spellCheck={false}
            disabled={running}
            value={into}
            onChange={(e) => setInto(e.target.value)}
          />
          <button className="btn" disabled={running} onClick={browse}>
            <FolderOpen size={13} />
            Browse
          </button>
        </span>
        {p !== null && (
          <>
            <span className="k">Progress</span>
            <span className="v row">
              {p.listing ? (
                <span className="dim row">
                  <Spinner size={11} /> reading the vault…
                </span>
              ) : p.error ? (
                <span className="tone-bad selectable">{p.error}</span>
              ) : (
                <span className={p.finished ? 'tone-ok' : undefined}>{copyProgressText(p)}</span>
              )}
              {p.finished && !p.error && (
                <button className="btn" onClick={() => api.copyReveal().catch(() => undefined)}>
                  <FolderOpen size={13} />
                  Open
                </button>
              )}
            </span>
          </>
        )}
        {action.error && (
          <>
            <span className="k" />
            <span className="v tone-bad selectable">{action.error}</span>
          </>
        )}
      </div>
      <div className="actions">
        {running ? (
          <button className="btn" onClick={stop}>
            Stop
          </button>
        ) : (
          <button className="btn primary" disabled={into.trim() === '' || busy} onClick={start}>
            {action.busy === 'copy' && <Spinner />}
            Download
          </button>
        )}
        <button className="btn" disabled={running} onClick={onClose}>
          Close
        </button>
      </div>
    </>
  );
}
