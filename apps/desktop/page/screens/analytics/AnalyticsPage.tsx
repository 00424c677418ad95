import { ArrowsClockwise, ClockCounterClockwise, ShieldCheck, Warning, type Icon } from "@phosphor-icons/react";
import { createColumnHelper } from "@tanstack/react-table";
import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { listen } from "../../shell/bridge";
import { queryKeys, useAuditUpdates, useCommandQuery } from "../../shell/commands";
import { Button, Spinner, Text, XStack, YStack } from "../../theme/primitives";
import { ScreenHeading } from "../ScreenHeading";
import { DataTable, type TableColumns } from "./DataTable";
import {
  counters, countOrDash, eventDescription, groupDigits, invocationRows, latencyText, localDateTime, localTimeOfDay,
  percentText, type StatsEvent, type StatsResult, type StatsScanRow, type UsageBreakdownItem,
  type UsageBreakdownResponse,
} from "./figures";

function Mono({ color, weight, children }: { color: string; weight?: "600"; children: React.ReactNode }) {
  return (
    <Text size={13} font="$mono" color={color} weight={weight}>
      {children}
    </Text>
  );
}

function dashOr(value: number, colour: string) {
  const text = countOrDash(value);
  return text === null ? <Mono color="$color8">—</Mono> : <Mono color={colour}>{text}</Mono>;
}

const usage = createColumnHelper<UsageBreakdownItem>();

export const invocationColumns: TableColumns<UsageBreakdownItem> = [
  usage.accessor((item) => item.name || item.id, {
    id: "name",
    header: "MCP",
    meta: { align: "left" },
    cell: (info) => (
      <Text size={13} color="$color12">
        {info.getValue()}
      </Text>
    ),
  }),
  usage.accessor("invocations", {
    header: "Calls",
    meta: { width: 64, align: "right" },
    cell: (info) => (
      <Mono color="$color12" weight="600">
        {groupDigits(info.getValue())}
      </Mono>
    ),
  }),
  usage.accessor("successRate", {
    header: "Success",
    meta: { width: 72, align: "right" },
    cell: (info) => <Mono color="$color11">{percentText(info.getValue())}</Mono>,
  }),
  usage.accessor("deniedCount", {
    header: "Denied",
    meta: { width: 64, align: "right" },
    cell: (info) => dashOr(info.getValue(), "$warning"),
  }),
  usage.accessor("errorCount", {
    header: "Failed",
    meta: { width: 64, align: "right" },
    cell: (info) => dashOr(info.getValue(), "$error"),
  }),
  usage.accessor("avgLatencyMs", {
    header: "Latency",
    meta: { width: 72, align: "right" },
    cell: (info) => <Mono color="$color9">{latencyText(info.getValue())}</Mono>,
  }),
];

const history = createColumnHelper<StatsScanRow>();

export const historyColumns: TableColumns<StatsScanRow> = [
  history.accessor("timestamp", {
    header: "Time",
    meta: { align: "left" },
    cell: (info) => <Mono color="$color9">{localDateTime(info.getValue())}</Mono>,
  }),
  history.accessor("total_servers", {
    header: "Servers",
    meta: { width: 84, align: "right" },
    cell: (info) => <Mono color="$color11">{String(info.getValue())}</Mono>,
  }),
  history.accessor("approved_servers", {
    header: "Approved",
    meta: { width: 96, align: "right" },
    cell: (info) => <Mono color="$success">{String(info.getValue())}</Mono>,
  }),
  history.accessor("unknown_servers", {
    header: "Unknown",
    meta: { width: 96, align: "right" },
    cell: (info) => <Mono color={info.getValue() > 0 ? "$warning" : "$color9"}>{String(info.getValue())}</Mono>,
  }),
];

const counterCards: { label: string; key: keyof ReturnType<typeof counters>; icon: Icon }[] = [
  { label: "Scans Today", key: "scansToday", icon: ShieldCheck },
  { label: "This Week", key: "scansThisWeek", icon: ClockCounterClockwise },
  { label: "Total Scans", key: "totalScans", icon: ShieldCheck },
  { label: "Config Changes", key: "configChanges", icon: Warning },
];

function SectionTitle({ children }: { children: React.ReactNode }) {
  return (
    <Text size={15} weight="600" color="$color12">
      {children}
    </Text>
  );
}

function Invocations() {
  const query = useCommandQuery<UsageBreakdownResponse>(queryKeys.usageBreakdown, "get_usage_breakdown");
  const rows = invocationRows(query.data);
  let content: React.ReactNode;
  if (query.data === undefined && query.isFetching) {
    content = (
      <YStack key="loading" p={18} align="center">
        <Spinner />
      </YStack>
    );
  } else if (query.isError) {
    content = (
      <Text key="error" size={13} color="$color9">
        Couldn't load invocations — sign in with quorix to see them.
      </Text>
    );
  } else if (rows.length === 0) {
    content = (
      <Text key="empty" size={13} color="$color9">
        No invocations recorded yet. Once an agent calls a tool through Brisel, it shows here.
      </Text>
    );
  } else {
    content = (
      <DataTable
        key="table"
        columns={invocationColumns}
        data={rows}
        getRowId={(item) => item.id || item.name}
        testID="invocations-table"
      />
    );
  }
  return (
    <YStack gap={4}>
      <XStack justify="space-between" align="center">
        <YStack gap={2}>
          <SectionTitle>Invocations by MCP</SectionTitle>
          <Text size={12} color="$color9">
            Calls routed through Brisel
          </Text>
        </YStack>
        <Button
          size="$2"
          variant="chromeless"
          disabled={query.isFetching}
          icon={query.isFetching ? <Spinner /> : <ArrowsClockwise size={14} />}
          onPress={() => void query.refetch()}
        >
          Refresh
        </Button>
      </XStack>
      {content}
    </YStack>
  );
}

function EventRow({ event, last }: { event: StatsEvent; last: boolean }) {
  return (
    <XStack
      px={10}
      py={7}
      gap={10}
      align="center"
      borderBottomWidth={last ? undefined : 1}
      borderColor={last ? undefined : "$borderColor"}
      data-testid="activity-row"
    >
      <Text size={12} font="$mono" color="$color8" ellipsis="end" style={{ width: 96, flexShrink: 0 }}>
        {localTimeOfDay(event.timestamp)}
      </Text>
      <Text size={13} color="$color11" ellipsis="end" flex={1}>
        {eventDescription(event)}
      </Text>
    </XStack>
  );
}

// A new scan adds a scan row and an event to the local statistics, so they are read again.
function useStatsAfterScans() {
  const queryClient = useQueryClient();
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen("audit-update", () => void queryClient.invalidateQueries({ queryKey: queryKeys.cliStats }))
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((error: unknown) => console.error("[events] audit-update:", error));
    return () => {
      gone = true;
      stop?.();
    };
  }, [queryClient]);
}

export function AnalyticsPage() {
  useAuditUpdates();
  useStatsAfterScans();
  const stats = useCommandQuery<StatsResult>(queryKeys.cliStats, "get_cli_stats");
  const figures = counters(stats.data);
  const scans = (stats.data?.history ?? []).slice(0, 10);
  const events = (stats.data?.events ?? []).slice(0, 15);
  const statsLoading = stats.data === undefined && stats.isFetching;

  return (
    <YStack gap={18}>
      <ScreenHeading title="Analytics">Local audit activity from quorix.</ScreenHeading>

      <Invocations />

      {statsLoading ? (
        <YStack p={24} align="center">
          <Spinner />
        </YStack>
      ) : (
        <XStack gap={10} wrap data-testid="analytics-counters">
          {counterCards.map(({ label, key, icon: IconComponent }) => (
            <YStack
              key={key}
              flex={1}
              minWidth={120}
              p={10}
              gap={2}
              borderWidth={1}
              borderColor="$borderColor"
              radius="$2"
              style={{ flexBasis: 0 }}
            >
              <XStack gap={4} align="center">
                <IconComponent size={11} color="var(--color9)" />
                <Text size={13} weight="500" color="$color9">
                  {label}
                </Text>
              </XStack>
              <Text size={24} weight="700" color="$color12" font="$mono">
                {String(figures[key])}
              </Text>
            </YStack>
          ))}
        </XStack>
      )}

      {scans.length > 0 && (
        <YStack gap={4}>
          <SectionTitle>Scan History</SectionTitle>
          <DataTable columns={historyColumns} data={scans} getRowId={(row) => String(row.id)} />
        </YStack>
      )}

      <YStack gap={4}>
        <SectionTitle>Recent Activity</SectionTitle>
        {events.length === 0 ? (
          <YStack p={18} align="center" borderWidth={1} borderColor="$borderColor" radius="$2" data-testid="activity-empty">
            <Text size={15} color="$color9">
              No audit events yet.
            </Text>
            <Text size={13} color="$color8">
              Run an audit to start tracking activity.
            </Text>
          </YStack>
        ) : (
          <YStack borderWidth={1} borderColor="$borderColor" radius="$2" overflow="hidden" data-testid="activity">
            {events.map((event, index) => (
              <EventRow key={event.id} event={event} last={index === events.length - 1} />
            ))}
          </YStack>
        )}
      </YStack>
    </YStack>
  );
}
