// An MCP gateway for the proxy's end-to-end tests, built on the official SDK: one McpServer with a
// StreamableHTTPServerTransport per session, mounted at /<name>/mcp for any name. It records every
// request it receives (method, path, headers, and whether its device proof verifies against the
// URL and body it arrived with) and serves the records at GET /__records.
//
//   node gateway.mjs        prints {"port":<n>} on its first line, then serves until killed
import { createHash, createPublicKey, randomUUID, verify } from "node:crypto";
import { createServer } from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";
import { z } from "zod";

const records = [];
const sessions = new Map();

const b64url = (buf) => Buffer.from(buf).toString("base64url");
const fromB64url = (s) => Buffer.from(s, "base64url");

// Checks an ES256 device proof against the request as it reached us.
function checkProof(token, method, url, body) {
  if (!token) return "missing";
  const parts = token.split(".");
  if (parts.length !== 3) return "not a compact JWS";
  const header = JSON.parse(fromB64url(parts[0]).toString());
  const claims = JSON.parse(fromB64url(parts[1]).toString());
  if (header.alg !== "ES256" || header.typ !== "brisel-proof+jwt") return "wrong header";
  const key = createPublicKey({ key: header.jwk, format: "jwk" });
  const ok = verify("sha256", Buffer.from(`${parts[0]}.${parts[1]}`), { key, dsaEncoding: "ieee-p1363" }, fromB64url(parts[2]));
  if (!ok) return "bad signature";
  if (claims.htm !== method) return `htm ${claims.htm} != ${method}`;
  const htu = url.split("?")[0];
  if (claims.htu !== htu) return `htu ${claims.htu} != ${htu}`;
  const bh = b64url(createHash("sha256").update(body).digest());
  if (claims.bh !== bh) return "body hash differs";
  return "";
}

function newServer() {
  const server = new McpServer({ name: "e2e-gateway", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.registerTool(
    "count",
    {
      description: "Counts to n, reporting progress every `gap` milliseconds",
      inputSchema: { n: z.number().int(), gap: z.number().int() },
    },
    async ({ n, gap }, extra) => {
      const token = extra._meta?.progressToken;
      for (let i = 1; i <= n; i++) {
        await new Promise((r) => setTimeout(r, gap));
        if (token !== undefined) {
          await extra.sendNotification({
            method: "notifications/progress",
            params: { progressToken: token, progress: i, total: n, message: `sent at ${Date.now()}` },
          });
        }
      }
      // Something for the client's standalone GET stream, which is not tied to this request.
      setTimeout(() => server.sendToolListChanged(), 50);
      return { content: [{ type: "text", text: `counted to ${n}` }] };
    },
  );
  return server;
}

const http = createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks);
  const url = `http://${req.headers.host}${req.url}`;
  if (req.method === "GET" && req.url === "/__records") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(records));
    return;
  }
  records.push({
    method: req.method,
    path: req.url,
    headers: req.headers,
    proof: checkProof(req.headers["x-brisel-device-proof"], req.method, url, body),
  });
  if (!/^\/[^/]+\/mcp$/.test(req.url.split("?")[0])) {
    res.writeHead(404).end();
    return;
  }
  const parsed = body.length > 0 ? JSON.parse(body.toString()) : undefined;
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? sessions.get(sid) : undefined;
  if (!transport) {
    if (sid || req.method !== "POST" || !isInitializeRequest(parsed)) {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "no valid session" }, id: null }));
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, parsed);
});

http.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: http.address().port }) + "\n");
});
