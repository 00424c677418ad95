import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { queryKeys, useAuditUpdates, useCommandMutation, useCommandQuery } from "./commands";
import { createQueryClient } from "./queryClient";
import { deferred, installFakeBridge } from "./testing";

function wrapper(client: QueryClient) {
  return ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
}

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
});

describe("useCommandMutation", () => {
  it("stays pending until its onSuccess has finished, then runs the mutate callbacks", async () => {
    const fake = installFakeBridge({ configure_client: () => "ok", run_audit_now: () => ({}) });
    const client = createQueryClient();
    const scan = deferred<void>();
    const events: string[] = [];
    const { result } = renderHook(
      () =>
        useCommandMutation("configure_client", {
          invalidateKeys: [queryKeys.latestScan],
          onSuccess: async () => {
            events.push("follow-up started");
            await scan.promise;
            events.push("follow-up done");
          },
        }),
      { wrapper: wrapper(client) },
    );

    act(() => result.current.mutate({ client: "cursor" }, { onSuccess: () => events.push("callback") }));
    await waitFor(() => expect(events).toEqual(["follow-up started"]));
    expect(result.current.isPending).toBe(true);
    expect(result.current.variables).toEqual({ client: "cursor" });
    expect(fake.calls.map((c) => c.command)).toEqual(["configure_client"]);

    await act(async () => scan.resolve());
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
    expect(events).toEqual(["follow-up started", "follow-up done", "callback"]);
  });

  it("invalidates exactly the given keys on success, and nothing on failure", async () => {
    let failConfigure = false;
    const fake = installFakeBridge({
      get_latest_scan: () => null,
      get_settings: () => ({ gateway_url: "", notifications_enabled: false, start_on_login: false }),
      configure_client: () => {
        if (failConfigure) throw "quorix config failed: boom";
        return "";
      },
    });
    const client = createQueryClient();
    const { result } = renderHook(
      () => {
        useCommandQuery(queryKeys.latestScan, "get_latest_scan");
        useCommandQuery(queryKeys.settings, "get_settings");
        return useCommandMutation("configure_client", { invalidateKeys: [queryKeys.latestScan] });
      },
      { wrapper: wrapper(client) },
    );
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(1));
    await waitFor(() => expect(client.getQueryState(queryKeys.settings)?.status).toBe("success"));

    await act(() => result.current.mutateAsync({ client: "zed" }));
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(2));
    expect(fake.count("get_settings")).toBe(1);

    failConfigure = true;
    let onError = "";
    act(() => result.current.mutate({ client: "zed" }, { onError: (e) => (onError = e) }));
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(result.current.error).toBe("quorix config failed: boom");
    expect(onError).toBe("quorix config failed: boom");
    expect(fake.count("get_latest_scan")).toBe(2);
  });

  it("fails the run when onSuccess throws", async () => {
    installFakeBridge({ unconfigure_client: () => "" });
    const client = createQueryClient();
    const { result } = renderHook(
      () =>
        useCommandMutation("unconfigure_client", {
          onSuccess: () => {
            throw "scan failed";
          },
        }),
      { wrapper: wrapper(client) },
    );
    act(() => result.current.mutate({ client: "zed" }));
    await waitFor(() => expect(result.current.isError).toBe(true));
    expect(result.current.error).toBe("scan failed");
  });
});

describe("useCommandQuery", () => {
  it("passes an empty argument object and holds the plain error text after one retry", async () => {
    const seen: unknown[] = [];
    const fake = installFakeBridge({
      get_cli_stats: (args) => {
        seen.push(args);
        throw "quorix stats failed: no database";
      },
    });
    const client = createQueryClient();
    const { result } = renderHook(() => useCommandQuery(queryKeys.cliStats, "get_cli_stats"), {
      wrapper: wrapper(client),
    });
    await waitFor(() => expect(result.current.isError).toBe(true), { timeout: 3000 });
    expect(result.current.error).toBe("quorix stats failed: no database");
    expect(fake.count("get_cli_stats")).toBe(2);
    expect(seen[0]).toEqual({});
  });
});

describe("useAuditUpdates", () => {
  function Screen() {
    useAuditUpdates();
    useCommandQuery(queryKeys.latestScan, "get_latest_scan");
    useCommandQuery(queryKeys.settings, "get_settings");
    return null;
  }

  it("invalidates latest-scan on each audit-update and stops listening on unmount", async () => {
    const fake = installFakeBridge({ get_latest_scan: () => null, get_settings: () => ({}) });
    const client = createQueryClient();
    const view = render(<Screen />, { wrapper: wrapper(client) });
    await waitFor(() => expect(fake.listenerCount("audit-update")).toBe(1));
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(1));

    act(() => fake.emit("audit-update", { clients: [] }));
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(2));
    expect(fake.count("get_settings")).toBe(1);

    view.unmount();
    expect(fake.listenerCount("audit-update")).toBe(0);
  });

  it("removes a listener whose registration completes after the unmount", async () => {
    installFakeBridge({ get_latest_scan: () => null, get_settings: () => ({}) });
    const registered = deferred<void>();
    let removed = 0;
    window.__BRISEL__!.listen = async () => {
      await registered.promise;
      return () => removed++;
    };
    const client = createQueryClient();
    const view = render(<Screen />, { wrapper: wrapper(client) });
    view.unmount();
    expect(removed).toBe(0);
    await act(async () => registered.resolve());
    expect(removed).toBe(1);
  });
});
