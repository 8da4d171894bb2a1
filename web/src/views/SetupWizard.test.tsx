import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { OpenedSetup, VaultBeside } from '../core';
import { sampleFolder, sampleReport } from '../mock/samples';
import { click, fakeCommands, press, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({
  invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null),
  picked: null as string | null,
}));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
  pickFolder: async () => host.picked,
  pickTextFile: async () => host.picked,
  pickSavePath: async (_title: string, name: string) => (host.picked === null ? null : `${host.picked}/${name}`),
}));
const wizard = await import('./SetupWizard');
const { SetupWizard, folderName, matchingVault, recoveryKeyComplete, scanNote, secretReady, slugOf, storageFilled, vaultPlacementError } =
  wizard;
const { joinList } = await import('./JoinFromSetup');

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const KEY = 'K7M2Q-9XD4H-TR3WB-N8FJC-6PVA1-ZE5GK-Y2SQM-H7D9X-R4TBN-C3WFJ-8QV6P';
const S3 = { bucket: 'b', prefix: '', endpoint: '', region: '', accessKeyId: 'id', secretAccessKey: 'secret' };

describe('the wizard’s derived values', () => {
  it.each([
    ['s3', S3, '', true],
    ['s3', { ...S3, accessKeyId: '  ' }, '', false],
    ['s3', { ...S3, bucket: '' }, '', false],
    ['folder', S3, '  ', false],
    ['folder', S3, '/media/v', true],
  ] as const)('storage %s %o %s is filled: %s', (kind, s3, folder, filled) => {
    expect(storageFilled(kind, s3, folder)).toBe(filled);
  });

  it.each([
    [KEY, true],
    [KEY.toLowerCase().replaceAll('-', ' - '), true],
    [`  ${KEY.replaceAll('-', '')}\n`, true],
    [KEY.slice(0, -1), false],
  ])('recovery key %s is complete: %s', (text, complete) => expect(recoveryKeyComplete(text)).toBe(complete));

  const secret = { vaultCheck: 'new' as const, useRecoveryKey: false, recoveryKeyText: '', passphrase: 'eight888', passphraseAgain: 'eight888', acknowledged: true };
  it.each([
    [{}, true],
    [{ passphrase: 'seven77', passphraseAgain: 'seven77' }, false],
    [{ passphraseAgain: 'eight889' }, false],
    [{ acknowledged: false }, false],
    [{ vaultCheck: 'existing', passphrase: 'x', passphraseAgain: '', acknowledged: false }, true],
    [{ vaultCheck: 'existing', passphrase: '' }, false],
    [{ vaultCheck: 'existing', useRecoveryKey: true, recoveryKeyText: KEY }, true],
    [{ vaultCheck: 'existing', useRecoveryKey: true, recoveryKeyText: KEY.slice(1) }, false],
  ] as const)('secret %o is ready: %s', (fields, ready) => expect(secretReady({ ...secret, ...fields })).toBe(ready));

  const vault = (name: string, usedBy: string | null = null): VaultBeside => ({ location: `s3://${name}`, name, vault: name, usedBy });
  it.each([
    ['C:\\Users\\you\\My Code\\', 'My Code', 'my-code', [vault('kestrune-my-code')], 'kestrune-my-code'],
    ['/home/you/My Code', 'My Code', 'my-code', [vault('other'), vault('my-code')], 'my-code'],
    ['/home/you/My Code/', 'My Code', 'my-code', [vault('Vault (My Code)')], 'Vault (My Code)'],
    ['/home/you/My Code', 'My Code', 'my-code', [vault('kestrune-my-code', '/home/me/x')], undefined],
    ['/srv/--Web__App--', '--Web__App--', 'web-app', [vault('web-apps'), vault('x-web-app')], 'x-web-app'],
  ])('%s is %s, slug %s, and joins by itself %#', (path, name, slug, vaults, joined) => {
    expect(folderName(path)).toBe(name);
    expect(slugOf(name)).toBe(slug);
    expect(matchingVault(vaults, name)?.name).toBe(joined);
  });

  it.each([
    ['/home/me/Code/vault', '/home/me/Code', 'the vault folder /home/me/Code/vault is inside the folder to sync: choose a vault folder outside it'],
    ['/home/me/Code/', '/home/me/Code', 'the vault folder /home/me/Code/ is inside the folder to sync: choose a vault folder outside it'],
    ['/home/me/x/../Code/v', '/home/me/Code', 'the vault folder /home/me/x/../Code/v is inside the folder to sync: choose a vault folder outside it'],
    ['/media/vault', '/media/vault/Code', 'the folder to sync is inside the vault folder /media/vault: choose a folder outside it'],
    ['/media/vault', '/media/vault2', null],
    ['/home/me/Code2', '/home/me/Code', null],
  ])('a vault at %s for %s: %s', (vault, folder, error) => expect(vaultPlacementError(vault, folder)).toBe(error));

  it('tells the scan in one line, with the first four reasons', () => {
    expect(scanNote(sampleReport(false))).toBe(
      "Syncs 6.5 GB in 116,657 files; skips 4,212 folders (node_modules is generated wherever it appears, Rust build output (target), git's own database; history lives on the git remote, Python virtual environment (.venv))",
    );
    const nothingSkipped = { ...sampleReport(false), synced: { files: 3, bytes: 6 }, skippedFolders: 0, reasons: [] };
    expect(scanNote(nothingSkipped)).toBe('Syncs 6 B in 3 files; skips 0 folders');
  });

  const opened: OpenedSetup = {
    from: 'LAPTOP',
    folders: ['A', 'B', 'C'].map((name) => ({ name, vault: name, there: `/x/${name}`, here: `/y/${name}`, syncing: false })),
  };
  it.each([
    [[true, true, true], ['/a', ' /b ', ''], [{ index: 0, path: '/a' }, { index: 1, path: '/b' }]],
    [[false, true, false], ['/a', '/b', '/c'], [{ index: 1, path: '/b' }]],
    [[false, false, false], ['/a', '/b', '/c'], []],
  ])('joins %o of %o as %o', (chosen, paths, list) => {
    expect(joinList(opened, paths, chosen)).toEqual(list);
    expect(joinList(null, paths, chosen)).toEqual([]);
  });
});

function s3Commands(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const commands = fakeCommands({
    computer_name: () => 'DESK',
    overview: () => ({ folders: [], state: 'synced' }),
    vault_exists: () => false,
    create_vault: () => 'ab12cd34',
    add_folder: () => null,
    recovery_key: () => KEY,
    scan_folder: () => sampleReport(false),
    save_recovery_key: () => null,
    ...extra,
  });
  host.invoke = commands.invoke;
  return commands;
}

const byPlaceholder = (v: ReturnType<typeof render>, text: string) => v.$(`[placeholder="${text}"]`);
const passwords = (v: ReturnType<typeof render>) => v.$$('input[type=password]') as HTMLInputElement[];

describe('the set-up wizard', () => {
  it('creates an S3 vault, adds the folder and shows its recovery key, in that order', async () => {
    const commands = s3Commands();
    const done = vi.fn();
    const v = render(<SetupWizard adding={false} onDone={done} />);
    await settle();
    expect(v.$$('.segmented')[1].textContent).toBe('S3-compatible bucketFolder (drive, NAS)');
    expect(commands.of('overview')).toHaveLength(0);
    expect((v.$('.form > input:not([type=password]):last-of-type') as HTMLInputElement).value).toBe('DESK');

    await type(byPlaceholder(v, 'my-bucket'), 'photos');
    const inputs = v.$$('.form input.mono') as HTMLInputElement[];
    await type(inputs[0], 'AKID');
    await type(passwords(v)[0], 'SECRET');
    expect(passwords(v)[1].disabled).toBe(true);
    await click(v.button('Check vault'));
    expect(commands.of('vault_exists')[0].args).toEqual({
      storage: { kind: 's3', bucket: 'photos', prefix: 'kestrune', endpoint: 'https://s3.us-west-004.backblazeb2.com', region: 'us-west-004', accessKeyId: 'AKID', secretAccessKey: 'SECRET' },
    });
    expect(v.text()).toContain('No vault there yet: a new one will be created.');

    const [, pass, again] = passwords(v);
    await type(pass, 'seven77');
    await type(again, 'seven77');
    await click(v.$('.check.tone-warn input'));
    await type(byPlaceholder(v, '/home/you/Code'), ' /home/me/Photos ');
    expect(v.text()).toContain('At least 8 characters; a few unrelated words work well.');
    const startButton = () => v.button('Create vault and start syncing')!;
    expect(startButton().disabled).toBe(true);
    await type(pass, 'eight888');
    expect(v.text()).toContain("These don't match.");
    await type(again, 'eight888');
    expect(startButton().disabled).toBe(false);
    await click(startButton());
    expect(commands.calls.map((c) => c.command).filter((c) => !['computer_name', 'vault_exists'].includes(c))).toEqual([
      'create_vault',
      'add_folder',
      'recovery_key',
    ]);
    expect(commands.of('add_folder')[0].args).toMatchObject({ folder: '/home/me/Photos', passphrase: 'eight888', recoveryKey: null, deviceName: 'DESK' });

    // The recovery key screen: Continue only once ticked; the clipboard only on Copy.
    expect(v.$('h1')!.textContent).toBe('Save the recovery key');
    expect(v.$('.recovery-key')!.textContent).toBe(KEY);
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    expect(v.button('Continue')!.disabled).toBe(true);
    host.picked = '/home/me/Desktop';
    await click(v.button('Save as file…'));
    expect(commands.of('save_recovery_key')[0].args).toEqual({ folder: '/home/me/Photos', path: '/home/me/Desktop/Kestrune recovery key.txt' });
    expect(v.text()).toContain('Saved to /home/me/Desktop/Kestrune recovery key.txt. Keep a copy off this computer too.');
    expect(writeText).not.toHaveBeenCalled();
    expect(v.button('Continue')!.disabled).toBe(true);
    await click(v.button('Copy'));
    expect(writeText).toHaveBeenCalledWith(KEY);
    expect(v.text()).toContain('Copied.');
    await click(v.$('.check.tone-warn input'));
    await click(v.button('Continue'));
    expect(done).toHaveBeenCalledWith('/home/me/Photos');
    v.unmount();
  });

  it('locks the passphrase again when the storage changes after its check', async () => {
    s3Commands();
    const v = render(<SetupWizard adding={false} onDone={() => undefined} />);
    await settle();
    await type(byPlaceholder(v, 'my-bucket'), 'photos');
    await type((v.$$('.form input.mono') as HTMLInputElement[])[0], 'AKID');
    await type(passwords(v)[0], 'SECRET');
    await click(v.button('Check vault'));
    expect(passwords(v)).toHaveLength(3);
    await type(byPlaceholder(v, 'my-bucket'), 'photos2');
    expect(passwords(v)).toHaveLength(2);
    expect(passwords(v)[1].disabled).toBe(true);
    expect(v.$('.check.tone-warn')).toBeNull();
    v.unmount();
  });

  it('joins an existing folder vault with its recovery key, and refuses a vault inside the folder before creating anything', async () => {
    const commands = s3Commands({ vault_exists: (args) => String((args.storage as { path: string }).path).includes('existing') });
    const done = vi.fn();
    const v = render(<SetupWizard adding={false} onDone={done} />);
    await settle();
    await click(v.button('Folder (drive, NAS)'));
    const vaultField = v.$('.form input.mono')!;
    await type(vaultField, '/home/me/Code/vault');
    await click(v.button('Check vault'));
    await type(passwords(v)[0], 'eight888');
    await type(passwords(v)[1], 'eight888');
    await click(v.$('.check.tone-warn input'));
    await type(byPlaceholder(v, '/home/you/Code'), '/home/me/Code');
    await click(v.button('Create vault and start syncing'));
    expect(v.$('.banner.error')!.textContent).toBe(
      'the vault folder /home/me/Code/vault is inside the folder to sync: choose a vault folder outside it',
    );
    expect(commands.of('create_vault')).toHaveLength(0);
    expect(commands.of('add_folder')).toHaveLength(0);

    await type(vaultField, '/media/existing');
    expect(v.$('.banner.error')).toBeNull();
    await click(v.button('Check vault'));
    expect(v.text()).toContain('Vault found: this computer joins it.');
    await click(v.button('Use the recovery key'));
    await type(byPlaceholder(v, 'XXXXX-XXXXX-…'), KEY.slice(0, -1));
    expect(v.button('Start syncing')!.disabled).toBe(true);
    await type(byPlaceholder(v, 'XXXXX-XXXXX-…'), KEY.toLowerCase());
    await click(v.button('Start syncing'));
    expect(commands.of('add_folder')[0].args).toEqual({
      folder: '/home/me/Code',
      storage: { kind: 'folder', path: '/media/existing' },
      // The passphrase field as it stands; the key opens the vault.
      passphrase: 'eight888',
      recoveryKey: KEY.toLowerCase(),
      deviceName: 'DESK',
    });
    expect(commands.of('recovery_key')).toHaveLength(0);
    expect(done).toHaveBeenCalledWith('/home/me/Code');
    v.unmount();
  });

  it('says that the vault was made when adding the folder then failed, and the next try joins it', async () => {
    let addFails = true;
    const commands = s3Commands({ add_folder: () => (addFails ? { __fail: 'adding /home/me/Code: state: disk full' } : null) });
    const v = render(<SetupWizard adding={false} onDone={() => undefined} />);
    await settle();
    await click(v.button('Folder (drive, NAS)'));
    await type(v.$('.form input.mono'), '/media/v');
    await click(v.button('Check vault'));
    await type(passwords(v)[0], 'eight888');
    await type(passwords(v)[1], 'eight888');
    await click(v.$('.check.tone-warn input'));
    await type(byPlaceholder(v, '/home/you/Code'), '/home/me/Code');
    await click(v.button('Create vault and start syncing'));
    expect(v.$('.banner.error')!.textContent).toBe(
      'adding /home/me/Code: state: disk full (the vault was created: the next try joins it rather than making another)',
    );
    addFails = false;
    await click(v.button('Start syncing'));
    expect(commands.of('create_vault')).toHaveLength(1);
    expect(commands.of('add_folder')).toHaveLength(2);
    expect(commands.of('add_folder')[1].args.passphrase).toBe('eight888');
    // The vault is still new to the user: its key is shown.
    expect(v.$('h1')!.textContent).toBe('Save the recovery key');
    v.unmount();
  });

  it('offers a vault beside a synced folder’s, asks for the typed name once it settles, and joins one by its slug', async () => {
    vi.useFakeTimers();
    const vaults: VaultBeside[] = [
      { location: 's3://b/kestrune-website', name: 'kestrune-website', vault: 'kestrune-website on b', usedBy: null },
      { location: 's3://b/kestrune-projects', name: 'kestrune-projects', vault: 'kestrune-projects on b', usedBy: '/home/me/Projects' },
    ];
    const commands = s3Commands({
      overview: () => ({
        folders: [sampleFolder('/home/me/Projects', 'Projects', 'DESK', 'kestrune-projects on b'), sampleFolder('/home/me/Loose', 'Loose', 'DESK', null)],
        state: 'synced',
      }),
      vaults_beside: () => vaults,
      vault_beside: () => undefined,
      add_folder_beside: () => null,
    });
    const done = vi.fn();
    const v = render(<SetupWizard adding onDone={done} onCancel={() => undefined} />);
    await settle();
    expect(v.$('.segmented')!.textContent).toBe('Enter a vaultFrom another computer');
    expect(v.$$('.segmented')[1].querySelector('.on')!.textContent).toBe('Same storage as another folder');
    const [beside, vaultList] = v.$$('.form select') as HTMLSelectElement[];
    expect(Array.from(beside.options).map((o) => o.textContent)).toEqual(["Projects's vault (/home/me/Projects)"]);
    expect(commands.of('vaults_beside')[0].args).toEqual({ from: '/home/me/Projects' });
    expect(Array.from(vaultList.options).map((o) => [o.textContent, o.disabled])).toEqual([
      ['A new vault', false],
      ['Join kestrune-website', false],
      ['Join kestrune-projects (synced here with /home/me/Projects)', true],
    ]);

    const name = byPlaceholder(v, "the folder's name")!;
    await type(name, 'Dia');
    await act(async () => vi.advanceTimersByTime(200));
    await type(name, 'Diary');
    await act(async () => vi.advanceTimersByTime(299));
    expect(commands.of('vault_beside')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(commands.of('vault_beside').map((c) => c.args)).toEqual([{ from: '/home/me/Projects', name: 'Diary' }]);
    commands.of('vault_beside')[0].resolve({ vault: 'kestrune-diary on b', exists: false });
    await settle();
    expect(v.text()).toContain('kestrune-diary on b: a new vault, opened by the same passphrase and recovery key as the other.');
    expect(v.text()).toContain('The other vault\'s: the new one opens with it too.');

    await type(name, 'Projects');
    await act(async () => vi.advanceTimersByTime(300));
    commands.of('vault_beside')[1].reject('/home/me/Projects already uses that vault: choose another name');
    await settle();
    expect(v.$('.note.tone-bad')!.textContent).toBe('/home/me/Projects already uses that vault: choose another name');
    expect(v.button('Start syncing')!.disabled).toBe(true);

    // A folder named like a free vault beside joins it by itself; the name was typed, so it stays.
    host.picked = '/home/me/Website';
    await click(v.$$('.form button').find((b) => b.textContent === 'Browse'));
    expect(commands.of('scan_folder')[0].args).toEqual({ folder: '/home/me/Website', measure: false });
    expect(vaultList.value).toBe('s3://b/kestrune-website');
    expect(v.text()).toContain("Joins kestrune-website on b: this folder gets what's in it, under its own path here.");
    expect(v.text()).toContain('Nothing to type: this computer already has the key.');
    await click(v.button('Start syncing'));
    expect(commands.of('add_folder_beside')[0].args).toEqual({
      from: '/home/me/Projects',
      location: 's3://b/kestrune-website',
      name: 'Projects',
      folder: '/home/me/Website',
      passphrase: '',
      deviceName: 'DESK',
    });
    expect(done).toHaveBeenCalledWith('/home/me/Website');
    expect(commands.of('recovery_key')).toHaveLength(0);
    v.unmount();
  });

  it('scans a typed folder when the field is left, and not again for the same text', async () => {
    const commands = s3Commands();
    const v = render(<SetupWizard adding={false} onDone={() => undefined} />);
    await settle();
    const field = byPlaceholder(v, '/home/you/Code')!;
    const blur = async () => {
      await act(async () => {
        field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
      });
      await settle();
    };
    await blur();
    expect(commands.of('scan_folder')).toHaveLength(0);
    await type(field, ' /home/me/Code ');
    await blur();
    expect(commands.of('scan_folder')[0].args.folder).toBe('/home/me/Code');
    expect(v.text()).toContain('Syncs 6.5 GB in 116,657 files; skips 4,212 folders');
    await blur();
    expect(commands.of('scan_folder')).toHaveLength(1);
    v.unmount();
  });
});

describe('joining from a setup text', () => {
  const opened: OpenedSetup = {
    from: 'LAPTOP',
    folders: [
      { name: 'Projects', vault: 'p on b', there: '/home/lap/Projects', here: '/home/me/Projects', syncing: true },
      { name: 'Notes', vault: '/mnt/nas/notes', there: '/home/lap/Notes', here: '/home/me/Notes', syncing: false },
    ],
  };

  it('shows a wrong code word for word, then joins the chosen folder by its place in the setup', async () => {
    const commands = s3Commands({
      read_setup_file: () => 'KESTRUNE-SETUP-1:abcd',
      setup_open: (args) => (args.code === 'BAD' ? { __fail: "that code doesn't open this setup text" } : opened),
      setup_join: (args) => (args.folders as { path: string }[]).map((f) => f.path),
    });
    const done = vi.fn();
    const v = render(<SetupWizard adding={false} onDone={done} />);
    await settle();
    await click(v.button('From another computer'));
    const text = v.$('textarea') as HTMLTextAreaElement;
    await type(text, 'pasted');
    host.picked = '/home/me/Downloads/Kestrune setup.txt';
    await click(v.button('Open file'));
    expect(commands.of('read_setup_file')[0].args).toEqual({ path: '/home/me/Downloads/Kestrune setup.txt' });
    expect(text.value).toBe('KESTRUNE-SETUP-1:abcd');
    const code = byPlaceholder(v, 'XXXX-XXXX-XXXX')!;
    await type(code, 'BAD');
    await press(code, 'Enter');
    expect(v.$('.banner.error')!.textContent).toBe("that code doesn't open this setup text");
    expect(text.value).toBe('KESTRUNE-SETUP-1:abcd');

    await type(code, ' 7KQ2-M9XD-4HTR ');
    await click(v.button('Open'));
    expect(commands.of('setup_open')[1].args).toEqual({ text: 'KESTRUNE-SETUP-1:abcd', code: ' 7KQ2-M9XD-4HTR ' });
    expect(v.$('.banner.error')).toBeNull();
    expect(v.$('.form-section')!.textContent).toBe('Folders from LAPTOP');
    const boxes = v.$$('.form .check input') as HTMLInputElement[];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([
      [false, true],
      [true, false],
    ]);
    expect(v.text()).toContain('already syncing here');
    expect(v.text()).toContain("/mnt/nas/notes; was /home/lap/Notes there. Made if it doesn't exist; files already in it are kept.");
    expect(text.disabled).toBe(true);

    const notesPath = v.$$('.form input.mono')[2] as HTMLInputElement;
    await type(notesPath, '  ');
    expect(v.button('Start syncing')!.disabled).toBe(true);
    await type(notesPath, '/home/me/Notes2');
    await click(v.button('Start syncing'));
    expect(commands.of('setup_join')[0].args).toEqual({ folders: [{ index: 1, path: '/home/me/Notes2' }], deviceName: 'DESK' });
    expect(done).toHaveBeenCalledWith('/home/me/Notes2');
    v.unmount();
  });

  it('goes Back with the text kept, and Open asks again and proposes the paths anew', async () => {
    const commands = s3Commands({ setup_open: () => opened });
    const v = render(<SetupWizard adding={false} onDone={() => undefined} />);
    await settle();
    await click(v.button('From another computer'));
    await type(v.$('textarea'), 'KESTRUNE-SETUP-1:ab');
    await type(byPlaceholder(v, 'XXXX-XXXX-XXXX'), 'AAAA-BBBB-CCCC');
    await click(v.button('Open'));
    await type(v.$$('.form input.mono')[2], '/elsewhere');
    await click(v.button('Back'));
    expect((v.$('textarea') as HTMLTextAreaElement).disabled).toBe(false);
    expect((v.$('textarea') as HTMLTextAreaElement).value).toBe('KESTRUNE-SETUP-1:ab');
    await click(v.button('Open'));
    expect(commands.of('setup_open')).toHaveLength(2);
    expect((v.$$('.form input.mono')[2] as HTMLInputElement).value).toBe('/home/me/Notes');
    // The device name is the wizard's: one value in both ways in.
    await type(v.$$('.form input:not(.mono):not([type=checkbox])').at(-1), 'DESK 2');
    await click(v.button('First computer, or by hand'));
    expect(v.$$('.form > input').map((i) => (i as HTMLInputElement).value)).toContain('DESK 2');
    // And back: the opened setup is still there.
    await click(v.button('From another computer'));
    expect(v.$('.form-section')!.textContent).toBe('Folders from LAPTOP');
    expect((v.$('textarea') as HTMLTextAreaElement).value).toBe('KESTRUNE-SETUP-1:ab');
    v.unmount();
  });
});

