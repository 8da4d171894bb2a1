import { type ChangeEvent, useCallback, useEffect, useRef, useState } from 'react';
import {
  api,
  AppLogo,
  ErrorBanner,
  errorText,
  FolderOpen,
  formatBytes,
  formatCount,
  LoaderCircle,
  OS_TEXTS,
  pickFolder,
  PROVIDER_KEYS,
  PROVIDERS,
  Spinner,
  useAction,
} from '../core';
import type { NotSyncedReport, ProviderKey, StorageInput, VaultBeside, VaultCheck } from '../core';
import { JoinFromSetup } from './JoinFromSetup';
import { RecoveryKeyView } from './RecoveryKeyView';

export interface SetupWizardProps {
  /** At least one folder syncs already. */
  adding: boolean;
  /** Called with the path of the folder that now syncs. */
  onDone: (folder: string) => void;
  /** Present only when the user asked to add a folder: the wizard can then be left. */
  onCancel?: () => void;
}

export type StorageKind = 'beside' | 's3' | 'folder';

export interface S3Fields {
  bucket: string;
  prefix: string;
  endpoint: string;
  region: string;
  accessKeyId: string;
  secretAccessKey: string;
}

const blank = (s: string) => s.trim() === '';

/** The storage the commands get: every field exactly as typed. */
export function storageOf(kind: StorageKind, s3: S3Fields, vaultFolder: string): StorageInput {
  return kind === 's3' ? { kind: 's3', ...s3 } : { kind: 'folder', path: vaultFolder };
}

export function storageFilled(kind: StorageKind, s3: S3Fields, vaultFolder: string): boolean {
  if (kind === 's3') return !blank(s3.bucket) && !blank(s3.accessKeyId) && !blank(s3.secretAccessKey);
  return !blank(vaultFolder);
}

/** A recovery key as typed counts once white space and dashes are gone and 55 characters remain. */
export function recoveryKeyComplete(text: string): boolean {
  return text.replace(/[\s-]/g, '').length === 55;
}

export interface SecretInput {
  vaultCheck: 'new' | 'existing' | null;
  useRecoveryKey: boolean;
  recoveryKeyText: string;
  passphrase: string;
  passphraseAgain: string;
  acknowledged: boolean;
}

export function secretReady(s: SecretInput): boolean {
  if (s.vaultCheck === 'existing') return s.useRecoveryKey ? recoveryKeyComplete(s.recoveryKeyText) : s.passphrase !== '';
  return s.passphrase.length >= 8 && s.passphrase === s.passphraseAgain && s.acknowledged;
}

/** The folder's own name: its path's last piece, either separator. */
export function folderName(path: string): string {
  const parts = path.replace(/[\\/]+$/, '').split(/[\\/]/);
  return parts[parts.length - 1];
}

export function slugOf(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-/, '')
    .replace(/-$/, '');
}

/** The vault beside that a folder of this name would join by itself: one no folder uses yet. */
export function matchingVault(vaults: VaultBeside[], name: string): VaultBeside | undefined {
  const slug = slugOf(name);
  const lower = name.toLowerCase();
  return vaults.find((v) => {
    if (v.usedBy) return false;
    const n = v.name.toLowerCase();
    return n.endsWith(`-${slug}`) || n === slug || n.endsWith(`(${lower})`);
  });
}

/** The scan's line under the folder to sync. */
export function scanNote(r: NotSyncedReport): string {
  const reasons = r.reasons
    .slice(0, 4)
    .map((row) => row.label)
    .join(', ');
  const note = `Syncs ${formatBytes(r.synced.bytes)} in ${formatCount(r.synced.files)} files; skips ${formatCount(r.skippedFolders)} folders`;
  // A scan that skips nothing has no reasons to list, and no empty brackets either.
  return reasons ? `${note} (${reasons})` : note;
}

// A path compared by its written form: separators unified, "." and ".." worked out, no trailing slash.
function lexical(path: string): string {
  const p = path.trim().replace(/^file:\/\//, '').replaceAll('\\', '/');
  const absolute = p.startsWith('/');
  const out: string[] = [];
  for (const part of p.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') out.pop();
    else out.push(part);
  }
  return (absolute ? '/' : '') + out.join('/');
}

const within = (child: string, parent: string) =>
  child === parent || child.startsWith(parent.endsWith('/') ? parent : `${parent}/`);

/**
 * Why a folder vault and the folder it would sync cannot go together, or null. The vault would
 * sync into itself when it lies inside the folder, and the folder would hold its own vault's
 * files when it lies inside the vault. This reads the paths as written, so that no vault is made
 * where it plainly cannot be used; it is not the decision: the program compares the folders the
 * paths lead to (through links and mounts) and refuses what this misses.
 */
export function vaultPlacementError(vaultFolder: string, syncFolder: string): string | null {
  const vault = lexical(vaultFolder);
  const folder = lexical(syncFolder);
  if (vault === '' || folder === '') return null;
  if (within(vault, folder)) return `the vault folder ${vaultFolder.trim()} is inside the folder to sync: choose a vault folder outside it`;
  if (within(folder, vault)) return `the folder to sync is inside the vault folder ${vaultFolder.trim()}: choose a folder outside it`;
  return null;
}

/** The text shown when the folder could not be added to a vault made a moment before. */
export function createdButNotAdded(error: string): string {
  return `${error} (the vault was created: the next try joins it rather than making another)`;
}

const INITIAL_S3: S3Fields = {
  bucket: '',
  prefix: 'kestrune',
  endpoint: PROVIDERS.b2.endpoint,
  region: PROVIDERS.b2.region,
  accessKeyId: '',
  secretAccessKey: '',
};

export function SetupWizard({ adding, onDone, onCancel }: SetupWizardProps) {
  const [mode, setMode] = useState<'manual' | 'other'>('manual');
  const [kind, setKind] = useState<StorageKind>('s3');
  const [besideFolders, setBesideFolders] = useState<{ path: string; name: string }[]>([]);
  const [besideFrom, setBesideFrom] = useState('');
  const [besideVaults, setBesideVaults] = useState<VaultBeside[]>([]);
  const [joinLocation, setJoinLocation] = useState('');
  const [vaultName, setVaultName] = useState('');
  const [vaultNameEdited, setVaultNameEdited] = useState(false);
  const [besideAnswer, setBesideAnswer] = useState<VaultCheck | { error: string } | null>(null);
  const [provider, setProvider] = useState<ProviderKey>('b2');
  const [s3, setS3] = useState<S3Fields>(INITIAL_S3);
  const [vaultFolder, setVaultFolder] = useState('');
  const [vaultCheck, setVaultCheck] = useState<'new' | 'existing' | null>(null);
  const [passphrase, setPassphrase] = useState('');
  const [passphraseAgain, setPassphraseAgain] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [useRecoveryKey, setUseRecoveryKey] = useState(false);
  const [recoveryKeyText, setRecoveryKeyText] = useState('');
  const [shownRecoveryKey, setShownRecoveryKey] = useState<string | null>(null);
  const [recoverySaved, setRecoverySaved] = useState(false);
  const [syncFolder, setSyncFolder] = useState('');
  const [device, setDevice] = useState('');
  const [scanReport, setScanReport] = useState<'scanning' | NotSyncedReport | null>(null);
  // What the start button already did for this storage: a vault it made, a folder it added.
  const [made, setMade] = useState<{ created: boolean; added: string | null }>({ created: false, added: null });
  const action = useAction();
  const scanFor = useRef(0);

  useEffect(() => {
    api.computerName().then(setDevice, () => undefined);
    if (!adding) return;
    api.overview().then(
      (o) => {
        const rows = o.folders.filter((f) => f.vault).map((f) => ({ path: f.path, name: f.name }));
        setBesideFolders(rows);
        if (rows.length > 0) {
          setKind('beside');
          setBesideFrom(rows[0].path);
        }
      },
      () => undefined,
    );
  }, [adding]);

  useEffect(() => {
    setBesideVaults([]);
    setJoinLocation('');
    if (kind !== 'beside' || besideFrom === '') return;
    let live = true;
    api.vaultsBeside(besideFrom).then(
      (list) => live && setBesideVaults(list),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [kind, besideFrom]);

  useEffect(() => {
    setBesideAnswer(null);
    if (kind !== 'beside' || besideFrom === '' || joinLocation !== '' || blank(vaultName)) return;
    // Only the answer for the name as it stands now is shown; an older one arriving late is dropped.
    let live = true;
    const timer = setTimeout(() => {
      api.vaultBeside(besideFrom, vaultName.trim()).then(
        (answer) => live && setBesideAnswer(answer),
        (reason) => live && setBesideAnswer({ error: errorText(reason) }),
      );
    }, 300);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [kind, besideFrom, vaultName, joinLocation]);

  /** Every change of where the vault lives asks for a new check. */
  const editStorage = (change: () => void) => {
    change();
    setVaultCheck(null);
    setMade({ created: false, added: null });
    action.clearError();
  };

  const chooseSyncFolder = (path: string) => {
    setSyncFolder(path);
    const name = folderName(path);
    if (!vaultNameEdited) setVaultName(name);
    const match = matchingVault(besideVaults, name);
    if (match) setJoinLocation(match.location);
    const n = ++scanFor.current;
    setScanReport('scanning');
    api.scanFolder(path, false).then(
      (r) => n === scanFor.current && setScanReport(r),
      () => n === scanFor.current && setScanReport(null),
    );
  };

  const storage = storageOf(kind, s3, vaultFolder);
  const filled = storageFilled(kind, s3, vaultFolder);
  const answered = besideAnswer !== null && !('error' in besideAnswer) ? besideAnswer : null;
  const targetKnown = joinLocation !== '' || answered !== null;
  const newBeside = joinLocation === '' && targetKnown && answered !== null && !answered.exists;
  const ready = secretReady({ vaultCheck, useRecoveryKey, recoveryKeyText, passphrase, passphraseAgain, acknowledged });
  const named = !blank(syncFolder) && !blank(device);
  const canStart =
    kind === 'beside' ? targetKnown && (!newBeside || passphrase !== '') && named : vaultCheck !== null && ready && named;
  const busy = action.busy !== null;
  const folder = syncFolder.trim();

  const check = () =>
    action.run('check', async () => {
      setVaultCheck((await api.vaultExists(storage)) ? 'existing' : 'new');
    });

  const start = () =>
    action.run('start', async () => {
      if (kind === 'beside') {
        await api.addFolderBeside(besideFrom, joinLocation || null, vaultName.trim(), folder, passphrase, device.trim());
        onDone(folder);
        return;
      }
      if (kind === 'folder') {
        const refused = vaultPlacementError(vaultFolder, folder);
        if (refused) throw refused;
      }
      let { created, added } = made;
      if (added !== folder) {
        if (vaultCheck === 'new' && !created) {
          await api.createVault(storage, passphrase);
          created = true;
          setMade({ created, added });
        }
        try {
          await api.addFolder(folder, storage, passphrase, device.trim(), vaultCheck === 'existing' && useRecoveryKey ? recoveryKeyText : null);
        } catch (reason) {
          if (!created) throw reason;
          // The vault is there now: the next try joins it with the same passphrase.
          setVaultCheck('existing');
          setUseRecoveryKey(false);
          throw createdButNotAdded(errorText(reason));
        }
        added = folder;
        setMade({ created, added });
      }
      if (created) setShownRecoveryKey(await api.recoveryKey(folder));
      else onDone(folder);
    });

  const finishKey = useCallback(() => onDone(folder), [onDone, folder]);

  if (shownRecoveryKey !== null) {
    return (
      <RecoveryKeyView
        value={shownRecoveryKey}
        folder={folder}
        saved={recoverySaved}
        setSaved={setRecoverySaved}
        onDone={finishKey}
      />
    );
  }

  const besideRow = besideVaults.find((v) => v.location === joinLocation);
  const setField = (key: keyof S3Fields) => (e: ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    editStorage(() => setS3((f) => ({ ...f, [key]: value })));
  };

  return (
    <div className="setup">
      <div className="setup-form">
        <h1 className="row">
          <AppLogo size={18} />
          {adding ? 'Add a folder' : 'Set up Kestrune'}
        </h1>
        <p className="lede">
          Syncs real files between your computers, through an encrypted vault in storage you own. Junk (.git,
          node_modules, builds) stays home.
        </p>
        <div className="segmented mode">
          <button className={mode === 'manual' ? 'on' : undefined} onClick={() => setMode('manual')}>
            {adding ? 'Enter a vault' : 'First computer, or by hand'}
          </button>
          <button className={mode === 'other' ? 'on' : undefined} onClick={() => setMode('other')}>
            From another computer
          </button>
        </div>
        {mode === 'manual' && (
          <>
            {action.error && <ErrorBanner text={action.error} />}
            <div className="form">
              <div className="form-section">1. Vault</div>
              <label>Stored in</label>
              <div className="segmented">
                {besideFolders.length > 0 && (
                  <button className={kind === 'beside' ? 'on' : undefined} onClick={() => editStorage(() => setKind('beside'))}>
                    Same storage as another folder
                  </button>
                )}
                <button className={kind === 's3' ? 'on' : undefined} onClick={() => editStorage(() => setKind('s3'))}>
                  S3-compatible bucket
                </button>
                <button className={kind === 'folder' ? 'on' : undefined} onClick={() => editStorage(() => setKind('folder'))}>
                  Folder (drive, NAS)
                </button>
              </div>

              {kind === 'beside' && (
                <>
                  <label>Beside</label>
                  <select className="input" value={besideFrom} onChange={(e) => setBesideFrom(e.target.value)}>
                    {besideFolders.map((f) => (
                      <option key={f.path} value={f.path}>
                        {`${f.name}'s vault (${f.path})`}
                      </option>
                    ))}
                  </select>
                  <label>Vault</label>
                  <select className="input" value={joinLocation} onChange={(e) => setJoinLocation(e.target.value)}>
                    <option value="">A new vault</option>
                    {besideVaults.map((v) => (
                      <option key={v.location} value={v.location} disabled={v.usedBy !== null}>
                        {`Join ${v.name}${v.usedBy ? ` (synced here with ${v.usedBy})` : ''}`}
                      </option>
                    ))}
                  </select>
                  {joinLocation !== '' ? (
                    <div className="note tone-ok">
                      Joins {besideRow?.vault ?? joinLocation}: this folder gets what's in it, under its own path here.
                    </div>
                  ) : (
                    <>
                      <label>Vault name</label>
                      <input
                        className="input"
                        style={{ width: 220 }}
                        placeholder="the folder's name"
                        spellCheck={false}
                        value={vaultName}
                        onChange={(e) => {
                          setVaultName(e.target.value);
                          setVaultNameEdited(true);
                        }}
                      />
                      <BesideNote answer={besideAnswer} />
                    </>
                  )}
                </>
              )}

              {kind === 's3' && (
                <>
                  <label>Provider</label>
                  <select
                    className="input"
                    value={provider}
                    onChange={(e) => {
                      const key = e.target.value as ProviderKey;
                      editStorage(() => {
                        setProvider(key);
                        setS3((f) => ({ ...f, endpoint: PROVIDERS[key].endpoint, region: PROVIDERS[key].region }));
                      });
                    }}
                  >
                    {PROVIDER_KEYS.map((key) => (
                      <option key={key} value={key}>
                        {PROVIDERS[key].name}
                      </option>
                    ))}
                  </select>
                  <div className="note">{PROVIDERS[provider].help}</div>
                  <label>Bucket / folder</label>
                  <div className="row">
                    <input className="input grow" placeholder="my-bucket" spellCheck={false} value={s3.bucket} onChange={setField('bucket')} />
                    <span className="faint">/</span>
                    <input className="input grow" placeholder="(optional)" spellCheck={false} value={s3.prefix} onChange={setField('prefix')} />
                  </div>
                  <label>Endpoint / region</label>
                  <div className="row">
                    <input className="input" style={{ flex: '3 1 0' }} placeholder="(AWS)" spellCheck={false} value={s3.endpoint} onChange={setField('endpoint')} />
                    <input className="input" style={{ flex: '1 1 0' }} spellCheck={false} value={s3.region} onChange={setField('region')} />
                  </div>
                  <label>Access key ID</label>
                  <input className="input mono" spellCheck={false} autoComplete="off" value={s3.accessKeyId} onChange={setField('accessKeyId')} />
                  <label>Secret access key</label>
                  <input
                    className="input mono"
                    type="password"
                    spellCheck={false}
                    autoComplete="off"
                    value={s3.secretAccessKey}
                    onChange={setField('secretAccessKey')}
                  />
                  <div className="note">{OS_TEXTS.credentialsNote}</div>
                </>
              )}

              {kind === 'folder' && (
                <>
                  <label>Vault folder</label>
                  <div className="row">
                    <input
                      className="input mono grow"
                      placeholder={OS_TEXTS.vaultFolderPlaceholder}
                      spellCheck={false}
                      value={vaultFolder}
                      onChange={(e) => {
                        const value = e.target.value;
                        editStorage(() => setVaultFolder(value));
                      }}
                    />
                    <button
                      className="btn"
                      onClick={async () => {
                        const path = await pickFolder('Choose the vault folder').catch(() => null);
                        if (path) editStorage(() => setVaultFolder(path));
                      }}
                    >
                      <FolderOpen size={13} />
                      Browse
                    </button>
                  </div>
                  <div className="note">Not inside the folder you sync.</div>
                </>
              )}

              {kind !== 'beside' && (
                <>
                  <span />
                  <div className="row">
                    <button className="btn" disabled={!filled || busy} onClick={check}>
                      {action.busy === 'check' && <Spinner />}
                      Check vault
                    </button>
                    {vaultCheck === 'new' && <span className="dim">No vault there yet: a new one will be created.</span>}
                    {vaultCheck === 'existing' && <span className="tone-ok">Vault found: this computer joins it.</span>}
                  </div>
                </>
              )}

              <div className="form-section">2. Passphrase</div>
              {kind === 'beside' ? (
                newBeside ? (
                  <>
                    <label>Passphrase</label>
                    <input className="input" type="password" autoComplete="off" value={passphrase} onChange={(e) => setPassphrase(e.target.value)} />
                    <div className="note">The other vault's: the new one opens with it too.</div>
                  </>
                ) : (
                  <div className="note">Nothing to type: this computer already has the key.</div>
                )
              ) : vaultCheck === 'existing' && useRecoveryKey ? (
                <>
                  <label>Recovery key</label>
                  <input
                    className="input mono"
                    placeholder="XXXXX-XXXXX-…"
                    spellCheck={false}
                    autoComplete="off"
                    value={recoveryKeyText}
                    onChange={(e) => setRecoveryKeyText(e.target.value)}
                  />
                  <div className="note">
                    The key saved when the vault was created, or from Settings on a computer that syncs.{' '}
                    <button className="link" onClick={() => setUseRecoveryKey(false)}>
                      Use the passphrase
                    </button>
                  </div>
                </>
              ) : (
                <>
                  <label>{vaultCheck === 'existing' ? 'Vault passphrase' : 'New passphrase'}</label>
                  <input
                    className="input"
                    type="password"
                    autoComplete="off"
                    disabled={vaultCheck === null}
                    value={passphrase}
                    onChange={(e) => setPassphrase(e.target.value)}
                  />
                  {vaultCheck === 'existing' && (
                    <div className="note">
                      Forgot it?{' '}
                      <button className="link" onClick={() => setUseRecoveryKey(true)}>
                        Use the recovery key
                      </button>
                    </div>
                  )}
                  {vaultCheck === 'new' && (
                    <>
                      <label>Again</label>
                      <input
                        className="input"
                        type="password"
                        autoComplete="off"
                        value={passphraseAgain}
                        onChange={(e) => setPassphraseAgain(e.target.value)}
                      />
                      <div className={passphrase.length >= 8 && passphraseAgain !== '' && passphraseAgain !== passphrase ? 'note tone-bad' : 'note'}>
                        {passphrase.length < 8
                          ? 'At least 8 characters; a few unrelated words work well.'
                          : passphraseAgain !== '' && passphraseAgain !== passphrase
                            ? "These don't match."
                            : '\u00a0'}
                      </div>
                      <label className="check tone-warn full">
                        <input type="checkbox" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} />
                        I've stored it safely. Nobody can recover it; next you get a recovery key, and without one of the
                        two the vault can't be decrypted.
                      </label>
                    </>
                  )}
                </>
              )}

              <div className="form-section">3. Folder</div>
              <label>Folder to sync</label>
              <div className="row">
                <input
                  className="input mono grow"
                  placeholder={OS_TEXTS.syncFolderPlaceholder}
                  spellCheck={false}
                  value={syncFolder}
                  onChange={(e) => {
                    setSyncFolder(e.target.value);
                    // A report describes the folder it was made for: typing another one drops it.
                    scanFor.current++;
                    setScanReport(null);
                  }}
                  onBlur={() => {
                    if (!blank(syncFolder) && scanReport === null) chooseSyncFolder(syncFolder.trim());
                  }}
                />
                <button
                  className="btn"
                  onClick={async () => {
                    const path = await pickFolder('Choose the folder to sync').catch(() => null);
                    if (path) chooseSyncFolder(path);
                  }}
                >
                  <FolderOpen size={13} />
                  Browse
                </button>
              </div>
              {scanReport === 'scanning' && (
                <div className="note row">
                  <LoaderCircle size={11} className="spin" /> scanning…
                </div>
              )}
              {scanReport !== null && scanReport !== 'scanning' && <div className="note">{scanNote(scanReport)}</div>}
              <label>This computer</label>
              <input className="input" spellCheck={false} value={device} onChange={(e) => setDevice(e.target.value)} />
              <div className="note">The name your other computers see.</div>
              <span />
              <div className="row">
                <button className="btn primary" disabled={!canStart || busy} onClick={start}>
                  {action.busy === 'start' && <Spinner />}
                  {kind !== 'beside' && vaultCheck === 'new' ? 'Create vault and start syncing' : 'Start syncing'}
                </button>
                {onCancel && (
                  <button className="btn" onClick={onCancel}>
                    Cancel
                  </button>
                )}
              </div>
            </div>
          </>
        )}
        {/* Mounted in both ways, so switching between them keeps what was typed in each. */}
        <div hidden={mode !== 'other'}>
          <JoinFromSetup device={device} setDevice={setDevice} onDone={onDone} onCancel={onCancel} />
        </div>
      </div>
    </div>
  );
}

function BesideNote({ answer }: { answer: VaultCheck | { error: string } | null }) {
  if (answer === null)
    return (
      <div className="note">
        Each folder has its own vault; this one goes in the same storage, with the same passphrase and recovery key.
      </div>
    );
  if ('error' in answer) return <div className="note tone-bad selectable">{answer.error}</div>;
  if (answer.exists)
    return <div className="note tone-ok">{answer.vault}: there already (made on another computer), so this computer joins it.</div>;
  return <div className="note">{answer.vault}: a new vault, opened by the same passphrase and recovery key as the other.</div>;
}
