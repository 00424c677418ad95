import { Component, useState, type ReactNode } from "react";
import { ArrowsClockwise } from "@phosphor-icons/react";
import { useQueryClient, type QueryKey } from "@tanstack/react-query";
import { ScreenHeading } from "../screens/ScreenHeading";
import { errorText, withoutColours } from "../shell/text";
import { Panel } from "../theme/Panel";
import { Button, Spinner, Text, YStack } from "../theme/primitives";

interface CatchProps {
  fallback: (error: unknown, reset: () => void) => ReactNode;
  children: ReactNode;
}

class Catch extends Component<CatchProps, { failed: boolean; error: unknown }> {
  state = { failed: false, error: undefined as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { failed: true, error };
  }

  reset = () => this.setState({ failed: false, error: undefined });

  render() {
    return this.state.failed ? this.props.fallback(this.state.error, this.reset) : this.props.children;
  }
}

export interface ViewBoundaryProps {
  // The screen's own title, kept above the panel.
  heading?: string;
  // The panel's first line.
  title: string;
  // The data the view draws from, read again before it is drawn anew.
  keys?: readonly QueryKey[];
  // Centre the panel in a view of its own rather than at the top of a content column.
  centred?: boolean;
  children: ReactNode;
}

// A view that throws while drawing (an answer of an unexpected shape) gives way to a panel with the
// error and a retry, and takes nothing around it down with it.
export function ViewBoundary({ heading, title, keys = [], centred = false, children }: ViewBoundaryProps) {
  const queryClient = useQueryClient();
  const [retrying, setRetrying] = useState(false);

  const fallback = (error: unknown, reset: () => void) => {
    const retry = async () => {
      setRetrying(true);
      try {
        await Promise.all(keys.map((queryKey) => queryClient.refetchQueries({ queryKey })));
      } finally {
        setRetrying(false);
        reset();
      }
    };
    const panel = (
      <Panel gap={7} testID="view-error">
        <Text size={14} color="$color9" align="center">
          {title}
        </Text>
        <Text size={12} font="$mono" color="$color8" wrap data-testid="view-error-text">
          {withoutColours(errorText(error))}
        </Text>
        <Button
          size="$2"
          disabled={retrying}
          icon={retrying ? <Spinner /> : <ArrowsClockwise size={12} />}
          onPress={() => void retry()}
        >
          Try again
        </Button>
      </Panel>
    );
    return centred ? (
      <YStack p={24} justify="center" align="center" style={{ flex: "1 0 auto" }}>
        <YStack width="100%" maxWidth={320}>
          {panel}
        </YStack>
      </YStack>
    ) : heading ? (
      <YStack gap={18}>
        <ScreenHeading title={heading} />
        {panel}
      </YStack>
    ) : (
      panel
    );
  };

  return <Catch fallback={fallback}>{children}</Catch>;
}
