import { useEffect, useRef, useState } from "react";
import { ArrowRight, Check, CheckCircle, Copy, RocketLaunch, XCircle } from "@phosphor-icons/react";
import { invoke } from "../shell/bridge";
import { queryKeys, useCommandMutation, useCommandQuery } from "../shell/commands";
import type { ScanResult } from "../shell/records";
import { errorText } from "../shell/text";
import { clientCatalog } from "../screens/config/clientCatalog";
import { StatusBadge } from "../theme/StatusBadge";
import { Button, Spinner, Text, XStack, YStack } from "../theme/primitives";

export type OnboardingRowState = "just_finished" | "pending" | "configured" | "error" | "idle";

export interface RowFacts {
  justFinished: boolean;
  pending: boolean;
  managedInScan: boolean;
  configuredHere: boolean;
  error: boolean;
}

export function onboardingRowState(f: RowFacts): OnboardingRowState {
  if (f.justFinished) return "just_finished";
  if (f.pending) return "pending";
  if (f.managedInScan || f.configuredHere) return "configured";
  if (f.error) return "error";
  return "idle";
}

export function configuredText(count: number): string {
  return count > 0 ? `${count} client${count === 1 ? "" : "s"} configured` : "No clients configured yet";
}

const rowLook: Record<OnboardingRowState, { bg: string; border: string }> = {
  just_finished: { bg: "var(--green3)", border: "var(--green7)" },
  configured: { bg: "var(--green2)", border: "var(--green6)" },
  pending: { bg: "var(--blue2)", border: "var(--blue6)" },
  error: { bg: "var(--red2)", border: "var(--red6)" },
  idle: { bg: "transparent", border: "var(--borderColor)" },
};

const justFinishedMs = 700;

export function OnboardingScreen({ onComplete }: { onComplete: () => void }) {
  const scan = useCommandQuery<ScanResult | null>(queryKeys.latestScan, "get_latest_scan");
  const [configuredHere, setConfiguredHere] = useState<ReadonlySet<string>>(new Set());
  const [pending, setPending] = useState<string | null>(null);
  const [justFinished, setJustFinished] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const initialAuditStarted = useRef(false);

  const initialAudit = useCommandMutation("run_audit_now", { invalidateKeys: [queryKeys.latestScan] });
  const configure = useCommandMutation<unknown, { client: string }>("configure_client", {
    invalidateKeys: [queryKeys.latestScan],
    onSuccess: () => invoke("run_audit_now").catch(() => undefined),
  });

  const firstLoadDone = !scan.isPending;
  const noScan = scan.isError ? true : !scan.data;
  useEffect(() => {
    if (firstLoadDone && noScan && !initialAuditStarted.current) {
      initialAuditStarted.current = true;
      initialAudit.mutate({}, { onError: () => undefined });
    }
  }, [firstLoadDone, noScan, initialAudit]);

  const justFinishedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(justFinishedTimer.current), []);

  function configureClient(id: string) {
    if (pending !== null) return;
    setPending(id);
    setErrors(({ [id]: _, ...rest }) => rest);
    configure.mutate(
      { client: id },
      {
        onSuccess: () => {
          setPending(null);
          setConfiguredHere((set) => new Set(set).add(id));
          setJustFinished(id);
          clearTimeout(justFinishedTimer.current);
          justFinishedTimer.current = setTimeout(
            () => setJustFinished((current) => (current === id ? null : current)),
            justFinishedMs,
          );
        },
        onError: (error) => {
          setPending(null);
          setErrors((all) => ({ ...all, [id]: errorText(error) }));
        },
      },
    );
  }

  const scanned = scan.data ?? null;
  const entries = new Map((scanned?.clients ?? []).map((c) => [c.client, c]));
  const configuredCount = (scanned?.summary?.configured_count ?? 0) + configuredHere.size;
  const checking = scan.isPending || (initialAudit.isPending && !scanned);

  return (
    // As tall as the window, the list scrolling inside it; in a window too low even for that, the
    // view around it scrolls.
    <YStack p={24} gap={18} minHeight={360} style={{ flex: "1 1 0" }}>
      <YStack align="center" gap={4}>
        <YStack width={48} height={48} radius={12} bg="$color4" align="center" justify="center">
          <RocketLaunch size={24} weight="duotone" color="var(--accentColor)" />
        </YStack>
        <Text size={20} weight="700" color="$color12" align="center">
          Set up your first MCP client
        </Text>
        <Text size={14} color="$color9" align="center" maxWidth={380}>
          Choose which AI tools to connect to your Brisel gateway. You can always add more later from the Config page.
        </Text>
      </YStack>

      {checking ? (
        <YStack align="center" p={24} gap={4}>
          <Spinner color="$color9" />
          <Text size={13} color="$color9">
            Checking which clients are already configured…
          </Text>
        </YStack>
      ) : (
        <YStack gap={7} flex={1} style={{ overflowY: "auto" }}>
          {clientCatalog.map((client) => {
            const entry = entries.get(client.id);
            const state = onboardingRowState({
              justFinished: justFinished === client.id,
              pending: pending === client.id,
              managedInScan: (entry?.servers ?? []).some((s) => s.brisel_managed),
              configuredHere: configuredHere.has(client.id),
              error: errors[client.id] !== undefined,
            });
            const look = rowLook[state];
            return (
              <XStack
                key={client.id}
                data-testid={`onboarding-row-${client.id}`}
                data-state={state}
                px={10}
                py={7}
                radius={5}
                align="center"
                justify="space-between"
                style={{
                  backgroundColor: look.bg,
                  border: `1px solid ${look.border}`,
                  transition: "background-color 180ms ease, border-color 180ms ease",
                  flexShrink: 0,
                }}
              >
                <XStack gap={10} align="center" flex={1}>
                  {state === "pending" ? (
                    <Spinner color="$blue10" />
                  ) : state === "idle" ? (
                    <XCircle size={14} color="var(--color7)" />
                  ) : state === "error" ? (
                    <XCircle size={14} weight="fill" color="var(--error)" />
                  ) : (
                    <CheckCircle size={14} weight="fill" color="var(--success)" />
                  )}
                  <YStack flex={1}>
                    <Text size={15} weight="500" color="$color12">
                      {client.name}
                    </Text>
                    <Text size={12} ellipsis="end" color={state === "error" ? "$error" : "$color9"}>
                      {state === "error" ? errors[client.id] : client.description}
                    </Text>
                  </YStack>
                </XStack>
                {state === "just_finished" && (
                  <XStack bg="$green4" radius={6} px={10} py={4} gap={4} align="center">
                    <Check size={11} weight="bold" color="var(--green11)" />
                    <Text size={13} weight="600" color="$green11">
                      Done
                    </Text>
                  </XStack>
                )}
                {state === "configured" && <StatusBadge label="Configured" variant="success" />}
                {state === "pending" && (
                  <Text size={13} weight="500" color="$blue11" style={{ padding: "0 10px" }}>
                    Configuring…
                  </Text>
                )}
                {(state === "error" || state === "idle") && (
                  <Button
                    size="$2"
                    theme={state === "error" ? "red" : "blue"}
                    icon={<Copy size={11} />}
                    disabled={pending !== null}
                    onPress={() => configureClient(client.id)}
                  >
                    {state === "error" ? "Retry" : "Configure"}
                  </Button>
                )}
              </XStack>
            );
          })}
        </YStack>
      )}

      <XStack justify="space-between" align="center">
        <Text size={13} color="$color9" data-testid="configured-count">
          {configuredText(configuredCount)}
        </Text>
        <Button size="$3" theme="blue" iconAfter={<ArrowRight size={14} />} onPress={onComplete}>
          {configuredCount > 0 ? "Continue" : "Skip for now"}
        </Button>
      </XStack>
    </YStack>
  );
}
