import { type DependencyList, type ReactNode, useCallback, useEffect, useRef, useState } from 'react';
import { errorText, windowVisible } from './bridge';

export interface Poll<T> {
  /** The last answer; undefined until the first one arrives (and again after deps change). */
  data: T | undefined;
  /** The text of the last failure; null once an answer arrives. */
  error: string | null;
  /** The number of the call that data answers; 0 while there is none. */
  answered: number;
  /** Loads at once and gives the new call's number; the same function for the life of the component. */
  reload: () => number;
}

/**
 * Loads now, and again every intervalMs while the window is shown and visible. A failure keeps
 * the last data. When deps change the data is dropped and loading starts over; an answer to a
 * call made before the change is dropped too, so a slow answer for the previously selected folder
 * never shows for the new one. Of overlapping calls, an answer older than one already applied is
 * dropped.
 */
export function usePoll<T>(load: () => Promise<T>, intervalMs?: number, deps: DependencyList = []): Poll<T> {
  // The data and the call it answers change together.
  const [answer, setAnswer] = useState<{ data: T | undefined; call: number }>({ data: undefined, call: 0 });
  const [error, setError] = useState<string | null>(null);
  const loadRef = useRef(load);
  loadRef.current = load;
  // Bumped when deps change and when the component goes away: answers to older calls are stale.
  const generation = useRef(0);
  const calls = useRef(0);
  const applied = useRef(0);

  const reload = useCallback(() => {
    const gen = generation.current;
    const call = ++calls.current;
    const fresh = () => gen === generation.current && call > applied.current;
    let promise: Promise<T>;
    try {
      promise = Promise.resolve(loadRef.current());
    } catch (reason) {
      promise = Promise.reject(reason);
    }
    promise.then(
      (data) => {
        if (!fresh()) return;
        applied.current = call;
        setAnswer({ data, call });
        setError(null);
      },
      (reason) => {
        if (!fresh()) return;
        applied.current = call;
        setError(errorText(reason));
      },
    );
    return call;
  }, []);

  useEffect(() => {
    const gen = ++generation.current;
    setAnswer({ data: undefined, call: 0 });
    reload();
    const timer = intervalMs
      ? setInterval(() => {
          if (windowVisible()) reload();
        }, intervalMs)
      : undefined;
    return () => {
      if (timer !== undefined) clearInterval(timer);
      if (generation.current === gen) generation.current++;
    };
    // deps are the caller's; load is read through its reference.
  }, deps);

  return { data: answer.data, error, answered: answer.call, reload };
}

export interface Action {
  /** The label of the running action, or null. */
  busy: string | null;
  /** The text of the last failed action, or null. */
  error: string | null;
  /** Runs fn under label: true when it fulfilled, false when it rejected. Never rejects. */
  run: (label: string, fn: () => Promise<unknown>) => Promise<boolean>;
  clearError: () => void;
}

/**
 * One labelled user action at a time. The hook does not refuse a second run: callers disable
 * their action buttons while busy is set.
 */
export function useAction(): Action {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (label: string, fn: () => Promise<unknown>) => {
    setBusy(label);
    setError(null);
    try {
      await fn();
      return true;
    } catch (reason) {
      setError(errorText(reason));
      return false;
    } finally {
      setBusy(null);
    }
  }, []);
  const clearError = useCallback(() => setError(null), []);
  return { busy, error, run, clearError };
}

export const TOAST_MS = 3500;

export interface Toast {
  show: (text: string) => void;
  /** The toast block while a text is shown, else null; the caller places it in its view. */
  node: ReactNode;
}

/** A short message for 3500 ms; a new text gets the full time, the same text again changes nothing. */
export function useToast(): Toast {
  const [text, setText] = useState('');
  useEffect(() => {
    if (!text) return;
    // Only this text goes: a newer one may be set but not drawn yet (its effect has not run).
    const timer = setTimeout(() => setText((now) => (now === text ? '' : now)), TOAST_MS);
    return () => clearTimeout(timer);
  }, [text]);
  const show = useCallback((next: string) => setText(next), []);
  return { show, node: text ? <div className="toast">{text}</div> : null };
}
