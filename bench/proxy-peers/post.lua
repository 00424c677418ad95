-- wrk: a 1 KB JSON-RPC POST over keep-alive, as an MCP client sends a tool call.
local params = string.rep("x", 1024 - 70)
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"q":"' .. params .. '"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.path = "/srv/mcp"
