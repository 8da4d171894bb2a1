import { AppLogo } from '../core';

export interface SetupWizardProps {
  /** At least one folder syncs already. */
  adding: boolean;
  /** Called with the path of the folder that now syncs. */
  onDone: (folder: string) => void;
  /** Present only when the user asked to add a folder: the wizard can then be left. */
  onCancel?: () => void;
}

// The set-up screen: a placeholder until the wizard is built.
export function SetupWizard({ adding, onCancel }: SetupWizardProps) {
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
        {onCancel && (
          <button className="btn" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}
