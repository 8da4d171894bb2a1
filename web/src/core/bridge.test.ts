import { afterEach, describe, expect, it, vi } from 'vitest';
import type { KestruneHost } from './bridge';

// A stand-in for what the desktop host injects: records calls, and lets the test answer them and
// emit events.
function fakeHost(answers: Record<string, () => Promise<unknown>> = {}) {
  const calls: { command: string; args: object }[] = [];
  const dialogs: { kind: string; options: object }[] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const host: KestruneHost = {
    invoke: (command, args) => {
      calls.push({ command, args });
      return answers[command]?.() ?? Promise.resolve(null);
    },
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
    },
    open: (options) => {
      dialogs.push({ kind: 'open', options });
      return Promise.resolve(answers.open ? answers.open() : '/home/me/Code');
    },
    save: (options) => {
      dialogs.push({ kind: 'save', options });
      return Promise.resolve(null);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { host, calls, dialogs, emit };
}

const mockLoaded = vi.fn();
vi.mock('../mock/mock', async (importOriginal) => {
  mockLoaded();
  return importOriginal();
});

async function loadBridge(host?: KestruneHost) {
  vi.resetModules();
  mockLoaded.mockClear();
  if (host) window.__KESTRUNE_HOST__ = host;
  else delete window.__KESTRUNE_HOST__;
  return import('./bridge');
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete window.__KESTRUNE_HOST__;
});

describe('inside the program', () => {
  it('sends every command to the host, an empty object when there are no arguments, and never loads the mock', async () => {
    const fake = fakeHost({ overview: () => Promise.resolve({ folders: [], state: 'synced' }) });
    const bridge = await loadBridge(fake.host);
    expect(bridge.inApp).toBe(true);
    await expect(bridge.invokeCommand('overview')).resolves.toEqual({ folders: [], state: 'synced' });
    await bridge.invokeCommand('set_paused', { folder: '/f', paused: true });
    expect(fake.calls).toEqual([
      { command: 'window_shown', args: {} },
      { command: 'overview', args: {} },
      { command: 'set_paused', args: { folder: '/f', paused: true } },
    ]);
    expect(mockLoaded).not.toHaveBeenCalled();
  });

  it.each([
    ['a plain text', () => Promise.reject('that folder is already syncing'), 'that folder is already syncing'],
    ['an Error', () => Promise.reject(new Error('Command nope not found')), 'Command nope not found'],
  ])('rejects with the error text when the host rejects with %s', async (_name, answer, text) => {
    const bridge = await loadBridge(fakeHost({ add_folder: answer }).host);
    await expect(bridge.invokeCommand('add_folder', {})).rejects.toBe(text);
  });

  it('polls nothing until the window is shown, then follows the window-shown events', async () => {
    let shown!: (value: boolean) => void;
    const fake = fakeHost({ window_shown: () => new Promise((r) => (shown = r)) });
    const bridge = await loadBridge(fake.host);
    expect(bridge.windowVisible()).toBe(false);
    shown(true);
    await flush();
    expect(bridge.windowVisible()).toBe(true);
    fake.emit('window-shown', false);
    expect(bridge.windowVisible()).toBe(false);
    fake.emit('window-shown', true);
    expect(bridge.windowVisible()).toBe(true);
  });

  it('keeps the event answer when the start-up question fails', async () => {
    const fake = fakeHost({ window_shown: () => Promise.reject('no window') });
    const bridge = await loadBridge(fake.host);
    fake.emit('window-shown', true);
    await flush();
    expect(bridge.windowVisible()).toBe(true);
  });

  it('opens the native dialogs with their options', async () => {
    const fake = fakeHost();
    const bridge = await loadBridge(fake.host);
    await expect(bridge.pickFolder('Choose the folder to sync')).resolves.toBe('/home/me/Code');
    await bridge.pickTextFile('Open a setup file');
    await expect(bridge.pickSavePath('Save the recovery key', 'Kestrune recovery key.txt')).resolves.toBeNull();
    const text = [{ name: 'Text', extensions: ['txt'] }];
    expect(fake.dialogs).toEqual([
      { kind: 'open', options: { title: 'Choose the folder to sync', directory: true, multiple: false } },
      { kind: 'open', options: { title: 'Open a setup file', multiple: false, filters: text } },
      { kind: 'save', options: { title: 'Save the recovery key', defaultPath: 'Kestrune recovery key.txt', filters: text } },
    ]);
  });

  it('answers null when the open dialog answers anything but a path', async () => {
    const bridge = await loadBridge(fakeHost({ open: () => Promise.resolve(['/a', '/b']) }).host);
    await expect(bridge.pickFolder('Choose the vault folder')).resolves.toBeNull();
  });
});

describe('outside the program', () => {
  it('is shown from the start, answers from the mock and opens no dialog', async () => {
    const bridge = await loadBridge();
    expect(bridge.inApp).toBe(false);
    expect(bridge.windowVisible()).toBe(true);
    await expect(bridge.invokeCommand('computer_name')).resolves.toBe('WORKSTATION');
    expect(mockLoaded).toHaveBeenCalledTimes(1);
    await expect(bridge.invokeCommand('no_such_command')).rejects.toBe('mock: unknown command no_such_command');
    await expect(bridge.pickFolder('Choose the vault folder')).resolves.toBe('/media/you/Kestrune vault');
    await expect(bridge.pickFolder('Choose the folder to sync')).resolves.toBe('/home/you/Code');
    await expect(bridge.pickTextFile('Open a setup file')).resolves.toBe('/home/you/Downloads/Kestrune setup.txt');
    await expect(bridge.pickSavePath('Save', 'Kestrune setup.txt')).resolves.toBe('/home/you/Desktop/Kestrune setup.txt');
  });
});
