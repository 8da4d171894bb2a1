// The built page in headless Chromium: on the mock backend as the development server runs it,
// and inside a stand-in for the program's injected bridge. Screenshots go to the artifacts folder.
import { mkdir } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sampleFolder } from '../src/mock/samples';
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
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

interface Opened {
  page: Page;
  /** Console errors, uncaught exceptions and policy violations seen so far. */
  problems: string[];
  /** The addresses the page asked for. */
  requests: string[];
}

async function open(query = '', scheme: 'light' | 'dark' = 'light', setup?: (page: Page) => Promise<unknown>) {
  const page = await context.newPage();
  const problems: string[] = [];
  const requests: string[] = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) => console.error(`policy: ${e.violatedDirective}`)),
  );
  await page.emulateMedia({ colorScheme: scheme });
  if (setup) await setup(page);
  await page.goto(server.url + query);
  return { page, problems, requests } satisfies Opened;
}

async function shot(page: Page, name: string) {
  await page.waitForFunction(() => Array.from(document.images).every((img) => img.complete && img.naturalWidth > 0));
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

async function tabs(page: Page) {
  return page.locator('.tabs .tab').evaluateAll((els) =>
    els.map((el) => {
      const badge = el.querySelector('.count');
      return [el.childNodes[0].textContent, badge ? `${badge.className}:${badge.textContent}` : null];
    }),
  );
}

describe('on the mock backend', () => {
  it('shows the main view: toolbar, seven tabs with badges, and the status bar', async () => {
    const { page, problems } = await open();
    await page.locator('.shell').waitFor();
    await expect(page.locator('.demo-note').textContent()).resolves.toContain('not connected to Kestrune');
    await expect(page.title()).resolves.toBe('Kestrune');

    const chooser = page.locator('.toolbar select');
    await expect(chooser.locator('option').allTextContents()).resolves.toEqual(['Projects', 'Notes']);
    await expect(chooser.getAttribute('title')).resolves.toBe('/home/you/Projects');
    await expect(page.locator('.toolbar .dot.syncing').getAttribute('title')).resolves.toBe('Syncing');
    await expect(page.locator('.toolbar button').allTextContents()).resolves.toEqual(['Pause', 'Open', 'Add folder']);
    await expect(page.locator('.toolbar button', { hasText: 'Open' }).getAttribute('title')).resolves.toBe(
      'Show in file manager',
    );

    await expect(tabs(page)).resolves.toEqual([
      ['Activity', null],
      ['Folders', null],
      ['Repositories', 'count warn:4'],
      ['What syncs', null],
      ['History', null],
      ['Conflicts', 'count alert:2'],
      ['Settings', null],
    ]);
    await expect(page.locator('.tab.active').textContent()).resolves.toBe('Activity');

    await expect(page.locator('.statusbar > *').allTextContents()).resolves.toEqual([
      'Syncing',
      '3 changes settling',
      '↑ 12 files · 3.4 MB',
      '↓ 2 changes',
      '116,657 files · 6.5 GB · vault 3.1 GB · WORKSTATION',
    ]);
    await shot(page, 'main-light');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('flags a folder in error and the places held back while busy', async () => {
    const { page, problems } = await open('?sync=error&busy=1');
    await page.locator('.shell').waitFor();
    await expect(tabs(page)).resolves.toContainEqual(['Folders', 'count alert:!']);
    const state = page.locator('.toolbar span[title]').first();
    await expect(state.textContent()).resolves.toBe('Error');
    await expect(state.getAttribute('title')).resolves.toBe('storage: connection reset by peer');
    const busy = page.locator('.statusbar .tone-warn');
    await expect(busy.textContent()).resolves.toBe('busy: web');
    await expect(busy.getAttribute('title')).resolves.toBe('Changing fast (a build or checkout); waiting until quiet');
    await expect(page.locator('.statusbar .dot.error').count()).resolves.toBe(1);
    await shot(page, 'main-error-busy');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('switches folders and tabs, pauses and resumes, and comes back from an add request unchanged', async () => {
    const { page, problems } = await open();
    await page.locator('.shell').waitFor();
    await page.locator('.toolbar select').selectOption('/data/Notes');
    await expect(page.locator('.statusbar .right').textContent()).resolves.toBe('8,211 files · 412 MB · vault 220 MB · WORKSTATION');
    // The Repositories badge follows the selected folder; Conflicts counts every folder.
    await expect(tabs(page)).resolves.toContainEqual(['Repositories', 'count:1']);
    await expect(tabs(page)).resolves.toContainEqual(['Conflicts', 'count alert:2']);

    await page.locator('.tab', { hasText: 'Settings' }).click();
    await expect(page.locator('.tab.active').textContent()).resolves.toBe('Settings');
    await expect(page.locator('.view .section').first().textContent()).resolves.toBe('Vault of Notes');

    await page.locator('.toolbar button', { hasText: 'Pause' }).click();
    const resume = page.locator('.toolbar button', { hasText: 'Resume' });
    await resume.waitFor();
    await expect(resume.getAttribute('title')).resolves.toBe('Resume syncing this folder');
    await expect(page.locator('.toolbar .dot.paused').count()).resolves.toBe(1);
    await resume.click();
    await page.locator('.toolbar button', { hasText: 'Pause' }).waitFor();

    await page.locator('.toolbar button', { hasText: 'Add folder' }).click();
    await expect(page.locator('.setup h1').textContent()).resolves.toBe('Add a folder');
    await shot(page, 'add-folder');
    await page.locator('.setup button:visible', { hasText: 'Cancel' }).click();
    await page.locator('.shell').waitFor();
    await expect(page.locator('.toolbar select').inputValue()).resolves.toBe('/data/Notes');
    await expect(page.locator('.tab.active').textContent()).resolves.toBe('Settings');
    expect(problems).toEqual([]);
    await page.close();
  });

  it('with no folder shows only the set-up wizard, which cannot be left', async () => {
    const { page, problems } = await open('?state=setup');
    await page.locator('.setup').waitFor();
    await expect(page.locator('.setup h1').textContent()).resolves.toBe('Set up Kestrune');
    await expect(page.locator('.setup button', { hasText: 'Cancel' }).count()).resolves.toBe(0);
    await expect(page.locator('.shell, .toolbar, .statusbar').count()).resolves.toBe(0);
    await shot(page, 'setup');
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['light', { bg: 'rgb(255, 255, 255)', text: 'rgb(29, 29, 34)', panel: 'rgb(245, 245, 247)', accent: 'rgb(37, 99, 214)', scheme: 'light' }],
    ['dark', { bg: 'rgb(27, 27, 31)', text: 'rgb(230, 230, 234)', panel: 'rgb(35, 35, 40)', accent: 'rgb(77, 139, 240)', scheme: 'dark' }],
  ] as const)('follows the desktop’s %s scheme', async (scheme, colours) => {
    const { page, problems } = await open('', scheme);
    await page.locator('.shell').waitFor();
    const seen = await page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return {
        bg: style('body').backgroundColor,
        text: style('body').color,
        panel: style('.toolbar').backgroundColor,
        accent: style('.tab.active').borderBottomColor,
        scheme: style(':root').colorScheme,
        alertText: style('.count.alert').color,
      };
    });
    expect(seen).toEqual({ ...colours, alertText: 'rgb(255, 255, 255)' });
    await shot(page, `main-${scheme}`);
    expect(problems).toEqual([]);
    await page.close();
  });
});

// A stand-in for the program: the global the desktop host injects, answering from fixed data.
// Events reach the page through window.__emit.
function injectHost(page: Page, overview: object, update: object) {
  return page.addInitScript(
    ({ overview, update }) => {
      const w = window as unknown as Record<string, unknown>;
      const calls: string[] = [];
      const listeners: Record<string, ((payload: unknown) => void)[]> = {};
      w.__calls = calls;
      w.__emit = (event: string, payload: unknown) => (listeners[event] ?? []).forEach((h) => h(payload));
      w.__KESTRUNE_HOST__ = {
        invoke: (command: string) => {
          calls.push(command);
          if (command === 'window_shown') return Promise.resolve(false);
          if (command === 'overview') return overview ? Promise.resolve(overview) : new Promise(() => undefined);
          if (command === 'update_status') return Promise.resolve(update);
          if (command === 'update_install') return Promise.reject('no update is ready');
          return Promise.resolve(null);
        },
        listen: (event: string, handler: (payload: unknown) => void) => {
          (listeners[event] ??= []).push(handler);
        },
        open: () => Promise.resolve(null),
        save: () => Promise.resolve(null),
      };
    },
    { overview, update },
  );
}

const ONE_FOLDER = {
  state: 'synced',
  folders: [{ ...sampleFolder('/home/me/Code', 'Code', '', null), trackedFiles: 1, trackedBytes: 2048 }],
};
const READY = { canUpdate: true, whyNot: null, current: '0.1.1', checkedMs: 0, checking: false, available: '0.2.0', notes: '', ready: true, error: null, auto: true };

describe('inside the program', () => {
  it('talks only to the injected bridge, never loads the mock, and polls only while the window is shown', async () => {
    const { page, problems, requests } = await open('', 'light', (p) => injectHost(p, ONE_FOLDER, READY));
    await page.locator('.shell').waitFor();
    await expect(page.locator('.demo-note').count()).resolves.toBe(0);
    // One folder: its name in place of a drop-down.
    await expect(page.locator('.toolbar select').count()).resolves.toBe(0);
    await expect(page.locator('.toolbar b').textContent()).resolves.toBe('Code');
    // An idle folder: the overall state and the totals, without vault or device.
    await expect(page.locator('.statusbar > *').allTextContents()).resolves.toEqual(['Up to date', '1 files · 2.0 KB']);

    const update = page.locator('.toolbar .btn.primary');
    await expect(update.textContent()).resolves.toBe('Restart to update');
    await expect(update.getAttribute('title')).resolves.toBe('Kestrune 0.2.0 is downloaded. Kestrune restarts to install it.');
    await update.click();
    await expect(page.locator('.toolbar .tone-bad').textContent()).resolves.toBe('no update is ready');
    await shot(page, 'in-program');

    // Hidden (the start-up answer said so): nothing but the first loads.
    await page.waitForTimeout(2000);
    const calls = () => page.evaluate(() => (window as unknown as { __calls: string[] }).__calls);
    const count = (list: string[], command: string) => list.filter((c) => c === command).length;
    expect(count(await calls(), 'overview')).toBe(1);

    await page.evaluate(() => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit('window-shown', true));
    await page.waitForFunction(
      () => (window as unknown as { __calls: string[] }).__calls.filter((c) => c === 'overview').length >= 2,
    );
    expect(requests.filter((url) => url.includes('/assets/'))).not.toHaveLength(0);
    expect(requests.filter((url) => url.includes('mock'))).toEqual([]);
    expect((await calls()).every((c) => ['window_shown', 'overview', 'update_status', 'update_install', 'activity'].includes(c))).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('waits with a spinner until the first overview answers', async () => {
    const { page, problems } = await open('', 'light', (p) => injectHost(p, null as unknown as object, READY));
    await page.locator('.empty .spin').waitFor();
    await expect(page.locator('.shell, .setup').count()).resolves.toBe(0);
    await shot(page, 'waiting');
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('the built files', () => {
  it('hold no inline script or style, so the program’s policy admits them', async () => {
    const { readFile } = await import('node:fs/promises');
    const html = await readFile(join(DIST, 'index.html'), 'utf8');
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|style=/);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/);
    expect(html).toMatch(/<link rel="icon" type="image\/png" href="\/assets\/logo-[^"]+\.png"/);
  });
});
