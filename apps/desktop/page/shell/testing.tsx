// Test helpers: a fake native bridge answering from a table of handlers, and the page's providers
// around a component at a given path.
import type { ReactNode } from "react";
import { render } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { MemoryRouter } from "react-router";
import type { BackendEvent, NativeBridge } from "./bridge";
import { createQueryClient } from "./queryClient";
import { ThemeProvider } from "../theme/ThemeProvider";
import type { ClientScanResult, DiscoveredExtension, DiscoveredServer, ScanResult } from "./records";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: { command: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  count(command: string): number;
  argsOf(command: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function installFakeBridge(handlers: Record<string, Handler>): FakeBridge {
  const calls: FakeBridge["calls"] = [];
  const listeners = new Map<string, Set<(event: BackendEvent<unknown>) => void>>();
  let nextId = 1;
  const bridge: NativeBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const handler = fake.handlers[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  const fake: FakeBridge = {
    calls,
    handlers,
    count: (command) => calls.filter((c) => c.command === command).length,
    argsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h({ event, id: nextId++, payload })),
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  window.__BRISEL__ = bridge;
  return fake;
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function renderPage(ui: ReactNode, { path = "/", client = createQueryClient() }: { path?: string; client?: QueryClient } = {}) {
  const view = render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <ThemeProvider>{ui}</ThemeProvider>
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return { ...view, client };
}

export function server(name: string, managed: boolean, endpoint = `https://${name}.example/mcp`): DiscoveredServer {
  return { name, endpoint, transport: "http", status: managed ? "approved" : "unknown", brisel_managed: managed };
}

export function clientEntry(client: string, fields: Partial<ClientScanResult> = {}): ClientScanResult {
  return { client, config_path: `~/.${client}/mcp.json`, exists: true, servers: [], parse_error: "", ...fields };
}

export function extension(type: "plugin" | "skill", name: string, fields: Partial<DiscoveredExtension> = {}): DiscoveredExtension {
  return { client: "claude-code", type, name, version: "", marketplace: "", enabled: false, detail: "", installed_at: "", ...fields };
}

// A scan as the backend hands it over; the configured count is the number of existing files.
export function scanOf(clients: ClientScanResult[], extensions: DiscoveredExtension[] = []): ScanResult {
  const servers = clients.flatMap((c) => c.servers);
  const approved = servers.filter((s) => s.brisel_managed).length;
  return {
    timestamp: "2026-12-17T14:03:27.512+00:00",
    hostname: "host",
    clients,
    extensions,
    summary: {
      total_clients: 9,
      configured_count: clients.filter((c) => c.exists).length,
      total_servers: servers.length,
      approved_servers: approved,
      unknown_servers: servers.length - approved,
      total_plugins: extensions.filter((e) => e.type === "plugin").length,
      total_skills: extensions.filter((e) => e.type === "skill").length,
    },
  };
}
