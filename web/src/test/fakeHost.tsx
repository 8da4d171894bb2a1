// Views rendered into a detached element, with every command answered by the test: each call is
// recorded, and its answer comes from a handler or waits until the test settles it by hand.
import { act, type ReactElement } from 'react';
import { createRoot } from 'react-dom/client';
import { settle } from './renderHook';

export interface Call {
  command: string;
  args: Record<string, unknown>;
  resolve: (answer: unknown) => void;
  reject: (reason: string) => void;
}

/** Answers a call: a value, a rejection text through fail(), or held for the test (undefined). */
export type Handler = (args: Record<string, unknown>) => unknown;

export const fail = (text: string) => ({ __fail: text });

export function fakeCommands(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const invoke = (command: string, args: object = {}): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const call: Call = { command, args: args as Record<string, unknown>, resolve, reject };
      calls.push(call);
      const handler = handlers[command];
      if (!handler) return;
      const answer = handler(call.args);
      if (answer === undefined) return;
      if (typeof answer === 'object' && answer !== null && '__fail' in answer) reject((answer as { __fail: string }).__fail);
      else resolve(answer);
    });
  return {
    calls,
    invoke,
    handlers,
    /** The calls of one command, oldest first. */
    of: (command: string) => calls.filter((c) => c.command === command),
  };
}

export function render(element: ReactElement) {
  const container = document.createElement('div');
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(element));
  const $ = (selector: string) => container.querySelector<HTMLElement>(selector);
  const $$ = (selector: string) => Array.from(container.querySelectorAll<HTMLElement>(selector));
  return {
    container,
    $,
    $$,
    rerender: (next: ReactElement) => act(() => root.render(next)),
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
    /** The button whose text is exactly text. */
    button: (text: string) => $$('button').find((b) => b.textContent === text) as HTMLButtonElement | undefined,
    text: () => container.textContent ?? '',
  };
}

export async function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click');
  await act(async () => {
    (el as HTMLElement).click();
  });
  await settle();
}

/** Types a value into an input or text area as React sees it. */
export async function type(el: Element | null | undefined, value: string) {
  if (!el) throw new Error('nothing to type into');
  const input = el as HTMLInputElement;
  const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

export async function press(el: Element | null | undefined, key: string) {
  if (!el) throw new Error('nothing to press in');
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
  });
  await settle();
}

export async function choose(el: Element | null | undefined, value: string) {
  if (!el) throw new Error('nothing to choose in');
  const select = el as HTMLSelectElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value')!.set!.call(select, value);
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}

export { settle };
