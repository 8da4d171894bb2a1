import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ViewProps } from '../app/viewProps';
import {
  api,
  formatBytes,
  formatCount,
  joinPath,
  RefreshCw,
  Search,
  Spinner,
  useAction,
  useToast,
} from '../core';
import type { BuiltinRules, NotSyncedReport, PathExplanation, ReasonRow, SkippedItem } from '../core';

/** How much of the folder's bytes sync, with one decimal; 0.0 for an empty folder. */
export function realWorkShare(r: NotSyncedReport): string {
  const total = r.synced.bytes + r.skipped.bytes;
  return (total === 0 ? 0 : (r.synced.bytes / total) * 100).toFixed(1);
}

export function markerText(marker: string): string {
  if (marker.startsWith('@')) return `inside ${marker.slice(1)}`;
  if (marker.endsWith('/')) return `${marker.slice(0, -1)} folder`;
  return marker;
}

export function generatedText(entry: string): string {
  const bang = entry.indexOf('!');
  if (bang < 0) return entry;
  return `${entry.slice(0, bang)} (unless ${entry.slice(bang + 1).split('|').join(' or ')} is beside it)`;
}

export interface PathAnswerValue extends PathExplanation {
  /** The trimmed question. */
  asked: string;
}

/** What the answer to "Does this path sync?" reads, and its colour. */
export function pathAnswerText(a: PathAnswerValue): { text: string; tone: string } {
  if (!a.exists) return { text: 'No such file in this folder.', tone: 'faint' };
  if (a.syncs) return { text: 'Syncs.', tone: 'tone-ok' };
  const inside = a.at && a.at !== a.asked.replaceAll('\\', '/') ? ` (inside ${a.at})` : '';
  return { text: `Skipped: ${a.reason ?? ''}${inside}`, tone: 'tone-warn' };
}

export function projectPasses(p: BuiltinRules['projects'][number], filter: string): boolean {
  const needle = filter.trim().toLowerCase();
  if (needle === '') return true;
  const has = (s: string) => s.toLowerCase().includes(needle);
  return has(p.name) || p.markers.some(has) || p.generated.some(has);
}

/** Rows of the rule-file editor: one more than the text's lines, between 5 and 14. */
export function editorRows(text: string): number {
  return Math.min(14, Math.max(5, text.split('\n').length + 1));
}

/**
 * The quick and the measured scan of one folder, sent together. Only the answers to the latest
 * start count: a start, a change of folder and closing the view make every earlier answer stale.
 */
function useScan(folder: string) {
  const [report, setReport] = useState<NotSyncedReport | null>(null);
  const [measuring, setMeasuring] = useState(false);
  const generation = useRef(0);

  const run = useCallback(() => {
    const gen = ++generation.current;
    const current = () => gen === generation.current;
    setReport(null);
    setMeasuring(true);
    let measured = false;
    api.scanFolder(folder, false).then(
      (r) => {
        if (current() && !measured) setReport(r);
      },
      () => undefined,
    );
    api.scanFolder(folder, true).then(
      (r) => {
        if (!current()) return;
        measured = true;
        setReport(r);
        setMeasuring(false);
      },
      () => {
        if (current()) setMeasuring(false);
      },
    );
  }, [folder]);

  useEffect(() => {
    run();
    return () => {
      generation.current++;
    };
  }, [run]);

  return { report, measuring, run };
}

export function WhatSyncsView({ folder }: ViewProps) {
  const path = folder.path;
  const scan = useScan(path);
  const [question, setQuestion] = useState('');
  const [answer, setAnswer] = useState<PathAnswerValue | null>(null);
  const asked = useRef(0);

  // A question for another folder would be answered for the wrong one.
  useEffect(() => setAnswer(null), [path]);

  const ask = () => {
    const q = question.trim();
    if (q === '') return;
    const n = ++asked.current;
    api.explainPath(path, q).then(
      (a) => {
        if (n === asked.current) setAnswer({ ...a, asked: q });
      },
      () => undefined,
    );
  };
  const reveal = (relative: string) => api.revealPath(joinPath(path, relative)).catch(() => undefined);
  const r = scan.report;

  return (
    <>
      <div className="filterbar">
        <Search size={13} className="faint" />
        <input
          className="input mono grow"
          style={{ maxWidth: 420 }}
          placeholder="Does this path sync?  web/node_modules/react/index.js"
          spellCheck={false}
          value={question}
          onChange={(e) => {
            setQuestion(e.target.value);
            asked.current++;
            setAnswer(null);
          }}
          onKeyDown={(e) => e.key === 'Enter' && ask()}
        />
        <button className="btn" disabled={question.trim() === ''} onClick={ask}>
          Check
        </button>
        {answer && <PathAnswer answer={answer} />}
        <span className="grow" />
        <button className="btn flat" title="Scan again" disabled={scan.measuring} onClick={scan.run}>
          <RefreshCw size={13} className={scan.measuring ? 'spin' : undefined} />
          Rescan
        </button>
      </div>
      {r === null ? (
        <div className="empty row">
          <Spinner size={14} />
          Scanning {folder.name}…
        </div>
      ) : (
        <>
          <div className="details">
            <span className="k">Syncs</span>
            <span className="v">
              <b>{formatBytes(r.synced.bytes)}</b> in {formatCount(r.synced.files)} files
            </span>
            <span className="k">Skips</span>
            {r.measured ? (
              <span className="v">
                <b>{formatBytes(r.skipped.bytes)}</b> in {formatCount(r.skipped.files)} files,{' '}
                {formatCount(r.skippedFolders)} folders{' '}
                <span className="faint">({realWorkShare(r)}% of this folder is real work)</span>
              </span>
            ) : (
              <span className="v faint row">
                {formatCount(r.skippedFolders)} folders; measuring <Spinner size={11} />
              </span>
            )}
            <span className="k">Rules</span>
            <span className="v dim">
              your rules below first, then each project's .gitignore and the built-in knowledge of what tools generate
              (listed below your rules).
            </span>
          </div>
        </>
      )}
      <RulesEditor key={path} folder={path} onSaved={scan.run} />
      {r !== null && <ReportTables report={r} reveal={reveal} />}
    </>
  );
}

function PathAnswer({ answer }: { answer: PathAnswerValue }) {
  const { text, tone } = pathAnswerText(answer);
  const skipped = !answer.syncs && answer.exists;
  return (
    <span className={`${tone} ellipsis selectable`} title={skipped ? text.slice('Skipped: '.length) : undefined}>
      {text}
    </span>
  );
}

const Bar = ({ share, muted }: { share: number; muted?: boolean }) => (
  <div className={muted ? 'meter muted' : 'meter'}>
    <div style={{ width: `${Math.max(0, Math.min(1, share)) * 100}%` }} />
  </div>
);

function ReportTables({ report: r, reveal }: { report: NotSyncedReport; reveal: (path: string) => void }) {
  const largest = Math.max(1, ...r.reasons.map((row) => row.skipped.bytes));
  const folderShare = (row: ReasonRow) => row.synced.bytes / (row.synced.bytes + row.skipped.bytes || 1);
  return (
    <>
      <div className="split">
        <div>
          <div className="section">Skipped, by rule</div>
          <table className="grid">
            <colgroup>
              <col />
              <col style={{ width: 90 }} />
              <col style={{ width: 80 }} />
              <col style={{ width: 70 }} />
            </colgroup>
            <thead>
              <tr>
                <th>Rule</th>
                <th className="num">Files</th>
                <th className="num">Size</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {r.reasons.map((row, i) => (
                <tr key={i}>
                  <td title={row.label}>{row.label}</td>
                  <td className="num">{formatCount(row.skipped.files)}</td>
                  <td className="num">{r.measured ? formatBytes(row.skipped.bytes) : ''}</td>
                  <td>
                    <Bar share={row.skipped.bytes / largest} muted />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        <div>
          <div className="section">By top-level folder</div>
          <table className="grid">
            <colgroup>
              <col />
              <col style={{ width: 80 }} />
              <col style={{ width: 80 }} />
              <col style={{ width: 70 }} />
            </colgroup>
            <thead>
              <tr>
                <th>Folder</th>
                <th className="num">Synced</th>
                <th className="num">Skipped</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {r.folders.map((row, i) => (
                <tr key={i}>
                  <td className="mono" title={row.label}>
                    {row.label}
                  </td>
                  <td className="num">{formatBytes(row.synced.bytes)}</td>
                  <td className="num dim">{r.measured ? formatBytes(row.skipped.bytes) : ''}</td>
                  <td>
                    <Bar share={folderShare(row)} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </div>
      {r.measured && r.biggestSkipped.length > 0 && (
        <>
          <div className="section">Biggest skipped folders</div>
          <ItemTable
            items={r.biggestSkipped}
            reveal={reveal}
            columns={[
              ['Rule', 200, (it) => <span className="dim">{it.label}</span>],
              ['Files', 90, (it) => formatCount(it.files)],
              ['Size', 80, (it) => formatBytes(it.bytes)],
            ]}
          />
        </>
      )}
      {r.suspects.length > 0 && (
        <>
          <div className="section">
            <span>
              Synced, but worth a look{' '}
              <span className="faint normal">
                large files and binaries outside build folders; skip one with .kestruneignore
              </span>
            </span>
          </div>
          <ItemTable
            items={r.suspects}
            reveal={reveal}
            columns={[
              ['Kind', 90, (it) => <span className="dim">{it.label}</span>],
              ['Size', 80, (it) => formatBytes(it.bytes)],
            ]}
          />
        </>
      )}
      {r.measured && (
        <div className="hint faint flush">
          Scanned {formatCount(r.synced.files + r.skipped.files)} files in {(r.seconds ?? 0).toFixed(1)}s.
        </div>
      )}
    </>
  );
}

type Column = [string, number, (item: SkippedItem) => ReactNode];

function ItemTable({ items, reveal, columns }: { items: SkippedItem[]; reveal: (p: string) => void; columns: Column[] }) {
  return (
    <table className="grid">
      <colgroup>
        <col />
        {columns.map(([name, width]) => (
          <col key={name} style={{ width }} />
        ))}
      </colgroup>
      <thead>
        <tr>
          <th>Path</th>
          {columns.map(([name]) => (
            <th key={name} className={name === 'Files' || name === 'Size' ? 'num' : undefined}>
              {name}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {items.map((it, i) => (
          <tr key={i}>
            <td className="mono">
              <span className="link" title={it.path} onClick={() => reveal(it.path)}>
                {it.path}
              </span>
            </td>
            {columns.map(([name, , cell]) => (
              <td key={name} className={name === 'Files' || name === 'Size' ? 'num' : undefined}>
                {cell(it)}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

const RULES_PLACEHOLDER = [
  '# One pattern per line, as in .gitignore. These win over every other rule.',
  '*.bak',
  'data/raw/',
  '!dist/          bring back something a built-in rule skips',
].join('\n');

function RulesEditor({ folder, onSaved }: { folder: string; onSaved: () => void }) {
  const [saved, setSaved] = useState<string | null>(null);
  const [edited, setEdited] = useState('');
  const action = useAction();
  const toast = useToast();

  useEffect(() => {
    let live = true;
    api.rules(folder).then(
      (text) => {
        if (!live) return;
        setSaved(text);
        setEdited(text);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [folder]);

  const save = async () => {
    const text = edited;
    const ok = await action.run('rules', () => api.saveRules(folder, text));
    if (!ok) return;
    setSaved(text);
    toast.show('Rules saved; they apply on every computer');
    onSaved();
  };
  const same = edited === (saved ?? '');

  return (
    <>
      <div className="section">Your rules</div>
      <div className="details">
        <span className="k top">.kestruneignore</span>
        <span className="v">
          <textarea
            className="input mono rules"
            rows={editorRows(edited)}
            placeholder={RULES_PLACEHOLDER}
            spellCheck={false}
            disabled={saved === null}
            value={edited}
            onChange={(e) => {
              setEdited(e.target.value);
              action.clearError();
            }}
          />
        </span>
      </div>
      <div className="actions">
        <button className="btn primary" disabled={saved === null || same || action.busy !== null} onClick={save}>
          {action.busy === 'rules' && <Spinner />}
          Save
        </button>
        <button
          className="btn"
          disabled={same}
          onClick={() => {
            setEdited(saved ?? '');
            action.clearError();
          }}
        >
          Revert
        </button>
        {action.error ? (
          <span className="tone-bad selectable">{action.error}</span>
        ) : (
          <span className="faint">
            Saved in this folder, so it syncs and applies on every computer. A .kestruneignore in a subfolder applies
            below it.
          </span>
        )}
      </div>
      <BuiltinRulesTable />
      {toast.node}
    </>
  );
}

function BuiltinRulesTable() {
  const [rules, setRules] = useState<BuiltinRules | null>(null);
  const [filter, setFilter] = useState('');
  useEffect(() => {
    let live = true;
    api.builtinRules().then(
      (r) => live && setRules(r),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const projects = useMemo(() => rules?.projects.filter((p) => projectPasses(p, filter)) ?? [], [rules, filter]);
  if (!rules) return null;
  const open = filter.trim() === '';
  return (
    <>
      <div className="section row">
        Built-in rules
        <span className="faint normal">
          {rules.projects.length} kinds of project; a rule above starting with <span className="mono">!</span> brings any
          of it back
        </span>
        <span className="grow" />
        <input
          className="input normal"
          style={{ width: 200 }}
          placeholder="Filter: next, target, pom.xml…"
          spellCheck={false}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      <table className="grid">
        <colgroup>
          <col style={{ width: 130 }} />
          <col style={{ width: '28%' }} />
          <col />
        </colgroup>
        <thead>
          <tr>
            <th>Project</th>
            <th>Recognised by</th>
            <th>Skips beside it</th>
          </tr>
        </thead>
        <tbody>
          {projects.map((p, i) => (
            <tr key={i}>
              <td>{p.name}</td>
              <td className="mono pre" title={p.markers.map(markerText).join(', ')}>
                {p.markers.map(markerText).join('  ')}
              </td>
              <td className="mono wrap pre">{p.generated.map(generatedText).join('  ')}</td>
            </tr>
          ))}
          {open && (
            <>
              <tr>
                <td>anywhere</td>
                <td className="faint">any folder</td>
                <td className="mono wrap pre">{rules.anywhere.join('  ')}</td>
              </tr>
              <tr>
                <td>marked folders</td>
                <td className="faint">a folder containing</td>
                <td className="mono wrap pre">{rules.signatures.join('  ')}</td>
              </tr>
              <tr>
                <td>clutter files</td>
                <td className="faint">names and endings</td>
                <td className="mono wrap pre">{rules.clutter.join('  ')}</td>
              </tr>
            </>
          )}
        </tbody>
      </table>
    </>
  );
}
