import { useState } from 'react';
import { api, AppLogo, ErrorBanner, pickSavePath, Spinner, useAction } from '../core';
import { copyText } from './clipboard';

export interface RecoveryKeyViewProps {
  /** The recovery key: 55 characters in 11 groups of 5 joined by '-'. */
  value: string;
  /** The folder whose vault the key opens. */
  folder: string;
  saved: boolean;
  setSaved: (saved: boolean) => void;
  onDone: () => void;
}

/**
 * The new vault's recovery key, shown once after it was made. It reaches the clipboard only on
 * Copy and a file only through the save dialog; Continue waits for the tick.
 */
export function RecoveryKeyView({ value, folder, saved, setSaved, onDone }: RecoveryKeyViewProps) {
  const [message, setMessage] = useState<string | null>(null);
  const action = useAction();

  const save = async () => {
    const path = await pickSavePath('Save the recovery key', 'Kestrune recovery key.txt').catch(() => null);
    if (!path) return;
    if (await action.run('save', () => api.saveRecoveryKey(folder, path)))
      setMessage(`Saved to ${path}. Keep a copy off this computer too.`);
  };

  return (
    <div className="setup">
      <div className="setup-form">
        <h1 className="row">
          <AppLogo size={18} />
          Save the recovery key
        </h1>
        <p className="lede">
          If the passphrase is ever forgotten, this key lets a computer join the vault and set a new passphrase. Nobody
          else has it, not even Kestrune: lose both and the files in the vault can't be decrypted.
        </p>
        {action.error && <ErrorBanner text={action.error} />}
        <div className="form">
          <label>Recovery key</label>
          <div className="mono recovery-key selectable">{value}</div>
          <span />
          <div className="row">
            <button className="btn" disabled={action.busy !== null} onClick={save}>
              {action.busy === 'save' && <Spinner />}
              Save as file…
            </button>
            <button
              className="btn"
              onClick={async () => {
                if (await copyText(value)) setMessage('Copied.');
              }}
            >
              Copy
            </button>
            {message && <span className="dim">{message}</span>}
          </div>
          <label className="check tone-warn full">
            <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
            I've kept it somewhere safe, not only on this computer (a password manager, or printed). It's also in
            Settings later.
          </label>
          <span />
          <div className="row">
            <button className="btn primary" disabled={!saved} onClick={onDone}>
              Continue
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
