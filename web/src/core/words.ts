// The words of this desktop that the views' texts use. The program runs on Linux desktops, so
// the page names their file manager, their Trash and their system tray, and Linux paths.

/** "Show in {FILE_MANAGER}", "Click to show in {FILE_MANAGER}". */
export const FILE_MANAGER = 'file manager';

/** Where a file that loses a conflict goes: "the other is in the {BIN_NAME}". */
export const BIN_NAME = 'Trash';

/** Where Kestrune keeps running with its window closed. */
export const TRAY_NAME = 'system tray';

/** The few set-up and settings texts that differ by operating system. */
export const OS_TEXTS = {
  /** The note under the S3 key pair in the set-up wizard. */
  credentialsNote: 'Kept on this computer only, protected by your user account.',
  /** The placeholder of the vault folder field: two examples, three blanks apart. */
  vaultFolderPlaceholder: '/media/you/Kestrune vault   /mnt/nas/backups/kestrune',
  /** The placeholder of the field for the folder to sync. */
  syncFolderPlaceholder: '/home/you/Code',
  /** The settings row that starts Kestrune with the desktop session: its key and label. */
  startAtSignInKey: 'Start at log-in',
  startAtSignInLabel: `Start Kestrune in the ${TRAY_NAME} when you log in`,
  /** The settings row "Locks": how files are read without locking them. */
  locksNote: 'none: files are read under read leases, and Kestrune steps aside the instant another program needs one.',
  /** The settings row "Closing the window". */
  closingWindow: `keeps syncing in the ${TRAY_NAME}. Quit from the tray icon's menu.`,
} as const;

/** What the dialogs answer outside the program, where none opens. */
export const LINUX_SAMPLE_PATHS = {
  vaultFolder: '/media/you/Kestrune vault',
  syncFolder: '/home/you/Code',
  setupFile: '/home/you/Downloads/Kestrune setup.txt',
  saveFolder: '/home/you/Desktop',
} as const;
