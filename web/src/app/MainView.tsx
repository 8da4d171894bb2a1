import { useState } from 'react';
import {
  api,
  FILE_MANAGER,
  FolderOpen,
  Pause,
  Play,
  Plus,
  Spinner,
  StateDot,
  stateLabel,
  useAction,
  usePoll,
} from '../core';
import type { FolderStatus } from '../core';
import { SetupWizard } from '../views/SetupWizard';
import { StatusBar } from './StatusBar';
import { TABS, tabBadges } from './tabs';
import type { TabKey, ViewProps } from './viewProps';

/**
 * The root of the page. Three faces: waiting for the first overview, the set-up wizard (no folder
 * yet, or the user asked to add one) and the main window with its toolbar, tabs and status bar.
 */
export function MainView() {
  const [tab, setTab] = useState<TabKey>('activity');
  const [adding, setAdding] = useState(false);
  const [selectedPath, setSelectedPath] = useState<string | null>(null);
  // The set-up of the first folder stays until the wizard ends, though the folder joins the
  // overview before its new vault's recovery key has been shown.
  const [firstSetup, setFirstSetup] = useState(false);
  // The overview call asked when the wizard ended. An answer to an earlier call, even one that
  // arrives later or while the wizard's last command ran, may not list the new folder yet: the page
  // waits for this call's answer rather than take the folder for missing.
  const [waitFor, setWaitFor] = useState(0);
  const action = useAction();
  const overview = usePoll(api.overview, 1500);
  const update = usePoll(api.updateStatus, 30000);

  // Waiting is only for the first answer: the last answer is held even when later polls fail.
  if (!overview.data) {
    return (
      <div className="empty face">
        <Spinner size={16} />
      </div>
    );
  }

  const { folders } = overview.data;
  // The wizard has ended but the answer in hand may not list its folder yet: the wizard stays on
  // screen, still and inert, until the overview asked at its end answers.
  const settling = overview.answered < waitFor && !folders.some((f) => f.path === selectedPath);
  if (folders.length === 0 && !firstSetup && !settling) setFirstSetup(true);
  if (folders.length === 0 || adding || firstSetup || settling) {
    const first = firstSetup || folders.length === 0;
    return (
      <div className="face-wizard" inert={settling}>
        <SetupWizard
          adding={!first}
          onDone={(path) => {
            setAdding(false);
            setFirstSetup(false);
            setSelectedPath(path);
            setTab('activity');
            setWaitFor(overview.reload());
          }}
          onCancel={adding && !first ? () => setAdding(false) : undefined}
        />
      </div>
    );
  }

  // A selected folder that left the overview falls back to the first.
  const folder = folders.find((f) => f.path === selectedPath) ?? folders[0];
  const props: ViewProps = { folders, folder, setFolder: setSelectedPath, reload: overview.reload, go: setTab };
  const badges = tabBadges(folders, folder);
  const View = TABS.find((t) => t.key === tab)!.view;
  const paused = folder.state === 'paused';
  const ready = update.data?.ready === true;

  return (
    <div className="shell">
      <div className="toolbar">
        <FolderChooser folders={folders} folder={folder} choose={setSelectedPath} />
        <span className="row dim nowrap" title={folder.error ?? folder.notice ?? undefined}>
          <StateDot state={folder.state} />
          {stateLabel(folder.state)}
        </span>
        <span className="grow" />
        {ready && (
          <button
            className="btn primary"
            title={`Kestrune ${update.data!.available} is downloaded. Kestrune restarts to install it.`}
            onClick={() => action.run('update', api.updateInstall)}
          >
            {action.busy === 'update' && <Spinner />}
            Restart to update
          </button>
        )}
        {action.error && (
          <span className="tone-bad ellipsis selectable" title={action.error}>
            {action.error}
          </span>
        )}
        <button
          className="btn"
          disabled={action.busy !== null}
          title={paused ? 'Resume syncing this folder' : 'Pause syncing this folder'}
          onClick={() => action.run('pause', () => api.setPaused(folder.path, !paused)).then(overview.reload)}
        >
          {action.busy === 'pause' ? <Spinner size={13} /> : paused ? <Play size={13} /> : <Pause size={13} />}
          {paused ? 'Resume' : 'Pause'}
        </button>
        <button
          className="btn"
          title={`Show in ${FILE_MANAGER}`}
          onClick={() => api.revealPath(folder.path).catch(() => undefined)}
        >
          <FolderOpen size={13} />
          Open
        </button>
        <span className="sep" />
        <button className="btn" onClick={() => setAdding(true)}>
          <Plus size={13} />
          Add folder
        </button>
      </div>
      {overview.data.setAside?.map((text) => (
        <div key={text} className="banner warn selectable" role="note">
          {text}
        </div>
      ))}
      <div className="tabs" role="tablist">
        {TABS.map((t) => {
          const badge = badges[t.key];
          return (
            <button
              key={t.key}
              role="tab"
              aria-selected={t.key === tab}
              className={t.key === tab ? 'tab active' : 'tab'}
              onClick={() => setTab(t.key)}
            >
              {t.label}
              {badge && <span className={badge.tone ? `count ${badge.tone}` : 'count'}>{badge.text}</span>}
            </button>
          );
        })}
      </div>
      <div className="view">
        <View {...props} />
      </div>
      <StatusBar overview={overview.data} folder={folder} />
    </div>
  );
}

function FolderChooser({
  folders,
  folder,
  choose,
}: {
  folders: FolderStatus[];
  folder: FolderStatus;
  choose: (path: string) => void;
}) {
  if (folders.length === 1) {
    return (
      <b className="ellipsis" title={folder.path}>
        {folder.name}
      </b>
    );
  }
  return (
    <select className="input" value={folder.path} title={folder.path} onChange={(e) => choose(e.target.value)}>
      {folders.map((f) => (
        <option key={f.path} value={f.path}>
          {f.name}
        </option>
      ))}
    </select>
  );
}
