import { describe, expect, it, vi } from 'vitest';
import type { NotSyncedReport } from '../core';
import { sampleFolder, sampleReport } from '../mock/samples';
import { click, fakeCommands, press, render, settle, type } from '../test/fakeHost';

const host = vi.hoisted(() => ({ invoke: (_c: string, _a?: object): Promise<unknown> => Promise.resolve(null) }));
vi.mock('../core/bridge', async (original) => ({
  ...(await original<typeof import('../core/bridge')>()),
  invokeCommand: (command: string, args?: object) => host.invoke(command, args),
}));
const { WhatSyncsView, editorRows, generatedText, markerText, pathAnswerText, projectPasses, realWorkShare } = await import(
  './WhatSyncsView'
);

const folderA = sampleFolder('/home/me/A', 'A', 'DESK', 'a');
const folderB = sampleFolder('/home/me/B', 'B', 'DESK', 'b');
const props = (folder = folderA) => ({
  folders: [folderA, folderB],
  folder,
  setFolder: () => undefined,
  reload: () => undefined,
  go: () => undefined,
});

describe('the what-syncs texts', () => {
  it.each([
    ['@.yarn', 'inside .yarn'],
    ['Assets/', 'Assets folder'],
    ['*.csproj', '*.csproj'],
    ['*.xcodeproj/', '*.xcodeproj folder'],
  ])('marker %s reads %s', (marker, text) => expect(markerText(marker)).toBe(text));

  it.each([
    ['dist!action.yml|action.yaml', 'dist (unless action.yml or action.yaml is beside it)'],
    ['target', 'target'],
  ])('generated %s reads %s', (entry, text) => expect(generatedText(entry)).toBe(text));

  const answer = (fields: object) => ({ syncs: false, reason: 'node_modules is generated', at: null, exists: true, asked: 'x', ...fields });
  it.each([
    [answer({ exists: false, syncs: true }), 'No such file in this folder.', 'faint'],
    [answer({ syncs: true }), 'Syncs.', 'tone-ok'],
    [answer({ at: 'web/node_modules', asked: 'web\\node_modules\\react\\a.js' }), 'Skipped: node_modules is generated (inside web/node_modules)', 'tone-warn'],
    [answer({ at: 'web/node_modules', asked: 'web\\node_modules' }), 'Skipped: node_modules is generated', 'tone-warn'],
    [answer({ at: '' }), 'Skipped: node_modules is generated', 'tone-warn'],
  ])('a path answer reads %#', (a, text, tone) => expect(pathAnswerText(a)).toEqual({ text, tone }));

  it.each([
    [{ synced: { files: 0, bytes: 0 }, skipped: { files: 3, bytes: 10 } }, '0.0'],
    [{ synced: { files: 0, bytes: 0 }, skipped: { files: 0, bytes: 0 } }, '0.0'],
    [{ synced: { files: 1, bytes: 1 }, skipped: { files: 2, bytes: 2 } }, '33.3'],
  ])('real-work share %#', (r, share) => expect(realWorkShare(r as NotSyncedReport)).toBe(share));

  it('filters projects on name, markers and generated entries as written, and sizes the editor', () => {
    const p = { name: 'Node.js', markers: ['package.json'], generated: ['dist!action.yml'] };
    expect(['', 'node', 'PACKAGE', 'action', 'unless', 'rust'].map((f) => projectPasses(p, f))).toEqual([
      true, true, true, true, false, false,
    ]);
    expect(['', 'a\nb\nc\nd', 'x\n'.repeat(20)].map(editorRows)).toEqual([5, 5, 14]);
  });
});

describe('the what-syncs view', () => {
  it('shows the quick scan, then the measured one, and drops answers meant for another folder', async () => {
    const commands = fakeCommands({ scan_folder: () => undefined, rules: () => '', builtin_rules: () => undefined });
    host.invoke = commands.invoke;
    const v = render(<WhatSyncsView {...props()} />);
    expect(v.$('.empty')!.textContent).toBe('Scanning A…');
    const [quick, measured] = commands.of('scan_folder');
    expect([quick.args, measured.args]).toEqual([
      { folder: '/home/me/A', measure: false },
      { folder: '/home/me/A', measure: true },
    ]);
    quick.resolve(sampleReport(false));
    await settle();
    expect(v.text()).toContain('4,212 folders; measuring');
    expect(v.text()).not.toContain('Biggest skipped folders');
    expect(v.button('Rescan')!.disabled).toBe(true);
    measured.resolve(sampleReport(true));
    await settle();
    expect(v.text()).toContain('(8.2% of this folder is real work)');
    expect(v.text()).toContain('Biggest skipped folders');
    expect(v.text()).toContain('Scanned 695,025 files in 34.8s.');
    expect(v.button('Rescan')!.disabled).toBe(false);

    // Another folder while its scans run: the first folder's late answers are dropped.
    await click(v.button('Rescan'));
    v.rerender(<WhatSyncsView {...props(folderB)} />);
    const scans = commands.of('scan_folder');
    for (const c of scans.filter((c) => c.args.folder === '/home/me/A')) c.resolve(sampleReport(true));
    await settle();
    expect(v.$('.empty')!.textContent).toBe('Scanning B…');
    // A quick answer that comes after the measured one changes nothing.
    const forB = scans.filter((c) => c.args.folder === '/home/me/B');
    forB[1].resolve({ ...sampleReport(true), seconds: 1 });
    forB[0].resolve(sampleReport(false));
    await settle();
    expect(v.text()).toContain('Scanned 695,025 files in 1.0s.');
    v.unmount();
  });

  it('asks whether a path syncs, saves rules with a rescan, and keeps a refused text', async () => {
    let refuse = true;
    const commands = fakeCommands({
      scan_folder: () => sampleReport(true),
      rules: () => 'build/\n',
      builtin_rules: () => ({ projects: [{ name: 'Rust', markers: ['Cargo.toml'], generated: ['target'] }], anywhere: ['node_modules'], signatures: [], clutter: [] }),
      explain_path: () => ({ syncs: false, reason: 'Rust build output (target)', at: 'target', exists: true }),
      save_rules: () => (refuse ? { __fail: 'line 2: unclosed [ in pattern' } : null),
    });
    host.invoke = commands.invoke;
    const v = render(<WhatSyncsView {...props()} />);
    await settle();
    const question = v.$('.filterbar input')!;
    expect(v.button('Check')!.disabled).toBe(true);
    await type(question, ' target/debug/app ');
    await press(question, 'Enter');
    expect(commands.of('explain_path')[0].args).toEqual({ folder: '/home/me/A', path: 'target/debug/app' });
    expect(v.$('.filterbar .tone-warn')!.textContent).toBe('Skipped: Rust build output (target) (inside target)');
    await type(question, 'target/debug/ap');
    expect(v.$('.filterbar .tone-warn')).toBeNull();

    const editor = v.$('textarea') as HTMLTextAreaElement;
    expect(editor.value).toBe('build/\n');
    expect(v.button('Save')!.disabled).toBe(true);
    await type(editor, 'build/\n[bad\n');
    await click(v.button('Save'));
    expect(commands.of('save_rules')[0].args).toEqual({ folder: '/home/me/A', text: 'build/\n[bad\n' });
    expect(v.$('.actions .tone-bad')!.textContent).toBe('line 2: unclosed [ in pattern');
    expect(editor.value).toBe('build/\n[bad\n');
    const scansBefore = commands.of('scan_folder').length;
    refuse = false;
    await type(editor, 'build/\n*.bak\n');
    expect(v.$('.actions .tone-bad')).toBeNull();
    await click(v.button('Save'));
    expect(v.$('.toast')!.textContent).toBe('Rules saved; they apply on every computer');
    expect(commands.of('scan_folder').length).toBe(scansBefore + 2);
    expect(v.button('Save')!.disabled).toBe(true);

    // The extra rows go while the built-in table is filtered; the count stays.
    expect(v.$$('tbody tr').filter((r) => r.textContent?.startsWith('anywhere'))).toHaveLength(1);
    await type(v.$('.section input'), 'cargo');
    expect(v.$$('tbody tr').filter((r) => r.textContent?.startsWith('anywhere'))).toHaveLength(0);
    expect(v.text()).toContain('1 kinds of project');
    v.unmount();
  });
});
