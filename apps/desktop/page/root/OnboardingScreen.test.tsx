import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { clientEntry, deferred, installFakeBridge, renderPage, scanOf, server } from "../shell/testing";
import { configuredText, OnboardingScreen } from "./OnboardingScreen";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__BRISEL__;
});

const row = (id: string) => screen.getByTestId(`onboarding-row-${id}`);
const state = (id: string) => row(id).getAttribute("data-state");

describe("configuredText", () => {
  it.each([
    [0, "No clients configured yet"],
    [1, "1 client configured"],
    [2, "2 clients configured"],
  ])("%i reads %j", (count, text) => expect(configuredText(count)).toBe(text));
});

describe("OnboardingScreen", () => {
  it("scans once when there is no scan yet, and not again while the new one is still null", async () => {
    const fake = installFakeBridge({ get_latest_scan: () => null, run_audit_now: () => null });
    renderPage(<OnboardingScreen onComplete={() => {}} />);
    await waitFor(() => expect(screen.getByTestId("onboarding-row-zed")).toBeTruthy());
    await waitFor(() => expect(fake.count("get_latest_scan")).toBe(2));
    expect(fake.count("run_audit_now")).toBe(1);
    expect(clientsShown()).toHaveLength(9);
  });

  it("shows the checking line while the first scan runs", async () => {
    const scan = deferred();
    installFakeBridge({ get_latest_scan: () => null, run_audit_now: () => scan.promise });
    renderPage(<OnboardingScreen onComplete={() => {}} />);
    await waitFor(() => expect(screen.getByText("Checking which clients are already configured…")).toBeTruthy());
    await act(async () => scan.resolve(scanOf([])));
    await waitFor(() => expect(screen.queryByText("Checking which clients are already configured…")).toBeNull());
  });

  it("takes a client through pending, done for 700 ms, then configured", async () => {
    const audit = deferred();
    const fake = installFakeBridge({
      get_latest_scan: () => scanOf([clientEntry("claude-code", { servers: [server("linear", true)] })]),
      configure_client: () => "",
      run_audit_now: () => audit.promise,
    });
    renderPage(<OnboardingScreen onComplete={() => {}} />);
    await waitFor(() => expect(state("claude-code")).toBe("configured"));
    expect(state("cursor")).toBe("idle");
    // The scan counts one configured file; the screen adds its own.
    expect(screen.getByTestId("configured-count").textContent).toBe("1 client configured");

    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Configure" }));
    await waitFor(() => expect(fake.count("run_audit_now")).toBe(1));
    expect(state("cursor")).toBe("pending");
    expect(within(row("cursor")).getByText("Configuring…")).toBeTruthy();
    expect(within(row("zed")).getByRole("button", { name: "Configure" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(within(row("zed")).getByRole("button", { name: "Configure" }));
    expect(fake.count("configure_client")).toBe(1);

    vi.useFakeTimers();
    await act(async () => audit.resolve(scanOf([])));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(state("cursor")).toBe("just_finished");
    expect(within(row("cursor")).getByText("Done")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(700));
    expect(state("cursor")).toBe("configured");
    expect(within(row("cursor")).getByText("Configured")).toBeTruthy();
    expect(screen.getByTestId("configured-count").textContent).toBe("2 clients configured");
    expect(screen.getByRole("button", { name: "Continue" })).toBeTruthy();
  });

  it("shows a failure on its row with Retry, and a successful retry clears it", async () => {
    let fail = true;
    installFakeBridge({
      get_latest_scan: () => scanOf([]),
      configure_client: () => {
        if (fail) throw "quorix config failed: ✗ not logged in";
        return "";
      },
      run_audit_now: () => Promise.reject("audit failed"),
    });
    renderPage(<OnboardingScreen onComplete={() => {}} />);
    await waitFor(() => expect(state("zed")).toBe("idle"));
    expect(screen.getByRole("button", { name: "Skip for now" })).toBeTruthy();

    fireEvent.click(within(row("zed")).getByRole("button", { name: "Configure" }));
    await waitFor(() => expect(state("zed")).toBe("error"));
    expect(within(row("zed")).getByText("quorix config failed: ✗ not logged in")).toBeTruthy();
    expect(within(row("zed")).queryByText("High-performance editor")).toBeNull();

    fail = false;
    fireEvent.click(within(row("zed")).getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(state("zed")).not.toBe("error"));
    await waitFor(() => expect(state("zed")).toBe("configured"), { timeout: 2000 });
    expect(within(row("zed")).queryByText("quorix config failed: ✗ not logged in")).toBeNull();
  });

  it("finishes at once from the footer, even while a client is pending", async () => {
    installFakeBridge({ get_latest_scan: () => scanOf([]), configure_client: () => new Promise(() => {}) });
    const onComplete = vi.fn();
    renderPage(<OnboardingScreen onComplete={onComplete} />);
    await waitFor(() => expect(state("cursor")).toBe("idle"));
    fireEvent.click(within(row("cursor")).getByRole("button", { name: "Configure" }));
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    expect(onComplete).toHaveBeenCalledTimes(1);
  });
});

function clientsShown() {
  return screen.getAllByTestId(/^onboarding-row-/).map((el) => el.getAttribute("data-testid"));
}
