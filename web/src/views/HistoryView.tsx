import { useMemo, useState } from 'react';
import type { ViewProps } from '../app/viewProps';
import {
  api,
  ErrorBanner,
  formatBytes,
  formatCount,
  formatTime,
  joinPath,
  Search,
  Spinner,
  useAction,
  usePoll,
  useToast,
} from '../core';
import type { HistoryItem, VersionEntry } from '../core';
import { baseName } from './ConflictsView';

export type HistoryFilter = 'all' | 'edited' | 'deleted';

export function filterHistory(files: HistoryItem[], text: string, kind: HistoryFilter): HistoryItem[] {
  const needle = text.trim().toLowerCase();
  return files.filter(
    (f) =>
      (kind === 'all' || (kind === 'deleted') === f.deleted) &&
      (needle === '' || f.path.toLowerCase().includes(needle) || f.by.toLowerCase().includes(needle)),
  );
}

export function HistoryView({ folder, go }: ViewProps) {
  const path = folder.path;
  const [text, setText] = useState('');
  const [kind, setKind] = useState<HistoryFilter>('all');
  const [selected, setSelected] = useState<string | null>(null);
  const poll = usePoll(() => api.historyList(path).then((list) => ({ path, list })), 3000, [path]);
  const answer = poll.data?.path === path ? poll.data.list : undefined;
  const shown = useMemo(() => (answer ? filterHistory(answer.files, text, kind) : []), [answer, text, kind]);
  const item = answer?.files.find((f) => f.path === selected);

  return (
    <div className="panes">
      <div>
        <div className="filterbar">
          <Search size={13} className="faint" />
          <input
            className="input grow"
            style={{ maxWidth: 320 }}
            placeholder="Filter by path or computer"
            spellCheck={false}
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          <select className="input" value={kind} onChange={(e) => setKind(e.target.value as HistoryFilter)}>
            <option value="all">Edited and deleted</option>
            <option value="edited">Edited</option>
            <option value="deleted">Deleted</option>
          </select>
          <span className="grow" />
          {answer && (
            <span className="faint nowrap" title={`Versions are kept ${answer.keepDays} days (Settings)`}>
              {formatCount(shown.length)} files · last {answer.keepDays} days
            </span>
          )}
          {!answer && <span className="faint nowrap">…</span>}
        </div>
        {poll.error && <ErrorBanner text={poll.error} />}
        <table className="grid">
          <colgroup>
            <col style={{ width: 106 }} />
            <col />
            <col style={{ width: 70 }} />
            <col style={{ width: 110 }} />
            <col style={{ width: 70 }} />
          </colgroup>
          <thead>
            <tr>
              <th title="The latest change">Changed</th>
              <th>Path</th>
              <th>Now</th>
              <th>By</th>
              <th className="num">Versions</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((f) => (
              <tr key={f.path} className={f.path === selected ? 'selected' : undefined} onClick={() => setSelected(f.path)}>
                <td className="mono faint">{formatTime(f.atMs)}</td>
                <td className="mono" title={f.path}>
                  {f.path}
                </td>
                <td className={f.deleted ? 'tone-warn' : 'dim'}>{f.deleted ? 'deleted' : 'edited'}</td>
                <td>{f.by}</td>
                <td className="num">{f.versions}</td>
              </tr>
            ))}
          </tbody>
        </table>
        {!answer && !poll.error && (
          <div className="empty">
            <Spinner size={14} />
          </div>
        )}
        {answer && shown.length === 0 && (
          <div className="empty">
            {answer.files.length > 0 ? (
              'Nothing matches the filter.'
            ) : answer.keepDays === 0 ? (
              <>
                Version history is off. Turn it on in{' '}
                <button className="link" onClick={() => go('settings')}>
                  Settings
                </button>
                .
              </>
            ) : (
              `No file was edited or deleted in the last ${answer.keepDays} days.`
            )}
          </div>
        )}
      </div>
      <div>
        {selected === null ? (
          <div className="empty">Select a file to see its versions.</div>
        ) : (
          <FileVersionsPanel key={`${path}\n${selected}`} folder={path} path={selected} item={item} />
        )}
      </div>
    </div>
  );
}

/** The State cell of a version. */
export function versionState(v: VersionEntry): { text: string; tone: string } {
  if (v.deleted) return { text: 'deleted', tone: 'tone-warn' };
  if (v.replacedMs === null) return { text: 'current', tone: 'tone-ok' };
  let text = `replaced ${formatTime(v.replacedMs)}`;
  if (v.replacedBy) text += ` on ${v.replacedBy}`;
  return { text, tone: 'dim' };
}

function FileVersionsPanel({ folder, path, item }: { folder: string; path: string; item: HistoryItem | undefined }) {
  const poll = usePoll(() => api.fileVersions(folder, path), 3000, [folder, path, item?.atMs]);
  const action = useAction();
  const toast = useToast();
  const busy = action.busy !== null;

  const restore = async (v: VersionEntry, replace: boolean) => {
    let written = '';
    const ok = await action.run(`${v.id}:${replace}`, async () => {
      written = await api.restoreVersion(folder, path, v.id, replace);
    });
    if (!ok) return;
    if (replace) {
      toast.show(`Restored ${baseName(written)} to the version from ${formatTime(v.atMs)}`);
    } else {
      toast.show(`Restored beside it as ${baseName(written)}`);
      api.revealPath(joinPath(folder, written)).catch(() => undefined);
    }
    poll.reload();
  };

  return (
    <>
      <div className="section">
        <span className="mono ellipsis" title={path}>
          {path}
        </span>
      </div>
      {action.error && <ErrorBanner text={action.error} />}
      <table className="grid">
        <colgroup>
          <col style={{ width: 106 }} />
          <col style={{ width: 110 }} />
          <col style={{ width: 70 }} />
          <col />
          <col style={{ width: 150 }} />
        </colgroup>
        <thead>
          <tr>
            <th title="When this version was saved">Saved</th>
            <th>On</th>
            <th className="num">Size</th>
            <th>State</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {poll.data?.map((v) => {
            const state = versionState(v);
            const restorable = !v.deleted && v.replacedMs !== null;
            return (
              <tr key={v.id}>
                <td className="mono faint">{formatTime(v.atMs)}</td>
                <td>{v.by}</td>
                <td className="num">{v.deleted ? '' : formatBytes(v.size)}</td>
                <td className={state.tone}>{state.text}</td>
                <td>
                  {restorable && (
                    <span className="row">
                      <button
                        className="btn"
                        title="Put this version back over the file; the current one stays in history"
                        disabled={busy}
                        onClick={() => restore(v, true)}
                      >
                        {action.busy === `${v.id}:true` && <Spinner />}
                        Restore
                      </button>
                      <button
                        className="btn flat"
                        title="Restore it beside the file, as a copy"
                        disabled={busy}
                        onClick={() => restore(v, false)}
                      >
                        {action.busy === `${v.id}:false` && <Spinner />}
                        Copy
                      </button>
                    </span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {toast.node}
    </>
  );
}
