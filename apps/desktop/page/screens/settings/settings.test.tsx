import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { deferred, installFakeBridge, renderPage, type Handler } from "../../shell/testing";
import { announceUpdateChecked, checkRequestEvent } from "../../updater/events";
import { quickClient } from "../quickClient";
import { SettingsPage } from "./SettingsPage";
import { checkOutcome, parsePort, syncMessage } from "./settingsRules";

afterEach(() => {
  cleanup();
  delete window.__BRISEL__;
  vi.useRealTimers();
});

describe("parsePort", () => {
  it.each([
    ["8080", 8080],
    ["8080abc", 8080],
    [" 443", 443],
    ["\t 22 ", 22],
    ["1e3", 1],
    ["08080", 8080],
    ["+80", 80],
    ["1", 1],
    ["65535", 65535],
    ["", null],
    ["abc", null],
    ["0", null],
    ["-5", null],
    ["65536", null],
    ["99999999999999999999", null],
    ["a80", null],
    ["- 80", null],
  ])("%j → %s", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe("syncMessage", () => {
  const entry = (changed: boolean, error?: string) => ({ client: "cursor", path: "~/.cursor/mcp.json", changed, error });
  it.each([
    [{ synced: [entry(true)] }, "Updated 1 client config."],
    [{ synced: [entry(true), entry(true), entry(false)] }, "Updated 2 client configs."],
    [{ synced: [entry(false, "permission denied"), entry(false, "bad JSON")] }, "Client configs are up to date."],
    [{ synced: [] }, "Client configs are up to date."],
    [{ servers: 3 }, "Client configs are up to date."],
    [null, "Client configs are up to date."],
  ])("%j → %j", (result, text) => {
    expect(syncMessage(JSON.stringify(result))).toBe(text);
  });

  it("throws on a text that is not JSON", () => {
    expect(() => syncMessage("not json")).toThrow();
  });
});

describe("checkOutcome", () => {
  it.each([
    [{ version: null, error: "endpoint refused" }, "failed", "endpoint refused"],
    [{ version: "0.5.0", error: "" }, "available", "0.5.0"],
    [{ version: "0.5.0", error: null }, "available", "0.5.0"],
    [{ version: "", error: null }, "current", ""],
    [{ version: null, error: null }, "current", ""],
    [null, "current", ""],
  ])("%j → %s", (detail, status, text) => {
    expect(checkOutcome(detail)).toEqual({ status, detail: text });
  });
});

const stored = { gateway_url: "https://gateway.brisel.app", notifications_enabled: false, start_on_login: true };

function backend(extra: Record<string, Handler> = {}) {
  let port = 8080;
  let settings = { ...stored };
  const fake = installFakeBridge({
    get_settings: () => settings,
    save_settings: ({ newSettings }) => {
      settings = newSettings as typeof stored;
      return null;
    },
    proxy_status: () => ({ proxy_port: port }),
    set_proxy_port: ({ port: next }) => {
      port = next as number;
      return null;
    },
    "plugin:app|version": () => "0.4.7",
    sync_configs: () => JSON.stringify({ synced: [] }),
    ...extra,
  });
  renderPage(<SettingsPage />, { client: quickClient() });
  return fake;
}

const portField = () => screen.getByRole("textbox", { name: "Proxy Port" }) as HTMLInputElement;
const portButton = () => screen.getByRole("button", { name: /Save & Restart Proxy|Restarting…/ }) as HTMLButtonElement;

describe("SettingsPage", () => {
  it("fills the form, saves exactly what was typed, and shows Saved for 2 s", async () => {
    const fake = backend();
    const url = (await screen.findByRole("textbox", { name: "Gateway URL" })) as HTMLInputElement;
    await waitFor(() => expect(url.value).toBe("https://gateway.brisel.app"));
    expect(url.placeholder).toBe("https://gateway.brisel.app");
    const saveButton = screen.getByRole("button", { name: "Save Settings" }) as HTMLButtonElement;
    expect(saveButton.disabled).toBe(true);
    const [notifications, startOnLogin] = screen.getAllByRole("switch");
    expect([notifications.getAttribute("aria-checked"), startOnLogin.getAttribute("aria-checked")]).toEqual(["false", "true"]);

    fireEvent.click(notifications);
    expect(saveButton.disabled).toBe(false);
    fireEvent.click(notifications);
    expect(saveButton.disabled).toBe(true);

    fireEvent.change(url, { target: { value: "https://gw.example.com  " } });
    fireEvent.click(notifications);
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fireEvent.click(saveButton);
    await screen.findByTestId("settings-saved");
    expect(fake.argsOf("save_settings")).toEqual([
      { newSettings: { gateway_url: "https://gw.example.com  ", notifications_enabled: true, start_on_login: true } },
    ]);
    await waitFor(() => expect(saveButton.disabled).toBe(true));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2_100);
    });
    expect(screen.queryByTestId("settings-saved")).toBeNull();
  });

  it("an emptied gateway URL is saved empty; a failed save shows nothing and keeps the edit", async () => {
    const fake = backend({
      save_settings: () => {
        throw "Permission denied";
      },
    });
    const url = (await screen.findByRole("textbox", { name: "Gateway URL" })) as HTMLInputElement;
    await waitFor(() => expect(url.value).not.toBe(""));
    fireEvent.change(url, { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Settings" }));
    await waitFor(() => expect(fake.count("save_settings")).toBe(1));
    expect(fake.argsOf("save_settings")[0]).toEqual({ newSettings: { ...stored, gateway_url: "" } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Save Settings" }) as HTMLButtonElement).disabled).toBe(false));
    expect(url.value).toBe("");
    expect(screen.queryByTestId("settings-saved")).toBeNull();
    expect(screen.queryByText(/Permission denied/)).toBeNull();
  });

  it.each(["", "abc", "0", "-5", "65536"])("the port %j shows the error, sends nothing, and the error stays while typing", async (text) => {
    const fake = backend();
    await waitFor(() => expect(portField().value).toBe("8080"));
    fireEvent.change(portField(), { target: { value: text } });
    fireEvent.click(portButton());
    expect(screen.getByTestId("port-error").textContent).toBe("Port must be a number between 1 and 65535");
    expect(screen.queryByTestId("proxy-active")).toBeNull();
    fireEvent.change(portField(), { target: { value: "9090" } });
    expect(screen.getByTestId("port-error")).toBeTruthy();
    fireEvent.click(portButton());
    await screen.findByText("Active: http://127.0.0.1:9090");
    expect(fake.argsOf("set_proxy_port")).toEqual([{ port: 9090 }]);
  });

  it("restarts the proxy with the parsed port and refills the field and the Active line", async () => {
    const restart = deferred<null>();
    let port = 7777;
    const fake = backend({
      proxy_status: () => ({ proxy_port: port }),
      set_proxy_port: async ({ port: next }) => {
        await restart.promise;
        port = next as number;
        return null;
      },
    });
    await screen.findByText("Active: http://127.0.0.1:7777");
    expect(portButton().disabled).toBe(true);
    fireEvent.change(portField(), { target: { value: " 8443abc" } });
    expect(portButton().disabled).toBe(false);
    fireEvent.click(portButton());
    await waitFor(() => expect(portButton().textContent).toBe("Restarting…"));
    expect(portButton().disabled).toBe(true);
    await act(async () => restart.resolve(null));
    await screen.findByText("Active: http://127.0.0.1:8443");
    expect(portField().value).toBe("8443");
    expect(portButton().disabled).toBe(true);
    expect(fake.argsOf("set_proxy_port")).toEqual([{ port: 8443 }]);
  });

  it("keeps a port typed while the proxy status is still on its way", async () => {
    const status = deferred<{ proxy_port: number }>();
    backend({ proxy_status: () => status.promise });
    fireEvent.change(await screen.findByRole("textbox", { name: "Proxy Port" }), { target: { value: "9191" } });
    await act(async () => status.resolve({ proxy_port: 8080 }));
    await screen.findByText("Active: http://127.0.0.1:8080");
    expect(portField().value).toBe("9191");
    expect(portButton().disabled).toBe(false);
  });

  it("08080 on port 8080 restarts on the same port and keeps the typed text", async () => {
    const fake = backend();
    await screen.findByText("Active: http://127.0.0.1:8080");
    fireEvent.change(portField(), { target: { value: "08080" } });
    fireEvent.click(portButton());
    await waitFor(() => expect(fake.count("proxy_status")).toBe(2));
    await waitFor(() => expect(portButton().textContent).toBe("Save & Restart Proxy"));
    expect(fake.argsOf("set_proxy_port")).toEqual([{ port: 8080 }]);
    expect(portField().value).toBe("08080");
    expect(portButton().disabled).toBe(false);
  });

  it("asks the prompt for a check and shows every result, whoever started the check", async () => {
    backend();
    const about = await screen.findByTestId("settings-about");
    await within(about).findByText("Brisel v0.4.7");
    const requests: Event[] = [];
    const onRequest = (e: Event) => requests.push(e);
    window.addEventListener(checkRequestEvent, onRequest);
    fireEvent.click(within(about).getByRole("button", { name: "Check for updates" }));
    window.removeEventListener(checkRequestEvent, onRequest);
    expect(requests).toHaveLength(1);
    const checking = within(about).getByRole("button", { name: "Checking…" }) as HTMLButtonElement;
    expect(checking.disabled).toBe(true);
    expect(within(about).queryByTestId("update-status")).toBeNull();

    const shown: [string, string | null][] = [];
    for (const detail of [
      { version: "0.5.0", error: null },
      { version: null, error: "manifest is not HTTPS" },
      { version: null, error: null },
    ]) {
      act(() => announceUpdateChecked(detail));
      const status = within(about).getByTestId("update-status");
      shown.push([status.textContent!, status.style.color]);
    }
    expect(shown).toEqual([
      ["Version 0.5.0 is available: use the button in the sidebar.", "var(--color12)"],
      ["Couldn't check: manifest is not HTTPS", "var(--error)"],
      ["You're up to date.", "var(--success)"],
    ]);
    expect((within(about).getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["a changed client", () => JSON.stringify({ synced: [{ client: "cursor", changed: true }] }), "Updated 1 client config."],
    ["a failing command", () => { throw "quorix config sync failed: not logged in"; }, "Sync failed: quorix config sync failed: not logged in"],
    ["a text that is not JSON", () => "oops", /^Sync failed: .+/],
  ])("syncs by hand: %s", async (_, answer, text) => {
    const sync = deferred<void>();
    backend({
      sync_configs: async (args) => {
        await sync.promise;
        return (answer as Handler)(args);
      },
    });
    const about = await screen.findByTestId("settings-about");
    fireEvent.click(within(about).getByRole("button", { name: "Sync AI client configs now" }));
    expect((within(about).getByRole("button", { name: "Syncing…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => sync.resolve());
    const message = await within(about).findByTestId("sync-message");
    if (typeof text === "string") expect(message.textContent).toBe(text);
    else expect(message.textContent).toMatch(text);
    expect(within(about).getByRole("button", { name: "Sync AI client configs now" })).toBeTruthy();
  });

  it("without settings shows the whole form empty and disabled; a failed version reads dev", async () => {
    backend({
      get_settings: () => {
        throw "lock abandoned";
      },
      "plugin:app|version": () => {
        throw "no version";
      },
    });
    const url = (await screen.findByRole("textbox", { name: "Gateway URL" })) as HTMLInputElement;
    expect(url.value).toBe("");
    expect(screen.getAllByRole("switch").map((s) => s.getAttribute("aria-checked"))).toEqual(["false", "false"]);
    fireEvent.click(screen.getAllByRole("switch")[0]);
    expect((screen.getByRole("button", { name: "Save Settings" }) as HTMLButtonElement).disabled).toBe(true);
    await screen.findByText("Brisel vdev");
  });
});
