// The web page's two figures:
//   page_js_gzip_kb       every JavaScript file of the built page, gzipped at level 9, summed
//   page_first_render_ms  headless Chromium on the mock backend, from the start of navigation to
//                         the first frame that holds the main view (median of 11 loads after one
//                         to warm up; KESTRUNE_BENCH_SHORT=1: one load after the warm-up)
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const [dist, web] = process.argv.slice(2);
if (!dist || !web) {
  console.error('usage: page_bench.mjs DIST WEB_FOLDER');
  process.exit(2);
}
const { launchChromium, serveDist } = await import(pathToFileURL(join(web, 'tests/support/chromium.mjs')).href);

const assets = join(dist, 'assets');
let gzipped = 0;
for (const name of (await readdir(assets)).filter((n) => n.endsWith('.js'))) {
  gzipped += gzipSync(await readFile(join(assets, name)), { level: 9 }).length;
}

const server = await serveDist(dist);
const browser = await launchChromium();
const times = [];
try {
  // The window's one page, in the foreground, loaded again for every run.
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.addInitScript(() => {
    const watch = new MutationObserver(() => {
      if (!document.querySelector('.shell')) return;
      watch.disconnect();
      requestAnimationFrame(() => {
        window.__drawnMs = performance.now();
      });
    });
    watch.observe(document, { childList: true, subtree: true });
  });
  const loads = ['', '0'].includes(process.env.KESTRUNE_BENCH_SHORT ?? '') ? 12 : 2;
  for (let run = 0; run < loads; run++) {
    await page.goto(server.url);
    await page.waitForFunction(() => window.__drawnMs !== undefined);
    const ms = await page.evaluate(() => window.__drawnMs);
    if (run > 0) times.push(ms);
  }
} finally {
  await browser.close();
  await server.close();
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];

console.log(`page_js_gzip_kb: ${(gzipped / 1024).toFixed(1)} KB`);
console.log(`page_first_render_ms: ${median.toFixed(1)} ms`);
