import type { ReactNode } from "react";
import { Text, YStack } from "../theme/primitives";

// A screen's title and the line under it: a text in the muted colour, or whatever the screen shows there.
export function ScreenHeading({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <YStack gap={2}>
      <Text size={20} weight="700" color="$color12">
        {title}
      </Text>
      {typeof children === "string" ? (
        <Text size={13} color="$color9">
          {children}
        </Text>
      ) : (
        children
      )}
    </YStack>
  );
}
