import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { clientEntry, deferred, installFakeBridge, renderPage, scanOf, server, type Handler } from "../../shell/testing";
import type { ScanResult } from "../../shell/records";
import { clientCatalog } from "./clientCatalog";
import { ConfigPage } from "./ConfigPage";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
});

const row = (id: string) => screen.getByTestId(`config-row-${id}`);
const rowBadges = (id: string) => Array.from(row(id).querySelectorAll(".b-badge")).map((b) => b.textContent);

async function showConfig(scan: ScanResult | null, handlers: Record<string, Handler> = {}) {
  const fake = installFakeBridge({ get_latest_scan: () => scan, run_audit_now: () => scan, ...handlers });
  renderPage(<ConfigPage />, { path: "/config" });
  await waitFor(() => expect(screen.getByTestId("config-row-amazon-q")).toBeTruthy());
  return fake;
}

describe("ConfigPage", () => {
  it("shows all nine clients unconfigured without a scan", async () => {
    await showConfig(null);
    const rows = screen.getAllByTestId(/^config-row-/);
    expect(rows.map((r) => r.dataset.testid)).toEqual(clientCatalog.map((c) => `config-row-${c.id}`));
    expect(rows.every((r) => r.getAttribute("data-configured") === "false" && r.style.opacity === "0.7")).toBe(true);
    expect(within(row("cursor")).getByRole("button", { name: "Configure" }).hasAttribute("disabled")).toBe(false);
  });

  it.each([
    ["one managed server", [server("a", true)], "", ["1 Server"]],
    ["two managed servers", [server("a", true), server("b", true), server("c", false)], "", ["2 Servers"]],
    ["only servers elsewhere", [server("c", false)], "", ["Not Configured"]],
    ["a file that does not parse", [], "parsing config JSON: bad", ["Not Configured", "Parse Error"]],
  ])("a client with %s shows %j", async (_, servers, parseError, expected) => {
    await showConfig(scanOf([clientEntry("cursor", { servers, parse_error: parseError })]));
    expect(rowBadges("cursor")).toEqual(expected);
  });

  it("reads each client from its last scan entry and ignores ids outside the catalogue", async () => {
    await showConfig(
      scanOf([
        clientEntry("zed", { servers: [server("a", true)] }),
        clientEntry("zed", { servers: [] }),
        clientEntry("emacs", { servers: [server("a", true)] }),
      ]),
    );
    expect(rowBadges("zed")).toEqual(["Not Configured"]);
    expect(screen.queryByTestId("config-row-emacs")).toBeNull();
  });

  it("opens the folder of the client's file as the scan names it, and not without a path", async () => {
    const fake = await showConfig(
      scanOf([
        clientEntry("cursor", { config_path: "~/.cursor/mcp.json", servers: [server("a", true)] }),
        clientEntry("zed", { config_path: "", servers: [server("a", true)] }),
      ]),
      { reveal_in_finder: () => Promise.reject("no parent directory") },
    );
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "View" }));
    expect(fake.argsOf("reveal_in_finder")).toEqual([{ path: "~/.cursor/mcp.json" }]);
    expect(within(row("zed")).getByRole("button", { name: "View" }).hasAttribute("disabled")).toBe(true);
  });

  it("stays pending through the follow-up scan and turns configured from the new scan", async () => {
    let scan = scanOf([clientEntry("cursor")]);
    const audit = deferred();
    const fake = await showConfig(null, {
      get_latest_scan: () => scan,
      configure_client: () => "",
      run_audit_now: () => audit.promise,
    });
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Configure" }));
    await waitFor(() => expect(fake.count("run_audit_now")).toBe(1));
    expect(within(row("cursor")).getByRole("button", { name: /Configuring…/ })).toBeTruthy();
    expect(within(row("zed")).getByRole("button", { name: "Configure" }).hasAttribute("disabled")).toBe(true);
    expect(fake.argsOf("configure_client")).toEqual([{ client: "cursor" }]);

    scan = scanOf([clientEntry("cursor", { servers: [server("linear", true)] })]);
    act(() => fake.emit("audit-update", scan));
    await act(async () => audit.resolve(scan));
    await waitFor(() => expect(rowBadges("cursor")).toEqual(["1 Server"]));
    expect(within(row("cursor")).getByRole("button", { name: "View" })).toBeTruthy();
  });

  it("shows a failure under its own row until another configuration starts", async () => {
    const fake = await showConfig(scanOf([]), {
      configure_client: ({ client }) => {
        if (client === "cursor") throw "quorix config failed: ✗ fetch servers: 503";
        return new Promise(() => {});
      },
    });
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Configure" }));
    await waitFor(() => expect(within(row("cursor")).getByText("quorix config failed: ✗ fetch servers: 503")).toBeTruthy());
    expect(screen.getAllByTestId("config-error")).toHaveLength(1);
    expect(fake.count("run_audit_now")).toBe(0);

    fireEvent.click(within(row("zed")).getByRole("button", { name: "Configure" }));
    await waitFor(() => expect(screen.queryByTestId("config-error")).toBeNull());
  });

  it("shows the agent's coloured report without its colour sequences", async () => {
    await showConfig(scanOf([]), {
      configure_client: () => {
        throw "quorix config failed: \u001b[1;31m✗\u001b[0m not logged in — run \u001b[1m'quorix login'\u001b[22m first\n";
      },
    });
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Configure" }));
    const shown = await screen.findByTestId("config-error");
    expect(shown.textContent).toBe("quorix config failed: ✗ not logged in — run 'quorix login' first\n");
  });

  it("removes a client, one removal at a time, showing no failure", async () => {
    const removal = deferred();
    const fake = await showConfig(
      scanOf([clientEntry("cursor", { servers: [server("a", true)] }), clientEntry("zed", { servers: [server("a", true)] })]),
      { unconfigure_client: () => removal.promise },
    );
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Remove Cursor" }));
    await waitFor(() => expect(within(row("zed")).getByRole("button", { name: "Remove Zed" }).hasAttribute("disabled")).toBe(true));
    expect(fake.argsOf("unconfigure_client")).toEqual([{ client: "cursor" }]);
    await act(async () => removal.reject("quorix config --uninstall failed: boom"));
    await waitFor(() => expect(within(row("zed")).getByRole("button", { name: "Remove Zed" }).hasAttribute("disabled")).toBe(false));
    expect(screen.queryByText(/uninstall failed/)).toBeNull();
    expect(fake.count("run_audit_now")).toBe(0);
  });
});
