import type { ViewProps } from '../app/viewProps';
import { api, BIN_NAME, ErrorBanner, isolated, joinPath, Spinner, useAction, usePoll, useToast } from '../core';
import type { ConflictCopy } from '../core';

/** The part of a '/'-separated path after its last '/'. */
export function baseName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** The toast after a resolve: which version stayed, and where the other went. */
export function resolvedText(c: ConflictCopy, keepCopy: boolean): string {
  const who = keepCopy ? `${c.from}'s` : "this computer's";
  return `Kept ${who} ${isolated(baseName(c.original))}; the other is in the ${BIN_NAME}`;
}

export function ConflictsView({ folder, reload }: ViewProps) {
  const path = folder.path;
  // Each answer remembers its folder, so a row always resolves in the folder it was listed for.
  const poll = usePoll(() => api.listConflicts(path).then((list) => ({ path, list })), 3000, [path]);
  const action = useAction();
  const toast = useToast();
  const answer = poll.data?.path === path ? poll.data : undefined;
  const busy = action.busy !== null;

  const resolve = async (rowFolder: string, c: ConflictCopy, keepCopy: boolean) => {
    const ok = await action.run(c.copy, () => api.resolveConflict(rowFolder, c.copy, keepCopy));
    if (ok) toast.show(resolvedText(c, keepCopy));
    poll.reload();
    reload();
  };
  const open = (rowFolder: string, relative: string) => api.openPath(joinPath(rowFolder, relative)).catch(() => undefined);

  return (
    <>
      <div className="hint">
        A file changed on two computers before either synced, in ways that can't be merged (the same lines, or not a text
        file; edits to different lines of a text file are merged on their own). Both versions are kept: one under the
        file's name, the other beside it, named after the computer it came from. Keep one; the other goes to this
        computer's {BIN_NAME}, and both stay in the file's History. The choice syncs everywhere.
      </div>
      {action.error && <ErrorBanner text={action.error} />}
      <table className="grid">
        <colgroup>
          <col />
          <col style={{ width: 100 }} />
          <col style={{ width: 132 }} />
          <col style={{ width: 340 }} />
        </colgroup>
        <thead>
          <tr>
            <th>File</th>
            <th title="The computer the other version came from">From</th>
            <th>Made (UTC)</th>
            <th>Keep, or look first</th>
          </tr>
        </thead>
        <tbody>
          {answer?.list.map((c) => (
            <tr key={c.copy}>
              <td className="mono" title={`${c.original}\nother version: ${c.copy}`}>
                {c.original}
              </td>
              <td>{c.from}</td>
              <td className="mono dim">{c.when.replace(/ UTC$/, '')}</td>
              <td>
                <span className="row">
                  <button
                    className="btn"
                    title="Keep the file under its name; discard the other version"
                    disabled={busy || !c.originalExists}
                    onClick={() => resolve(answer.path, c, false)}
                  >
                    Current
                  </button>
                  <button
                    className="btn"
                    title={`Replace the file with ${c.from}'s version`}
                    disabled={busy}
                    onClick={() => resolve(answer.path, c, true)}
                  >
                    {action.busy === c.copy && <Spinner />}
                    {c.from}'s
                  </button>
                  <span className="sep" />
                  <button
                    className="btn flat"
                    disabled={!c.originalExists}
                    onClick={() => open(answer.path, c.original)}
                  >
                    Open current
                  </button>
                  <button className="btn flat" onClick={() => open(answer.path, c.copy)}>
                    Open other
                  </button>
                </span>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {!answer && (
        <div className="empty">
          <Spinner size={14} />
        </div>
      )}
      {answer && answer.list.length === 0 && <div className="empty">No conflicts. Every file has one version.</div>}
      {toast.node}
    </>
  );
}
