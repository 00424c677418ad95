import { ArrowSquareOut, CheckCircle, Copy, Trash, XCircle } from "@phosphor-icons/react";
import { invoke } from "../../shell/bridge";
import { queryKeys, useAuditUpdates, useCommandMutation, useCommandQuery } from "../../shell/commands";
import type { ClientScanResult, ScanResult } from "../../shell/records";
import { errorText } from "../../shell/text";
import { StatusBadge } from "../../theme/StatusBadge";
import { Button, Spinner, Text, XStack, YStack } from "../../theme/primitives";
import { ScreenHeading } from "../ScreenHeading";
import { clientCatalog, type CatalogClient } from "./clientCatalog";

export interface ConfigRow {
  client: CatalogClient;
  entry: ClientScanResult | undefined;
  managed: number;
  parseError: boolean;
}

// One row per catalogue client; a later scan entry with the same id replaces an earlier one.
export function configRows(scan: ScanResult | null | undefined): ConfigRow[] {
  const byId = new Map<string, ClientScanResult>();
  for (const entry of scan?.clients ?? []) byId.set(entry.client, entry);
  return clientCatalog.map((client) => {
    const entry = byId.get(client.id);
    return {
      client,
      entry,
      managed: (entry?.servers ?? []).filter((s) => s.brisel_managed).length,
      parseError: Boolean(entry?.parse_error),
    };
  });
}

function followUpScan(): Promise<void> {
  return invoke("run_audit_now").then(
    () => undefined,
    () => undefined,
  );
}

export function ConfigPage() {
  useAuditUpdates();
  const query = useCommandQuery<ScanResult | null>(queryKeys.latestScan, "get_latest_scan");
  const configure = useCommandMutation<unknown, { client: string }>("configure_client", {
    invalidateKeys: [queryKeys.latestScan],
    onSuccess: followUpScan,
  });
  const unconfigure = useCommandMutation<unknown, { client: string }>("unconfigure_client", {
    invalidateKeys: [queryKeys.latestScan],
    onSuccess: followUpScan,
  });
  const loading = query.isPending && query.isFetching;

  return (
    <YStack gap={18}>
      <ScreenHeading title="Configuration">Configure MCP clients to use your Brisel gateway.</ScreenHeading>

      {loading ? (
        <XStack p={24} justify="center">
          <Spinner size="large" color="$color9" />
        </XStack>
      ) : (
        <YStack gap={10}>
          {configRows(query.data).map(({ client, entry, managed, parseError }) => {
            const configured = managed > 0;
            const configuring = configure.isPending && configure.variables?.client === client.id;
            const failed = configure.isError && configure.variables?.client === client.id;
            return (
              <XStack
                key={client.id}
                data-testid={`config-row-${client.id}`}
                data-configured={configured}
                p={10}
                radius={5}
                borderWidth={1}
                borderColor={configured ? "$borderColor" : "$color4"}
                opacity={configured ? 1 : 0.7}
                hoverBg="$color3"
                justify="space-between"
                align="center"
                gap={10}
              >
                <XStack gap={10} align="center" flex={1}>
                  {configured ? (
                    <CheckCircle size={14} weight="fill" color="var(--success)" />
                  ) : (
                    <XCircle size={14} color="var(--color7)" />
                  )}
                  <YStack gap={2} flex={1}>
                    <XStack gap={7} align="center" wrap>
                      <Text size={15} weight="600" color="$color12">
                        {client.name}
                      </Text>
                      {configured ? (
                        <StatusBadge label={`${managed} server${managed === 1 ? "" : "s"}`} variant="success" />
                      ) : (
                        <StatusBadge label="Not configured" variant="neutral" />
                      )}
                      {parseError && <StatusBadge label="Parse error" variant="error" />}
                    </XStack>
                    <Text size={12} color="$color8">
                      {client.description}
                    </Text>
                    {failed && (
                      <Text size={12} color="$error" wrap data-testid="config-error">
                        {errorText(configure.error)}
                      </Text>
                    )}
                  </YStack>
                </XStack>
                {configured ? (
                  <XStack gap={4} style={{ flexShrink: 0 }}>
                    <Button
                      size="$2"
                      variant="outlined"
                      icon={<ArrowSquareOut size={12} />}
                      disabled={!entry?.config_path}
                      onPress={() => void invoke("reveal_in_finder", { path: entry?.config_path }).catch(() => undefined)}
                    >
                      View
                    </Button>
                    <Button
                      size="$2"
                      theme="red"
                      variant="outlined"
                      aria-label={`Remove ${client.name}`}
                      icon={<Trash size={12} />}
                      disabled={unconfigure.isPending}
                      onPress={() => unconfigure.mutate({ client: client.id }, { onError: () => undefined })}
                    />
                  </XStack>
                ) : (
                  <Button
                    size="$2"
                    theme="blue"
                    icon={configuring ? <Spinner color="$color12" /> : <Copy size={12} />}
                    disabled={configure.isPending}
                    onPress={() => configure.mutate({ client: client.id }, { onError: () => undefined })}
                  >
                    {configuring ? "Configuring…" : "Configure"}
                  </Button>
                )}
              </XStack>
            );
          })}
        </YStack>
      )}
    </YStack>
  );
}
