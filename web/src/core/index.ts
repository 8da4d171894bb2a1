// The page's core, which every view uses: the bridge to the program, the command table, the
// hooks, the dialogs, the formatters and the shared display pieces.
export { inApp, invokeCommand, windowVisible, errorText, pickFolder, pickTextFile, pickSavePath } from './bridge';
export type { KestruneHost } from './bridge';
export { api } from './api';
export { usePoll, useAction, useToast, TOAST_MS } from './hooks';
export type { Poll, Action, Toast } from './hooks';
export { formatBytes, formatCount, plural, formatTime, shortHash, joinPath, isolated } from './format';
export { STATE_LABELS, stateLabel, StateDot, AppLogo, Spinner, ErrorBanner, NoticeBanner } from './display';
export { FILE_MANAGER, BIN_NAME, TRAY_NAME, OS_TEXTS } from './words';
export { PROVIDERS, PROVIDER_KEYS } from './providers';
export type { Provider, ProviderKey } from './providers';
export * from './icons';
export type * from './types';
