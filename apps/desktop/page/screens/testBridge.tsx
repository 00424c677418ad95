import type { ReactNode } from "react";
import { render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import type { BackendEvent, NativeBridge } from "../shell/bridge";
import { createQueryClient } from "../shell/queryClient";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  count(command: string): number;
  listenerCount(event: string): number;
  emit(event: string, payload?: unknown): void;
  commands: Record<string, Handler>;
}

// Stands in for the native side in screen tests: commands answer from a table (a handler may
// throw a text to fail, or return a promise to answer later) and event listeners are kept.
export function installFakeBridge(commands: Record<string, Handler>): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const listeners = new Map<string, Set<(event: BackendEvent<unknown>) => void>>();
  let nextId = 1;
  const bridge: NativeBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const handler = commands[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  window.__BRISEL__ = bridge;
  return {
    calls,
    commands,
    count: (command) => calls.filter((c) => c.command === command).length,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    emit: (event, payload = null) => listeners.get(event)?.forEach((h) => h({ event, id: nextId++, payload })),
  };
}

export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// A screen with its own query cache; failed reads are not retried so that a failure shows at once.
export function renderScreen(ui: ReactNode, { retry = false }: { retry?: boolean } = {}) {
  const client = createQueryClient();
  if (!retry) client.setDefaultOptions({ ...client.getDefaultOptions(), queries: { ...client.getDefaultOptions().queries, retry: false } });
  const result = render(
    <QueryClientProvider client={client}>
      <MemoryRouter>{ui}</MemoryRouter>
    </QueryClientProvider>,
  );
  return { ...result, client };
}
