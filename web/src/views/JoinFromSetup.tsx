import { Fragment, useState } from 'react';
import { api, ErrorBanner, FolderOpen, pickFolder, pickTextFile, Spinner, useAction } from '../core';
import type { Chosen, OpenedSetup } from '../core';

export interface JoinFromSetupProps {
  /** The name of this computer, shared with the wizard. */
  device: string;
  setDevice: (name: string) => void;
  /** Called with the path of the first folder that now syncs. */
  onDone: (folder: string) => void;
  onCancel?: () => void;
}

/** The folders to join: each ticked one with a path, by its place in the setup's own list. */
export function joinList(opened: OpenedSetup | null, paths: string[], chosen: boolean[]): Chosen[] {
  if (!opened) return [];
  return opened.folders.flatMap((_f, index) => {
    const path = (paths[index] ?? '').trim();
    return chosen[index] && path !== '' ? [{ index, path }] : [];
  });
}

export function JoinFromSetup({ device, setDevice, onDone, onCancel }: JoinFromSetupProps) {
  const [setupText, setSetupText] = useState('');
  const [code, setCode] = useState('');
  const [opened, setOpened] = useState<OpenedSetup | null>(null);
  const [paths, setPaths] = useState<string[]>([]);
  const [chosen, setChosen] = useState<boolean[]>([]);
  const action = useAction();
  const busy = action.busy !== null;
  const list = joinList(opened, paths, chosen);
  const canOpen = setupText.trim() !== '' && code.trim() !== '';

  const openFile = async () => {
    const path = await pickTextFile('Open the setup file').catch(() => null);
    if (!path) return;
    await action.run('file', async () => {
      setSetupText(await api.readSetupFile(path));
    });
  };
  const openSetup = () =>
    action.run('open', async () => {
      const answer = await api.setupOpen(setupText, code);
      setOpened(answer);
      setPaths(answer.folders.map((f) => f.here));
      setChosen(answer.folders.map((f) => !f.syncing));
    });
  const join = () =>
    action.run('join', async () => {
      const joined = await api.setupJoin(list, device.trim());
      onDone(joined[0] ?? list[0].path);
    });
  const setAt = <T,>(values: T[], i: number, value: T) => values.map((v, j) => (j === i ? value : v));

  return (
    <>
      {action.error && <ErrorBanner text={action.error} />}
      <div className="form">
        <div className="note">
          On the computer that already syncs: Settings, Set up another computer. It shows a setup text and a code.
        </div>
        <label className="top">Setup text</label>
        <div className="row top-row">
          <textarea
            className="input mono grow"
            rows={3}
            placeholder="KESTRUNE-SETUP-1:…"
            spellCheck={false}
            autoComplete="off"
            disabled={opened !== null}
            value={setupText}
            onChange={(e) => setSetupText(e.target.value)}
          />
          <button className="btn" disabled={opened !== null} onClick={openFile}>
            <FolderOpen size={13} />
            Open file
          </button>
        </div>
        <label>Code</label>
        <input
          className="input mono"
          style={{ width: 170 }}
          placeholder="XXXX-XXXX-XXXX"
          spellCheck={false}
          autoComplete="off"
          disabled={opened !== null}
          value={code}
          onChange={(e) => setCode(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && canOpen && void openSetup()}
        />
        {opened === null ? (
          <>
            <span />
            <div className="row">
              <button className="btn primary" disabled={!canOpen || busy} onClick={openSetup}>
                {action.busy === 'open' && <Spinner />}
                Open
              </button>
              {onCancel && (
                <button className="btn" onClick={onCancel}>
                  Cancel
                </button>
              )}
            </div>
          </>
        ) : (
          <>
            <div className="form-section">Folders from {opened.from}</div>
            {opened.folders.map((f, i) => {
              const locked = !chosen[i] || f.syncing;
              return (
                <Fragment key={i}>
                  <label className="check">
                    <input
                      type="checkbox"
                      checked={chosen[i] ?? false}
                      disabled={f.syncing}
                      onChange={(e) => setChosen((c) => setAt(c, i, e.target.checked))}
                    />
                    {f.name}
                  </label>
                  <div className="row">
                    <input
                      className="input mono grow"
                      spellCheck={false}
                      disabled={locked}
                      value={paths[i] ?? ''}
                      onChange={(e) => {
                        const value = e.target.value;
                        setPaths((p) => setAt(p, i, value));
                      }}
                    />
                    <button
                      className="btn"
                      disabled={locked}
                      onClick={async () => {
                        const path = await pickFolder(`Where ${f.name} goes`).catch(() => null);
                        if (path) setPaths((p) => setAt(p, i, path));
                      }}
                    >
                      <FolderOpen size={13} />
                      Browse
                    </button>
                  </div>
                  <div className="note">
                    {f.syncing
                      ? 'already syncing here'
                      : `${f.vault}; was ${f.there} there. Made if it doesn't exist; files already in it are kept.`}
                  </div>
                </Fragment>
              );
            })}
            <label>This computer</label>
            <input className="input" spellCheck={false} value={device} onChange={(e) => setDevice(e.target.value)} />
            <span />
            <div className="row">
              <button className="btn primary" disabled={list.length === 0 || device.trim() === '' || busy} onClick={join}>
                {action.busy === 'join' && <Spinner />}
                Start syncing
              </button>
              <button
                className="btn"
                onClick={() => {
                  setOpened(null);
                  action.clearError();
                }}
              >
                Back
              </button>
            </div>
          </>
        )}
      </div>
    </>
  );
}
