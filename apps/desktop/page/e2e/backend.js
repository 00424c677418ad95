// A scripted desktop backend for the browser tests and the screenshots: it stands in for the native
// bridge before any page script runs and plays the nineteen commands from a scenario held in
// window.__SCENARIO__ (set by an earlier init script). Every call is logged in window.__backend.calls.
(() => {
  const s = Object.assign(
    {
      signedIn: false,
      email: "ada@example.com",
      orgId: "org_7f3a9c21b4",
      orgName: "Example Labs",
      onboarded: true,
      interval: 0,
      pendingPolls: 1,
      // Client ids whose files exist, and those whose files point at Brisel.
      present: ["claude-code", "cursor", "vscode"],
      managed: ["claude-code"],
      parseErrors: {},
      extensions: true,
      scanStored: true,
      delays: {},
      failures: {},
      // The organisation's servers, the local statistics and the usage items.
      servers: [],
      stats: null,
      usageItems: [],
      proxyPort: 7777,
      // What the updater's check answers: null, or the offered version.
      updateVersion: null,
    },
    window.__SCENARIO__ || {},
  );

  const ids = ["claude-code", "claude-desktop", "cursor", "windsurf", "vscode", "cline", "continue", "zed", "amazon-q"];
  const paths = {
    "claude-code": "~/.claude.json",
    "claude-desktop": "~/.config/Claude/claude_desktop_config.json",
    cursor: "~/.cursor/mcp.json",
    windsurf: "~/.codeium/windsurf/mcp_config.json",
    vscode: "~/.config/Code/User/settings.json",
    cline: "~/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
    continue: "~/.continue/config.json",
    zed: "~/.config/zed/settings.json",
    "amazon-q": "~/.aws/amazonq/mcp.json",
  };
  const external = {
    "claude-code": [{ name: "filesystem", endpoint: "npx", transport: "stdio" }],
    cursor: [
      { name: "github", endpoint: "https://api.githubcopilot.com/mcp/", transport: "http" },
      { name: "postgres", endpoint: "", transport: "stdio" },
    ],
    vscode: [{ name: "playwright", endpoint: "npx", transport: "stdio" }],
  };

  const state = {
    auth: s.signedIn,
    installed: new Set(s.managed),
    present: new Set(s.present),
    scan: null,
    polls: 0,
    listeners: new Map(),
    nextListener: 1,
    port: s.proxyPort,
  };
  const calls = [];
  window.__backend = { calls, state, emit, scenario: s };
  if (s.onboarded) localStorage.setItem("brisel-onboarded", "true");
  if (s.themeMode) localStorage.setItem("brisel-theme-mode", s.themeMode);

  function buildScan() {
    const clients = ids.map((id) => {
      const exists = state.present.has(id) || state.installed.has(id);
      const parse_error = exists ? s.parseErrors[id] || "" : "";
      const servers = [];
      if (exists && !parse_error) {
        if (state.installed.has(id)) {
          servers.push(
            { name: "linear", endpoint: "http://127.0.0.1:7777/linear/mcp", transport: "http", status: "approved", brisel_managed: true },
            { name: "notion", endpoint: "http://127.0.0.1:7777/notion/mcp", transport: "http", status: "approved", brisel_managed: true },
          );
        }
        for (const server of external[id] || []) servers.push({ ...server, status: "unknown", brisel_managed: false });
      }
      return { client: id, config_path: paths[id], exists, servers, parse_error };
    });
    const extensions = s.extensions
      ? [
          { client: "claude-code", type: "plugin", name: "commit-commands", version: "1.2.0", marketplace: "claude-code-plugins", enabled: true, detail: "", installed_at: "" },
          { client: "claude-code", type: "plugin", name: "security-review", version: "", marketplace: "", enabled: false, detail: "", installed_at: "" },
          { client: "claude-code", type: "skill", name: "pdf-forms", version: "", marketplace: "", enabled: false, detail: "Fill in PDF forms from structured data", installed_at: "" },
        ]
      : [];
    const all = clients.flatMap((c) => c.servers);
    const approved = all.filter((x) => x.brisel_managed).length;
    return {
      timestamp: "2026-12-17T14:03:27.512+00:00",
      hostname: "workstation",
      clients,
      extensions,
      summary: {
        total_clients: 9,
        configured_count: clients.filter((c) => c.exists).length,
        total_servers: all.length,
        approved_servers: approved,
        unknown_servers: all.length - approved,
        total_plugins: extensions.filter((e) => e.type === "plugin").length,
        total_skills: extensions.filter((e) => e.type === "skill").length,
      },
    };
  }
  if (s.scanStored) state.scan = buildScan();

  function emit(event, payload) {
    for (const [id, l] of state.listeners) if (l.event === event) l.handler({ event, id, payload });
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const commands = {
    check_auth: () =>
      state.auth
        ? { authenticated: true, email: s.email, user_id: "u_1", org_id: s.orgId, org_name: s.orgName, expires_at: "2026-12-18T00:00:00Z", expired: false }
        : { authenticated: false },
    start_login: () => ({
      device_code: "dev-code-1",
      user_code: "WXQP-4821",
      verification_uri: "https://app.brisel.app/device",
      expires_in: 900,
      interval: s.interval,
    }),
    poll_login: () => {
      state.polls += 1;
      if (state.polls <= s.pendingPolls) return { status: "pending", message: "" };
      state.auth = true;
      return { status: "complete", message: "", user_email: s.email, user_id: "u_1", org_id: s.orgId, org_name: s.orgName };
    },
    logout: () => {
      state.auth = false;
      return null;
    },
    get_exchange_link: () => ({ code: "x1", redeem_url: "https://app.brisel.app/auth/redeem?code=x1", expires_at: "" }),
    get_latest_scan: () => state.scan,
    run_audit_now: () => {
      state.scan = buildScan();
      emit("audit-update", state.scan);
      return state.scan;
    },
    configure_client: ({ client }) => {
      state.installed.add(client);
      return "";
    },
    unconfigure_client: ({ client }) => {
      state.installed.delete(client);
      return "";
    },
    reveal_in_finder: () => null,
    sync_configs: () => JSON.stringify({ servers: 2, synced: [] }),
    get_my_servers: () => s.servers,
    get_cli_stats: () =>
      s.stats || { summary: { scans_today: 0, scans_this_week: 0, total_scans: 0, config_changes: 0 }, history: [], events: [] },
    get_usage_breakdown: () => ({ groupBy: "server", items: s.usageItems }),
    get_settings: () => ({ gateway_url: "https://gateway.brisel.app", notifications_enabled: false, start_on_login: false }),
    save_settings: () => null,
    proxy_status: () => ({ proxy_port: state.port }),
    set_proxy_port: ({ port }) => {
      if (port === 0) throw `port must be 1..65535, got ${port}`;
      state.port = port;
      return null;
    },
    set_update_available: () => null,
    "plugin:app|version": () => "0.4.7",
    "plugin:shell|open": () => null,
    "plugin:updater|check": () =>
      s.updateVersion ? { rid: 1, currentVersion: "0.4.7", version: s.updateVersion, date: null, body: null, rawJson: {} } : null,
    "plugin:updater|download_and_install": () => null,
    "plugin:process|restart": () => null,
  };

  window.__BRISEL__ = {
    async invoke(command, args) {
      calls.push({ command, args: args || {} });
      const delay = s.delays[command];
      if (delay) await sleep(delay);
      if (s.failures[command] !== undefined) throw s.failures[command];
      const handler = commands[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args || {});
    },
    async listen(event, handler) {
      const id = state.nextListener++;
      state.listeners.set(id, { event, handler });
      return () => state.listeners.delete(id);
    },
  };
})();
