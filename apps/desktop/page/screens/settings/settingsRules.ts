// The platform's built-in gateway, which the backend also uses when nothing is stored.
export const builtInGatewayUrl = "https://gateway.brisel.app";

export const portErrorText = "Port must be a number between 1 and 65535";

// Reads the port field leniently: blanks before, an optional sign, then the longest run of digits;
// anything after them is ignored ("8080abc" is 8080). Null when that is no port.
export function parsePort(text: string): number | null {
  const match = /^\s*([+-]?)(\d+)/.exec(text);
  if (!match) return null;
  const value = Number(match[2]) * (match[1] === "-" ? -1 : 1);
  return value >= 1 && value <= 65535 ? value : null;
}

export interface AppSettings {
  gateway_url: string;
  notifications_enabled: boolean;
  start_on_login: boolean;
}

export function settingsChanged(stored: AppSettings | undefined, edited: AppSettings): boolean {
  if (!stored) return false;
  return (
    edited.gateway_url !== stored.gateway_url ||
    edited.notifications_enabled !== stored.notifications_enabled ||
    edited.start_on_login !== stored.start_on_login
  );
}

// The result line of a configuration sync from the text the agent printed; throws when that text
// is not JSON.
export function syncMessage(text: unknown): string {
  const parsed = JSON.parse(String(text)) as { synced?: unknown } | null;
  const synced = Array.isArray(parsed?.synced) ? (parsed.synced as { changed?: unknown }[]) : [];
  const changed = synced.filter((entry) => entry?.changed === true).length;
  if (changed === 0) return "Client configs are up to date.";
  return `Updated ${changed} client config${changed === 1 ? "" : "s"}.`;
}

export type CheckStatus = "idle" | "checking" | "current" | "available" | "failed";

export function checkOutcome(detail: { version?: unknown; error?: unknown } | null | undefined): {
  status: CheckStatus;
  detail: string;
} {
  if (typeof detail?.error === "string" && detail.error !== "") return { status: "failed", detail: detail.error };
  if (typeof detail?.version === "string" && detail.version !== "") return { status: "available", detail: detail.version };
  return { status: "current", detail: "" };
}
