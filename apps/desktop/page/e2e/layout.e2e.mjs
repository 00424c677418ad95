// The built page in Debian's chromium at the window's smallest size and beside it: every control
// reachable, nothing crushed, no refetch loop.
//   node --test e2e/layout.e2e.mjs   (BRISEL_PAGE_DIST names the built page, QUORIX_BIN the agent)
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { useBuiltPage } from "./harness.mjs";

const openPage = useBuiltPage();
const smallest = { width: 560, height: 400 };

// What the agent prints when its command line is refused: the error and the usage text.
const usageReport = [
  "auth start failed: Error: unknown flag: --device",
  "Usage:",
  "  quorix auth start [flags]",
  "",
  "Flags:",
  "  -h, --help   help for start",
  "",
  "Global Flags:",
  "      --gateway string    gateway URL",
  "      --json              print JSON",
  "      --platform string   platform URL",
  "",
  "Examples:",
  "  quorix auth start --json",
  "",
  "Use \"quorix auth start --help\" for more information.",
  "",
  "✗ unknown flag: --device",
  "",
  "exit status 1",
].join("\n");

const orgServers = [
  { id: "s1", name: "analytics-warehouse", displayName: "Analytics Warehouse", description: "Read-only views", status: "degraded", access: false, tools: [{ name: "query" }] },
  { id: "s2", name: "github", displayName: "GitHub", description: "", status: "active", access: true, tools: [] },
];

const usageItems = [
  { id: "u1", name: "a-very-long-server-name-that-does-not-fit-the-column", invocations: 1234567, successRate: 99.6, deniedCount: 7654321, errorCount: 5, avgLatencyMs: 182.4 },
];

// Width of each named element as drawn, beside its width on one line and that of its longest word.
async function widths(page, texts) {
  return page.evaluate((wanted) => {
    // A copy beside the element, out of the flow and on one line, measures what it would need.
    const measure = (el, text) => {
      const probe = el.cloneNode(false);
      probe.style.cssText += ";position:absolute;visibility:hidden;white-space:nowrap;width:auto;max-width:none;flex:none";
      probe.textContent = text;
      el.parentElement.appendChild(probe);
      const width = probe.getBoundingClientRect().width;
      probe.remove();
      return width;
    };
    const found = [];
    for (const el of document.querySelectorAll(".b-text")) {
      const text = el.textContent;
      if (!wanted.includes(text)) continue;
      found.push({
        text,
        cut: getComputedStyle(el).textOverflow === "ellipsis",
        width: el.getBoundingClientRect().width,
        natural: measure(el, text),
        word: Math.max(...text.split(/\s+/).map((w) => measure(el, w))),
      });
    }
    return found;
  }, texts);
}

function assertReadable(found, expected) {
  assert.deepEqual([...new Set(found.map((f) => f.text))].sort(), [...expected].sort());
  for (const f of found) {
    // A text cut with an ellipsis keeps a readable width; any other never breaks inside a word.
    const least = f.cut ? Math.min(40, f.natural) : Math.max(Math.min(40, f.natural), f.word);
    assert.ok(f.width + 0.5 >= least, `${f.text}: ${JSON.stringify(f)}`);
  }
}

// As a user reaches a control: the wheel over the given point until the control is wholly in the
// window, then a press at its centre. Fails when no amount of scrolling brings it in.
async function reachAndClick(page, locator, at = { x: 380, y: 200 }) {
  const viewport = page.viewportSize();
  const inside = (box) => box && box.y >= 0 && box.y + box.height <= viewport.height && box.x >= 0 && box.x + box.width <= viewport.width;
  await page.mouse.move(at.x, at.y);
  for (let step = 0; step < 20 && !inside(await locator.boundingBox()); step++) {
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(50);
  }
  const box = await locator.boundingBox();
  assert.ok(inside(box), `${locator} is out of reach: ${JSON.stringify(box)}`);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

// Every text cut with an ellipsis, hovered: its full text must be its title.
async function assertCutTextsTitled(page) {
  const cut = await page.evaluate(() => {
    const out = [];
    document.querySelectorAll("*").forEach((el, index) => {
      const style = getComputedStyle(el);
      if (style.textOverflow !== "ellipsis" || el.scrollWidth <= el.clientWidth + 1) return;
      if (el.getBoundingClientRect().width === 0) return;
      el.setAttribute("data-cut", String(index));
      out.push({ index, text: el.textContent, title: el.getAttribute("title") });
    });
    return out;
  });
  for (const { index, text, title } of cut) {
    const el = page.locator(`[data-cut="${index}"]`);
    await el.scrollIntoViewIfNeeded();
    await el.hover({ force: true });
    const shown = await el.getAttribute("title");
    if (title) assert.ok(shown, `${text} keeps its title`);
    else assert.equal(shown, text, `cut text ${JSON.stringify(text)} has its full text as title`);
  }
  return cut.length;
}

describe("the page at its smallest size", () => {
  it("reaches Try again under a long start_login report and Cancel and try again while waiting", async () => {
    const { page, errors, context } = await openPage(
      { signedIn: false, failures: { start_login: usageReport } },
      { viewport: smallest },
    );
    await page.getByRole("button", { name: "Sign In" }).click();
    await page.getByText("exit status 1").waitFor();
    await reachAndClick(page, page.getByRole("button", { name: "Try again" }));
    await page.getByRole("button", { name: "Sign In" }).waitFor();

    await page.evaluate(() => {
      delete window.__backend.scenario.failures.start_login;
      window.__backend.scenario.pendingPolls = 1000;
    });
    await reachAndClick(page, page.getByRole("button", { name: "Sign In" }));
    await page.getByText("Waiting for authentication…").waitFor();
    const cancel = page.getByText("Cancel and try again");
    const before = await cancel.boundingBox();
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.getByTestId("user-code").click();
    await page.getByText("Copied to clipboard").waitFor();
    assert.deepEqual(await cancel.boundingBox(), before, "the copied line moves nothing");
    await reachAndClick(page, cancel);
    await page.getByRole("button", { name: "Sign In" }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the agent's report of an unreachable platform with Try again in view", async (t) => {
    const agent = process.env.QUORIX_BIN;
    if (!agent) return t.skip("QUORIX_BIN names no agent");
    // What the backend passes on when the agent cannot reach the platform: its prefix and the agent's
    // standard error.
    const home = mkdtempSync(join(tmpdir(), "quorix-home-"));
    const run = spawnSync(agent, ["auth", "start", "--json"], {
      env: { ...process.env, HOME: home, QUORIX_PLATFORM_URL: "http://127.0.0.1:9" },
      encoding: "utf8",
    });
    rmSync(home, { recursive: true, force: true });
    assert.equal(run.status, 1, run.stderr);
    const { page, errors, context } = await openPage(
      { signedIn: false, failures: { start_login: "auth start failed: " + run.stderr } },
      { viewport: smallest },
    );
    await page.getByRole("button", { name: "Sign In" }).click();
    const again = page.getByRole("button", { name: "Try again" });
    await again.waitFor();
    const box = await again.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= smallest.height, `Try again is out of view: ${JSON.stringify(box)}\n${run.stderr}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("reaches Continue in onboarding and the sign-out in the sidebar", async () => {
    const onboarding = await openPage(
      { signedIn: true, onboarded: false, present: [], managed: [], extensions: false },
      { viewport: smallest },
    );
    await reachAndClick(onboarding.page, onboarding.page.getByTestId("onboarding-row-amazon-q").getByRole("button", { name: "Configure" }));
    await reachAndClick(onboarding.page, onboarding.page.getByRole("button", { name: "Continue" }));
    await onboarding.page.getByTestId("sidebar").waitFor();
    await onboarding.context.close();

    const main = await openPage({ signedIn: true, updateVersion: "0.5.0-beta.12+build.20261217" }, { viewport: smallest });
    await main.page.evaluate(() => window.__backend.emit("brisel://focus", null));
    await main.page.getByTestId("update-pill").waitFor();
    // A long version is cut, not the pill's icons.
    const pillIcons = await main.page.getByTestId("update-pill").evaluate((pill) =>
      [...pill.querySelectorAll("svg")].map((svg) => {
        const box = svg.getBoundingClientRect();
        const frame = pill.getBoundingClientRect();
        return { size: Number(svg.getAttribute("width")), width: box.width, inside: box.left >= frame.left && box.right <= frame.right };
      }),
    );
    assert.equal(pillIcons.length, 2);
    for (const icon of pillIcons) assert.ok(icon.width + 0.5 >= icon.size && icon.inside, JSON.stringify(pillIcons));
    await reachAndClick(main.page, main.page.getByRole("button", { name: "Sign out" }), { x: 100, y: 200 });
    await main.page.getByText("Welcome to Brisel").waitFor();
    assert.deepEqual(main.errors, []);
    await main.context.close();
  });

  it("a failing get_latest_scan is read a few times, not in a loop, and a screen shows", async () => {
    const failing = { signedIn: true, failures: { get_latest_scan: "Failed to run quorix audit: No such file or directory" } };
    const [main, fresh] = await Promise.all([
      openPage(failing),
      openPage({ ...failing, onboarded: false }),
    ]);
    await new Promise((r) => setTimeout(r, 8000));
    const scans = async (p) => (await p.calls()).filter((c) => c.command === "get_latest_scan").length;
    assert.ok((await scans(main)) <= 4, `main layout: ${await scans(main)} reads`);
    assert.ok((await scans(fresh)) <= 6, `onboarding: ${await scans(fresh)} reads`);
    assert.ok(await main.page.getByTestId("sidebar").isVisible());
    assert.ok(await main.page.getByTestId("audit-empty").isVisible());
    assert.ok(await fresh.page.getByText("Set up your first MCP client").isVisible());
    assert.ok(await fresh.page.getByTestId("onboarding-row-cursor").isVisible());
    await Promise.all([main.context.close(), fresh.context.close()]);
  });

  it("keeps client names, server titles, endpoints and icons readable", async () => {
    const parseErrors = { vscode: "parsing config JSON: syntax error at line 14", "claude-desktop": "bad", cline: "bad", zed: "bad" };
    const config = await openPage(
      { signedIn: true, present: ["vscode", "claude-desktop", "cline", "zed"], managed: [], parseErrors },
      { viewport: smallest, path: "/config" },
    );
    await config.page.getByTestId("config-row-zed").getByText("Parse Error").waitFor();
    const names = ["Claude Code", "Claude Desktop", "Cursor", "Windsurf", "VS Code", "Cline", "Continue.dev", "Zed", "Amazon Q"];
    assertReadable(await widths(config.page, names), names);
    await config.context.close();

    const audit = await openPage({ signedIn: true }, { viewport: smallest });
    await audit.page.getByText("Claude Code Skills").waitFor();
    const endpoints = ["npx", "https://api.githubcopilot.com/mcp/", "stdio", "http://127.0.0.1:7777/linear/mcp", "claude-code", "cursor", "vscode"];
    assertReadable(await widths(audit.page, endpoints), endpoints);
    const icons = await audit.page.evaluate(() => {
      const { left, right } = document.querySelector('[data-testid="content"]').getBoundingClientRect();
      const content = { left, right };
      return [...document.querySelectorAll('[data-testid="content"] svg')].map((svg) => {
        const box = svg.getBoundingClientRect();
        return { size: Number(svg.getAttribute("width")), width: box.width, left: box.left, right: box.right, content };
      });
    });
    assert.ok(icons.length >= 10);
    for (const icon of icons) {
      assert.ok(icon.width + 0.5 >= icon.size, JSON.stringify(icon));
      assert.ok(icon.left >= icon.content.left && icon.right <= icon.content.right, JSON.stringify(icon));
    }
    await audit.context.close();

    const servers = await openPage({ signedIn: true, servers: orgServers }, { viewport: smallest, path: "/servers" });
    await servers.page.getByTestId("server-analytics-warehouse").getByText("Degraded").waitFor();
    assertReadable(await widths(servers.page, ["Analytics Warehouse", "GitHub"]), ["Analytics Warehouse", "GitHub"]);
    await servers.context.close();
  });

  it("gives every text cut with an ellipsis its full text as its title", async () => {
    let seen = 0;
    for (const viewport of [{ width: 720, height: 500 }, smallest]) {
      for (const path of ["/", "/servers", "/analytics", "/config"]) {
        const { page, errors, context } = await openPage(
          {
            signedIn: true,
            servers: orgServers,
            usageItems,
            stats: {
              summary: { scans_today: 1, scans_this_week: 1, total_scans: 1, config_changes: 0 },
              history: [{ id: 1, timestamp: "2026-12-17T14:00:00Z", total_servers: 6, approved_servers: 2, unknown_servers: 4 }],
              events: [{ id: 1, timestamp: "2026-12-17T14:00:00Z", event_type: "server_added", client: "cursor", server_name: "a-server-with-a-name-long-enough-to-be-cut-short-in-the-row" }],
            },
          },
          { viewport, path },
        );
        await page.getByTestId("sidebar").waitFor();
        await page.waitForTimeout(300);
        seen += await assertCutTextsTitled(page);
        assert.deepEqual(errors, []);
        await context.close();
      }
    }
    assert.ok(seen >= 4, `${seen} cut texts`);
  });
});
