// Numbers and times as the Analytics screen shows them, in the web view's default locale.

export interface UsageBreakdownItem {
  id: string;
  name: string;
  invocations: number;
  successRate: number;
  deniedCount: number;
  errorCount: number;
  avgLatencyMs: number;
}

export interface UsageBreakdownResponse {
  groupBy: string;
  items: UsageBreakdownItem[];
}

export interface StatsScanRow {
  id: number;
  timestamp: string;
  total_servers: number;
  approved_servers: number;
  unknown_servers: number;
}

export interface StatsEvent {
  id: number;
  timestamp: string;
  event_type: string;
  client: string;
  server_name: string;
  status?: string;
  detail?: string;
}

export interface StatsResult {
  summary?: Partial<Record<"scans_today" | "scans_this_week" | "total_scans" | "config_changes", number>>;
  history?: StatsScanRow[];
  events?: StatsEvent[];
}

// The default locale's digit grouping; the POSIX variant that a C locale gives groups nothing, and
// there the English form stands in.
export function groupingFormat(locale?: string): Intl.NumberFormat {
  const own = new Intl.NumberFormat(locale, { maximumFractionDigits: 20 });
  const groups = own.formatToParts(1234567).some((part) => part.type === "group");
  return groups ? own : new Intl.NumberFormat("en-US", { maximumFractionDigits: 20 });
}

const grouped = groupingFormat();

export function groupDigits(value: number, locale?: string): string {
  return (locale === undefined ? grouped : groupingFormat(locale)).format(value);
}

// No decimals, a half going up.
export function wholeText(value: number): string {
  return String(Math.round(value));
}

export function percentText(rate: number): string {
  return `${wholeText(rate)}%`;
}

export function latencyText(ms: number): string {
  return `${wholeText(ms)} ms`;
}

// Denied and failed calls: a dash for none.
export function countOrDash(value: number): string | null {
  return value > 0 ? groupDigits(value) : null;
}

// Most called first; equal counts keep the order they came in.
export function invocationRows(response: UsageBreakdownResponse | undefined): UsageBreakdownItem[] {
  return [...(response?.items ?? [])].sort((a, b) => b.invocations - a.invocations);
}

export function counters(stats: StatsResult | undefined) {
  const summary = stats?.summary ?? {};
  return {
    scansToday: summary.scans_today ?? 0,
    scansThisWeek: summary.scans_this_week ?? 0,
    totalScans: summary.total_scans ?? 0,
    configChanges: summary.config_changes ?? 0,
  };
}

export function eventDescription(event: StatsEvent): string {
  switch (event.event_type) {
    case "scan":
      return "Audit scan completed";
    case "config_change":
      return `Config changed: ${event.client || "unknown"}`;
    case "server_added":
      return `Server added: ${event.server_name ?? ""}`;
    case "server_removed":
      return `Server removed: ${event.server_name ?? ""}`;
    default:
      return "";
  }
}

function instant(timestamp: string): Date | null {
  const when = new Date(timestamp);
  return Number.isNaN(when.getTime()) ? null : when;
}

export function localDateTime(timestamp: string): string {
  return instant(timestamp)?.toLocaleString() ?? timestamp;
}

export function localTimeOfDay(timestamp: string): string {
  return instant(timestamp)?.toLocaleTimeString() ?? "";
}
