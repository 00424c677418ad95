import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { deferred, installFakeBridge, renderPage } from "../../shell/testing";
import { quickClient } from "../quickClient";
import { isAuthError } from "./isAuthError";
import { ServersPage } from "./ServersPage";
import { nameCollator, type MyServer } from "./serverList";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
  vi.restoreAllMocks();
});

function server(name: string, access: boolean, extra: Partial<MyServer> = {}): MyServer {
  return { id: `id-${name}`, name, displayName: "", description: "", status: "active", access, tools: [], ...extra };
}

describe("isAuthError", () => {
  it.each([
    ["quorix servers failed: unauthorized — run 'quorix login' to re-authenticate", true],
    ["not logged in — run 'quorix login' first: no such file", true],
    ["session expired — run 'quorix login' to re-authenticate", true],
    ["could not read this agent's client secret from the keychain: locked — run 'quorix agent login' to store it again", true],
    ["signed in without an organisation: run 'quorix login' again", true],
    ["please Sign In Again", true],
    ["refresh token was revoked", true],
    ["Refresh Token Rejected", true],
    ["platform answered status 401", true],
    ["Unauthorized", true],
    ["request was UNAUTHORIZEDLY refused", true],
    ["platform answered status 4010", false],
    ["agent credentials were refused — check the client id and secret, and that the agent has not been revoked", false],
    ["Failed to run quorix servers: No such file or directory", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(isAuthError(text)).toBe(expected);
  });

  it.each([
    [new Error("session expired"), true],
    [new Error("disk full"), false],
    [null, false],
    [undefined, false],
    [401, true],
    [{ toString: () => "not logged in" }, true],
  ])("takes any value: %s → %s", (value, expected) => {
    expect(isAuthError(value)).toBe(expected);
  });
});

describe("nameCollator", () => {
  it.each([
    [undefined, ["alpha", "Alpha", "beta", "Beta", "zed"]],
    ["en-US", ["alpha", "Alpha", "beta", "Beta", "zed"]],
    ["en-US-u-va-posix", ["alpha", "Alpha", "beta", "Beta", "zed"]],
    ["sv-SE", ["alpha", "Alpha", "beta", "Beta", "zed"]],
  ])("%s sorts letters before case", (locale, order) => {
    expect(["zed", "Beta", "alpha", "beta", "Alpha"].sort(nameCollator(locale).compare)).toEqual(order);
  });

  it("keeps a real locale's own order", () => {
    expect(["ö", "z", "a"].sort(nameCollator("sv-SE").compare)).toEqual(["a", "z", "ö"]);
    expect(["ö", "z", "a"].sort(nameCollator("de-DE").compare)).toEqual(["a", "ö", "z"]);
  });
});

function titles(): string[] {
  return screen.getAllByTestId(/^server-(?!tool)/).map((card) => card.querySelector(".b-ellipsis")!.textContent!);
}

describe("ServersPage", () => {
  it("lists usable servers first, each group by name, with the counts", async () => {
    installFakeBridge({
      get_my_servers: () => [
        server("zeta", false),
        server("beta", true),
        server("Alpha", true, { displayName: "Zzz display" }),
        server("gamma", false, { displayName: "Gamma Server", description: "Search things" }),
      ],
    });
    renderPage(<ServersPage />, { client: quickClient() });
    await screen.findByTestId("server-beta");
    expect(titles()).toEqual(["Zzz display", "beta", "Gamma Server", "zeta"]);
    const counts = screen.getByTestId("servers-counts");
    expect(counts.textContent).toBe("2 You Can Use2 Without Access");
    expect(screen.getByText("Search things")).toBeTruthy();
    const gamma = screen.getByTestId("server-gamma");
    expect(within(gamma).getByText("No Access")).toBeTruthy();
    expect(within(gamma).getByText("Gamma Server").style.color).toBe("var(--color9)");
  });

  it.each([
    ["every server usable", [server("a", true), server("b", true)], "2 You Can Use"],
    ["none usable", [server("a", false)], "0 You Can Use1 Without Access"],
  ])("count badges: %s", async (_, list, text) => {
    installFakeBridge({ get_my_servers: () => list });
    renderPage(<ServersPage />, { client: quickClient() });
    expect((await screen.findByTestId("servers-counts")).textContent).toBe(text);
  });

  it("shows no badges or cards while loading, and the empty panel for an empty list", async () => {
    const answer = deferred<MyServer[]>();
    installFakeBridge({ get_my_servers: () => answer.promise });
    renderPage(<ServersPage />, { client: quickClient() });
    expect(screen.getByRole("progressbar")).toBeTruthy();
    expect(screen.queryByTestId("servers-counts")).toBeNull();
    await act(async () => answer.resolve([]));
    expect(await screen.findByText("Your organization has no MCP servers yet.")).toBeTruthy();
    expect(screen.getByText("Add one from the Brisel dashboard, then press Refresh.")).toBeTruthy();
    expect(screen.queryByTestId("servers-counts")).toBeNull();
  });

  it.each([
    ["inactive", ["Inactive", "0 Tools", "Access"]],
    ["", ["0 Tools", "Access"]],
    [undefined, ["0 Tools", "Access"]],
  ])("a status of %j shows the badges %j", async (status, badges) => {
    installFakeBridge({ get_my_servers: () => [{ ...server("one", true), status }] });
    renderPage(<ServersPage />, { client: quickClient() });
    const card = await screen.findByTestId("server-one");
    expect(Array.from(card.querySelectorAll(".b-badge")).map((b) => b.textContent)).toEqual(badges);
  });

  it("shows status, tool and access badges and opens into the padlock row and tool rows", async () => {
    installFakeBridge({
      get_my_servers: () => [
        { ...server("one", true, { status: "inactive", tools: [{ name: "search" }] }) },
        { id: "x", name: "bare", displayName: "", description: "", status: "active", access: false },
        server("many", true, { tools: [{ name: "a", description: "does a" }, { name: "b" }] }),
      ],
    });
    renderPage(<ServersPage />, { client: quickClient() });
    const one = await screen.findByTestId("server-one");
    expect(within(one).getByText("Inactive").getAttribute("data-variant")).toBe("warning");
    expect(within(one).getByText("1 Tool")).toBeTruthy();
    const bare = screen.getByTestId("server-bare");
    expect(within(bare).queryByText("Active")).toBeNull();
    expect(within(bare).getByText("0 Tools")).toBeTruthy();
    expect(within(bare).queryByText("No tools discovered yet.")).toBeNull();

    fireEvent.click(within(bare).getByRole("button"));
    const rows = [...bare.children].slice(1).map((row) => row.textContent);
    expect(rows).toEqual(["Not in your AI clients. Ask an org admin for access.", "No tools discovered yet."]);

    const many = screen.getByTestId("server-many");
    fireEvent.click(within(many).getByRole("button"));
    expect(within(many).getAllByTestId("server-tool").map((r) => r.textContent)).toEqual(["adoes a", "b"]);
    fireEvent.click(within(many).getByRole("button"));
    expect(within(many).queryAllByTestId("server-tool")).toHaveLength(0);
  });

  it.each([
    ["quorix servers failed: unauthorized — run 'quorix login' to re-authenticate", "servers-sign-in-again"],
    ["Failed to run quorix servers: No such file or directory (os error 2)", "servers-error"],
    ["quorix servers failed: boom\nsecond line", "servers-error"],
  ])("a failed read %j shows %s", async (text, panel) => {
    installFakeBridge({
      get_my_servers: () => {
        throw text;
      },
    });
    renderPage(<ServersPage />, { client: quickClient() });
    const shown = await screen.findByTestId(panel);
    if (panel === "servers-error") {
      expect(shown.textContent).toBe(`Couldn't load your servers.${text}`);
    }
  });

  it("signs out from the sign-in panel and returns to the button when that fails", async () => {
    const logout = deferred<null>();
    const fake = installFakeBridge({
      get_my_servers: () => {
        throw "session expired — run 'quorix login' to re-authenticate";
      },
      logout: () => logout.promise,
    });
    renderPage(<ServersPage />, { client: quickClient() });
    const panel = await screen.findByTestId("servers-sign-in-again");
    fireEvent.click(within(panel).getByRole("button", { name: "Sign in again" }));
    const busy = await within(panel).findByRole("button", { name: "Signing out…" });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(fake.calls.find((c) => c.command === "logout")!.args).toEqual({});
    await act(async () => logout.reject("cannot remove credentials"));
    expect(await within(panel).findByRole("button", { name: "Sign in again" })).toBeTruthy();
  });

  it("Refresh syncs, reads again even when the sync fails, and keeps the counts when the read then fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let reads = 0;
    const sync = deferred<string>();
    const fake = installFakeBridge({
      get_my_servers: () => {
        reads += 1;
        if (reads > 1) throw "Failed to parse servers output: bad";
        return [server("a", true), server("b", false)];
      },
      sync_configs: () => sync.promise,
    });
    renderPage(<ServersPage />, { client: quickClient() });
    await screen.findByTestId("server-a");
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    fireEvent.click(refresh);
    await waitFor(() => expect(refresh.disabled).toBe(true));
    expect(refresh.querySelector("[role=progressbar]")).toBeTruthy();
    expect(fake.count("get_my_servers")).toBe(1);
    await act(async () => sync.reject("quorix config sync failed: offline"));
    await screen.findByTestId("servers-error");
    expect(warn).toHaveBeenCalledWith("[servers] sync failed:", "quorix config sync failed: offline");
    expect(screen.queryByTestId("server-a")).toBeNull();
    expect(screen.getByTestId("servers-counts").textContent).toBe("1 You Can Use1 Without Access");
    await waitFor(() => expect(refresh.disabled).toBe(false));
    expect(screen.queryByText(/sync/i)).toBeNull();
  });
});
