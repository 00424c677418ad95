import { useState, type ReactNode } from "react";
import { Eye, Play, PuzzlePiece, ShieldCheck, Sparkle, Warning } from "@phosphor-icons/react";
import { queryKeys, useAuditUpdates, useCommandMutation, useCommandQuery } from "../../shell/commands";
import type { ClientScanResult, DiscoveredExtension, ScanResult } from "../../shell/records";
import { CardHeader } from "../../theme/CardHeader";
import { detailColumn, nameColumn, NameAndDetail, TitleAndBadges } from "../../theme/Lines";
import { StatusBadge } from "../../theme/StatusBadge";
import { Button, Spinner, Text, XStack, YStack } from "../../theme/primitives";
import { ScreenHeading } from "../ScreenHeading";

export interface AuditFigures {
  present: ClientScanResult[];
  managed: number;
  external: number;
  plugins: DiscoveredExtension[];
  skills: DiscoveredExtension[];
}

// Everything the screen counts, from the scan alone; no scan counts as empty.
export function auditFigures(scan: ScanResult | null | undefined): AuditFigures {
  const present = (scan?.clients ?? []).filter((c) => c.exists);
  const servers = present.flatMap((c) => c.servers ?? []);
  const managed = servers.filter((s) => s.brisel_managed).length;
  const extensions = scan?.extensions ?? [];
  return {
    present,
    managed,
    external: servers.length - managed,
    plugins: extensions.filter((e) => e.type === "plugin"),
    skills: extensions.filter((e) => e.type === "skill"),
  };
}

// Version and marketplace, leaving out whichever is empty.
export function pluginDetail(extension: DiscoveredExtension): string {
  return [extension.version, extension.marketplace].filter(Boolean).join(" · ");
}

export function scanTime(timestamp: string): string {
  const when = new Date(timestamp);
  return Number.isNaN(when.getTime()) ? "" : when.toLocaleTimeString();
}

function Row({ children }: { children: ReactNode }) {
  return (
    <XStack py={7} px={10} pl={42} gap={10} align="center" borderTopWidth={1} borderColor="$borderColor">
      {children}
    </XStack>
  );
}

export function ClientCard({ client }: { client: ClientScanResult }) {
  const [open, setOpen] = useState(true);
  const servers = client.servers ?? [];
  const managed = servers.filter((s) => s.brisel_managed).length;
  const external = servers.length - managed;
  return (
    <YStack borderWidth={1} borderColor="$borderColor" radius={5} overflow="hidden" data-testid={`client-card-${client.client}`}>
      <CardHeader open={open} onToggle={() => setOpen(!open)}>
        <TitleAndBadges
          title={
            <>
              <Text size={15} weight="600" color="$color12">
                {client.client}
              </Text>
              <Text size={12} font="$mono" color="$color8" ellipsis="end">
                {client.config_path}
              </Text>
            </>
          }
          badges={
            client.parse_error ? (
              <StatusBadge label="Parse error" variant="error" />
            ) : servers.length === 0 ? (
              <StatusBadge label="No MCP servers" variant="neutral" />
            ) : (
              <>
                {managed > 0 && <StatusBadge label={`${managed} via Brisel`} variant="success" />}
                {external > 0 && <StatusBadge label={`${external} external`} variant="warning" />}
              </>
            )
          }
        />
      </CardHeader>
      {open && (
        <>
          {servers.map((server, index) => (
            <Row key={`${index}:${server.name}`}>
              {server.brisel_managed ? (
                <ShieldCheck size={13} weight="fill" color="var(--success)" />
              ) : (
                <Warning size={13} weight="fill" color="var(--warning)" />
              )}
              <NameAndDetail
                gap={10}
                name={
                  <Text size={14} weight="500" color="$color12" ellipsis="end" style={nameColumn(140)}>
                    {server.name}
                  </Text>
                }
                detail={
                  <Text size={12} font="$mono" color="$color9" ellipsis="end" style={detailColumn}>
                    {server.endpoint || server.transport}
                  </Text>
                }
              />
              <StatusBadge
                label={server.brisel_managed ? "Managed" : "External"}
                variant={server.brisel_managed ? "success" : "warning"}
              />
            </Row>
          ))}
          {client.parse_error && (
            <Row>
              <Text size={13} font="$mono" color="$error" wrap>
                {client.parse_error}
              </Text>
            </Row>
          )}
        </>
      )}
    </YStack>
  );
}

export function ExtensionGroup({ title, items }: { title: string; items: DiscoveredExtension[] }) {
  const [open, setOpen] = useState(true);
  if (items.length === 0) return null;
  const plugins = items[0].type === "plugin";
  return (
    <YStack borderWidth={1} borderColor="$borderColor" radius={5} overflow="hidden">
      <CardHeader open={open} onToggle={() => setOpen(!open)}>
        <Text size={15} weight="600" color="$color12" flex={1}>
          {title}
        </Text>
        <StatusBadge label={String(items.length)} variant="neutral" />
      </CardHeader>
      {open &&
        items.map((item) => (
          <Row key={`${item.type}:${item.name}`}>
            {plugins ? (
              <PuzzlePiece size={13} weight="fill" color="var(--blue10)" />
            ) : (
              <Sparkle size={13} weight="fill" color="var(--purple10)" />
            )}
            <NameAndDetail
              gap={10}
              name={
                <Text size={14} weight="500" color="$color12" ellipsis="end" style={nameColumn(180)}>
                  {item.name}
                </Text>
              }
              detail={
                <Text size={12} font="$mono" color="$color9" ellipsis="end" style={detailColumn}>
                  {plugins ? pluginDetail(item) : item.detail}
                </Text>
              }
            />
            {plugins && (
              <StatusBadge label={item.enabled ? "Enabled" : "Disabled"} variant={item.enabled ? "success" : "neutral"} />
            )}
          </Row>
        ))}
    </YStack>
  );
}

export function AuditPage() {
  useAuditUpdates();
  const query = useCommandQuery<ScanResult | null>(queryKeys.latestScan, "get_latest_scan");
  const runAudit = useCommandMutation("run_audit_now", { invalidateKeys: [queryKeys.latestScan] });
  const scan = query.data ?? null;
  const figures = auditFigures(scan);
  const loading = query.isPending && query.isFetching;

  return (
    <YStack gap={18}>
      <ScreenHeading title="Audit">
        <XStack gap={10} align="center" wrap>
          <XStack gap={4} align="center">
            <Eye size={12} color="var(--success)" />
            <Text size={13} color="$success">
              Watching {scan?.summary?.total_clients ?? 0} clients
            </Text>
          </XStack>
          {scan?.timestamp && (
            <Text size={12} color="$color8">
              Last scan: {scanTime(scan.timestamp)}
            </Text>
          )}
        </XStack>
      </ScreenHeading>

      <XStack gap={10} align="center">
        <Button
          size="$2"
          theme="blue"
          disabled={runAudit.isPending}
          icon={runAudit.isPending ? <Spinner color="$color9" /> : <Play size={12} />}
          onPress={() => runAudit.mutate({}, { onError: () => undefined })}
        >
          {runAudit.isPending ? "Scanning..." : "Run Audit"}
        </Button>
        <XStack gap={7} wrap flex={1}>
          <StatusBadge label={`${figures.managed} via Brisel`} variant="success" />
          {figures.external > 0 && <StatusBadge label={`${figures.external} external`} variant="warning" />}
          {figures.plugins.length > 0 && <StatusBadge label={`${figures.plugins.length} plugins`} variant="neutral" />}
          {figures.skills.length > 0 && <StatusBadge label={`${figures.skills.length} skills`} variant="neutral" />}
        </XStack>
      </XStack>

      {loading ? (
        <YStack align="center" p={24}>
          <Spinner size="large" color="$color9" />
          <Text size={13} color="$color9" style={{ marginTop: 4 }}>
            Running initial scan...
          </Text>
        </YStack>
      ) : figures.present.length === 0 ? (
        <YStack borderWidth={1} borderColor="$borderColor" radius={5} p={24} align="center" data-testid="audit-empty">
          <Text size={15} color="$color9">
            No configured MCP clients detected.
          </Text>
          <Text size={13} color="$color8" style={{ marginTop: 2 }}>
            Configure a client from the Config page to get started.
          </Text>
        </YStack>
      ) : (
        <YStack gap={10}>
          {figures.present.map((client) => (
            <ClientCard key={client.client} client={client} />
          ))}
          <ExtensionGroup title="Claude Code Plugins" items={figures.plugins} />
          <ExtensionGroup title="Claude Code Skills" items={figures.skills} />
        </YStack>
      )}
    </YStack>
  );
}
