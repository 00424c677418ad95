import { useState } from "react";
import { ArrowsClockwise, Plugs } from "@phosphor-icons/react";
import { invoke } from "../../shell/bridge";
import { queryKeys, useCommandMutation, useCommandQuery } from "../../shell/commands";
import { Panel } from "../../theme/Panel";
import { StatusBadge } from "../../theme/StatusBadge";
import { Button, Spinner, Text, Theme, XStack, YStack } from "../../theme/primitives";
import { ScreenHeading } from "../ScreenHeading";
import { isAuthError } from "./isAuthError";
import { ServerCard } from "./ServerCard";
import { serverCounts, sortServers, type MyServer } from "./serverList";

export function ServersPage() {
  const query = useCommandQuery<MyServer[]>(queryKeys.myServers, "get_my_servers");
  const signOut = useCommandMutation("logout", { invalidateKeys: [queryKeys.authStatus] });
  const [busy, setBusy] = useState(false);

  // A text is iterable too; anything but a list is an answer this screen cannot draw.
  if (query.data !== undefined && !Array.isArray(query.data)) {
    throw new Error(`Unexpected answer from get_my_servers: ${JSON.stringify(query.data)?.slice(0, 200)}`);
  }
  const servers = sortServers(query.data ?? []);
  const { usable, other } = serverCounts(servers);
  const firstRead = query.data === undefined && query.isFetching;
  const reading = busy || (query.isFetching && !query.isLoading);

  async function refresh() {
    setBusy(true);
    try {
      try {
        await invoke("sync_configs");
      } catch (error) {
        console.warn("[servers] sync failed:", error);
      }
      await query.refetch();
    } finally {
      setBusy(false);
    }
  }

  let content: React.ReactNode;
  if (firstRead) {
    content = (
      <YStack key="loading" p={24} align="center">
        <Spinner />
      </YStack>
    );
  } else if (query.isError && isAuthError(query.error)) {
    content = (
      <Panel key="sign-in" gap={7} testID="servers-sign-in-again">
        <Text size={14} weight="600" color="$color12">
          Your Brisel session needs a fresh sign-in.
        </Text>
        <Text size={13} color="$color9">
          Sign out and back in to reconnect your MCP servers.
        </Text>
        <Theme name="blue">
          <Button size="$3" disabled={signOut.isPending} onPress={() => signOut.mutate({})}>
            {signOut.isPending ? "Signing out…" : "Sign in again"}
          </Button>
        </Theme>
      </Panel>
    );
  } else if (query.isError) {
    content = (
      <Panel key="error" gap={2} testID="servers-error">
        <Text size={14} color="$color9">
          Couldn't load your servers.
        </Text>
        <Text size={12} font="$mono" color="$color8" wrap>
          {String(query.error)}
        </Text>
      </Panel>
    );
  } else if (servers.length === 0) {
    content = (
      <Panel key="empty" gap={4} testID="servers-empty">
        <Plugs size={20} color="var(--color9)" />
        <Text size={14} color="$color9">
          Your organization has no MCP servers yet.
        </Text>
        <Text size={13} color="$color8">
          Add one from the Brisel dashboard, then press Refresh.
        </Text>
      </Panel>
    );
  } else {
    content = (
      <YStack key="list" gap={10}>
        {servers.map((server) => (
          <ServerCard key={server.id} server={server} />
        ))}
      </YStack>
    );
  }

  return (
    <YStack gap={18}>
      <ScreenHeading title="Servers">
        Your organization's MCP servers. Your AI clients only get the ones you can use.
      </ScreenHeading>
      <XStack gap={10} align="center">
        <Button
          size="$2"
          disabled={reading}
          icon={reading ? <Spinner /> : <ArrowsClockwise size={12} />}
          onPress={() => void refresh()}
        >
          Refresh
        </Button>
        {servers.length > 0 && (
          <XStack gap={7} wrap flex={1} data-testid="servers-counts">
            <StatusBadge label={`${usable} you can use`} variant="success" />
            {other > 0 && <StatusBadge label={`${other} without access`} variant="neutral" />}
          </XStack>
        )}
      </XStack>
      {content}
    </YStack>
  );
}
