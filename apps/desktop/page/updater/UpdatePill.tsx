import { ArrowCircleUp, X } from "@phosphor-icons/react";
import { Text, XStack } from "../theme/primitives";
import type { Updater } from "./useUpdater";

// The sidebar's offer of a newer version: press to install, or dismiss this version.
export function UpdatePill({ updater }: { updater: Updater }) {
  const { available, installing, install, dismiss } = updater;
  if (!available) return null;
  const label = installing ? `Installing v${available.version}…` : `Update to v${available.version}`;
  return (
    <XStack
      role="button"
      data-testid="update-pill"
      aria-label={label}
      mt={7}
      py={7}
      px={10}
      gap={7}
      radius={999}
      bg="$color12"
      align="center"
      justify="center"
      cursor={installing ? "progress" : "pointer"}
      opacity={installing ? 0.7 : 1}
      hoverOpacity={installing ? 0.7 : 0.9}
      onClick={() => {
        if (!installing) install();
      }}
    >
      <ArrowCircleUp size={14} weight="fill" color="var(--color1)" />
      <Text size={13} weight="600" color="$color1" ellipsis="end">
        {label}
      </Text>
      {!installing && (
        <XStack
          role="button"
          aria-label="Dismiss this update"
          p={2}
          mr={-2}
          cursor="pointer"
          style={{ flexShrink: 0 }}
          hoverOpacity={0.7}
          onClick={(event) => {
            event.stopPropagation();
            dismiss();
          }}
        >
          <X size={12} weight="bold" color="var(--color1)" />
        </XStack>
      )}
    </XStack>
  );
}
