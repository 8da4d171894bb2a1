import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UpdateStatus } from '../core';
import { sampleFolder } from '../mock/samples';
import { click, fail, fakeCommands, press, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({
  invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null),
  saveAs: null as string | null,
}));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
  pickSavePath: async (_title: string, name: string) => (host.saveAs === null ? null : `${host.saveAs}/${name}`),
}));
const { SettingsView, diagnosticsName, keepValue, KEEP_ZERO_QUESTION } = await import('./SettingsView');

afterEach(() => vi.unstubAllGlobals());

const folderA = sampleFolder('/home/me/A', 'A', 'DESK', 'a');
const folderB = sampleFolder('/home/me/B', 'B', 'DESK', 'b');
const props = (folder = folderA) => ({ folders: [folderA, folderB], folder, setFolder: () => undefined, reload: () => undefined, go: () => undefined });

const UPDATES: UpdateStatus = {
  canUpdate: true,
  whyNot: null,
  current: '0.1.0',
  checkedMs: null,
  checking: false,
  available: null,
  notes: '',
  ready: false,
  error: null,
  auto: true,
};

function settings(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const commands = fakeCommands({
    autostart: () => ({ installed: true, enabled: false }),
    app_info: () => ({ version: '0.1.0', dataDir: '/d', logsDir: '/d/logs', crashes: 2 }),
    update_status: () => UPDATES,
    vault_settings: (args) => ({ keepDays: args.folder === '/home/me/A' ? 30 : 90 }),
    set_vault_settings: () => null,
    ...extra,
  });
  host.invoke = commands.invoke;
  return commands;
}

describe('the retention', () => {
  it.each([
    [' 45 ', 45],
    ['0', 0],
    ['4.5', null],
    ['-1', null],
    ['45 days', null],
    ['', null],
    [null, null],
  ])('"%s" reads %s', (text, value) => expect(keepValue(text)).toBe(value));

  it('saves a number of days with its toast, refuses what the button may not send, and asks before turning history off', async () => {
    const commands = settings();
    const v = render(<SettingsView {...props()} />);
    await settle();
    const field = v.$('input.num') as HTMLInputElement;
    expect(field.value).toBe('30');
    const save = () => v.$$('button').find((b) => b.textContent === 'Save') as HTMLButtonElement;
    for (const text of ['30', '3651', '4.5', '']) {
      await type(field, text);
      expect(save().disabled).toBe(true);
    }
    await type(field, ' 90 ');
    await click(save());
    expect(commands.of('set_vault_settings')[0].args).toEqual({ folder: '/home/me/A', keepDays: 90 });
    expect(v.$('.toast')!.textContent).toBe('Old versions are kept 90 days');
    expect(save().disabled).toBe(true);

    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    await type(field, '0');
    await click(save());
    expect(confirm).toHaveBeenCalledWith(KEEP_ZERO_QUESTION);
    await press(field, 'Enter');
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(commands.of('set_vault_settings')).toHaveLength(1);
    confirm.mockReturnValue(true);
    await press(field, 'Enter');
    expect(commands.of('set_vault_settings')[1].args).toEqual({ folder: '/home/me/A', keepDays: 0 });
    expect(v.$('.toast')!.textContent).toBe('Version history off');

    // Another folder: its own retention; a failure leaves the field empty and usable.
    v.rerender(<SettingsView {...props(folderB)} />);
    await settle();
    expect(field.value).toBe('90');
    expect(v.$('.section')!.textContent).toBe('Vault of B');
    v.unmount();

    settings({ vault_settings: () => ({ __fail: 'vault: unreachable' }) });
    const failed = render(<SettingsView {...props()} />);
    await settle();
    expect((failed.$('input.num') as HTMLInputElement).value).toBe('');
    expect((failed.$('input.num') as HTMLInputElement).disabled).toBe(false);
    failed.unmount();
  });

  it("forgets the last folder's saved retention when the next folder's cannot be read", async () => {
    settings({ vault_settings: (args) => (args.folder === '/home/me/A' ? { keepDays: 30 } : fail('vault: unreachable')) });
    const v = render(<SettingsView {...props()} />);
    await settle();
    const field = v.$('input.num') as HTMLInputElement;
    expect(field.value).toBe('30');
    v.rerender(<SettingsView {...props(folderB)} />);
    await settle();
    expect(field.value).toBe('');
    await type(field, '30');
    expect((v.$$('button').find((b) => b.textContent === 'Save') as HTMLButtonElement).disabled).toBe(false);
    v.unmount();
  });

  it.each([
    [new Date(Date.UTC(2026, 11, 14, 9, 35)), 'Kestrune diagnostics 2026-12-14 0935.txt'],
    [new Date(Date.UTC(2027, 0, 2, 23, 5)), 'Kestrune diagnostics 2027-01-02 2305.txt'],
  ])('diagnostics at %s are named %s', (at, name) => expect(diagnosticsName(at)).toBe(name));
});

describe('the settings view', () => {
  it('changes the passphrase only when ready, and keeps the editor open after a failure', async () => {
    let refuse = true;
    const commands = settings({ change_passphrase: () => (refuse ? { __fail: 'vault: storage: timeout' } : null) });
    const v = render(<SettingsView {...props()} />);
    await settle();
    await click(v.button('Change…'));
    const [next, again] = v.$$('input[type=password]');
    await type(next, 'seven77');
    expect(v.text()).toContain('at least 8 characters');
    await type(again, 'seven7');
    expect(v.text()).toContain("doesn't match");
    expect(v.button('Change')!.disabled).toBe(true);
    await type(next, 'eight888');
    await type(again, 'eight888');
    await press(again, 'Enter');
    expect(commands.of('change_passphrase')[0].args).toEqual({ folder: '/home/me/A', passphrase: 'eight888' });
    expect(v.$('.details .tone-bad.selectable')!.textContent).toBe('vault: storage: timeout');
    expect(v.$$('input[type=password]')).toHaveLength(2);
    refuse = false;
    await click(v.button('Change'));
    expect(v.$$('input[type=password]')).toHaveLength(0);
    expect(v.$('.toast')!.textContent).toBe('Passphrase changed. Computers already syncing carry on as they are.');
    v.unmount();
  });

  it('makes a setup text, copies it only on Copy, and saves files only through the save dialog', async () => {
    const commands = settings({
      setup_create: () => ({ text: 'KESTRUNE-SETUP-1:abc', code: 'AAAA-BBBB-CCCC' }),
      save_setup_text: () => null,
      save_diagnostics: () => null,
    });
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    const v = render(<SettingsView {...props()} />);
    await settle();
    await click(v.button('Create setup text'));
    expect(v.button('Create setup text')).toBeUndefined();
    expect(v.$('.recovery-key')!.textContent).toBe('AAAA-BBBB-CCCC');
    expect(writeText).not.toHaveBeenCalled();
    await click(v.button('Copy'));
    expect(writeText).toHaveBeenCalledWith('KESTRUNE-SETUP-1:abc');
    expect(v.$('.toast')!.textContent).toBe('Setup text copied');

    host.saveAs = null;
    const saves = v.$$('button').filter((b) => b.textContent === 'Save as file…');
    await click(saves[1]);
    expect(commands.of('save_setup_text')).toHaveLength(0);
    host.saveAs = '/home/me/Desktop';
    await click(saves[1]);
    expect(commands.of('save_setup_text')[0].args).toEqual({ path: '/home/me/Desktop/Kestrune setup.txt', text: 'KESTRUNE-SETUP-1:abc' });
    expect(v.$('.toast')!.textContent).toBe('Saved to /home/me/Desktop/Kestrune setup.txt');
    await click(v.button('Save diagnostics…'));
    expect(String(commands.of('save_diagnostics')[0].args.path)).toMatch(/^\/home\/me\/Desktop\/Kestrune diagnostics \d{4}-\d\d-\d\d \d{4}\.txt$/);
    expect(v.text()).toContain('2 in the log folder');
    v.unmount();
  });

  it.each([
    [{ canUpdate: false, whyNot: 'updates come from the package manager' }, 'Kestrune 0.1.0: updates come from the package manager', false],
    [{ ready: true, available: '0.2.0' }, 'Kestrune 0.2.0 is ready (this is 0.1.0)Restart to update', true],
    [{ checking: true }, 'Kestrune 0.1.0: looking for updates…Check now', true],
    [{ available: '0.2.0', notes: 'unverified words' }, 'Kestrune 0.1.0Check now', true],
    [{}, 'Kestrune 0.1.0Check now', true],
  ])('updates %o read "%s"', async (fields, text, autoBox) => {
    settings({ update_status: () => ({ ...UPDATES, ...fields }) });
    const v = render(<SettingsView {...props()} />);
    await settle();
    const rows = v.$$('.details .k');
    const updates = rows.find((k) => k.textContent === 'Updates')!.nextElementSibling!;
    expect(updates.textContent).toBe(text);
    expect(v.text().includes('Install updates on their own')).toBe(autoBox);
    v.unmount();
  });

  it('on a copy that is not installed offers no start at log-in', async () => {
    settings({ autostart: () => ({ installed: false, enabled: false }) });
    const v = render(<SettingsView {...props()} />);
    await settle();
    const box = v.$$('input[type=checkbox]')[0] as HTMLInputElement;
    expect(box.disabled).toBe(true);
    expect(v.text()).toContain('(the installed app only)');
    v.unmount();
  });
});
