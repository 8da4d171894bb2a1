// The tabs' views in headless Chromium on the mock backend: each tab filled and empty, the
// filters and the confirmations, and what only a real layout shows. Screenshots go to the
// artifacts folder.
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, serveDist } from './support/chromium.mjs';

const DIST = resolve(process.env.KESTRUNE_PAGE_DIST ?? 'dist');
const ARTIFACTS = resolve(process.env.KESTRUNE_PAGE_ARTIFACTS ?? 'screenshots');

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let context: BrowserContext;

beforeAll(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  server = await serveDist(DIST);
  browser = await launchChromium();
  context = browser.context;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Opened {
  page: Page;
  problems: string[];
  /** The texts of the dialogs the page asked, in order; each is answered by answers' next value. */
  dialogs: string[];
  answers: boolean[];
}

async function open(query = ''): Promise<Opened> {
  const page = await context.newPage();
  const problems: string[] = [];
  const dialogs: string[] = [];
  const answers: boolean[] = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    void (answers.shift() ? d.accept() : d.dismiss());
  });
  await page.goto(server.url + query);
  await page.locator('.shell').waitFor();
  return { page, problems, dialogs, answers };
}

const tab = (page: Page, label: string) => page.locator('.tabs .tab', { hasText: label }).click();
const view = (page: Page) => page.locator('.view');
const toast = async (page: Page) => {
  await page.locator('.toast').waitFor();
  return page.locator('.toast').textContent();
};
const shot = (page: Page, name: string) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });

describe('each tab, filled and empty', () => {
  it.each([
    ['Activity', '.grid tbody tr', ['changed', 'web/src/App.tsx', '3 changes, 40.3 KB new', 'upload: storage: connection reset by peer']],
    ['Folders', '.details', ['kestrune-projects on s3.us-west-004.backblazeb2.com', '4 repositories, 7 changes held back', ', 1 need attention']],
    ['Repositories', '.grid tbody', ['tools/cli', 'BUILDBOX', 'LAPTOP: a rebase is in progress']],
    ['What syncs', '.details', ['6.5 GB in 116,657 files', '(8.2% of this folder is real work)']],
    ['History', '.panes', ['web/src/App.tsx', 'api/old_routes.go', 'Select a file to see its versions.']],
    ['Conflicts', '.grid tbody', ['notes/todo.md', "LAPTOP's", 'Open other']],
    ['Settings', '.details', ['keep old versions of files for', 'Start Kestrune in the system tray when you log in']],
  ])('%s on the first folder', async (label, selector, texts) => {
    const { page, problems } = await open();
    await tab(page, label);
    const part = view(page).locator(selector).first();
    await part.waitFor();
    for (const text of texts) await view(page).getByText(text, { exact: false }).first().waitFor();
    await shot(page, `tab-${label.replace(' ', '-').toLowerCase()}`);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['Repositories', 'No git repositories in Notes yet.  Clone one into it and it shows up here.'],
    ['History', 'No file was edited or deleted in the last 30 days.'],
    ['Conflicts', 'No conflicts. Every file has one version.'],
  ])('%s on a quiet folder', async (label, text) => {
    const { page, problems } = await open();
    await page.locator('.toolbar select').selectOption('/data/Notes');
    await tab(page, label);
    const empty = view(page).locator('.empty', { hasText: text.slice(0, 20) });
    await empty.waitFor();
    await expect(empty.textContent()).resolves.toBe(text);
    await shot(page, `empty-${label.toLowerCase()}`);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('the activity filters', () => {
  it('keep what the table of cases says', async () => {
    const { page, problems } = await open();
    const count = page.locator('.filterbar .faint.nowrap');
    await expect.poll(() => count.textContent()).toBe('18 of 19');
    const cases: [string, string, boolean, string][] = [
      ['', 'all', true, '19 of 19'],
      ['', 'changes', false, '11 of 19'],
      ['', 'git', false, '2 of 19'],
      ['', 'problems', false, '4 of 19'],
      ['laptop', 'all', false, '7 of 19'],
      ['conf', 'all', false, '1 of 19'],
      ['changed', 'all', false, '0 of 19'],
    ];
    for (const [text, filter, bookkeeping, shown] of cases) {
      await page.locator('.filterbar input').first().fill(text);
      await page.locator('.filterbar select').selectOption(filter);
      await page.locator('.filterbar input[type=checkbox]').setChecked(bookkeeping);
      await expect.poll(() => count.textContent(), { message: `${text} ${filter} ${bookkeeping}` }).toBe(shown);
    }
    await expect(view(page).locator('.empty').textContent()).resolves.toBe('Nothing matches the filter.');
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('actions and their toasts', () => {
  it('folders: rename, pause, a copy to the end, and stop syncing only once confirmed', async () => {
    const { page, problems, dialogs, answers } = await open();
    await tab(page, 'Folders');
    await page.locator('.details input').fill('DESK');
    await page.locator('.details button', { hasText: 'Rename' }).click();
    await expect(toast(page)).resolves.toBe('Renamed');
    await page.locator('.statusbar .right', { hasText: 'DESK' }).waitFor();
    await page.locator('.actions button', { hasText: 'Pause' }).click();
    await page.locator('.toast', { hasText: 'Paused' }).waitFor();
    await page.locator('.actions button', { hasText: 'Resume' }).waitFor();

    await page.locator('.actions button', { hasText: 'Download a copy…' }).click();
    await page.locator('.details input[placeholder="an empty folder, not inside a synced one"]').fill('/tmp/copy');
    await page.locator('.actions button', { hasText: 'Download' }).last().click();
    await page.locator('.details .tone-ok', { hasText: '1,200 of 1,200 files, 400 MB of 410 MB: done' }).waitFor();
    await page.locator('.details button', { hasText: 'Open' }).waitFor();
    await shot(page, 'folders-copy-done');

    answers.push(false);
    await page.locator('.actions button', { hasText: 'Stop syncing' }).click();
    await expect.poll(() => dialogs).toEqual(['Stop syncing \u2068Projects\u2069?\n\nThe files stay on this computer, and the vault keeps its copy.']);
    await expect(page.locator('.grid tbody tr').count()).resolves.toBe(2);
    answers.push(true);
    await page.locator('.actions button', { hasText: 'Stop syncing' }).click();
    await page.locator('.toolbar b', { hasText: 'Notes' }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });

  it('conflicts and history: keep a version, restore over and beside', async () => {
    const { page, problems } = await open();
    await tab(page, 'Conflicts');
    await page.locator('.grid tbody tr').first().locator('button', { hasText: "LAPTOP's" }).click();
    await expect(toast(page)).resolves.toBe("Kept LAPTOP's \u2068todo.md\u2069; the other is in the Trash");
    await expect.poll(() => page.locator('.grid tbody tr').count()).toBe(1);
    await page.locator('.tab', { hasText: 'Conflicts' }).locator('.count', { hasText: '1' }).waitFor();

    await tab(page, 'History');
    await page.locator('.panes tbody tr', { hasText: 'api/handlers/auth.go' }).click();
    const versions = page.locator('.panes > div').last();
    await versions.locator('tbody tr').nth(2).waitFor();
    await versions.locator('tbody tr').nth(1).locator('button', { hasText: 'Copy' }).click();
    await expect(toast(page)).resolves.toBe('Restored beside it as auth (version from 2026-11-03 091233Z).go');
    await versions.locator('tbody tr').nth(1).locator('button', { hasText: 'Restore' }).click();
    await page.locator('.toast', { hasText: /^Restored auth\.go to the version from / }).waitFor();
    await shot(page, 'history-restored');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('settings: the retention, 0 only once confirmed, and the setup text copied on Copy', async () => {
    const { page, problems, dialogs, answers } = await open();
    await tab(page, 'Settings');
    const days = page.locator('input.num');
    await expect.poll(() => days.inputValue()).toBe('30');
    const save = page.locator('.details button', { hasText: /^Save$/ });
    await days.fill('45');
    await save.click();
    await expect(toast(page)).resolves.toBe('Old versions are kept 45 days');
    answers.push(false);
    await days.fill('0');
    await save.click();
    await expect.poll(() => dialogs.length).toBe(1);
    expect(dialogs[0]).toMatch(/^Turn version history off\?/);
    answers.push(true);
    await days.press('Enter');
    await page.locator('.toast', { hasText: 'Version history off' }).waitFor();
    await tab(page, 'History');
    await page.locator('.filterbar', { hasText: 'last 0 days' }).waitFor();

    await tab(page, 'Settings');
    await page.locator('.details button', { hasText: 'Create setup text' }).click();
    await page.locator('.recovery-key', { hasText: '7KQ2-M9XD-4HTR' }).waitFor();
    await page.locator('.details button', { hasText: /^Copy$/ }).click();
    await page.locator('.toast', { hasText: 'Setup text copied' }).waitFor();
    await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toMatch(/^KESTRUNE-SETUP-1:[0-9a-f]{540}$/);
    await shot(page, 'settings-setup-text');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('what syncs: a path question and a rules save that rescans', async () => {
    const { page, problems } = await open();
    await tab(page, 'What syncs');
    const question = page.locator('.filterbar input');
    await question.fill('web\\node_modules\\react\\index.js');
    await question.press('Enter');
    await expect(page.locator('.filterbar .tone-warn').textContent()).resolves.toBe(
      'Skipped: node_modules is generated wherever it appears (inside web/node_modules)',
    );
    await question.fill('missing.txt');
    await page.locator('.filterbar button', { hasText: 'Check' }).click();
    await page.locator('.filterbar .faint', { hasText: 'No such file in this folder.' }).waitFor();
    await page.locator('.hint', { hasText: 'Scanned 695,025 files in 34.8s.' }).waitFor();
    await page.locator('textarea').fill('*.bak\n');
    await page.locator('.actions button', { hasText: 'Save' }).click();
    await expect(toast(page)).resolves.toBe('Rules saved; they apply on every computer');
    // The rescan that follows starts from the quick answer.
    await page.locator('.details', { hasText: 'measuring' }).waitFor();
    await page.locator('.hint', { hasText: 'Scanned' }).waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('the layout', () => {
  it('fits the conflict buttons in their column, and stacks the report tables in a narrow window', async () => {
    const { page, problems } = await open();
    await tab(page, 'Conflicts');
    const cell = page.locator('.grid tbody tr').first().locator('td').last();
    await cell.waitFor();
    const fits = await cell.evaluate((td) => {
      const row = td.firstElementChild as HTMLElement;
      return row.scrollWidth <= td.clientWidth;
    });
    expect(fits).toBe(true);

    await tab(page, 'What syncs');
    await page.locator('.split').waitFor();
    const columns = () =>
      page.locator('.split > *').evaluateAll((els) => new Set(els.map((el) => el.getBoundingClientRect().top)).size);
    await expect(columns()).resolves.toBe(1);
    await page.setViewportSize({ width: 740, height: 740 });
    await expect(columns()).resolves.toBe(2);
    await shot(page, 'what-syncs-narrow');
    expect(problems).toEqual([]);
    await page.close();
  });
});
