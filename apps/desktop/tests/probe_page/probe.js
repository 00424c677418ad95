// Exercises the bridge from inside the window, then reports by opening an outside address in a new
// window, which the program refuses and hands to the desktop's URL opener (a fake one in the tests).
const bridge = window.__BRISEL__;
const results = { bridge: typeof bridge };

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    return { ok: false, type: typeof error, error };
  }
}

async function headersOf(path) {
  const r = await fetch(path);
  return { status: r.status, type: r.headers.get("content-type"), csp: r.headers.get("content-security-policy") };
}

function report(data) {
  window.open("https://probe.example/report?" + encodeURIComponent(JSON.stringify(data)), "_blank");
}

// The page commands as the real page calls them, each answer as the page receives it.
async function commands() {
  const out = { calls: {}, events: [] };
  await bridge.listen("audit-update", (e) => out.events.push({ event: e.event, payload: e.payload }));
  const call = async (key, name, args) => {
    out.calls[key] = await settle(bridge.invoke(name, args));
  };
  await call("check_auth", "check_auth");
  await call("start_login", "start_login");
  await call("poll_login", "poll_login", { deviceCode: "DC" });
  await call("poll_login_missing", "poll_login", {});
  await call("logout", "logout", {});
  await call("get_exchange_link", "get_exchange_link");
  await call("get_latest_scan_before", "get_latest_scan");
  await call("run_audit_now", "run_audit_now", {});
  await call("get_latest_scan", "get_latest_scan");
  await call("get_cli_stats", "get_cli_stats");
  await call("get_usage_breakdown", "get_usage_breakdown", {});
  await call("get_my_servers", "get_my_servers");
  await call("sync_configs", "sync_configs");
  await call("configure_client", "configure_client", { client: "cursor" });
  await call("unconfigure_client", "unconfigure_client", { client: "cursor" });
  await call("configure_unknown", "configure_client", { client: "--all" });
  await call("reveal_in_finder", "reveal_in_finder", { path: "~/.cursor/mcp.json" });
  await call("reveal_file", "reveal_in_finder", { path: "/etc/passwd/x" });
  await call("get_settings", "get_settings");
  await call("save_settings", "save_settings", {
    newSettings: { gateway_url: "https://saved.example", notifications_enabled: true, start_on_login: false },
  });
  await call("get_settings_after", "get_settings");
  await call("proxy_status", "proxy_status");
  await call("set_proxy_port_zero", "set_proxy_port", { port: 0 });
  await call("set_proxy_port_big", "set_proxy_port", { port: 70000 });
  await call("set_proxy_port", "set_proxy_port", { port: 7788 });
  await call("set_update_available", "set_update_available", { version: "1.4.0" });
  await call("wrong_case", "Check_auth");
  await call("mail_attachment", "plugin:shell|open", { path: "mailto:a@b?attach=/etc/passwd" });
  // A message nested far deeper than any real one, past the bridge's own script; the program
  // refuses it and answers on.
  const deep = '{"cmd":"get_settings","args":{"x":' + "[".repeat(200000) + "]".repeat(200000) + "}}";
  out.calls.deep = await settle(window.webkit.messageHandlers.brisel.postMessage(deep).then((t) => JSON.parse(t)));
  await call("after_deep", "get_settings");
  await new Promise((r) => setTimeout(r, 300));

  // A new window goes to the desktop's opener; neither a frame nor a navigation nobody asked for.
  window.open("https://probe.example/window-open", "_blank");
  window.open("mailto:a@b?Attachment=/etc/passwd", "_blank");
  location.href = "https://probe.example/no-gesture";
  const frame = document.createElement("iframe");
  frame.src = "https://probe.example/subframe";
  document.body.appendChild(frame);
  await new Promise((r) => setTimeout(r, 1000));
  report(out);
}

// Says it is ready, then asks for a restart a moment later.
async function restartLater() {
  report({ ready: true });
  await new Promise((r) => setTimeout(r, 1500));
  await bridge.invoke("plugin:process|restart", {});
}

// Asks for a command that runs no agent while an agent run hangs, and times its answer.
async function besideAHungAgent() {
  bridge.invoke("get_cli_stats").catch(() => {});
  await new Promise((r) => setTimeout(r, 1000));
  const t0 = performance.now();
  const answer = await Promise.race([
    settle(bridge.invoke("get_settings")),
    new Promise((r) => setTimeout(() => r(null), 5000)),
  ]);
  report({ settingsMs: answer ? performance.now() - t0 : null, settings: answer });
}

async function roundTrips(command, n) {
  const batch = 10;
  const times = [];
  const start = performance.now();
  for (let i = 0; i < n / batch; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await bridge.invoke(command);
    times.push((performance.now() - t0) / batch);
  }
  const total = performance.now() - start;
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  return { n, mean: total / n, p50: pick(0.5), p99: pick(0.99) };
}

async function main() {
  const mode = await settle(bridge.invoke("get_settings"));
  if (mode.ok && mode.value.gateway_url === "probe://commands") return commands();
  if (mode.ok && mode.value.gateway_url === "probe://restart") return restartLater();
  if (mode.ok && mode.value.gateway_url === "probe://hung") return besideAHungAgent();
  if (mode.ok && mode.value.gateway_url === "probe://idle") return;
  results.version = await settle(bridge.invoke("plugin:app|version"));
  results.unknown = await settle(bridge.invoke("no_such_command", {}));
  results.refused = await settle(bridge.invoke("plugin:window|close", {}));
  results.settings = await settle(bridge.invoke("get_settings"));
  results.openFile = await settle(bridge.invoke("plugin:shell|open", { path: "file:///etc/passwd" }));
  results.execute = await settle(bridge.invoke("plugin:shell|execute", { program: "sh", args: ["-c", "true"] }));
  results.unsupported = await settle(bridge.invoke("plugin:window|title", {}));
  results.clipboardWrite = await settle(bridge.invoke("plugin:clipboard-manager|write_text", { text: "probe clip \u2713" }));
  results.clipboardRead = await settle(bridge.invoke("plugin:clipboard-manager|read_text", {}));
  results.permission = await settle(bridge.invoke("plugin:notification|is_permission_granted", {}));
  results.notify = await settle(
    bridge.invoke("plugin:notification|notify", { options: { title: "Probe", body: "Hello from the page" } }),
  );
  // The updater's commands answer through their own threads; a release that was never found is refused.
  results.updater = await settle(
    bridge.invoke("plugin:updater|download_and_install", { rid: 99, onEvent: bridge.channel(() => {}) }),
  );
  results.favicon = await headersOf("/favicon%2Esvg");
  results.route = await headersOf("/servers/");

  // An event from the page to itself through the native side.
  const received = [];
  const unlisten = await bridge.listen("probe-event", (e) => received.push(e));
  await bridge.invoke("plugin:event|emit", { event: "probe-event", payload: { n: 1 } });
  await new Promise((r) => setTimeout(r, 200));
  unlisten();
  await bridge.invoke("plugin:event|emit", { event: "probe-event", payload: { n: 2 } });
  await new Promise((r) => setTimeout(r, 200));
  results.events = received.map((e) => ({ event: e.event, payload: e.payload }));

  // Browser storage must outlive the process.
  const runs = Number(localStorage.getItem("probe-runs") || "0") + 1;
  localStorage.setItem("probe-runs", String(runs));
  results.runs = runs;

  // Round trips of the cheapest command answered on the UI thread (a plug-in command) and of one
  // answered on the command thread (a backend command). The page's clock is coarse (about 1 ms),
  // so each sample times a batch of ten calls and is divided by ten.
  const n = Number(new URLSearchParams(location.search).get("n") || "1000");
  results.invoke = await roundTrips("plugin:app|version", n);
  results.invokeBackend = await roundTrips("get_settings", n);
  results.loadedAt = performance.timeOrigin + (performance.getEntriesByType("navigation")[0]?.loadEventEnd || 0);

  report(results);
  setTimeout(() => (document.getElementById("root").textContent = "reported"), 100);
}

main().catch((e) => report({ failed: String(e) }));
