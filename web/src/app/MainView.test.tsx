import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { OpenedSetup, Overview } from '../core';
import { sampleFolder } from '../mock/samples';
import { click, fakeCommands, press, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({
  invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null),
}));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
  windowVisible: () => true,
}));
const { MainView } = await import('./MainView');

afterEach(() => {
  vi.useRealTimers();
});

const NOTES = '/home/me/Notes';
// A new object each time, as each answer is parsed anew.
const none = (): Overview => ({ folders: [], state: 'synced' });
const notes = (): Overview => ({ folders: [sampleFolder(NOTES, 'Notes', 'DESK', '/mnt/nas/notes')], state: 'synced' });
const opened: OpenedSetup = {
  from: 'LAPTOP',
  folders: [{ name: 'Notes', vault: '/mnt/nas/notes', there: '/home/lap/Notes', here: NOTES, syncing: false }],
};

describe('the main view after joining from a setup text', () => {
  // Overviews asked while the join ran list no folder yet, however late they answer.
  it.each([
    ['answered while the join runs', 'before'],
    ['answered after the join', 'after'],
  ] as const)('leaves the wizard though an overview asked before the folder was added is %s', async (_name, when) => {
    vi.useFakeTimers();
    const commands = fakeCommands({
      computer_name: () => 'DESK',
      setup_open: () => opened,
    });
    host.invoke = commands.invoke;
    const v = render(<MainView />);
    await settle();
    commands.of('overview')[0].resolve(none());
    await settle();

    await click(v.button('From another computer'));
    await type(v.$('textarea'), 'KESTRUNE-SETUP-1:abcd');
    const code = v.$('[placeholder="XXXX-XXXX-XXXX"]');
    await type(code, '7KQ2-M9XD-4HTR');
    await press(code, 'Enter');
    await click(v.button('Start syncing'));
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    const early = commands.of('overview')[1];
    expect(early).toBeDefined();
    if (when === 'before') {
      early.resolve(none());
      await settle();
    }

    commands.of('setup_join')[0].resolve([NOTES]);
    await settle();
    const asked = commands.of('overview');
    expect(asked).toHaveLength(3);
    if (when === 'after') {
      early.resolve(none());
      await settle();
    }
    // No waiting spinner again: the ended wizard stays, inert, until that answer comes.
    expect(v.$('.empty.face')).toBeNull();
    expect(v.$('.face-wizard')?.hasAttribute('inert')).toBe(true);
    asked[2].resolve(notes());
    await settle();

    expect(v.$('.shell .toolbar b')?.textContent).toBe('Notes');
    expect(v.$('.tab.active')?.textContent).toBe('Activity');
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    commands.of('overview')[3].resolve(notes());
    await settle();
    expect(v.$('.shell')).not.toBeNull();
    v.unmount();
  });
});
