// Servers, Settings and the update prompt in the built page, in Debian's chromium, against the
// scripted backend.
//   node --test e2e/periphery.e2e.mjs   (BRISEL_PAGE_DIST names the built page)
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltPage } from "./harness.mjs";

const openPage = useBuiltPage();

const commandsOf = async (calls, name) => (await calls()).filter((c) => c.command === name);

describe("the page's periphery against a scripted backend", () => {
  it("an auth error on Servers signs out into a fresh sign-in", async () => {
    const { page, calls, errors, context } = await openPage(
      { signedIn: true, failures: { get_my_servers: "quorix servers failed: unauthorized — run 'quorix login' to re-authenticate" } },
      { path: "/servers" },
    );
    const panel = page.getByTestId("servers-sign-in-again");
    await panel.getByText("Your Brisel session needs a fresh sign-in.").waitFor();
    await panel.getByRole("button", { name: "Sign in again" }).click();
    await page.getByText("Welcome to Brisel").waitFor();
    assert.equal(await page.getByTestId("sidebar").count(), 0);
    const logouts = await commandsOf(calls, "logout");
    assert.deepEqual(logouts.map((c) => c.args), [{}]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a port change in Settings restarts the proxy and shows the new Active line", async () => {
    const { page, calls, errors, context } = await openPage(
      { signedIn: true, delays: { set_proxy_port: 600 } },
      { path: "/settings" },
    );
    await page.getByText("Active: http://127.0.0.1:7777").waitFor();
    const field = page.getByRole("textbox", { name: "Proxy Port" });
    await field.fill("70000");
    await page.getByRole("button", { name: "Save & Restart Proxy" }).click();
    await page.getByText("Port must be a number between 1 and 65535").waitFor();
    await field.fill("8088x");
    await page.getByRole("button", { name: "Save & Restart Proxy" }).click();
    await page.getByRole("button", { name: "Restarting…" }).waitFor();
    await page.getByText("Active: http://127.0.0.1:8088").waitFor();
    assert.equal(await field.inputValue(), "8088");
    assert.ok(await page.getByRole("button", { name: "Save & Restart Proxy" }).isDisabled());
    assert.deepEqual((await commandsOf(calls, "set_proxy_port")).map((c) => c.args), [{ port: 8088 }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the update pill appears, is dismissed, and stays dismissed across a reload", async () => {
    const { page, calls, errors, context } = await openPage({ signedIn: true, updateVersion: "0.5.0" });
    const pill = page.getByTestId("update-pill");
    // The first check runs 5 s after the sidebar mounts.
    await pill.getByText("Update to v0.5.0").waitFor({ timeout: 10_000 });
    assert.deepEqual((await commandsOf(calls, "set_update_available")).map((c) => c.args), [{ version: "0.5.0" }]);
    await page.getByRole("button", { name: "Dismiss this update" }).click();
    await pill.waitFor({ state: "detached" });

    await page.reload();
    await page.getByTestId("sidebar").waitFor();
    // A focus gain checks at once when no check has run yet.
    await page.evaluate(() => window.__backend.emit("brisel://focus", null));
    await page.waitForFunction(() => window.__backend.calls.some((c) => c.command === "set_update_available"));
    await page.getByRole("link", { name: "Settings" }).click();
    const about = page.getByTestId("settings-about");
    await about.getByRole("button", { name: "Check for updates" }).click();
    await about.getByText("Version 0.5.0 is available: use the button in the sidebar.").waitFor();
    assert.equal(await pill.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("tray-update installs the known update and relaunches", async () => {
    const { page, calls, errors, context } = await openPage({
      signedIn: true,
      updateVersion: "0.5.0",
      delays: { "plugin:updater|download_and_install": 800 },
    });
    await page.getByTestId("sidebar").waitFor();
    await page.evaluate(() => window.__backend.emit("brisel://focus", null));
    await page.getByText("Update to v0.5.0").waitFor();
    await page.evaluate(() => window.__backend.emit("tray-update", null));
    await page.getByText("Installing v0.5.0…").waitFor();
    assert.equal(await page.getByRole("button", { name: "Dismiss this update" }).count(), 0);
    await page.waitForFunction(() => window.__backend.calls.some((c) => c.command === "plugin:process|restart"));
    const installs = await commandsOf(calls, "plugin:updater|download_and_install");
    assert.equal(installs.length, 1);
    assert.equal(installs[0].args.rid, 1);
    const order = (await calls()).map((c) => c.command).filter((c) => c.startsWith("plugin:updater|d") || c === "plugin:process|restart");
    assert.deepEqual(order, ["plugin:updater|download_and_install", "plugin:process|restart"]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
