import type { FolderStatus } from '../core';

export type TabKey = 'activity' | 'folders' | 'repos' | 'files' | 'history' | 'conflicts' | 'settings';

/** What the main view hands to every tab's view. */
export interface ViewProps {
  /** The overview's folders, in the program's order. */
  folders: FolderStatus[];
  /** The selected folder. */
  folder: FolderStatus;
  /** Selects a folder by its path. */
  setFolder: (path: string) => void;
  /** Reloads the overview at once. */
  reload: () => void;
  /** Switches to a tab. */
  go: (tab: TabKey) => void;
}
