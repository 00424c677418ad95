import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { deferred, installFakeBridge, type Handler } from "../shell/testing";
import { checkRequestEvent, checkResultEvent, type UpdateChecked } from "./events";
import { UpdatePill } from "./UpdatePill";
import { dismissedVersionKey, useUpdater, type Updater } from "./useUpdater";

const minute = 60_000;
const hour = 60 * minute;

function release(version: string, rid = 1) {
  return { rid, version, currentVersion: "0.4.7", date: null, body: null, rawJson: {} };
}

let results: UpdateChecked[];
const onResult = (e: Event) => results.push((e as CustomEvent<UpdateChecked>).detail);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-17T12:00:00Z"));
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  localStorage.clear();
  results = [];
  window.addEventListener(checkResultEvent, onResult);
});

afterEach(() => {
  window.removeEventListener(checkResultEvent, onResult);
  cleanup();
  delete window.__BRISEL__;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function settle() {
  await advance(0);
}

// The hook with a backend whose check answers from `answers` in turn (the last one repeats).
function mountWith(answers: Handler[], extra: Record<string, Handler> = {}) {
  let n = 0;
  const fake = installFakeBridge({
    "plugin:updater|check": (args) => answers[Math.min(n++, answers.length - 1)](args),
    set_update_available: () => null,
    "plugin:updater|download_and_install": () => null,
    "plugin:process|restart": () => null,
    ...extra,
  });
  const hook = renderHook(() => useUpdater());
  return { fake, hook, checks: () => fake.count("plugin:updater|check") };
}

describe("the check schedule", () => {
  it("checks 5 s after mounting and then every 4 h from the mount, whatever else checked", async () => {
    const { fake, checks } = mountWith([() => null]);
    await advance(4_999);
    expect(checks()).toBe(0);
    await advance(1);
    expect(checks()).toBe(1);
    await advance(2 * hour);
    window.dispatchEvent(new Event(checkRequestEvent));
    await settle();
    expect(checks()).toBe(2);
    await advance(2 * hour - 5_000);
    expect(checks()).toBe(3);
    expect(fake.argsOf("plugin:updater|check")[0]).toEqual({});
  });

  it.each([
    [59 * minute, 1],
    [60 * minute, 2],
  ])("a focus gain %s ms after the last check began gives %s checks in all", async (after, total) => {
    const { fake, checks } = mountWith([() => null]);
    await advance(5_000);
    await advance(after);
    fake.emit("brisel://focus", null);
    await settle();
    expect(checks()).toBe(total);
  });

  it("a focus gain in the first 5 s checks at once, and the 5 s check follows; losing focus does nothing", async () => {
    const { fake, checks } = mountWith([() => null]);
    await settle();
    fake.emit("brisel://blur", null);
    await settle();
    expect(checks()).toBe(0);
    fake.emit("brisel://focus", null);
    await settle();
    expect(checks()).toBe(1);
    await advance(5_000);
    expect(checks()).toBe(2);
  });

  it("stops every trigger on unmount", async () => {
    const { fake, hook, checks } = mountWith([() => null]);
    await settle();
    expect(fake.listenerCount("tray-update")).toBe(1);
    hook.unmount();
    await settle();
    expect(["tray-update", "brisel://focus", "brisel://blur"].map((e) => fake.listenerCount(e))).toEqual([0, 0, 0]);
    window.dispatchEvent(new Event(checkRequestEvent));
    await advance(5 * hour);
    expect(checks()).toBe(0);
  });
});

describe("check results", () => {
  it("offers a found update, tells the tray and the page, and a later empty check clears it", async () => {
    const { fake, hook } = mountWith([() => release("0.5.0"), () => null]);
    await advance(5_000);
    expect(hook.result.current.available).toEqual({ version: "0.5.0", currentVersion: "0.4.7" });
    expect(console.log).toHaveBeenCalledWith("[updater] update available: 0.4.7 -> 0.5.0");
    window.dispatchEvent(new Event(checkRequestEvent));
    await settle();
    expect(hook.result.current.available).toBeNull();
    expect(fake.argsOf("set_update_available")).toEqual([{ version: "0.5.0" }, { version: null }]);
    expect(results).toEqual([
      { version: "0.5.0", error: null },
      { version: null, error: null },
    ]);
  });

  it("a failed check keeps the known update and the tray's label, and reports the text", async () => {
    const { fake, hook } = mountWith([
      () => release("0.5.0"),
      () => {
        throw "update endpoint answered 500";
      },
    ]);
    await advance(5_000);
    window.dispatchEvent(new Event(checkRequestEvent));
    await settle();
    expect(hook.result.current.available?.version).toBe("0.5.0");
    expect(hook.result.current.error).toBe("update endpoint answered 500");
    expect(fake.count("set_update_available")).toBe(1);
    expect(results[1]).toEqual({ version: null, error: "update endpoint answered 500" });
    expect(console.error).toHaveBeenCalledWith("[updater] check failed:", "update endpoint answered 500");
  });

  it("a failing tray call is ignored", async () => {
    const { hook } = mountWith([() => release("0.5.0")], {
      set_update_available: () => {
        throw "no tray";
      },
    });
    await advance(5_000);
    expect(hook.result.current.available?.version).toBe("0.5.0");
    expect(hook.result.current.error).toBeNull();
  });
});

describe("dismissal", () => {
  it("hides the dismissed version across a remount, and offers any other version again", async () => {
    const first = mountWith([() => release("0.5.0")]);
    await advance(5_000);
    act(() => first.hook.result.current.dismiss());
    expect(first.hook.result.current.available).toBeNull();
    expect(localStorage.getItem(dismissedVersionKey)).toBe("0.5.0");
    first.hook.unmount();

    const again = mountWith([() => release("0.5.0"), () => release("0.4.9")]);
    await advance(5_000);
    expect(again.hook.result.current.available).toBeNull();
    expect(again.fake.argsOf("set_update_available")).toEqual([{ version: "0.5.0" }]);
    window.dispatchEvent(new Event(checkRequestEvent));
    await settle();
    expect(again.hook.result.current.available?.version).toBe("0.4.9");
  });

  it("does nothing without a known update, and survives storage that fails", async () => {
    const { hook } = mountWith([() => release("0.5.0")]);
    act(() => hook.result.current.dismiss());
    expect(localStorage.getItem(dismissedVersionKey)).toBeNull();
    await advance(5_000);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    act(() => hook.result.current.dismiss());
    expect(hook.result.current.available).toBeNull();
  });

  it("a failing storage read counts as nothing dismissed", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const { hook } = mountWith([() => release("0.5.0")]);
    await advance(5_000);
    expect(hook.result.current.available?.version).toBe("0.5.0");
  });
});

describe("install", () => {
  it("the tray installs the known update, even a dismissed one, once at a time, then restarts", async () => {
    const download = deferred<null>();
    const { fake, hook, checks } = mountWith([() => release("0.5.0", 7)], {
      "plugin:updater|download_and_install": () => download.promise,
    });
    await advance(5_000);
    act(() => hook.result.current.dismiss());
    fake.emit("tray-update", null);
    await settle();
    expect(hook.result.current.installing).toBe(true);
    fake.emit("tray-update", null);
    act(() => hook.result.current.install());
    await settle();
    expect(fake.argsOf("plugin:updater|download_and_install")).toEqual([{ rid: 7 }]);
    expect(fake.count("plugin:process|restart")).toBe(0);
    await act(async () => download.resolve(null));
    await settle();
    expect(fake.count("plugin:process|restart")).toBe(1);
    expect(hook.result.current.installing).toBe(true);
    expect(checks()).toBe(1);
  });

  it("the tray checks when no update is known", async () => {
    const { fake, checks } = mountWith([() => null]);
    await settle();
    fake.emit("tray-update", null);
    await settle();
    expect(checks()).toBe(1);
    expect(fake.count("plugin:updater|download_and_install")).toBe(0);
  });

  it.each([
    ["the download", { "plugin:updater|download_and_install": () => { throw "signature check failed"; } }, 0],
    ["the restart", { "plugin:process|restart": () => { throw "cannot restart"; } }, 1],
  ])("a failure of %s returns to idle with the error and can be tried again", async (_, failing, restarts) => {
    const { fake, hook } = mountWith([() => release("0.5.0")], failing as Record<string, Handler>);
    await advance(5_000);
    act(() => hook.result.current.install());
    await settle();
    expect(hook.result.current.installing).toBe(false);
    expect(hook.result.current.error).toBeTruthy();
    expect(hook.result.current.available?.version).toBe("0.5.0");
    expect(fake.count("plugin:process|restart")).toBe(restarts);
    act(() => hook.result.current.install());
    await settle();
    expect(fake.count("plugin:updater|download_and_install")).toBe(2);
  });

  it("hands the plug-in a progress channel when the bridge offers one", async () => {
    const { fake, hook } = mountWith([() => release("0.5.0", 3)]);
    const closed: number[] = [];
    Object.assign(window.__BRISEL__!, {
      channel: () => ({ toJSON: () => "__CHANNEL__:9", close: () => closed.push(9) }),
    });
    await advance(5_000);
    act(() => hook.result.current.install());
    await settle();
    const args = fake.argsOf("plugin:updater|download_and_install")[0];
    expect(JSON.parse(JSON.stringify(args))).toEqual({ rid: 3, onEvent: "__CHANNEL__:9" });
    expect(closed).toEqual([9]);
  });
});

describe("UpdatePill", () => {
  function pill(state: Partial<Updater>) {
    const updater: Updater = {
      available: { version: "0.5.0", currentVersion: "0.4.7" },
      installing: false,
      error: null,
      install: vi.fn(),
      dismiss: vi.fn(),
      ...state,
    };
    render(<UpdatePill updater={updater} />);
    return updater;
  }

  it("offers the version; the dismiss button dismisses without installing", () => {
    const updater = pill({});
    expect(screen.getByTestId("update-pill").textContent).toBe("Update to v0.5.0");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss this update" }));
    expect(updater.dismiss).toHaveBeenCalledTimes(1);
    expect(updater.install).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("update-pill"));
    expect(updater.install).toHaveBeenCalledTimes(1);
  });

  it("while installing shows the version being installed, has no dismiss button and ignores presses", () => {
    const updater = pill({ installing: true });
    const shown = screen.getByTestId("update-pill");
    expect(shown.textContent).toBe("Installing v0.5.0…");
    expect(shown.style.cursor).toBe("progress");
    expect(screen.queryByRole("button", { name: "Dismiss this update" })).toBeNull();
    fireEvent.click(shown);
    expect(updater.install).not.toHaveBeenCalled();
  });

  it("shows nothing while no update is offered", () => {
    pill({ available: null });
    expect(screen.queryByTestId("update-pill")).toBeNull();
  });
});
