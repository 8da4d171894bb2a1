import type { ReactNode } from 'react';
import type { ViewProps } from '../app/viewProps';
import { api, FILE_MANAGER, FolderOpen, joinPath, shortHash, usePoll } from '../core';
import type { RepoDevice, RepoStatus } from '../core';

export const REPO_STATE_TONES: Record<string, string> = {
  'in sync': 'tone-ok',
  ahead: 'dim',
  'other branch': 'tone-dim',
  waiting: 'tone-info',
  held: 'tone-warn',
};

/** The Status cell's tooltip. */
export function repoStateTitle(d: RepoDevice): string {
  switch (d.state) {
    case 'in sync':
      return 'Same commit on both.';
    case 'ahead':
      return `This computer has ${d.device}'s commit and more; ${d.device} follows this one.`;
    case 'other branch':
      return 'On another branch; its changes wait here until that branch is checked out.';
    default:
      return d.note;
  }
}

/** The note row under a computer that waits or is held, or null when it has none. */
export function repoNote(d: RepoDevice): string | null {
  if ((d.state !== 'held' && d.state !== 'waiting') || d.note === '') return null;
  return d.note.startsWith(d.device) ? d.note : `${d.device}: ${d.note}`;
}

export function ReposView({ folder }: ViewProps) {
  const path = folder.path;
  const poll = usePoll(() => api.repos(path).then((list) => ({ path, list })), 2000, [path]);
  const list = poll.data?.path === path ? poll.data.list : undefined;
  return (
    <>
      <div className="hint">
        Uncommitted work syncs as files. A commit made on another computer is followed here (the branch and index move to
        it; the working tree is left alone) once every file it changed has synced. Changes made on another branch wait
        until that branch is checked out here. Nothing is written into a repository while a merge, rebase or similar is
        in progress.
      </div>
      <table className="grid">
        <colgroup>
          <col style={{ width: '20%' }} />
          <col style={{ width: '14%' }} />
          <col style={{ width: 92 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: '14%' }} />
          <col style={{ width: 92 }} />
          <col />
          <col style={{ width: 48 }} />
        </colgroup>
        <thead>
          <tr>
            <th>Repository</th>
            <th>Branch here</th>
            <th>HEAD</th>
            <th>Other computer</th>
            <th>Its branch</th>
            <th>Its HEAD</th>
            <th>Status</th>
            <th className="num" title="Changes from other computers held back for this repository">
              Held
            </th>
          </tr>
        </thead>
        <tbody>
          {list?.map((r, i) => (
            <RepoRows key={`${i}:${r.repo}`} folder={path} repo={r} />
          ))}
        </tbody>
      </table>
      {list && list.length === 0 && (
        <div className="empty">
          No git repositories in {folder.name} yet. <FolderOpen size={12} style={{ position: 'relative', top: 2 }} /> Clone
          one into it and it shows up here.
        </div>
      )}
    </>
  );
}

function RepoRows({ folder, repo }: { folder: string; repo: RepoStatus }) {
  const subjects: (RepoDevice | null)[] = repo.devices.length > 0 ? repo.devices : [null];
  const reveal = () => api.revealPath(joinPath(folder, repo.repo)).catch(() => undefined);
  const rows: ReactNode[] = [];
  subjects.forEach((d, i) => {
    const first = i === 0;
    rows.push(
      <tr key={`r${i}`} className={first ? 'group' : undefined}>
        {first ? (
          <>
            <td className="mono">
              <span
                className="link"
                title={`${repo.repo || '(the folder itself)'}\nClick to show in ${FILE_MANAGER}`}
                onClick={reveal}
              >
                {repo.repo || '(root)'}
              </span>
            </td>
            <td title={repo.busy ?? repo.branch ?? 'detached HEAD'}>
              {repo.branch ?? <span className="faint">detached</span>}
              {repo.busy && <span className="tone-warn"> · busy</span>}
            </td>
            <td className="mono dim" title={repo.head ?? undefined}>
              {shortHash(repo.head)}
            </td>
          </>
        ) : (
          <td colSpan={3} />
        )}
        {d ? (
          <>
            <td>{d.device}</td>
            <td title={d.branch ?? 'detached HEAD'}>{d.branch ?? <span className="faint">detached</span>}</td>
            <td className={d.head === repo.head ? 'mono faint' : 'mono dim'} title={d.head}>
              {shortHash(d.head)}
            </td>
            <td className={REPO_STATE_TONES[d.state] ?? 'dim'} title={repoStateTitle(d)}>
              {d.state}
            </td>
          </>
        ) : (
          <td colSpan={4} className="faint">
            not on another computer yet
          </td>
        )}
        {first ? (
          <td className={repo.held > 0 ? 'num tone-warn' : 'num faint'} title={repo.heldWhy.join('\n')}>
            {repo.held}
          </td>
        ) : (
          <td />
        )}
      </tr>,
    );
    const note = d && repoNote(d);
    if (note) {
      rows.push(
        <tr key={`n${i}`}>
          <td />
          <td colSpan={7} className={`wrap selectable ${d.state === 'held' ? 'tone-warn' : 'dim'}`}>
            {note}
          </td>
        </tr>,
      );
    }
  });
  return <>{rows}</>;
}
