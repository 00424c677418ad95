// Serves a built page on 127.0.0.1 and opens it in Debian's chromium with the scripted backend.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2" };

// Answers every path it does not hold with the document, as the desktop program does.
export async function servePage(dist) {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = join(dist, "index.html");
      body = await readFile(file);
    }
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.BRISEL_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
}

// A fresh page, 720 × 500 unless told, whose bridge plays the given scenario.
export async function openPage(
  browser, baseUrl, scenario = {}, { colorScheme = "dark", path = "/", viewport = { width: 720, height: 500 }, locale } = {},
) {
  const context = await browser.newContext({ viewport, colorScheme, locale });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.addInitScript((s) => {
    window.__SCENARIO__ = s;
  }, scenario);
  await page.addInitScript({ path: join(here, "backend.js") });
  await page.goto(baseUrl + path);
  return { page, context, errors, calls: () => page.evaluate(() => window.__backend.calls) };
}

// For a test file: the built page (BRISEL_PAGE_DIST) served and one chromium, both for the whole
// file. Returns what opens a fresh page on it, as openPage does.
export function useBuiltPage() {
  const dist = process.env.BRISEL_PAGE_DIST;
  let server;
  let browser;
  before(async () => {
    assert.ok(dist, "BRISEL_PAGE_DIST must name the built page");
    server = await servePage(dist);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return (scenario, options) => openPage(browser, server.url, scenario, options);
}
