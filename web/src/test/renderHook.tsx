// A hook rendered into a detached root, for the hooks' tests.
import { act } from 'react';
import { createRoot } from 'react-dom/client';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered<P, R> {
  /** The hook's latest answer. */
  current: () => R;
  rerender: (props: P) => void;
  unmount: () => void;
}

export function renderHook<P, R>(hook: (props: P) => R, props: P): Rendered<P, R> {
  let latest: R;
  function Probe({ p }: { p: P }) {
    latest = hook(p);
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Probe p={props} />));
  return {
    current: () => latest,
    rerender: (next) => act(() => root.render(<Probe p={next} />)),
    unmount: () => act(() => root.unmount()),
  };
}

/** Lets pending promise callbacks run, inside act so that their state updates apply. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}
