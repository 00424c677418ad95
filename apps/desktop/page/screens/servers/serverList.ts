export interface ServerTool {
  name: string;
  description?: string;
}

// One server of the organisation as the agent lists it; only what the screen reads.
export interface MyServer {
  id: string;
  name: string;
  displayName: string;
  description: string;
  status: string;
  access: boolean;
  tools?: ServerTool[] | null;
}

// The web view's own collation, except the POSIX variant that it takes from a C locale: that one
// puts every capital before every small letter ("Zed" before "alpha").
export function nameCollator(locale?: string): Intl.Collator {
  const own = new Intl.Collator(locale);
  return /-u-(.+-)?va-posix\b/i.test(own.resolvedOptions().locale) ? new Intl.Collator("en-US") : own;
}

const byName = nameCollator();

// Usable servers first, each group by name; the cached list is left as it is.
export function sortServers(servers: readonly MyServer[]): MyServer[] {
  return [...servers].sort((a, b) => {
    if (a.access !== b.access) return a.access ? -1 : 1;
    return byName.compare(a.name, b.name);
  });
}

export function serverCounts(servers: readonly MyServer[]): { usable: number; other: number } {
  const usable = servers.filter((s) => s.access).length;
  return { usable, other: servers.length - usable };
}

export function serverTitle(server: MyServer): string {
  return server.displayName || server.name;
}

export function toolCountText(count: number): string {
  return `${count} ${count === 1 ? "tool" : "tools"}`;
}
