import { type ReactNode, useEffect, useRef, useState } from 'react';
import type { ViewProps } from '../app/viewProps';
import {
  api,
  formatTime,
  OS_TEXTS,
  pickSavePath,
  Spinner,
  useAction,
  usePoll,
  useToast,
} from '../core';
import type { AppInfo, AutostartState, SetupCode, UpdateStatus } from '../core';
import { copyText } from './clipboard';

export const MAX_KEEP_DAYS = 3650;

/** The retention typed, when it is a whole number of days. */
export function keepValue(text: string | null): number | null {
  if (text === null) return null;
  const t = text.trim();
  return /^[0-9]+$/.test(t) ? Number(t) : null;
}

export function keptText(days: number): string {
  return days === 0 ? 'Version history off' : `Old versions are kept ${days} days`;
}

// Turning history off removes old versions on every computer of the vault: asked first.
export const KEEP_ZERO_QUESTION =
  'Turn version history off?\n\nOld versions of every file are removed from the vault, for every computer on it, and can no longer be restored.';

/** The default name of the diagnostics file: the time in UTC, as 2026-12-14 0935. */
export function diagnosticsName(now: Date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, '0');
  const day = `${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}`;
  return `Kestrune diagnostics ${day} ${two(now.getUTCHours())}${two(now.getUTCMinutes())}.txt`;
}

const Row = ({ k, children, top }: { k: string; children?: ReactNode; top?: boolean }) => (
  <>
    <span className={top ? 'k top' : 'k'}>{k}</span>
    <span className="v">{children}</span>
  </>
);

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <>
      <div className="section">{title}</div>
      <div className="details">{children}</div>
    </>
  );
}

export function SettingsView({ folder }: ViewProps) {
  const path = folder.path;
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [keepText, setKeepText] = useState<string | null>(null);
  const [keepSaved, setKeepSaved] = useState<number | null>(null);
  const [shownKey, setShownKey] = useState<string | null>(null);
  const [editor, setEditor] = useState<[string, string] | null>(null);
  const [setupCode, setSetupCode] = useState<SetupCode | null>(null);
  const [autostart, setAutostart] = useState<AutostartState | null>(null);
  const updates = usePoll(api.updateStatus, 2000);
  const action = useAction();
  const toast = useToast();
  const busy = action.busy !== null;
  // The folder the retention on screen belongs to, so a late answer for another one is dropped.
  const keepFor = useRef(path);

  useEffect(() => {
    api.autostart().then(setAutostart, () => undefined);
    api.appInfo().then(setInfo, () => undefined);
  }, []);

  useEffect(() => {
    keepFor.current = path;
    setShownKey(null);
    setEditor(null);
    // Nothing of the last folder's retention stays: its saved value would keep "Save" off for
    // that number here when this folder's own value never comes.
    setKeepText(null);
    setKeepSaved(null);
    api.vaultSettings(path).then(
      (r) => {
        if (keepFor.current !== path) return;
        setKeepText(String(r.keepDays));
        setKeepSaved(r.keepDays);
      },
      () => {
        if (keepFor.current === path) setKeepText('');
      },
    );
  }, [path]);

  const keep = keepValue(keepText);
  const saveKeep = async () => {
    const days = keep;
    if (days === null) return;
    if (days === 0 && !window.confirm(KEEP_ZERO_QUESTION)) return;
    const ok = await action.run('keep', () => api.setVaultSettings(path, days));
    if (!ok) return;
    if (keepFor.current === path) setKeepSaved(days);
    toast.show(keptText(days));
  };

  const saveTo = async (label: string, title: string, name: string, write: (p: string) => Promise<unknown>) => {
    const target = await pickSavePath(title, name).catch(() => null);
    if (!target) return;
    if (await action.run(label, () => write(target))) toast.show(`Saved to ${target}`);
  };

  const [next, again] = editor ?? ['', ''];
  const passphraseReady = editor !== null && next.length >= 8 && again === next;
  const changePassphrase = async () => {
    if (!passphraseReady) return;
    if (await action.run('pass', () => api.changePassphrase(path, next))) {
      setEditor(null);
      toast.show('Passphrase changed. Computers already syncing carry on as they are.');
    }
  };

  return (
    <>
      <Section title={`Vault of ${folder.name}`}>
        <Row k="Version history">
          <span className="row">
            keep old versions of files for
            <input
              className="input num"
              style={{ width: 52 }}
              disabled={keepText === null}
              value={keepText ?? ''}
              onChange={(e) => setKeepText(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && keep !== null && void saveKeep()}
            />
            days
            <button
              className="btn"
              disabled={keep === null || keep === keepSaved || keep > MAX_KEEP_DAYS || busy}
              onClick={saveKeep}
            >
              {action.busy === 'keep' && <Spinner />}
              Save
            </button>
            {keepText === null && (
              <span className="faint">
                <Spinner />
              </span>
            )}
          </span>
        </Row>
        <Row k="">
          <span className="faint">
            For every computer on this vault. Edited and deleted files can be brought back from History until then; 0
            turns it off. Longer costs storage for every change made in that time.
          </span>
        </Row>
        <Row k="Recovery key">
          <span className="row">
            {shownKey !== null ? (
              <span className="mono selectable">{shownKey}</span>
            ) : (
              <button
                className="btn"
                onClick={() =>
                  action.run('key', async () => {
                    setShownKey(await api.recoveryKey(path));
                  })
                }
              >
                {action.busy === 'key' && <Spinner />}
                Show
              </button>
            )}
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                saveTo('savekey', 'Save the recovery key', 'Kestrune recovery key.txt', (p) =>
                  api.saveRecoveryKey(path, p),
                )
              }
            >
              {action.busy === 'savekey' && <Spinner />}
              Save as file…
            </button>
          </span>
        </Row>
        <Row k="">
          <span className="faint">
            The way back in if the passphrase is forgotten: join with it, then set a new passphrase here. Anyone with it
            and the storage credentials can read the vault.
          </span>
        </Row>
        <Row k="Passphrase">
          {editor === null ? (
            <span className="row">
              <button className="btn" onClick={() => setEditor(['', ''])}>
                Change…
              </button>
              <span className="faint">for joining new computers; those already syncing keep their saved key.</span>
            </span>
          ) : (
            <span className="row">
              <input
                className="input"
                type="password"
                placeholder="new passphrase"
                value={next}
                onChange={(e) => setEditor([e.target.value, again])}
              />
              <input
                className="input"
                type="password"
                placeholder="again"
                value={again}
                onChange={(e) => setEditor([next, e.target.value])}
                onKeyDown={(e) => e.key === 'Enter' && passphraseReady && void changePassphrase()}
              />
              <button className="btn" disabled={!passphraseReady || busy} onClick={changePassphrase}>
                {action.busy === 'pass' && <Spinner />}
                Change
              </button>
              <button className="btn" onClick={() => setEditor(null)}>
                Cancel
              </button>
              {next !== '' && next.length < 8 && <span className="faint">at least 8 characters</span>}
              {again !== '' && again !== next && <span className="tone-bad">doesn't match</span>}
            </span>
          )}
        </Row>
        {action.error && (
          <Row k="">
            <span className="tone-bad selectable">{action.error}</span>
          </Row>
        )}
      </Section>

      <Section title="Set up another computer">
        <Row k="">
          <span className="faint">
            Brings this computer's setup to a new one: every synced folder's vault, its storage credentials and key.
            There, only where the folders go is left to choose.
          </span>
        </Row>
        {setupCode === null ? (
          <Row k="">
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                action.run('setup', async () => {
                  setSetupCode(await api.setupCreate());
                })
              }
            >
              {action.busy === 'setup' && <Spinner />}
              Create setup text
            </button>
          </Row>
        ) : (
          <>
            <Row k="1. Setup text">
              <span className="row">
                <span className="mono faint ellipsis" style={{ maxWidth: 300 }} title={setupCode.text}>
                  {setupCode.text}
                </span>
                <button
                  className="btn"
                  onClick={async () => {
                    if (await copyText(setupCode.text)) toast.show('Setup text copied');
                  }}
                >
                  Copy
                </button>
                <button
                  className="btn"
                  disabled={busy}
                  onClick={() =>
                    saveTo('savesetup', 'Save the setup text', 'Kestrune setup.txt', (p) =>
                      api.saveSetupText(p, setupCode.text),
                    )
                  }
                >
                  {action.busy === 'savesetup' && <Spinner />}
                  Save as file…
                </button>
              </span>
            </Row>
            <Row k="2. Code">
              <span className="row">
                <span className="mono recovery-key selectable">{setupCode.code}</span>
                <span className="faint">
                  to type there. Not sent with the text: the text alone opens nothing, the two together open the vault.
                </span>
              </span>
            </Row>
            <Row k="3. There">
              open Kestrune, choose <b>From another computer</b>, paste the text (or open the file), and type the code.
            </Row>
          </>
        )}
      </Section>

      <Section title="This computer">
        <Row k={OS_TEXTS.startAtSignInKey}>
          <span className="row">
            <label className="check">
              <input
                type="checkbox"
                checked={autostart?.enabled === true}
                disabled={autostart?.installed !== true || busy}
                onChange={(e) => {
                  const on = e.target.checked;
                  void action.run('autostart', async () => {
                    await api.setAutostart(on);
                    setAutostart({ installed: true, enabled: on });
                  });
                }}
              />
              {OS_TEXTS.startAtSignInLabel}
            </label>
            {autostart !== null && !autostart.installed && <span className="faint">(the installed app only)</span>}
          </span>
        </Row>
        <UpdateRows
          updates={updates.data}
          busy={busy}
          install={() => action.run('install', api.updateInstall)}
          installing={action.busy === 'install'}
          reload={updates.reload}
        />
      </Section>

      <Section title="About">
        <Row k="Version">Kestrune{info ? ` ${info.version}` : ''}</Row>
        <Row k="Settings and state">
          <span className="mono selectable ellipsis" title={info?.dataDir}>
            {info?.dataDir}
          </span>
        </Row>
        <Row k="Closing the window">{OS_TEXTS.closingWindow}</Row>
      </Section>

      <Section title="Diagnostics">
        <Row k="Log">
          <span className="row">
            <span className="mono selectable ellipsis" title={info?.logsDir}>
              {info?.logsDir}
            </span>
            <button className="btn" onClick={() => action.run('logs', api.openLogs)}>
              Open folder
            </button>
          </span>
        </Row>
        <Row k="Crash reports">
          {info && info.crashes > 0 ? (
            <span className="tone-warn">{info.crashes} in the log folder</span>
          ) : (
            <span className="faint">none</span>
          )}
        </Row>
        <Row k="For a bug report">
          <span className="row">
            <button
              className="btn"
              disabled={busy}
              onClick={() =>
                saveTo('diag', 'Save diagnostics', diagnosticsName(), (p) => api.saveDiagnostics(p))
              }
            >
              {action.busy === 'diag' && <Spinner />}
              Save diagnostics…
            </button>
            <span className="faint">
              versions, each folder's state and recent activity, the log and crash reports. Folder and file names, never
              their contents, passphrases or keys.
            </span>
          </span>
        </Row>
      </Section>

      <Section title="How syncing works">
        <Row k="Edits">sync about 2 s after a file stops changing.</Row>
        <Row k="New files">wait a minute first, so temporary files from tests and builds are never uploaded.</Row>
        <Row k="Busy projects">a project rewritten by a build or checkout is left alone until it settles.</Row>
        <Row k="Locks">{OS_TEXTS.locksNote}</Row>
        <Row k="What syncs">
          real files only. .git, node_modules, build output and caches are skipped by each project's rules; add a{' '}
          <span className="mono">.kestruneignore</span> (gitignore syntax) for more, or{' '}
          <span className="mono">!pattern</span> to bring something back.
        </Row>
        <Row k="Versions">
          every version of a file is kept for the history window (30 days unless changed above), then cleaned up, in
          two steps, so no computer ever loses data it still refers to. For anything older, use git.
        </Row>
        <Row k="Git">
          uncommitted work syncs; commits made elsewhere are followed; other branches' changes wait (see Repositories).
        </Row>
        <Row k="Encryption">
          files are encrypted on this computer before upload. Nobody can recover the passphrase; the recovery key above
          is the only other way in.
        </Row>
      </Section>
      {toast.node}
    </>
  );
}

function UpdateRows({
  updates: u,
  busy,
  install,
  installing,
  reload,
}: {
  updates: UpdateStatus | undefined;
  busy: boolean;
  install: () => void;
  installing: boolean;
  reload: () => void;
}) {
  let state: ReactNode;
  if (!u) {
    state = (
      <span className="faint">
        <Spinner />
      </span>
    );
  } else if (!u.canUpdate) {
    state = <span className="faint">{`Kestrune ${u.current}: ${u.whyNot ?? ''}`}</span>;
  } else if (u.ready) {
    state = (
      <span className="row">
        <span className="tone-ok">{`Kestrune ${u.available} is ready (this is ${u.current})`}</span>
        <button className="btn primary" disabled={busy} onClick={install}>
          {installing && <Spinner />}
          Restart to update
        </button>
      </span>
    );
  } else {
    let text = `Kestrune ${u.current}`;
    // An offer is shown only once its installer is verified (ready above).
    if (u.checking) text += ': looking for updates…';
    else if (u.checkedMs !== null) text += `, up to date (looked at ${formatTime(u.checkedMs)})`;
    state = (
      <span className="row">
        <span>{text}</span>
        <button
          className="btn"
          disabled={u.checking}
          onClick={() => api.updateCheck().catch(() => undefined).then(reload)}
        >
          Check now
        </button>
      </span>
    );
  }
  return (
    <>
      <Row k="Updates">{state}</Row>
      {u?.error && (
        <Row k="">
          <span className="tone-bad selectable">{u.error}</span>
        </Row>
      )}
      {u && u.notes && u.ready && (
        <Row k="">
          <span className="faint">{u.notes}</span>
        </Row>
      )}
      {u?.canUpdate && (
        <Row k="">
          <label className="check">
            <input
              type="checkbox"
              checked={u.auto}
              onChange={(e) => api.setAutoUpdate(e.target.checked).catch(() => undefined).then(reload)}
            />
            Install updates on their own, when nothing is syncing and this window is closed
          </label>
        </Row>
      )}
    </>
  );
}
