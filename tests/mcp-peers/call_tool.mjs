// An AI client's call through the local proxy, with the official MCP SDK: connects to <url>, calls
// the gateway's "count" tool with a progress token and prints what arrived as one JSON object.
//   node call_tool.mjs <url>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = process.argv[2];
const client = new Client({ name: "e2e-walk", version: "1.0.0" });
const transport = new StreamableHTTPClientTransport(new URL(url));
try {
  await client.connect(transport);
  const arrivals = [];
  const result = await client.callTool({ name: "count", arguments: { n: 3, gap: 300 } }, undefined, {
    onprogress: (p) => arrivals.push(Date.now()),
  });
  const ended = Date.now();
  console.log(
    JSON.stringify({
      result: result.content?.[0]?.text ?? null,
      progress: arrivals.length,
      // Streamed as sent: the first one comes well before the result, not with it.
      progress_before_result: arrivals.length > 0 && ended - arrivals[0] >= 450,
    }),
  );
  await transport.terminateSession();
  await client.close();
  process.exit(0);
} catch (e) {
  console.log(JSON.stringify({ error: String(e?.stack ?? e) }));
  process.exit(1);
}
