import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { clientEntry, deferred, extension, installFakeBridge, renderPage, scanOf, server } from "../../shell/testing";
import type { ScanResult } from "../../shell/records";
import { AuditPage, pluginDetail } from "./AuditPage";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
});

const badges = () => Array.from(document.querySelectorAll(".b-badge")).map((b) => b.textContent);

async function showScan(scan: ScanResult | null) {
  const fake = installFakeBridge({ get_latest_scan: () => scan, run_audit_now: () => scan });
  renderPage(<AuditPage />);
  await waitFor(() => expect(screen.queryByText("Running initial scan...")).toBeNull());
  await waitFor(() => expect(fake.count("get_latest_scan")).toBe(1));
  return fake;
}

describe("AuditPage", () => {
  it("without a scan: no clients, no time, only the managed badge, the empty box", async () => {
    await showScan(null);
    expect(screen.getByText("Watching 0 clients")).toBeTruthy();
    expect(screen.queryByText(/Last scan/)).toBeNull();
    expect(badges()).toEqual(["0 Via Brisel"]);
    expect(screen.getByTestId("audit-empty")).toBeTruthy();
  });

  it("shows a card for each present client in scan order, with its badges and rows", async () => {
    const scan = scanOf([
      clientEntry("claude-code", { servers: [server("linear", true), server("fs", false, "")] }),
      clientEntry("claude-desktop", { exists: false }),
      clientEntry("cursor", { servers: [] }),
      clientEntry("vscode", { parse_error: "parsing config JSON: unexpected end of input" }),
    ]);
    scan.clients[0].servers[1].transport = "stdio";
    await showScan(scan);
    expect(screen.getByText("Watching 9 clients")).toBeTruthy();
    expect(screen.getByText(/^Last scan: /)).toBeTruthy();
    expect(screen.getAllByTestId(/^client-card-/).map((c) => c.dataset.testid)).toEqual([
      "client-card-claude-code",
      "client-card-cursor",
      "client-card-vscode",
    ]);
    const cardBadges = (id: string) =>
      Array.from(within(screen.getByTestId(`client-card-${id}`)).getByRole("button").querySelectorAll(".b-badge")).map(
        (b) => b.textContent,
      );
    expect(cardBadges("claude-code")).toEqual(["1 Via Brisel", "1 External"]);
    expect(cardBadges("cursor")).toEqual(["No MCP Servers"]);
    expect(cardBadges("vscode")).toEqual(["Parse Error"]);
    expect(screen.getByText("parsing config JSON: unexpected end of input")).toBeTruthy();
    // An empty endpoint shows the transport instead.
    expect(within(screen.getByTestId("client-card-claude-code")).getByText("stdio")).toBeTruthy();
    expect(badges().slice(0, 2)).toEqual(["1 Via Brisel", "1 External"]);
  });

  it("counts extensions even when no client file exists, but shows no group", async () => {
    await showScan(scanOf([clientEntry("cursor", { exists: false })], [extension("plugin", "p1"), extension("skill", "s1"), extension("skill", "s2")]));
    expect(badges()).toEqual(["0 Via Brisel", "1 Plugins", "2 Skills"]);
    expect(screen.getByTestId("audit-empty")).toBeTruthy();
    expect(screen.queryByText("Claude Code Plugins")).toBeNull();
  });

  it("has no external badge when every server is managed", async () => {
    await showScan(scanOf([clientEntry("zed", { servers: [server("a", true), server("b", true)] })]));
    expect(badges().filter((b) => b?.includes("External"))).toEqual([]);
  });

  it("keeps a closed card closed when a new scan arrives", async () => {
    let scan = scanOf([clientEntry("cursor", { servers: [server("github", false)] })]);
    const fake = installFakeBridge({ get_latest_scan: () => scan });
    renderPage(<AuditPage />);
    await waitFor(() => expect(screen.getByText("github")).toBeTruthy());
    fireEvent.click(within(screen.getByTestId("client-card-cursor")).getByRole("button"));
    expect(screen.queryByText("github")).toBeNull();

    scan = scanOf([clientEntry("cursor", { servers: [server("github", false), server("linear", true)] })]);
    await waitFor(() => expect(fake.listenerCount("audit-update")).toBe(1));
    act(() => fake.emit("audit-update", scan));
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(2));
    await waitFor(() => expect(badges()).toContain("1 Via Brisel"));
    expect(screen.queryByText("github")).toBeNull();
  });

  it("runs one scan at a time and returns to Run Audit when it fails", async () => {
    const run = deferred();
    const fake = installFakeBridge({ get_latest_scan: () => null, run_audit_now: () => run.promise });
    renderPage(<AuditPage />);
    await waitFor(() => expect(screen.getByTestId("audit-empty")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Run Audit" }));
    await waitFor(() => expect(screen.getByRole("button", { name: /Scanning\.\.\./ }).hasAttribute("disabled")).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: /Scanning\.\.\./ }));
    expect(fake.argsOf("run_audit_now")).toEqual([{}]);
    await act(async () => run.reject("Unexpected end of JSON input"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Run Audit" })).toBeTruthy());
    expect(fake.count("get_latest_scan")).toBe(1);
  });
});

it("shows the agent's texts as text, never as markup", async () => {
  const text = '<img src="x" onerror="window.hit=1"> parsing config JSON';
  await showScan(scanOf([clientEntry("cursor", { parse_error: text, config_path: "<b>~/x</b>" })]));
  expect(screen.getByText(text)).toBeTruthy();
  expect(screen.getByText("<b>~/x</b>")).toBeTruthy();
  expect(document.querySelector("img, b")).toBeNull();
});

describe("ExtensionGroup", () => {
  it.each([
    [{ version: "1.2.0", marketplace: "official" }, "1.2.0 · official"],
    [{ version: "1.2.0", marketplace: "" }, "1.2.0"],
    [{ version: "", marketplace: "official" }, "official"],
    [{ version: "", marketplace: "" }, ""],
  ])("shows a plug-in with %j as %j", (fields, text) => {
    expect(pluginDetail(extension("plugin", "p", fields))).toBe(text);
  });

  it("lists plug-ins with their state and skills with their detail", async () => {
    await showScan(
      scanOf(
        [clientEntry("claude-code")],
        [
          extension("plugin", "commit-commands", { version: "1.0", enabled: true }),
          extension("plugin", "review", { enabled: false }),
          extension("skill", "pdf", { detail: "Fill PDF forms" }),
        ],
      ),
    );
    expect(screen.getByText("Claude Code Plugins")).toBeTruthy();
    expect(screen.getByText("Enabled")).toBeTruthy();
    expect(screen.getByText("Disabled")).toBeTruthy();
    expect(screen.getByText("Fill PDF forms")).toBeTruthy();
  });
});
