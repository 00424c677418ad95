import type { ReactNode } from "react";
import { XStack, YStack } from "./primitives";

// A title block that takes the free width beside its badges; where both do not fit side by side on
// one line with the title at least `titleWidth` wide, the badges move under the title.
export function TitleAndBadges({
  title, badges, titleWidth = 140, badgesEnd = false,
}: { title: ReactNode; badges: ReactNode; titleWidth?: number; badgesEnd?: boolean }) {
  return (
    <XStack flex={1} wrap align="center" style={{ columnGap: 10, rowGap: 4 }}>
      <YStack gap={2} style={{ flex: `1 1 ${titleWidth}px`, minWidth: 0 }}>
        {title}
      </YStack>
      <XStack gap={7} wrap justify={badgesEnd ? "flex-end" : undefined}>
        {badges}
      </XStack>
    </XStack>
  );
}

// A fixed-width name column and a detail in the rest of the row; in a row too narrow for both, the
// detail goes under the name and the name is cut to the row's width.
export function NameAndDetail({ gap, name, detail }: { gap: number; name: ReactNode; detail: ReactNode }) {
  return (
    <XStack flex={1} wrap align="center" style={{ columnGap: gap, rowGap: 2 }}>
      {name}
      {detail}
    </XStack>
  );
}

// Styles of the two parts of NameAndDetail.
export const nameColumn = (width: number) => ({ width, maxWidth: "100%", flexShrink: 0 });
export const detailColumn = { flex: "1 1 0", minWidth: 96 };
