import { formatBytes, formatCount, plural, StateDot, stateLabel } from '../core';
import type { FolderStatus, Overview } from '../core';

export const BUSY_TOOLTIP = 'Changing fast (a build or checkout); waiting until quiet';

/** The status bar's texts, each present only when it has something to say. */
export interface StatusTexts {
  settling: string | null;
  uploading: string | null;
  incoming: string | null;
  busy: string | null;
  totals: string;
}

const sum = (folders: FolderStatus[], pick: (f: FolderStatus) => number) =>
  folders.reduce((total, f) => total + pick(f), 0);

/** Sums run over every folder; the totals are the selected folder's. */
export function statusTexts(overview: Overview, folder: FolderStatus): StatusTexts {
  const folders = overview.folders;
  const pending = sum(folders, (f) => f.pending);
  const uploadingFiles = sum(folders, (f) => f.uploadingFiles);
  const incoming = sum(folders, (f) => f.incoming);
  const busy = folders.flatMap((f) => f.busy);
  let totals = `${formatCount(folder.trackedFiles)} files · ${formatBytes(folder.trackedBytes)}`;
  if (folder.vaultStoredBytes !== null && folder.vaultStoredBytes !== undefined)
    totals += ` · vault ${formatBytes(folder.vaultStoredBytes)}`;
  if (folder.device) totals += ` · ${folder.device}`;
  return {
    settling: pending > 0 ? `${plural(pending, 'change')} settling` : null,
    uploading:
      uploadingFiles > 0
        ? `↑ ${plural(uploadingFiles, 'file')} · ${formatBytes(sum(folders, (f) => f.uploadingBytes))}`
        : null,
    incoming: incoming > 0 ? `↓ ${plural(incoming, 'change')}` : null,
    busy: busy.length > 0 ? `busy: ${busy.join(', ')}` : null,
    totals,
  };
}

export function StatusBar({ overview, folder }: { overview: Overview; folder: FolderStatus }) {
  const texts = statusTexts(overview, folder);
  return (
    <div className="statusbar">
      <span className="row">
        <StateDot state={overview.state} />
        {stateLabel(overview.state)}
      </span>
      {texts.settling && <span>{texts.settling}</span>}
      {texts.uploading && <span>{texts.uploading}</span>}
      {texts.incoming && <span>{texts.incoming}</span>}
      {texts.busy && (
        <span className="tone-warn" title={BUSY_TOOLTIP}>
          {texts.busy}
        </span>
      )}
      <span className="right">{texts.totals}</span>
    </div>
  );
}
