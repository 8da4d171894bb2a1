// The README is the only manual, and its texts in double quotes are the window's own words: each
// must appear in what the page shows, so that the manual cannot drift from the window. The page's
// words are its sources under src/, less the tests and the mock's sample data, which the window
// never shows.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const HERE = import.meta.dirname;
const README = join(HERE, '..', '..', 'README.md');
const SOURCES = HERE;

const squeeze = (text: string) => text.replace(/\s+/g, ' ').trim();

/** The texts in double quotes outside code: code blocks and `spans` hold file names and commands. */
function quotedTexts(markdown: string): string[] {
  const prose = markdown.replace(/^```[^\n]*\n[\s\S]*?^```[^\n]*$/gm, '').replace(/`[^`]*`/g, '');
  const quotes = prose.split('"').length - 1;
  if (quotes % 2 !== 0) throw new Error(`an odd number of double quotes (${quotes}) outside code: one is not closed`);
  return [...prose.matchAll(/"([^"]*)"/g)].map((m) => squeeze(m[1]));
}

function pageSources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return entry.name === 'mock' || entry.name === 'test' ? [] : pageSources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

describe('quotedTexts', () => {
  it.each([
    ['plain prose', 'Press "Start syncing", then "Open".', ['Start syncing', 'Open']],
    ['a text wrapped over two lines', 'Press "Create vault and\n  start syncing".', ['Create vault and start syncing']],
    ['quotes inside code spans', 'Run `echo "no"` and press "Yes".', ['Yes']],
    ['quotes inside a code block', 'Press "Yes".\n\n```\nprintf "no"\n```\n', ['Yes']],
  ])('%s', (_name, markdown, texts) => {
    expect(quotedTexts(markdown)).toEqual(texts);
  });

  it('refuses a quote left open', () => {
    expect(() => quotedTexts('Press "Start syncing, then "Open".')).toThrow('one is not closed');
  });
});

describe('README.md', () => {
  it("quotes only texts that the page shows", () => {
    const texts = quotedTexts(readFileSync(README, 'utf8'));
    // The manual walks through the window: far more than a handful of its texts.
    expect(texts.length).toBeGreaterThan(30);
    // JSX text wraps over lines and string literals escape their apostrophes.
    const page = squeeze(pageSources(SOURCES).map((p) => readFileSync(p, 'utf8').replaceAll("\\'", "'")).join('\n'));
    const missing = [...new Set(texts)].filter((t) => !page.includes(t));
    expect(
      missing,
      `README.md quotes texts that the window does not show (no file under web/src has them): ${missing
        .map((t) => `"${t}"`)
        .join(', ')}. Write file names and commands in backticks; quote only the window's own words.`,
    ).toEqual([]);
  });
});
