// Exercises the bridge from inside the window, then reports by navigating to an outside address,
// which the program refuses and hands to the desktop's URL opener (a fake one in the tests).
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

async function main() {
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

  // Round trips of the cheapest command. The page's clock is coarse (about 1 ms), so each sample
  // times a batch of ten calls and is divided by ten.
  const n = Number(new URLSearchParams(location.search).get("n") || "1000");
  const batch = 10;
  const times = [];
  const start = performance.now();
  for (let i = 0; i < n / batch; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await bridge.invoke("plugin:app|version");
    times.push((performance.now() - t0) / batch);
  }
  const total = performance.now() - start;
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  results.invoke = { n, mean: total / n, p50: pick(0.5), p99: pick(0.99) };
  results.loadedAt = performance.timeOrigin + (performance.getEntriesByType("navigation")[0]?.loadEventEnd || 0);

  location.href = "https://probe.example/report?" + encodeURIComponent(JSON.stringify(results));
  setTimeout(() => (document.getElementById("root").textContent = "reported"), 100);
}

main().catch((e) => {
  location.href = "https://probe.example/report?" + encodeURIComponent(JSON.stringify({ failed: String(e) }));
});
