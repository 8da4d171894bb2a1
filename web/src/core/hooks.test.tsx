import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderHook, settle } from '../test/renderHook';

let visible = false;
vi.mock('./bridge', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./bridge')>()),
  windowVisible: () => visible,
}));
const { usePoll, useAction, useToast } = await import('./hooks');

// A load whose answers the test hands out one by one, in any order.
function controlledLoad() {
  const pending: { resolve: (v: string) => void; reject: (e: unknown) => void; arg: string }[] = [];
  const load = (arg: string) => () =>
    new Promise<string>((resolve, reject) => {
      pending.push({ resolve, reject, arg });
    });
  return { pending, load };
}

beforeEach(() => {
  vi.useFakeTimers();
  visible = false;
});
afterEach(() => {
  vi.useRealTimers();
});

const tick = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
};

describe('usePoll', () => {
  it('loads at once even while hidden, and ticks only while the window is visible', async () => {
    let calls = 0;
    const load = () => Promise.resolve(++calls);
    const hook = renderHook(() => usePoll(load, 1000), {});
    await settle();
    expect(calls).toBe(1);
    expect(hook.current().data).toBe(1);

    await tick(3000);
    expect(calls).toBe(1);

    visible = true;
    await tick(1000);
    await settle();
    expect(calls).toBe(2);
    expect(hook.current().data).toBe(2);
    await tick(2000);
    expect(calls).toBe(4);

    hook.unmount();
    await tick(5000);
    expect(calls).toBe(4);
  });

  it('keeps its data while it holds the error, and clears the error on the next answer', async () => {
    visible = true;
    let fail = false;
    let n = 0;
    const load = () => (fail ? Promise.reject('storage: connection reset') : Promise.resolve(++n));
    const hook = renderHook(() => usePoll(load, 1000), {});
    await settle();
    fail = true;
    await tick(1000);
    await settle();
    expect(hook.current()).toMatchObject({ data: 1, error: 'storage: connection reset' });
    fail = false;
    await tick(1000);
    await settle();
    expect(hook.current()).toMatchObject({ data: 2, error: null });
  });

  it('without an interval loads once; reload stays the same function and loads again', async () => {
    visible = true;
    let calls = 0;
    const hook = renderHook(() => usePoll(() => Promise.resolve(++calls)), {});
    await settle();
    const reload = hook.current().reload;
    await tick(60_000);
    expect(calls).toBe(1);
    hook.rerender({});
    expect(hook.current().reload).toBe(reload);
    act(() => reload());
    await settle();
    expect(hook.current().data).toBe(2);
  });

  it('starts over when deps change and drops the answer for the old folder', async () => {
    const { pending, load } = controlledLoad();
    const hook = renderHook(({ folder }: { folder: string }) => usePoll(load(folder), 1000, [folder]), {
      folder: '/a',
    });
    pending[0].resolve('answer for /a');
    await settle();
    expect(hook.current().data).toBe('answer for /a');

    // A reload for /a is under way when the user picks /b.
    act(() => hook.current().reload());
    hook.rerender({ folder: '/b' });
    expect(hook.current().data).toBeUndefined();
    const forB = pending.find((p, i) => i > 1 && p.arg === '/b')!;
    pending[1].resolve('late answer for /a');
    await settle();
    expect(hook.current().data).toBeUndefined();
    forB.resolve('answer for /b');
    await settle();
    expect(hook.current().data).toBe('answer for /b');
  });

  it('applies no answer older than one already shown', async () => {
    visible = true;
    const { pending, load } = controlledLoad();
    const hook = renderHook(() => usePoll(load('/a'), 1000), {});
    await tick(1000);
    expect(pending).toHaveLength(2);
    pending[1].resolve('newer');
    await settle();
    pending[0].resolve('older');
    await settle();
    expect(hook.current().data).toBe('newer');
  });

  it('turns a load that throws into an error', async () => {
    const hook = renderHook(
      () =>
        usePoll(() => {
          throw new Error('no such command');
        }),
      {},
    );
    await settle();
    expect(hook.current().error).toBe('no such command');
  });
});

describe('useAction', () => {
  it('holds the label while running, answers true or false, and keeps the error until cleared', async () => {
    const hook = renderHook(() => useAction(), {});
    let finish!: () => void;
    let result: Promise<boolean>;
    act(() => {
      result = hook.current().run('pause', () => new Promise<void>((r) => (finish = r)));
    });
    expect(hook.current().busy).toBe('pause');
    finish();
    await settle();
    await expect(result!).resolves.toBe(true);
    expect(hook.current()).toMatchObject({ busy: null, error: null });

    let failed: Promise<boolean>;
    act(() => {
      failed = hook.current().run('update', () => Promise.reject('no update is ready'));
    });
    await settle();
    await expect(failed!).resolves.toBe(false);
    expect(hook.current()).toMatchObject({ busy: null, error: 'no update is ready' });

    // The next run clears the error as it starts.
    act(() => {
      void hook.current().run('pause', () => new Promise(() => undefined));
    });
    expect(hook.current()).toMatchObject({ busy: 'pause', error: null });

    act(() => {
      void hook.current().run('x', () => Promise.reject(new Error('enter a name')));
    });
    await settle();
    expect(hook.current().error).toBe('enter a name');
    act(() => hook.current().clearError());
    expect(hook.current().error).toBeNull();
  });
});

describe('useToast', () => {
  const shown = (hook: { current: () => { node: unknown } }) => {
    const node = hook.current().node as { props: { children: string } } | null;
    return node ? node.props.children : null;
  };

  it('gives a different text shown 3000 ms after the first a full 3500 ms', async () => {
    const hook = renderHook(() => useToast(), {});
    act(() => hook.current().show('Saved'));
    expect(shown(hook)).toBe('Saved');
    await tick(3000);
    act(() => hook.current().show('Copied'));
    await tick(3499);
    expect(shown(hook)).toBe('Copied');
    await tick(1);
    expect(shown(hook)).toBeNull();
  });

  it('keeps a new text whose first drawing comes after the previous one ran out', async () => {
    const hook = renderHook(() => useToast(), {});
    act(() => hook.current().show('Saved'));
    await tick(3499);
    // The new text is not drawn yet when the first one's time ends.
    act(() => {
      hook.current().show('Copied');
      vi.advanceTimersByTime(1);
    });
    expect(shown(hook)).toBe('Copied');
    await tick(3499);
    expect(shown(hook)).toBe('Copied');
    await tick(1);
    expect(shown(hook)).toBeNull();
  });

  it('does not extend a text shown again while it is up', async () => {
    const hook = renderHook(() => useToast(), {});
    act(() => hook.current().show('Saved'));
    await tick(3000);
    act(() => hook.current().show('Saved'));
    await tick(499);
    expect(shown(hook)).toBe('Saved');
    await tick(1);
    expect(shown(hook)).toBeNull();
  });
});
