import { useState } from "react";
import { Lock } from "@phosphor-icons/react";
import { CardHeader } from "../../theme/CardHeader";
import { detailColumn, nameColumn, NameAndDetail, TitleAndBadges } from "../../theme/Lines";
import { StatusBadge } from "../../theme/StatusBadge";
import { Text, XStack, YStack } from "../../theme/primitives";
import { serverTitle, toolCountText, type MyServer } from "./serverList";

function BodyRow({ children }: { children: React.ReactNode }) {
  return (
    <XStack px={10} py={7} pl={32} gap={7} align="center" borderTopWidth={1} borderColor="$borderColor">
      {children}
    </XStack>
  );
}

export function ServerCard({ server }: { server: MyServer }) {
  const [open, setOpen] = useState(false);
  const tools = server.tools ?? [];
  return (
    <YStack borderWidth={1} borderColor="$borderColor" radius="$2" overflow="hidden" data-testid={`server-${server.name}`}>
      <CardHeader open={open} onToggle={() => setOpen(!open)}>
        <TitleAndBadges
          badgesEnd
          title={
            <>
              <Text size={15} weight="600" color={server.access ? "$color12" : "$color9"} ellipsis="end">
                {serverTitle(server)}
              </Text>
              {server.description ? (
                <Text size={12} color="$color8" ellipsis="end">
                  {server.description}
                </Text>
              ) : null}
            </>
          }
          badges={
            <>
              {server.status && server.status !== "active" && <StatusBadge label={server.status} variant="warning" />}
              <StatusBadge label={toolCountText(tools.length)} variant="neutral" />
              {server.access ? (
                <StatusBadge label="Access" variant="success" />
              ) : (
                <StatusBadge label="No access" variant="neutral" />
              )}
            </>
          }
        />
      </CardHeader>
      {open && (
        <>
          {!server.access && (
            <BodyRow>
              <Lock size={13} color="var(--color9)" />
              <Text size={13} color="$color9">
                Not in your AI clients. Ask an org admin for access.
              </Text>
            </BodyRow>
          )}
          {tools.length === 0 ? (
            <BodyRow>
              <Text size={13} color="$color8">
                No tools discovered yet.
              </Text>
            </BodyRow>
          ) : (
            tools.map((tool, index) => (
              <XStack
                key={`${index}-${tool.name}`}
                px={10}
                py={7}
                pl={32}
                gap={13}
                align="center"
                borderTopWidth={1}
                borderColor="$borderColor"
                data-testid="server-tool"
              >
                <NameAndDetail
                  gap={13}
                  name={
                    <Text size={13} font="$mono" color="$color12" ellipsis="end" style={nameColumn(200)}>
                      {tool.name}
                    </Text>
                  }
                  detail={
                    <Text size={13} color="$color9" ellipsis="end" style={detailColumn}>
                      {tool.description ?? ""}
                    </Text>
                  }
                />
              </XStack>
            ))
          )}
        </>
      )}
    </YStack>
  );
}
