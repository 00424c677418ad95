// Saves light and dark screenshots of every screen, drawn from the scripted backend at 720 × 500.
//   node e2e/screens.mjs <built page> <output folder>
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { launchBrowser, openPage, servePage } from "./harness.mjs";

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error("usage: node e2e/screens.mjs <built page> <output folder>");
  process.exit(2);
}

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
    { signedIn: true, failures: { configure_client: "quorix config failed: ✗ not logged in — run 'quorix login' first" } },
    "/config",
    async (page) => {
      await page.getByTestId("config-row-cursor").getByRole("button", { name: "Configure" }).click();
      await page.getByTestId("config-error").waitFor();
    },
  ],
  ["servers", { signedIn: true }, "/servers", async (page) => page.getByTestId("sidebar").waitFor()],
  ["analytics", { signedIn: true }, "/analytics", async (page) => page.getByTestId("sidebar").waitFor()],
  ["settings", { signedIn: true }, "/settings", async (page) => page.getByTestId("sidebar").waitFor()],
];

await mkdir(out, { recursive: true });
const server = await servePage(dist);
const browser = await launchBrowser();
try {
  for (const scheme of ["light", "dark"]) {
    for (const [name, scenario, path, ready] of shots) {
      const { page, context, errors } = await openPage(browser, server.url, { ...scenario, themeMode: scheme }, { path, colorScheme: scheme });
      await ready(page);
      await page.evaluate(() => document.fonts.ready);
      await page.waitForTimeout(250);
      const file = join(out, `${name}-${scheme}.png`);
      await page.screenshot({ path: file });
      if (errors.length) console.error(`${name} (${scheme}): ${errors.join("; ")}`);
      console.log(file);
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.close();
}
