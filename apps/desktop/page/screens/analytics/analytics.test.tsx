import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { deferred, installFakeBridge, renderPage } from "../../shell/testing";
import { quickClient } from "../quickClient";
import { AnalyticsPage } from "./AnalyticsPage";
import {
  countOrDash, eventDescription, groupDigits, invocationRows, latencyText, percentText, type StatsEvent,
  type StatsResult, type UsageBreakdownItem,
} from "./figures";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
});

function item(name: string, invocations: number, extra: Partial<UsageBreakdownItem> = {}): UsageBreakdownItem {
  return { id: `id-${name}`, name, invocations, successRate: 100, deniedCount: 0, errorCount: 0, avgLatencyMs: 10, ...extra };
}

function event(id: number, event_type: string, extra: Partial<StatsEvent> = {}): StatsEvent {
  return { id, timestamp: "2026-12-17T10:00:00Z", event_type, client: "", server_name: "", ...extra };
}

describe("figure forms", () => {
  it.each([
    [percentText, 99.6, "100%"],
    [percentText, 0, "0%"],
    [percentText, 12.5, "13%"],
    [latencyText, 12.4, "12 ms"],
    [latencyText, 0.5, "1 ms"],
    [groupDigits, 1234, "1,234"],
    [groupDigits, 1234567, "1,234,567"],
    [groupDigits, 999, "999"],
  ])("%o(%s) → %s", (format, value, text) => {
    expect((format as (n: number) => string)(value)).toBe(text);
  });

  it.each([
    ["de-DE", "1.234.567"],
    ["en-US", "1,234,567"],
    ["hi-IN", "12,34,567"],
    // The POSIX variant that a C locale gives groups nothing, so the English form stands in.
    ["en-US-u-va-posix", "1,234,567"],
  ])("groups digits as %s does: %s", (locale, text) => {
    expect(groupDigits(1234567, locale)).toBe(text);
  });

  it.each([
    [0, null],
    [1, "1"],
    [1234, "1,234"],
  ])("a denied or failed count of %s shows %s", (value, text) => {
    expect(countOrDash(value)).toBe(text);
  });

  it("sorts by calls, most first, keeping the order of equal counts", () => {
    const rows = invocationRows({ groupBy: "server", items: [item("a", 5), item("b", 120), item("c", 7), item("d", 7)] });
    expect(rows.map((r) => r.name)).toEqual(["b", "c", "d", "a"]);
    expect(invocationRows(undefined)).toEqual([]);
  });

  it.each([
    [event(1, "scan"), "Audit scan completed"],
    [event(1, "config_change", { client: "cursor" }), "Config changed: cursor"],
    [event(1, "config_change"), "Config changed: unknown"],
    [event(1, "server_added", { server_name: "github" }), "Server added: github"],
    [event(1, "server_removed"), "Server removed: "],
    [event(1, "something_else", { client: "cursor" }), ""],
  ])("event %o reads %j", (e, text) => {
    expect(eventDescription(e)).toBe(text);
  });
});

function stats(historyRows: number, events: StatsEvent[]): StatsResult {
  return {
    summary: { scans_today: 3, scans_this_week: 12, total_scans: 1234, config_changes: 0 },
    history: Array.from({ length: historyRows }, (_, i) => ({
      id: 100 - i,
      timestamp: `2026-12-17T10:${String(i).padStart(2, "0")}:00Z`,
      total_servers: 5,
      approved_servers: 4,
      unknown_servers: i % 2,
    })),
    events,
  };
}

function cellTexts(table: HTMLElement): string[][] {
  return [...table.querySelectorAll("tbody tr")].map((row) => [...row.querySelectorAll("td")].map((td) => td.textContent!));
}

describe("AnalyticsPage", () => {
  it("draws the invocation table with its column widths, forms and tooltips", async () => {
    installFakeBridge({
      get_usage_breakdown: () => ({
        groupBy: "server",
        items: [
          item("small", 5, { successRate: 0, avgLatencyMs: 12.4 }),
          item("big", 120, { successRate: 99.6, deniedCount: 1234, errorCount: 2 }),
          item("", 7, { id: "only-id" }),
        ],
      }),
      get_cli_stats: () => stats(0, []),
    });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    const block = await screen.findByTestId("invocations-table");
    const table = block.querySelector("table")!;
    expect(table.style.minWidth).toBe("448px");
    expect(table.style.tableLayout).toBe("fixed");
    expect([...table.querySelectorAll("col")].map((c) => c.style.width)).toEqual(["", "64px", "72px", "64px", "64px", "72px"]);
    expect([...table.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["MCP", "Calls", "Success", "Denied", "Failed", "Latency"]);
    expect(cellTexts(table)).toEqual([
      ["big", "120", "100%", "1,234", "2", "10 ms"],
      ["only-id", "7", "100%", "—", "—", "10 ms"],
      ["small", "5", "0%", "—", "—", "12 ms"],
    ]);
    const firstRow = table.querySelectorAll("tbody tr")[0];
    const cells = firstRow.querySelectorAll("td");
    expect(cells[0].title).toBe("big");
    expect(cells[1].hasAttribute("title")).toBe(false);
    expect((cells[3].firstChild as HTMLElement).style.color).toBe("var(--warning)");
    expect((cells[4].firstChild as HTMLElement).style.color).toBe("var(--error)");
    const rows = table.querySelectorAll("tbody tr");
    expect((rows[0] as HTMLElement).style.borderBottom).not.toBe("");
    expect((rows[2] as HTMLElement).style.borderBottom).toBe("");
  });

  it.each([
    ["no items", () => ({ groupBy: "server", items: [] }), "No invocations recorded yet. Once an agent calls a tool through Brisel, it shows here."],
    ["a failure", () => { throw "quorix usage failed: not signed in"; }, "Couldn't load invocations — sign in with quorix to see them."],
  ])("%s: a fixed text and no table", async (_, answer, text) => {
    installFakeBridge({ get_usage_breakdown: answer, get_cli_stats: () => stats(0, []) });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByTestId("invocations-table")).toBeNull();
    expect(screen.queryByText(/not signed in/)).toBeNull();
  });

  it("Refresh reads the invocations again, not the statistics, and is disabled while reading", async () => {
    let answer = deferred<unknown>();
    const fake = installFakeBridge({ get_usage_breakdown: () => answer.promise, get_cli_stats: () => stats(0, []) });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    const refresh = screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(true);
    await act(async () => answer.resolve({ groupBy: "server", items: [item("a", 1)] }));
    await waitFor(() => expect(refresh.disabled).toBe(false));
    answer = deferred<unknown>();
    fireEvent.click(refresh);
    await waitFor(() => expect(refresh.disabled).toBe(true));
    expect(screen.getByTestId("invocations-table")).toBeTruthy();
    await act(async () => answer.resolve({ groupBy: "server", items: [item("a", 1), item("b", 2)] }));
    await waitFor(() => expect(cellTexts(screen.getByTestId("invocations-table"))).toHaveLength(2));
    expect(fake.count("get_usage_breakdown")).toBe(2);
    expect(fake.count("get_cli_stats")).toBe(1);
  });

  it("shows the counters, the first 10 scans and the first 15 events with no line under the last", async () => {
    const events = Array.from({ length: 100 }, (_, i) => event(1000 - i, i === 0 ? "config_change" : "scan"));
    installFakeBridge({ get_usage_breakdown: () => ({ groupBy: "server", items: [] }), get_cli_stats: () => stats(20, events) });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    const counters = await screen.findByTestId("analytics-counters");
    expect([...counters.children].map((c) => c.textContent)).toEqual([
      "Scans Today3", "This Week12", "Total Scans1234", "Config Changes0",
    ]);
    const history = screen.getByText("Scan History").parentElement!.querySelector("table")!;
    expect(history.style.minWidth).toBe("388px");
    const rows = cellTexts(history);
    expect(rows).toHaveLength(10);
    expect(rows[1].slice(1)).toEqual(["5", "4", "1"]);
    const time = history.querySelector("tbody td")!;
    expect(time.getAttribute("title")).toBe("2026-12-17T10:00:00Z");
    expect(time.textContent).toBe(new Date("2026-12-17T10:00:00Z").toLocaleString());
    const unknownCells = [...history.querySelectorAll("tbody tr")].map((r) => (r.lastChild!.firstChild as HTMLElement).style.color);
    expect(unknownCells.slice(0, 2)).toEqual(["var(--color9)", "var(--warning)"]);

    const shown = within(screen.getByTestId("activity")).getAllByTestId("activity-row");
    expect(shown).toHaveLength(15);
    expect(shown[0].textContent).toContain("Config changed: unknown");
    expect(shown[13].style.borderBottomWidth).toBe("1px");
    expect(shown[14].style.borderBottomWidth).toBe("");
  });

  it("a failing statistics read looks like an empty store", async () => {
    installFakeBridge({
      get_usage_breakdown: () => ({ groupBy: "server", items: [] }),
      get_cli_stats: () => {
        throw "quorix stats failed: database is locked";
      },
    });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    const counters = await screen.findByTestId("analytics-counters");
    expect(screen.getByTestId("activity-empty")).toBeTruthy();
    expect([...counters.children].map((c) => c.textContent!.replace(/\D/g, ""))).toEqual(["0", "0", "0", "0"]);
    expect(screen.queryByText("Scan History")).toBeNull();
    expect(screen.queryByText(/database is locked/)).toBeNull();
  });

  it("a new scan reads the statistics again, not the invocations, and the listener goes with the screen", async () => {
    let total = 1;
    const fake = installFakeBridge({
      get_usage_breakdown: () => ({ groupBy: "server", items: [] }),
      get_cli_stats: () => ({ summary: { total_scans: total } }),
    });
    const view = renderPage(<AnalyticsPage />, { client: quickClient() });
    await waitFor(() => expect(screen.getByTestId("analytics-counters").textContent).toContain("Total Scans1"));
    await waitFor(() => expect(fake.listenerCount("audit-update")).toBe(2));
    total = 2;
    act(() => fake.emit("audit-update", {}));
    await waitFor(() => expect(screen.getByTestId("analytics-counters").textContent).toContain("Total Scans2"));
    expect(fake.count("get_usage_breakdown")).toBe(1);
    view.unmount();
    await waitFor(() => expect(fake.listenerCount("audit-update")).toBe(0));
  });

  it("missing summary values count as 0 and three events show three rows", async () => {
    installFakeBridge({
      get_usage_breakdown: () => ({ groupBy: "server", items: [] }),
      get_cli_stats: () => ({ summary: { total_scans: 2 }, events: [event(3, "scan"), event(2, "odd"), event(1, "scan")] }),
    });
    renderPage(<AnalyticsPage />, { client: quickClient() });
    const rows = await screen.findAllByTestId("activity-row");
    expect(rows).toHaveLength(3);
    expect(rows[1].textContent).toBe(new Date("2026-12-17T10:00:00Z").toLocaleTimeString());
    expect(rows[2].style.borderBottomWidth).toBe("");
    expect(screen.getByTestId("analytics-counters").textContent).toBe("Scans Today0This Week0Total Scans2Config Changes0");
  });
});
