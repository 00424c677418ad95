import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { queryKeys } from "../shell/commands";
import { clientEntry, deferred, installFakeBridge, renderPage, scanOf, server, type Handler } from "../shell/testing";
import { AppRoot, onboardedKey } from "./AppRoot";

const signedIn = { authenticated: true, email: "ada@example.com", org_id: "org_12345678", org_name: "Example" };
const signedOut = { authenticated: false };
const configuredScan = scanOf([clientEntry("cursor", { servers: [server("linear", true)] })]);
const emptyScan = scanOf([]);

// The backend a gate sees, with the commands its views call answered harmlessly.
function backend(overrides: Record<string, Handler>) {
  return installFakeBridge({
    check_auth: () => signedOut,
    get_latest_scan: () => null,
    sync_configs: () => JSON.stringify({ servers: 0, synced: [] }),
    run_audit_now: () => emptyScan,
    logout: () => null,
    "plugin:app|version": () => "0.4.7",
    ...overrides,
  });
}

function view(): string {
  if (screen.queryByTestId("gate-spinner")) return "spinner";
  if (screen.queryByText("Set up your first MCP client")) return "onboarding";
  if (screen.queryByTestId("sidebar")) return "main";
  if (screen.queryByText("Welcome to Brisel")) return "sign-in";
  return "nothing";
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__BRISEL__;
});

describe("the gate", () => {
  it.each([
    ["signed out", signedOut, null, null, "sign-in"],
    ["authenticated not exactly true", { authenticated: "true" }, configuredScan, "true", "sign-in"],
    ["signed in, nothing configured, not onboarded", signedIn, emptyScan, null, "onboarding"],
    ["signed in, no scan stored", signedIn, null, null, "onboarding"],
    ["signed in, a scan without a summary", signedIn, { clients: [] }, null, "onboarding"],
    ["signed in, onboarded flag in another case", signedIn, emptyScan, "TRUE", "onboarding"],
    ["signed in, onboarded flag a digit", signedIn, emptyScan, "1", "onboarding"],
    ["signed in and onboarded", signedIn, emptyScan, "true", "main"],
    ["signed in with a configured client", signedIn, configuredScan, null, "main"],
  ])("%s shows %s", async (_, auth, scan, flag, expected) => {
    if (flag !== null) localStorage.setItem(onboardedKey, flag);
    backend({ check_auth: () => auth, get_latest_scan: () => scan });
    renderPage(<AppRoot />);
    await waitFor(() => expect(view()).toBe(expected));
  });

  it("shows the sign-in view after a failed check, once the retry has failed too", async () => {
    const fake = backend({
      check_auth: () => {
        throw "Failed to run quorix whoami: No such file or directory";
      },
    });
    renderPage(<AppRoot />);
    expect(view()).toBe("spinner");
    await waitFor(() => expect(view()).toBe("sign-in"), { timeout: 3000 });
    expect(fake.count("check_auth")).toBe(2);
  });

  it("keeps the spinner until the scan has answered when signed in", async () => {
    const scan = deferred();
    const fake = backend({ check_auth: () => signedIn, get_latest_scan: () => scan.promise });
    renderPage(<AppRoot />);
    await waitFor(() => expect(fake.count("check_auth")).toBe(1));
    await act(() => Promise.resolve());
    expect(view()).toBe("spinner");
    await act(async () => scan.resolve(configuredScan));
    await waitFor(() => expect(view()).toBe("main"));
  });

  it("replaces onboarding with the main layout when a scan finds a configured client, without storing the flag", async () => {
    const fake = backend({ check_auth: () => signedIn, get_latest_scan: () => emptyScan });
    const { client } = renderPage(<AppRoot />);
    await waitFor(() => expect(view()).toBe("onboarding"));
    fake.handlers.get_latest_scan = () => configuredScan;
    await act(() => client.invalidateQueries({ queryKey: queryKeys.latestScan }));
    await waitFor(() => expect(view()).toBe("main"));
    expect(localStorage.getItem(onboardedKey)).toBeNull();
  });

  it("stores the flag when onboarding is skipped and does not come back", async () => {
    backend({ check_auth: () => signedIn, get_latest_scan: () => emptyScan });
    renderPage(<AppRoot />);
    await waitFor(() => expect(screen.getByRole("button", { name: "Skip for now" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await waitFor(() => expect(view()).toBe("main"));
    expect(localStorage.getItem(onboardedKey)).toBe("true");
  });

  it("leaves the content empty beside the sidebar on a path outside the routes", async () => {
    localStorage.setItem(onboardedKey, "true");
    backend({ check_auth: () => signedIn, get_latest_scan: () => emptyScan });
    renderPage(<AppRoot />, { path: "/servers/deeper" });
    await waitFor(() => expect(view()).toBe("main"));
    expect(screen.getByTestId("content").textContent).toBe("");
    expect(screen.getByRole("link", { name: "Servers" }).getAttribute("aria-current")).toBe("page");
  });
});

describe("configuration sync after sign-in", () => {
  it.each([
    ["no configured client", JSON.stringify({ servers: 0, synced: [] }), 0],
    ["nothing changed", JSON.stringify({ servers: 2, synced: [{ client: "cursor", changed: false }] }), 0],
    ["a failed client", JSON.stringify({ servers: 2, synced: [{ client: "zed", changed: false, error: "boom" }] }), 0],
    ["one client changed", JSON.stringify({ servers: 2, synced: [{ client: "cursor", changed: true }, { client: "zed", changed: false }] }), 1],
    ["no list", JSON.stringify({ servers: 2 }), 0],
    ["not JSON", "✗ not json", 0],
  ])("with %s runs %i scans", async (_, answer, scans) => {
    localStorage.setItem(onboardedKey, "true");
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const fake = backend({ check_auth: () => signedIn, get_latest_scan: () => configuredScan, sync_configs: () => answer });
    renderPage(<AppRoot />);
    await waitFor(() => expect(fake.count("sync_configs")).toBe(1));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(fake.count("run_audit_now")).toBe(scans);
    if (scans) expect(info).toHaveBeenCalledWith("[config-sync] updated:", "cursor");
    else expect(info).not.toHaveBeenCalled();
  });

  it("warns when the sync fails and leaves the gate alone", async () => {
    localStorage.setItem(onboardedKey, "true");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const fake = backend({
      check_auth: () => signedIn,
      get_latest_scan: () => configuredScan,
      sync_configs: () => {
        throw "quorix config sync failed: fetch servers: 503";
      },
    });
    renderPage(<AppRoot />);
    await waitFor(() => expect(warn).toHaveBeenCalledWith("[config-sync] failed:", "quorix config sync failed: fetch servers: 503"));
    expect(view()).toBe("main");
    expect(fake.count("run_audit_now")).toBe(0);
  });

  it("syncs once per sign-in: not on a refetch that stays signed in, again after signing out and in", async () => {
    localStorage.setItem(onboardedKey, "true");
    let auth: object = signedIn;
    const fake = backend({ check_auth: () => auth, get_latest_scan: () => configuredScan });
    const { client } = renderPage(<AppRoot />);
    await waitFor(() => expect(fake.count("sync_configs")).toBe(1));

    await act(() => client.invalidateQueries({ queryKey: queryKeys.authStatus }));
    await waitFor(() => expect(fake.count("check_auth")).toBe(2));
    expect(fake.count("sync_configs")).toBe(1);

    auth = signedOut;
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(view()).toBe("sign-in"));
    expect(fake.count("logout")).toBe(1);
    expect(localStorage.getItem(onboardedKey)).toBe("true");

    auth = signedIn;
    await act(() => client.invalidateQueries({ queryKey: queryKeys.authStatus }));
    await waitFor(() => expect(view()).toBe("main"));
    expect(fake.count("sync_configs")).toBe(2);
  });

  it("stays signed in when the logout fails", async () => {
    localStorage.setItem(onboardedKey, "true");
    const fake = backend({
      check_auth: () => signedIn,
      get_latest_scan: () => configuredScan,
      logout: () => {
        throw "Logout failed: boom";
      },
    });
    renderPage(<AppRoot />);
    await waitFor(() => expect(view()).toBe("main"));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(fake.count("logout")).toBe(1));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(fake.count("check_auth")).toBe(1);
    expect(view()).toBe("main");
  });
});

describe("a screen that cannot be drawn", () => {
  it.each([
    ["an object", {}],
    ["a text", "servers: none"],
    ["a list holding null", [null]],
  ])("when get_my_servers answers %s keeps the sidebar, shows the error and retries", async (_, answer) => {
    localStorage.setItem(onboardedKey, "true");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = backend({ check_auth: () => signedIn, get_latest_scan: () => configuredScan, get_my_servers: () => answer });
    renderPage(<AppRoot />, { path: "/servers" });
    const panel = await screen.findByTestId("view-error");
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    expect(panel.textContent).toContain("Couldn't load your servers.");
    expect(panel.querySelector("[data-testid=view-error-text]")!.textContent).not.toBe("");

    fake.handlers.get_my_servers = () => [];
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("Your organization has no MCP servers yet.")).toBeTruthy();
    expect(screen.queryByTestId("view-error")).toBeNull();

    fireEvent.click(screen.getByRole("link", { name: "Audit" }));
    expect(await screen.findByText("Watching 9 clients")).toBeTruthy();
  });

  it("shows the sign-in flow's own error panel when the flow cannot be drawn", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    backend({
      start_login: () => ({ device_code: "d", user_code: "ABCD-1234", verification_uri: { not: "a text" }, interval: 5 }),
      "plugin:shell|open": () => null,
    });
    renderPage(<AppRoot />);
    fireEvent.click(await screen.findByRole("button", { name: "Sign In" }));
    const panel = await screen.findByTestId("view-error");
    expect(panel.textContent).toContain("Sign-in failed.");
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("button", { name: "Sign In" })).toBeTruthy();
  });
});
