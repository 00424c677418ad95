import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { deferred, installFakeBridge, type FakeBridge } from "../shell/testing";
import { elideMiddle, pollInterval, SignInScreen } from "./SignInScreen";

const flow = (interval: number) => ({
  device_code: "dc-1",
  user_code: "ABCD-1234",
  verification_uri: "https://app.example/device",
  expires_in: 900,
  interval,
});

// Poll answers in order; the last one repeats.
function backend(interval: number, answers: unknown[]): FakeBridge {
  let n = 0;
  return installFakeBridge({
    start_login: () => flow(interval),
    "plugin:shell|open": () => null,
    poll_login: () => answers[Math.min(n++, answers.length - 1)],
  });
}

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function pressSignIn() {
  fireEvent.click(screen.getByRole("button", { name: "Sign In" }));
  await advance(0);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__BRISEL__;
});

describe("pollInterval", () => {
  it.each([
    [0, 3000],
    [1, 3000],
    [2, 3000],
    [3, 3000],
    [5, 5000],
    [Number.NaN, 3000],
  ])("an interval of %s s waits %s ms", (seconds, ms) => {
    expect(pollInterval(seconds)).toBe(ms);
  });
});

describe("elideMiddle", () => {
  it.each([
    ["https://app.brisel.app/device", "https://app.brisel.app/device"],
    ["https://login.example.com/oauth/device?user_code=ABCD-1234&tenant=x", "https://login.example.…de=ABCD-1234&tenant=x"],
  ])("shows %j as %j", (text, shown) => {
    expect(elideMiddle(text)).toBe(shown);
    expect(shown.length).toBeLessThanOrEqual(44);
  });
});

describe("SignInScreen", () => {
  it.each([
    [0, 3000],
    [2, 3000],
    [5, 5000],
  ])("with interval %s polls first after %s ms, never at once", async (interval, ms) => {
    const fake = backend(interval, [{ status: "pending" }]);
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    expect(screen.getByText("ABCD-1234")).toBeTruthy();
    expect(fake.argsOf("plugin:shell|open")).toEqual([{ path: "https://app.example/device" }]);
    await advance(ms - 1);
    expect(fake.count("poll_login")).toBe(0);
    await advance(1);
    expect(fake.argsOf("poll_login")).toEqual([{ deviceCode: "dc-1" }]);
  });

  it("adds five seconds for each slow_down, and a new flow starts again from its own interval", async () => {
    const fake = backend(0, [{ status: "slow_down" }, { status: "slow_down" }, { status: "pending" }]);
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    const pollsAfter = async (ms: number) => {
      await advance(ms);
      return fake.count("poll_login");
    };
    expect(await pollsAfter(3000)).toBe(1);
    expect(await pollsAfter(7999)).toBe(1);
    expect(await pollsAfter(1)).toBe(2);
    expect(await pollsAfter(12_999)).toBe(2);
    expect(await pollsAfter(1)).toBe(3);

    fireEvent.click(screen.getByText("Cancel and try again"));
    await pressSignIn();
    expect(await pollsAfter(3000)).toBe(4);
  });

  it("drops an answer that arrives after Cancel, and calls nothing back", async () => {
    const answer = deferred();
    const fake = installFakeBridge({
      start_login: () => flow(0),
      "plugin:shell|open": () => null,
      poll_login: () => answer.promise,
    });
    const onAuthenticated = vi.fn();
    render(<SignInScreen onAuthenticated={onAuthenticated} />);
    await pressSignIn();
    await advance(3000);
    expect(fake.count("poll_login")).toBe(1);

    fireEvent.click(screen.getByText("Cancel and try again"));
    answer.resolve({ status: "complete" });
    await advance(5000);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
    expect(screen.queryByText("Signed in")).toBeNull();
    expect(onAuthenticated).not.toHaveBeenCalled();
    expect(fake.count("poll_login")).toBe(1);
  });

  it("leaves no poll behind when cancelled while the browser is still opening", async () => {
    const opened = deferred();
    const fake = installFakeBridge({
      start_login: () => flow(0),
      "plugin:shell|open": () => opened.promise,
      poll_login: () => ({ status: "pending" }),
    });
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    fireEvent.click(screen.getByText("Cancel and try again"));
    opened.resolve(null);
    await advance(20_000);
    expect(fake.count("poll_login")).toBe(0);
  });

  it("shows Signed in and calls back 600 ms after the completing poll", async () => {
    backend(0, [{ status: "pending" }, { status: "complete" }]);
    const onAuthenticated = vi.fn();
    render(<SignInScreen onAuthenticated={onAuthenticated} />);
    await pressSignIn();
    await advance(6000);
    expect(screen.getByText("Signed in")).toBeTruthy();
    await advance(599);
    expect(onAuthenticated).not.toHaveBeenCalled();
    await advance(1);
    expect(onAuthenticated).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["an expired code", { poll: { status: "expired", message: "device code expired — please try again" } }, "device code expired — please try again"],
    ["a denial", { poll: { status: "denied", message: "authentication denied by user" } }, "authentication denied by user"],
    ["an error without a message", { poll: { status: "error", message: "" } }, "Authentication error"],
    ["an unknown status", { poll: { status: "weird" } }, "Authentication weird"],
    ["a failed poll with a text", { pollError: "Failed to run quorix auth poll: No such file" }, "Failed to run quorix auth poll: No such file"],
    ["a failed poll without a text", { pollError: new Error("x") }, "Polling failed. Try again."],
    ["a failed start with a text", { startError: "auth start failed: boom" }, "auth start failed: boom"],
    ["a failed start without a text", { startError: { code: 1 } }, "Could not start sign-in."],
    ["a failed start with an empty text", { startError: "" }, "Sign-in failed."],
  ])("shows %s as its message and stops polling", async (_, how: { poll?: unknown; pollError?: unknown; startError?: unknown }, text) => {
    const fake = installFakeBridge({
      start_login: () => {
        if ("startError" in how) throw how.startError;
        return flow(0);
      },
      "plugin:shell|open": () => null,
      poll_login: () => {
        if ("pollError" in how) throw how.pollError;
        return how.poll;
      },
    });
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    await advance(3000);
    expect(screen.getByText(text)).toBeTruthy();
    const polls = fake.count("poll_login");
    await advance(30_000);
    expect(fake.count("poll_login")).toBe(polls);

    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
  });

  it.each([null, "", { user_code: "ABCD-1234" }])("gets out of the request when start_login answers %j", async (answer) => {
    installFakeBridge({ start_login: () => answer, "plugin:shell|open": () => null });
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    expect(screen.queryByText("Requesting device code…")).toBeNull();
    expect(screen.getByText("Could not start sign-in.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
  });

  it("copies the code and shows the confirmation for 1.5 s", async () => {
    backend(0, [{ status: "pending" }]);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<SignInScreen onAuthenticated={() => {}} />);
    await pressSignIn();
    fireEvent.click(screen.getByTestId("user-code"));
    await advance(0);
    expect(writeText).toHaveBeenCalledWith("ABCD-1234");
    expect(screen.getByText("Copied to clipboard")).toBeTruthy();
    await advance(1500);
    expect(screen.queryByText("Copied to clipboard")).toBeNull();
  });
});
