// Saves light and dark screenshots of every screen, drawn from the scripted backend at 720 × 500 and
// at the window's smallest size, 560 × 400 (files ending in "-560x400").
//   node e2e/screens.mjs <built page> <output folder>
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { launchBrowser, openPage, servePage } from "./harness.mjs";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node e2e/screens.mjs <built page> <output folder>");
  process.exit(2);
}

const orgServers = [
  {
    id: "s1", name: "github", displayName: "GitHub", description: "Issues, pull requests and code search", status: "active", access: true,
    tools: [
      { name: "create_issue", description: "Open an issue in a repository" },
      { name: "search_code", description: "Search code across the organisation's repositories" },
      { name: "list_pull_requests_for_a_very_long_repository_name" },
    ],
  },
  { id: "s2", name: "linear", displayName: "", description: "", status: "active", access: true, tools: [{ name: "list_issues", description: "List issues" }] },
  { id: "s3", name: "notion", displayName: "Notion", description: "Workspace pages and databases", status: "degraded", access: true },
  { id: "s4", name: "salesforce", displayName: "Salesforce CRM", description: "Accounts and opportunities", status: "active", access: false, tools: [] },
  { id: "s5", name: "snowflake", displayName: "", description: "", status: "inactive", access: false, tools: [{ name: "query" }] },
];

const usageItems = [
  { id: "u1", name: "github", invocations: 1234, successRate: 99.6, deniedCount: 0, errorCount: 5, avgLatencyMs: 182.4 },
  { id: "u2", name: "linear", invocations: 87, successRate: 92.1, deniedCount: 7, errorCount: 0, avgLatencyMs: 96 },
  { id: "u3", name: "", invocations: 0, successRate: 0, deniedCount: 0, errorCount: 0, avgLatencyMs: 0 },
  { id: "u4", name: "a-very-long-server-name-that-does-not-fit-the-column", invocations: 3, successRate: 66.7, deniedCount: 1, errorCount: 0, avgLatencyMs: 1240 },
];

const localStats = {
  summary: { scans_today: 4, scans_this_week: 31, total_scans: 1287, config_changes: 0 },
  history: Array.from({ length: 12 }, (_, i) => ({
    id: 500 - i,
    timestamp: new Date(Date.UTC(2026, 11, 17, 14, 0) - i * 300_000).toISOString(),
    total_servers: 6,
    approved_servers: 2 + (i % 2),
    unknown_servers: 4 - (i % 2),
  })),
  events: [
    { id: 90, timestamp: "2026-12-17T14:00:00Z", event_type: "scan", client: "", server_name: "", status: "", detail: "" },
    { id: 89, timestamp: "2026-12-17T13:55:00Z", event_type: "config_change", client: "", server_name: "", status: "", detail: "" },
    { id: 88, timestamp: "2026-12-17T13:50:00Z", event_type: "server_added", client: "cursor", server_name: "github", status: "", detail: "" },
    { id: 87, timestamp: "2026-12-17T13:45:00Z", event_type: "scan", client: "", server_name: "", status: "", detail: "" },
  ],
};

// name, scenario, path, what to do before the picture, and what to wait for.
const shots = [
  ["sign-in", { signedIn: false }, "/", async (page) => page.getByText("Welcome to Brisel").waitFor()],
  [
    "sign-in-code",
    { signedIn: false, pendingPolls: 1000 },
    "/",
    async (page) => {
      await page.getByRole("button", { name: "Sign In" }).click();
      await page.getByText("Waiting for authentication…").waitFor();
    },
  ],
  [
    "sign-in-error",
    { signedIn: false, failures: { start_login: "auth start failed: start device flow: connection refused" } },
    "/",
    async (page) => {
      await page.getByRole("button", { name: "Sign In" }).click();
      await page.getByText("Try again").waitFor();
    },
  ],
  [
    "sign-in-unreachable",
    {
      signedIn: false,
      failures: {
        start_login:
          'auth start failed: Error: start device flow: request device code: Post "https://app.brisel.app/api/v1/identity/device": lookup app.brisel.app: no such host\n' +
          '✗ start device flow: request device code: Post "https://app.brisel.app/api/v1/identity/device": lookup app.brisel.app: no such host\n',
      },
    },
    "/",
    async (page) => {
      await page.getByRole("button", { name: "Sign In" }).click();
      await page.getByText("Try again").waitFor();
    },
  ],
  [
    "sign-in-report",
    {
      signedIn: false,
      failures: {
        start_login: [
          "auth start failed: Error: unknown flag: --device", "Usage:", "  quorix auth start [flags]", "", "Flags:",
          "  -h, --help   help for start", "", "Global Flags:", "      --gateway string    gateway URL",
          "      --json              print JSON", "      --platform string   platform URL", "",
          "✗ unknown flag: --device",
        ].join("\n"),
      },
    },
    "/",
    async (page) => {
      await page.getByRole("button", { name: "Sign In" }).click();
      await page.getByText("Try again").waitFor();
      await page.mouse.move(280, 200);
      await page.mouse.wheel(0, 2000);
    },
  ],
  [
    "onboarding",
    { signedIn: true, onboarded: false, present: [], managed: [], extensions: false, delays: { configure_client: 60_000 } },
    "/",
    async (page) => {
      await page.getByTestId("onboarding-row-claude-code").waitFor();
      await page.getByTestId("onboarding-row-cursor").getByRole("button", { name: "Configure" }).click();
      await page.getByText("Configuring…").waitFor();
    },
  ],
  ["audit", { signedIn: true, parseErrors: { vscode: "parsing config JSON: syntax error at line 14" } }, "/", async (page) => page.getByText("Watching 9 clients").waitFor()],
  [
    "audit-extensions",
    { signedIn: true },
    "/",
    async (page) => page.getByText("Claude Code Skills").scrollIntoViewIfNeeded(),
  ],
  ["audit-empty", { signedIn: true, present: [], managed: [], extensions: false }, "/", async (page) => page.getByTestId("audit-empty").waitFor()],
  ["config", { signedIn: true, parseErrors: { vscode: "parsing config JSON: syntax error at line 14" } }, "/config", async (page) => page.getByTestId("config-row-zed").waitFor()],
  [
    "audit-scanning",
    { signedIn: true, delays: { run_audit_now: 60_000 } },
    "/",
    async (page) => {
      await page.getByRole("button", { name: "Run Audit" }).click();
      await page.getByText("Scanning...").waitFor();
    },
  ],
  [
    "config-pending",
    { signedIn: true, delays: { configure_client: 60_000 } },
    "/config",
    async (page) => {
      await page.getByTestId("config-row-cursor").getByRole("button", { name: "Configure" }).click();
      await page.getByText("Configuring…").waitFor();
    },
  ],
  [
    "config-error",
    { signedIn: true, failures: { configure_client: "quorix config failed: \u001b[1;31m✗\u001b[0m not logged in — run 'quorix login' first" } },
    "/config",
    async (page) => {
      await page.getByTestId("config-row-cursor").getByRole("button", { name: "Configure" }).click();
      await page.getByTestId("config-error").waitFor();
    },
  ],
  [
    "servers",
    { signedIn: true, servers: orgServers },
    "/servers",
    async (page) => {
      await page.getByTestId("server-github").getByRole("button").first().click();
      await page.getByText("create_issue").waitFor();
    },
  ],
  [
    "servers-no-access",
    { signedIn: true, servers: orgServers },
    "/servers",
    async (page) => {
      await page.getByTestId("server-salesforce").getByRole("button").first().click();
      await page.getByText("Not in your AI clients. Ask an org admin for access.").waitFor();
    },
  ],
  ["servers-empty", { signedIn: true }, "/servers", async (page) => page.getByText("Your organization has no MCP servers yet.").waitFor()],
  [
    "servers-sign-in",
    { signedIn: true, failures: { get_my_servers: "quorix servers failed: unauthorized — run 'quorix login' to re-authenticate" } },
    "/servers",
    async (page) => page.getByTestId("servers-sign-in-again").waitFor(),
  ],
  [
    "servers-error",
    { signedIn: true, failures: { get_my_servers: "Failed to run quorix servers: No such file or directory (os error 2)" } },
    "/servers",
    async (page) => page.getByText("Couldn't load your servers.").waitFor({ timeout: 5_000 }),
  ],
  [
    "servers-unreadable",
    { signedIn: true, servers: {} },
    "/servers",
    async (page) => page.getByTestId("view-error").waitFor({ timeout: 5_000 }),
  ],
  ["analytics", { signedIn: true, stats: localStats, usageItems }, "/analytics", async (page) => page.getByTestId("invocations-table").waitFor()],
  [
    "analytics-activity",
    { signedIn: true, stats: localStats, usageItems },
    "/analytics",
    async (page) => {
      await page.getByText("Recent Activity").waitFor();
      await page.getByText("Recent Activity").scrollIntoViewIfNeeded();
      await page.mouse.move(460, 300);
      await page.mouse.wheel(0, 2000);
    },
  ],
  [
    "analytics-empty",
    { signedIn: true, failures: { get_usage_breakdown: "quorix usage failed: not logged in" } },
    "/analytics",
    async (page) => page.getByText("Couldn't load invocations — sign in with quorix to see them.").waitFor({ timeout: 5_000 }),
  ],
  [
    "settings",
    { signedIn: true },
    "/settings",
    async (page) => {
      await page.getByText("Active: http://127.0.0.1:7777").waitFor();
      await page.getByRole("switch", { name: "Notifications" }).click();
    },
  ],
  [
    "settings-about",
    { signedIn: true, updateVersion: "0.5.0" },
    "/settings",
    async (page) => {
      await page.getByRole("textbox", { name: "Proxy Port" }).fill("70000");
      await page.getByRole("button", { name: "Save & Restart Proxy" }).click();
      await page.getByRole("button", { name: "Sync AI client configs now" }).click();
      await page.getByText("Client configs are up to date.").waitFor();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByText("Version 0.5.0 is available: use the button in the sidebar.").waitFor();
      await page.mouse.move(460, 300);
      await page.mouse.wheel(0, 2000);
    },
  ],
  [
    "update-pill",
    { signedIn: true, updateVersion: "0.5.0" },
    "/",
    async (page) => {
      await page.evaluate(() => window.__backend.emit("brisel://focus", null));
      await page.getByTestId("update-pill").waitFor();
    },
  ],
  [
    "update-pill-installing",
    { signedIn: true, updateVersion: "0.5.0", delays: { "plugin:updater|download_and_install": 60_000 } },
    "/",
    async (page) => {
      await page.evaluate(() => window.__backend.emit("brisel://focus", null));
      await page.getByTestId("update-pill").click();
      await page.getByText("Installing v0.5.0…").waitFor();
    },
  ],
];

await mkdir(out, { recursive: true });
const server = await servePage(dist);
const browser = await launchBrowser();
try {
  for (const [size, viewport] of [["", { width: 720, height: 500 }], ["-560x400", { width: 560, height: 400 }]]) {
    for (const scheme of ["light", "dark"]) {
      for (const [name, scenario, path, ready] of shots) {
        const { page, context, errors } = await openPage(
          browser, server.url, { ...scenario, themeMode: scheme }, { path, colorScheme: scheme, viewport },
        );
        await ready(page);
        await page.mouse.move(0, 0);
        await page.evaluate(() => document.fonts.ready);
        await page.waitForTimeout(250);
        const file = join(out, `${name}-${scheme}${size}.png`);
        await page.screenshot({ path: file });
        if (errors.length) console.error(`${name} (${scheme}${size}): ${errors.join("; ")}`);
        console.log(file);
        await context.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
