import type { ReactNode } from "react";
import { CaretDown, CaretRight } from "@phosphor-icons/react";
import { XStack } from "./primitives";

// The clickable head of a card that opens and closes, with its caret before the content.
export function CardHeader({ open, onToggle, children }: { open: boolean; onToggle: () => void; children: ReactNode }) {
  const Caret = open ? CaretDown : CaretRight;
  return (
    <XStack
      role="button"
      aria-expanded={open}
      p={10}
      gap={10}
      align="center"
      bg="$color2"
      hoverBg="$color3"
      cursor="pointer"
      onClick={onToggle}
    >
      <Caret size={12} color="var(--color9)" />
      {children}
    </XStack>
  );
}
