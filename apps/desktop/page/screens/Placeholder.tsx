import { Text, YStack } from "../theme/primitives";

// Holds a route until its screen is built.
export function Placeholder({ title }: { title: string }) {
  return (
    <YStack gap={2}>
      <Text size={20} weight="700" color="$color12">
        {title}
      </Text>
    </YStack>
  );
}
