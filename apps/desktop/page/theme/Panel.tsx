import type { ReactNode } from "react";
import { YStack } from "./primitives";

// The framed, centred box in which a screen says that it has nothing to show, or why.
export function Panel({ gap, testID, children }: { gap: number; testID?: string; children: ReactNode }) {
  return (
    <YStack p={24} gap={gap} align="center" borderWidth={1} borderColor="$borderColor" radius="$2" data-testid={testID}>
      {children}
    </YStack>
  );
}
