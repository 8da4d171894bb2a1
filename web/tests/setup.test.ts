// The set-up wizard in headless Chromium. A stand-in for the program's bridge answers every
// command from the built mock backend and records what the page sent; dialogs answer the path
// the test gives, and a code the test calls wrong is refused as the program refuses it.
import { mkdir, readdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium, serveDist } from './support/chromium.mjs';

const DIST = resolve(process.env.KESTRUNE_PAGE_DIST ?? 'dist');
const ARTIFACTS = resolve(process.env.KESTRUNE_PAGE_ARTIFACTS ?? 'screenshots');
const KEY = 'K7M2Q-9XD4H-TR3WB-N8FJC-6PVA1-ZE5GK-Y2SQM-H7D9X-R4TBN-C3WFJ-8QV6P';

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Awaited<ReturnType<typeof launchChromium>>;
let context: BrowserContext;
let mockUrl: string;

beforeAll(async () => {
  await mkdir(ARTIFACTS, { recursive: true });
  server = await serveDist(DIST);
  browser = await launchChromium();
  context = browser.context;
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const mock = (await readdir(join(DIST, 'assets'))).find((n) => n.startsWith('mock-') && n.endsWith('.js'));
  mockUrl = `${server.url}assets/${mock}`;
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Sent {
  command: string;
  args: Record<string, unknown>;
}

async function open(query: string) {
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  // Given as text: the test's own transform would rewrite a function's import() for Node.
  await page.addInitScript({
    content: `(() => {
      const sent = [];
      window.__sent = sent;
      window.__pick = null;
      window.__KESTRUNE_HOST__ = {
        invoke: async (command, args) => {
          sent.push({ command, args: JSON.parse(JSON.stringify(args)) });
          if (command === 'window_shown') return true;
          if (window.__slow && command === 'overview') await new Promise((r) => setTimeout(r, window.__slow));
          if (command === 'setup_open' && String(args.code).trim() === 'WRONG') throw "that code doesn't open this setup text";
          const { mock } = await import(${JSON.stringify(mockUrl)});
          try {
            return await mock(command, args);
          } catch (e) {
            throw e.message;
          }
        },
        listen: () => undefined,
        open: () => Promise.resolve(window.__pick),
        save: (options) => Promise.resolve(window.__pick ? window.__pick + '/' + options.defaultPath : null),
      };
    })();`,
  });
  await page.goto(server.url + query);
  await page.locator('.setup, .shell').first().waitFor();
  const sent = () => page.evaluate(() => (window as unknown as { __sent: Sent[] }).__sent);
  const of = async (command: string) => (await sent()).filter((s) => s.command === command).map((s) => s.args);
  const pick = (path: string | null) => page.evaluate((p) => ((window as unknown as { __pick: unknown }).__pick = p), path);
  return { page, problems, sent, of, pick };
}

const field = (page: Page, placeholder: string) => page.locator(`[placeholder="${placeholder}"]`);
const button = (page: Page, text: string | RegExp) => page.locator('button', { hasText: text });
const shot = (page: Page, name: string) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: true });

describe('the set-up wizard on the first start', () => {
  it('creates an S3 vault only with a passphrase of 8 characters, and Continue waits for the tick', async () => {
    const { page, problems, sent } = await open('?state=setup');
    await expect(page.locator('.setup h1').textContent()).resolves.toBe('Set up Kestrune');
    await expect(page.locator('.form .segmented button').allTextContents()).resolves.toEqual(['S3-compatible bucket', 'Folder (drive, NAS)']);
    await field(page, 'my-bucket').fill('photos');
    await page.locator('.form input.mono').first().fill('AKIDEXAMPLE');
    await page.locator('.form input[type=password]').first().fill('secret-key');
    await button(page, 'Check vault').click();
    await page.getByText('No vault there yet: a new one will be created.').waitFor();

    const [, pass, again] = await page.locator('.form input[type=password]').all();
    await pass.fill('seven77');
    await again.fill('seven77');
    await page.locator('.check.tone-warn input').check();
    await field(page, '/home/you/Code').fill('/home/you/Photos');
    await page.getByText('At least 8 characters; a few unrelated words work well.').waitFor();
    const start = button(page, 'Create vault and start syncing');
    await expect(start.isDisabled()).resolves.toBe(true);
    await pass.fill('eight888');
    await again.fill('eight888');
    await expect(start.isEnabled()).resolves.toBe(true);
    await shot(page, 'setup-s3-ready');
    await start.click();

    await page.locator('.setup h1', { hasText: 'Save the recovery key' }).waitFor();
    await expect(page.locator('.recovery-key').textContent()).resolves.toBe(KEY);
    // The folder is in the overview now; the screen stays through the next polls all the same.
    const polls = (await sent()).filter((s) => s.command === 'overview').length;
    await page.waitForFunction(
      (n) => (window as unknown as { __sent: Sent[] }).__sent.filter((s) => s.command === 'overview').length > n + 1,
      polls,
    );
    await expect(page.locator('.setup h1').textContent()).resolves.toBe('Save the recovery key');
    const order = (await sent()).map((s) => s.command).filter((c) => ['create_vault', 'add_folder', 'recovery_key'].includes(c));
    expect(order).toEqual(['create_vault', 'add_folder', 'recovery_key']);
    await expect(button(page, 'Continue').isDisabled()).resolves.toBe(true);
    await button(page, /^Copy$/).click();
    await page.getByText('Copied.').waitFor();
    await expect(page.evaluate(() => navigator.clipboard.readText())).resolves.toBe(KEY);
    await expect(button(page, 'Continue').isDisabled()).resolves.toBe(true);
    await shot(page, 'setup-recovery-key');
    await page.locator('.check.tone-warn input').check();
    await button(page, 'Continue').click();
    await page.locator('.shell .toolbar b', { hasText: 'Photos' }).waitFor();
    await expect(page.locator('.tab.active').textContent()).resolves.toBe('Activity');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('marks the endpoint, which the Amazon S3 preset leaves empty, as the AWS one', async () => {
    const { page, problems } = await open('?state=setup');
    await page.locator('.form select').selectOption({ label: 'Amazon S3' });
    const [endpoint, region] = await page.locator('.form label:text-is("Endpoint / region") + .row input').all();
    await expect(endpoint.inputValue()).resolves.toBe('');
    await expect(endpoint.getAttribute('placeholder')).resolves.toBe('(AWS)');
    await expect(region.inputValue()).resolves.toBe('us-east-1');
    await expect(region.getAttribute('placeholder')).resolves.toBeNull();
    await shot(page, 'setup-s3-aws');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('joins an existing folder vault with a recovery key of 55 characters', async () => {
    const { page, problems, of } = await open('?state=setup');
    await button(page, 'Folder (drive, NAS)').click();
    await field(page, '/media/you/Kestrune vault   /mnt/nas/backups/kestrune').fill('/media/you/existing vault');
    await button(page, 'Check vault').click();
    await page.getByText('Vault found: this computer joins it.').waitFor();
    await button(page, 'Use the recovery key').click();
    const key = field(page, 'XXXXX-XXXXX-…');
    await field(page, '/home/you/Code').fill('/home/you/Code');
    await key.fill(KEY.slice(0, -1));
    await expect(button(page, 'Start syncing').isDisabled()).resolves.toBe(true);
    await key.fill(KEY.toLowerCase().replaceAll('-', ' '));
    await button(page, 'Start syncing').click();
    await page.locator('.shell').waitFor();
    expect(await of('add_folder')).toEqual([
      {
        folder: '/home/you/Code',
        storage: { kind: 'folder', path: '/media/you/existing vault' },
        passphrase: '',
        recoveryKey: KEY.toLowerCase().replaceAll('-', ' '),
        deviceName: 'WORKSTATION',
      },
    ]);
    expect(await of('create_vault')).toEqual([]);
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('adding a folder', () => {
  it('picks a vault beside by the folder’s slug, and Cancel returns to the main window', async () => {
    const { page, problems, of, pick } = await open('');
    await button(page, 'Add folder').click();
    await expect(page.locator('.setup h1').textContent()).resolves.toBe('Add a folder');
    await expect(page.locator('.form .segmented .on').textContent()).resolves.toBe('Same storage as another folder');
    await pick('/home/you/Website');
    await page.locator('.form button', { hasText: 'Browse' }).click();
    await page.getByText("Joins kestrune-website on s3.us-west-004.backblazeb2.com: this folder gets what's in it").waitFor();
    await page.locator('.note', { hasText: 'Syncs 6.5 GB in 116,657 files' }).waitFor();
    await shot(page, 'setup-beside');
    await button(page, 'Start syncing').click();
    await page.locator('.shell').waitFor();
    await expect(page.locator('.toolbar select').inputValue()).resolves.toBe('/home/you/Website');
    expect(await of('add_folder_beside')).toEqual([
      {
        from: '/home/you/Projects',
        location: 's3://kestrune-website?endpoint=https://s3.us-west-004.backblazeb2.com&region=us-west-004',
        name: 'Website',
        folder: '/home/you/Website',
        passphrase: '',
        deviceName: 'WORKSTATION',
      },
    ]);

    await button(page, 'Add folder').click();
    await page.locator('button:visible', { hasText: 'Cancel' }).click();
    await page.locator('.shell').waitFor();
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('joining from another computer', () => {
  it('shows a wrong code, and sends the second of two folders as index 1', async () => {
    const { page, problems, of, pick } = await open('?state=setup');
    await button(page, 'From another computer').click();
    await pick('/home/you/Downloads/Kestrune setup.txt');
    await button(page, 'Open file').click();
    await expect.poll(() => page.locator('textarea').inputValue()).toMatch(/^KESTRUNE-SETUP-1:/);
    const code = field(page, 'XXXX-XXXX-XXXX');
    await code.fill('WRONG');
    await button(page, /^Open$/).click();
    await expect(page.locator('.banner.error').textContent()).resolves.toBe("that code doesn't open this setup text");
    await code.fill('7KQ2-M9XD-4HTR');
    await code.press('Enter');
    await page.locator('.form-section', { hasText: 'Folders from LAPTOP' }).waitFor();
    await page.locator('.form .check input').first().uncheck();
    // The overview answers slowly: the wizard's end must not take the old answer for the new state.
    await page.evaluate(() => ((window as unknown as { __slow: number }).__slow = 1000));
    await shot(page, 'setup-join');
    // Once the first answer is in, the waiting spinner never shows again, not even while the
    // overview asked at the wizard's end is on its way.
    await page.evaluate(() => {
      const w = window as unknown as { __spun: boolean };
      w.__spun = false;
      new MutationObserver(() => {
        if (document.querySelector('.empty.face')) w.__spun = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await button(page, 'Start syncing').click();
    await page.locator('.shell .toolbar b', { hasText: 'Notes' }).waitFor();
    await expect(page.evaluate(() => (window as unknown as { __spun: boolean }).__spun)).resolves.toBe(false);
    expect(await of('setup_join')).toEqual([{ folders: [{ index: 1, path: '/home/you/Notes' }], deviceName: 'WORKSTATION' }]);
    expect(problems).toEqual([]);
    await page.close();
  });
});
