import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { deferred, installFakeBridge, renderPage } from "../shell/testing";
import { dashboardUrl } from "./links";
import { Sidebar } from "./Sidebar";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
});

function sidebar(path = "/", account: Partial<{ email: string; orgId: string; orgName: string }> = {}) {
  return renderPage(<Sidebar email="ada@example.com" orgId="" orgName="" onLogout={() => {}} {...account} />, { path });
}

const activeItems = () =>
  screen
    .getAllByRole("link")
    .filter((link) => link.getAttribute("aria-current") === "page")
    .map((link) => link.textContent);

describe("Sidebar", () => {
  it.each([
    ["/", ["Audit"]],
    ["/servers", ["Servers"]],
    ["/config/clients/cursor", ["Config"]],
    ["/analytics", ["Analytics"]],
    ["/settings", ["Settings"]],
    ["/unknown", []],
  ])("on %s marks %j", (path, active) => {
    installFakeBridge({ "plugin:app|version": () => "0.4.7" });
    sidebar(path);
    expect(activeItems()).toEqual(active);
  });

  it("moves to the pressed item", async () => {
    installFakeBridge({ "plugin:app|version": () => "0.4.7" });
    sidebar("/");
    fireEvent.click(screen.getByRole("link", { name: "Analytics" }));
    await waitFor(() => expect(activeItems()).toEqual(["Analytics"]));
  });

  it.each([
    ["a name", "org_1234567890", "Example Labs", "Example Labs", "Example Labs · org_1234567890"],
    ["no name and a long id", "org_1234567890", "", "org_1234…", "org_1234567890"],
    ["no name and a short id", "org_1", "", "org_1…", "org_1"],
  ])("shows the organisation with %s", (_, orgId, orgName, text, title) => {
    installFakeBridge({ "plugin:app|version": () => "0.4.7" });
    sidebar("/", { orgId, orgName });
    const shown = screen.getByTestId("organisation");
    expect([shown.textContent, shown.getAttribute("title")]).toEqual([text, title]);
  });

  it("hides the organisation without an id, even with a name", () => {
    installFakeBridge({ "plugin:app|version": () => "0.4.7" });
    sidebar("/", { orgName: "Example Labs" });
    expect(screen.queryByTestId("organisation")).toBeNull();
    expect(screen.queryByText("Example Labs")).toBeNull();
  });

  it.each([
    ["the program's version", () => "0.4.7", "v0.4.7"],
    ["dev when the version cannot be read", () => Promise.reject("no"), "vdev"],
  ])("shows %s", async (_, answer, text) => {
    installFakeBridge({ "plugin:app|version": answer });
    sidebar();
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
  });

  it("opens one dashboard link for two quick presses, then becomes pressable again", async () => {
    const link = deferred();
    const fake = installFakeBridge({
      "plugin:app|version": () => "0.4.7",
      get_exchange_link: () => link.promise,
      "plugin:shell|open": () => null,
    });
    sidebar();
    fireEvent.click(screen.getByText("Open Dashboard"));
    await waitFor(() => expect(screen.getByText("Opening…")).toBeTruthy());
    fireEvent.click(screen.getByText("Opening…"));
    await act(async () => link.resolve({ code: "c", redeem_url: "https://app.example/redeem?c=1", expires_at: "" }));
    await waitFor(() => expect(screen.getByText("Open Dashboard")).toBeTruthy());
    expect(fake.count("get_exchange_link")).toBe(1);
    expect(fake.argsOf("plugin:shell|open")).toEqual([{ path: "https://app.example/redeem?c=1" }]);
  });

  const redeem = { code: "c", redeem_url: "https://app.example/redeem?c=1", expires_at: "" };
  it.each([
    ["the link cannot be made", () => Promise.reject("exchange-link failed: not signed in: x"), false, [dashboardUrl]],
    ["the link is empty", () => ({ ...redeem, redeem_url: "" }), false, [dashboardUrl]],
    ["the link does not open", () => redeem, true, [redeem.redeem_url, dashboardUrl]],
  ])("opens the plain dashboard when %s", async (_, exchange, redeemFails, opened) => {
    const fake = installFakeBridge({
      "plugin:app|version": () => "0.4.7",
      get_exchange_link: exchange,
      "plugin:shell|open": ({ path }) => {
        if (redeemFails && path === redeem.redeem_url) throw "Failed to open";
        return null;
      },
    });
    sidebar();
    fireEvent.click(screen.getByText("Open Dashboard"));
    await waitFor(() => expect(fake.count("plugin:shell|open")).toBe(opened.length));
    await waitFor(() => expect(screen.getByText("Open Dashboard")).toBeTruthy());
    expect(fake.argsOf("plugin:shell|open").map((a) => a.path)).toEqual(opened);
  });

  it("switches the theme from its action", async () => {
    installFakeBridge({ "plugin:app|version": () => "0.4.7" });
    localStorage.setItem("brisel-theme-mode", "dark");
    sidebar();
    fireEvent.click(screen.getByText("Light mode"));
    await waitFor(() => expect(screen.getByText("Dark mode")).toBeTruthy());
    expect(localStorage.getItem("brisel-theme-mode")).toBe("light");
  });
});
