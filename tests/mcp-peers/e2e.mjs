// End-to-end test of `quorix serve` between real MCP peers.
//
//   node e2e.mjs sdk <quorix>     the SDK's Client + StreamableHTTPClientTransport through the proxy
//   node e2e.mjs remote <quorix>  `npx mcp-remote <local URL>` over stdio through the proxy
//
// Both run against gateway.mjs (the SDK's server) with a signed-in home of their own and no OS
// keyring (the device key goes to a file). Exit status 0 when every check holds.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const here = dirname(fileURLToPath(import.meta.url));
const [mode, quorix] = process.argv.slice(2);
if (!["sdk", "remote"].includes(mode) || !quorix) {
  console.error("usage: node e2e.mjs sdk|remote <path to quorix>");
  process.exit(2);
}

const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const s = createServer();
  s.listen(0, "127.0.0.1");
  await once(s, "listening");
  const { port } = s.address();
  s.close();
  return port;
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: stream });
    rl.once("line", (l) => resolve(l));
    stream.once("end", () => reject(new Error("stream ended before a line")));
  });
}

async function waitHealthy(port, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/health`);
      if (r.status === 200 && (await r.text()) === "ok") return true;
    } catch {}
    await sleep(50);
  }
  return false;
}

const home = mkdtempSync(join(tmpdir(), "quorix-e2e-"));
mkdirSync(join(home, ".quorix"), { mode: 0o700 });
writeFileSync(
  join(home, ".quorix", "credentials"),
  "access_token: at-e2e\nrefresh_token: rt-e2e\nexpires_at: 2099-01-01T00:00:00Z\nuser_email: e2e@example.com\nuser_id: u-e2e\norg_id: org-e2e\n",
  { mode: 0o600 },
);
const env = { ...process.env, HOME: home };
delete env.DBUS_SESSION_BUS_ADDRESS;
delete env.DISPLAY;

const children = [];
function start(cmd, args, opts) {
  const c = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"], ...opts });
  children.push(c);
  return c;
}

let serveErr = "";
let serveOut = "";
try {
  const gateway = start(process.execPath, [join(here, "gateway.mjs")], { cwd: here, env });
  gateway.stderr.pipe(process.stderr);
  const gwPort = JSON.parse(await firstLine(gateway.stdout)).port;

  const port = await freePort();
  const serve = start(quorix, ["serve", "--port", String(port)], {
    env: { ...env, QUORIX_GATEWAY_URL: `http://127.0.0.1:${gwPort}`, QUORIX_PLATFORM_URL: "http://127.0.0.1:9" },
  });
  serve.stderr.on("data", (d) => (serveErr += d));
  serve.stdout.on("data", (d) => (serveOut += d));
  if (!(await waitHealthy(port, 15000))) throw new Error("quorix serve did not answer /health");
  const url = `http://127.0.0.1:${port}/demo/mcp`;

  if (mode === "sdk") {
    const client = new Client({ name: "e2e-client", version: "1.0.0" });
    const listChanged = new Promise((resolve) => client.setNotificationHandler(ToolListChangedNotificationSchema, () => resolve(true)));
    const transport = new StreamableHTTPClientTransport(new URL(url));
    await client.connect(transport);
    check(typeof transport.sessionId === "string" && transport.sessionId.length > 0, "the client got a session id");
    check(client.getServerVersion()?.name === "e2e-gateway", "initialize reached the gateway's server");

    const tools = await client.listTools();
    check(tools.tools.some((t) => t.name === "count"), "tools/list returns the gateway's tool");

    const arrivals = [];
    const started = Date.now();
    const result = await client.callTool({ name: "count", arguments: { n: 3, gap: 300 } }, undefined, {
      onprogress: (p) => arrivals.push({ at: Date.now(), progress: p.progress }),
    });
    const ended = Date.now();
    check(result.content?.[0]?.text === "counted to 3", `tools/call result: ${JSON.stringify(result)}`);
    check(arrivals.length === 3, `three progress notifications arrived (got ${arrivals.length})`);
    // Each arrives as it is sent, not gathered at the end of the call.
    if (arrivals.length === 3) {
      check(arrivals[0].at - started < 550, `first progress after ${arrivals[0].at - started} ms`);
      check(ended - arrivals[0].at >= 450, `first progress only ${ended - arrivals[0].at} ms before the result`);
      check(arrivals[1].at - arrivals[0].at >= 200, "progress notifications are spaced as sent");
    }
    const viaGet = await Promise.race([listChanged, sleep(5000).then(() => false)]);
    check(viaGet === true, "a notification reached the client over its GET stream");

    const sid = transport.sessionId;
    await transport.terminateSession();
    await client.close();

    const records = await (await fetch(`http://127.0.0.1:${gwPort}/__records`)).json();
    const mcp = records.filter((r) => r.path === "/demo/mcp");
    const methods = new Set(mcp.map((r) => r.method));
    for (const m of ["POST", "GET", "DELETE"]) check(methods.has(m), `${m} reached the gateway`);
    for (const r of mcp) {
      const what = `${r.method} ${r.path}`;
      check(r.headers.authorization === "Bearer at-e2e", `${what}: authorization ${r.headers.authorization}`);
      check(r.headers["x-organization-id"] === "org-e2e", `${what}: organisation header`);
      check(r.proof === "", `${what}: device proof: ${r.proof}`);
      check(r.headers["x-forwarded-for"] === "127.0.0.1", `${what}: x-forwarded-for`);
      check(r.headers["x-forwarded-host"] === `127.0.0.1:${port}`, `${what}: x-forwarded-host ${r.headers["x-forwarded-host"]}`);
      check(r.headers.host === `127.0.0.1:${gwPort}`, `${what}: host ${r.headers.host}`);
    }
    const afterInit = mcp.slice(1);
    check(afterInit.length > 0 && afterInit.every((r) => r.headers["mcp-session-id"] === sid), "the session id went back to the gateway");
    check(afterInit.every((r) => typeof r.headers["mcp-protocol-version"] === "string"), "MCP-Protocol-Version passed");
    check(mcp.some((r) => r.method === "DELETE" && r.headers["mcp-session-id"] === sid), "DELETE ended the session");
  } else {
    const remote = start("npx", ["--no-install", "mcp-remote", url], { cwd: here, env });
    let remoteErr = "";
    remote.stderr.on("data", (d) => (remoteErr += d));
    const lines = createInterface({ input: remote.stdout });
    const pending = new Map();
    lines.on("line", (l) => {
      let msg;
      try {
        msg = JSON.parse(l);
      } catch {
        return;
      }
      if (msg.id !== undefined && pending.has(msg.id)) pending.get(msg.id)(msg);
    });
    const request = (id, method, params) =>
      Promise.race([
        new Promise((resolve) => {
          pending.set(id, resolve);
          remote.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
        }),
        sleep(30000).then(() => {
          throw new Error(`no answer to ${method}; mcp-remote said:\n${remoteErr}`);
        }),
      ]);
    const init = await request(1, "initialize", {
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "e2e-stdio", version: "1.0.0" },
    });
    check(init.result?.serverInfo?.name === "e2e-gateway", `initialize through mcp-remote: ${JSON.stringify(init)}`);
    remote.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
    const list = await request(2, "tools/list", {});
    check(list.result?.tools?.some((t) => t.name === "count"), `tools/list through mcp-remote: ${JSON.stringify(list)}`);
    remote.kill("SIGTERM");

    const records = await (await fetch(`http://127.0.0.1:${gwPort}/__records`)).json();
    const posts = records.filter((r) => r.path === "/demo/mcp" && r.method === "POST");
    check(posts.length >= 2, "mcp-remote's requests reached the gateway");
    check(posts.every((r) => r.headers.authorization === "Bearer at-e2e" && r.proof === ""), "each carried the token and a valid proof");
  }

  // A terminate signal stops the proxy cleanly.
  const t0 = Date.now();
  serve.kill("SIGTERM");
  const [code] = await Promise.race([once(serve, "exit"), sleep(8000).then(() => [null])]);
  check(code === 0, `quorix serve exit status ${code}`);
  check(Date.now() - t0 < 5000, `quorix serve took ${Date.now() - t0} ms to stop`);
  check(serveOut === "proxy stopped\n", `quorix serve output ${JSON.stringify(serveOut)}`);
} catch (e) {
  failures.push(String(e?.stack ?? e));
} finally {
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  rmSync(home, { recursive: true, force: true });
}

if (failures.length > 0) {
  console.error(`FAIL (${mode}):\n  ${failures.join("\n  ")}\n--- quorix serve stderr ---\n${serveErr}`);
  process.exit(1);
}
console.log(`ok (${mode})`);
process.exit(0);
