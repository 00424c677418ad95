// The built page in Debian's chromium against the scripted backend.
//   node --test e2e/page.e2e.mjs   (BRISEL_PAGE_DIST names the built page)
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltPage } from "./harness.mjs";

const openPage = useBuiltPage();

describe("the page against a scripted backend", () => {
  it("signs in by device code and lands on the Audit screen", async () => {
    const { page, calls, errors, context } = await openPage({ signedIn: false, interval: 1, pendingPolls: 1 });
    await page.getByText("Welcome to Brisel").waitFor();
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("WXQP-4821").waitFor();
    await page.getByText("Waiting for authentication…").waitFor();

    // A pending poll after three seconds, the completing one three seconds later, then "Signed in".
    await page.getByText("Signed in").waitFor({ timeout: 10_000 });
    await page.getByText("Watching 9 clients").waitFor();
    await page.getByText("ada@example.com").waitFor();

    const log = await calls();
    const polls = log.filter((c) => c.command === "poll_login");
    assert.equal(polls.length, 2);
    assert.deepEqual(polls[0].args, { deviceCode: "dev-code-1" });
    assert.deepEqual(
      log.filter((c) => c.command === "plugin:shell|open").map((c) => c.args.path),
      ["https://app.brisel.app/device"],
    );
    assert.equal(log.filter((c) => c.command === "sync_configs").length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("configures a client from the Config screen: pending through the follow-up scan, then configured", async () => {
    const { page, calls, errors, context } = await openPage({
      signedIn: true,
      delays: { configure_client: 300, run_audit_now: 1200 },
    });
    await page.getByRole("link", { name: "Config" }).click();
    await page.getByText("Configure MCP clients to use your Brisel gateway.").waitFor();
    const cursor = page.getByTestId("config-row-cursor");
    await cursor.getByText("Not Configured").waitFor();
    await cursor.getByRole("button", { name: "Configure" }).click();
    await cursor.getByText("Configuring…").waitFor();

    // The backend has written the file, but the row waits for the scan that shows it.
    await page.waitForFunction(() => window.__backend.calls.some((c) => c.command === "run_audit_now"));
    assert.equal(await cursor.getByText("Configuring…").count(), 1);
    assert.equal(await cursor.getAttribute("data-configured"), "false");
    assert.ok(await page.getByTestId("config-row-zed").getByRole("button", { name: "Configure" }).isDisabled());

    await cursor.getByText("2 Servers").waitFor();
    assert.equal(await cursor.getAttribute("data-configured"), "true");
    await cursor.getByRole("button", { name: "View" }).waitFor();

    const log = (await calls()).map((c) => c.command);
    const from = log.indexOf("configure_client");
    assert.deepEqual(
      log.slice(from).filter((c) => ["configure_client", "run_audit_now"].includes(c)),
      ["configure_client", "run_audit_now"],
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("opens the folder of a configured client's file", async () => {
    const { page, calls, errors, context } = await openPage({ signedIn: true }, { path: "/config" });
    const row = page.getByTestId("config-row-claude-code");
    await row.getByRole("button", { name: "View" }).click();
    await page.waitForFunction(() => window.__backend.calls.some((c) => c.command === "reveal_in_finder"));
    const reveal = (await calls()).filter((c) => c.command === "reveal_in_finder");
    assert.deepEqual(reveal.map((c) => c.args), [{ path: "~/.claude.json" }]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
