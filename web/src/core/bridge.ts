/**
 * The host bridge: how the page reaches the program.
 *
 * Inside the program the desktop host injects one global object into the page, in the main frame,
 * before any of the page's own scripts run:
 *
 *   window.__KESTRUNE_HOST__ = {
 *     // Runs one of the program's named commands. args is a plain object (an empty one for a
 *     // command without arguments) that the host sends as JSON. The promise resolves with the
 *     // command's JSON answer already parsed (null for a command that answers nothing), and
 *     // rejects with the command's error text as a plain string, shown to the user word for word.
 *     invoke(command: string, args: object): Promise<unknown>,
 *
 *     // Calls handler with the payload of every event of that name that the program emits, for
 *     // the life of the page. The page listens for "window-shown", whose payload is a boolean:
 *     // true when the main window is shown, false when it is hidden.
 *     listen(event: string, handler: (payload: unknown) => void): void,
 *
 *     // The native open dialog. options: { title: string, directory?: boolean (choose a folder,
 *     // default false), multiple?: boolean (the page always passes false), filters?: [{ name:
 *     // string, extensions: string[] }] (extensions without the dot) }. Resolves with the chosen
 *     // path, or null when the user cancels.
 *     open(options: object): Promise<string | null>,
 *
 *     // The native save dialog. options: { title: string, defaultPath?: string (the file name
 *     // proposed), filters?: as for open }. Resolves with the chosen path, or null when cancelled.
 *     save(options: object): Promise<string | null>,
 *   }
 *
 * How the host's own script keeps the handlers and calls them (for example from script that the
 * host evaluates in the page when the window is shown or hidden) is the host's business.
 *
 * The page uses nothing else of the host. Its presence alone tells the page it runs inside the
 * program; without it (a plain browser on the development server) every command is answered by
 * the mock backend, which is loaded only then, and no dialog opens.
 */
import { LINUX_SAMPLE_PATHS } from './words';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface KestruneHost {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): void;
  open(options: OpenDialogOptions): Promise<unknown>;
  save(options: SaveDialogOptions): Promise<unknown>;
}

declare global {
  interface Window {
    __KESTRUNE_HOST__?: KestruneHost;
  }
}

// Taken once: a global that appears or goes later changes nothing.
const host: KestruneHost | undefined =
  typeof window !== 'undefined' && typeof window.__KESTRUNE_HOST__ === 'object' && window.__KESTRUNE_HOST__ !== null
    ? window.__KESTRUNE_HOST__
    : undefined;

/** True when the page runs inside the program. */
export const inApp: boolean = host !== undefined;

// Not render state: a change is seen by each poll at its next tick.
let windowShown = !inApp;

/** Whether polls may tick: the main window is shown and the document is visible. */
export function windowVisible(): boolean {
  return windowShown && document.visibilityState === 'visible';
}

/** The text of a rejection reason, as the page shows it. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

if (host) {
  // Whichever of the two answers arrives last decides.
  try {
    host.listen('window-shown', (payload) => {
      windowShown = payload === true;
    });
  } catch {
    // Without the event the start-up answer below still tells whether the window is shown.
  }
  host.invoke('window_shown', {}).then(
    (shown) => {
      windowShown = shown === true;
    },
    () => {
      // windowShown keeps its value until the next window-shown event.
    },
  );
}

type MockEntry = (command: string, args: object) => Promise<unknown>;
let mockEntry: Promise<MockEntry> | undefined;

function loadMock(): Promise<MockEntry> {
  mockEntry ??= import('../mock/mock').then((module) => module.mock);
  return mockEntry;
}

/**
 * Runs a named command: resolves with its JSON answer, rejects with its error text (a string).
 */
export async function invokeCommand<T>(command: string, args: object = {}): Promise<T> {
  try {
    if (host) return (await host.invoke(command, args)) as T;
    const mock = await loadMock();
    return (await mock(command, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

const TEXT_FILTER: DialogFilter[] = [{ name: 'Text', extensions: ['txt'] }];

/** A native folder picker: the chosen folder, or null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  if (!host) return title.includes('vault') ? LINUX_SAMPLE_PATHS.vaultFolder : LINUX_SAMPLE_PATHS.syncFolder;
  const answer = await host.open({ title, directory: true, multiple: false });
  return typeof answer === 'string' ? answer : null;
}

/** A native picker for a text file: the chosen file, or null when cancelled. */
export async function pickTextFile(title: string): Promise<string | null> {
  if (!host) return LINUX_SAMPLE_PATHS.setupFile;
  const answer = await host.open({ title, multiple: false, filters: TEXT_FILTER });
  return typeof answer === 'string' ? answer : null;
}

/** A native save dialog proposing defaultName: the chosen path, or null when cancelled. */
export async function pickSavePath(title: string, defaultName: string): Promise<string | null> {
  if (!host) return `${LINUX_SAMPLE_PATHS.saveFolder}/${defaultName}`;
  return (await host.save({ title, defaultPath: defaultName, filters: TEXT_FILTER })) as string | null;
}
