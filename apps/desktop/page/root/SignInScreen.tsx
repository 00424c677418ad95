import { useEffect, useRef, useState } from "react";
import { ArrowRight, ArrowsClockwise, Copy, Globe } from "@phosphor-icons/react";
import { invoke } from "../shell/bridge";
import type { DeviceFlowInit, DeviceFlowPoll } from "../shell/records";
import { LogoMark } from "../theme/LogoMark";
import { Button, Spinner, Text, XStack, YStack } from "../theme/primitives";
import { webDomain } from "./links";

export type SignInPhase = "idle" | "starting" | "awaiting" | "success" | "error";

const minimumPollMs = 3000;
const slowDownMs = 5000;

// The first wait of a flow: the platform's interval in seconds, never under three seconds.
export function pollInterval(seconds: number): number {
  return Math.max((Number.isFinite(seconds) ? seconds : 0) * 1000, minimumPollMs);
}

// One line for the verification address: the middle gives way when it is too long.
export function elideMiddle(text: string, max = 44): string {
  if (text.length <= max) return text;
  const keep = max - 1;
  const head = Math.ceil(keep / 2);
  return `${text.slice(0, head)}…${text.slice(text.length - (keep - head))}`;
}

export function FeatureLine({ title, description }: { title: string; description: string }) {
  return (
    <XStack gap={10} align="flex-start">
      <Text size={15} color="var(--accentColor)">
        •
      </Text>
      <YStack flex={1}>
        <Text size={15} weight="600" color="$color12">
          {title}
        </Text>
        <Text size={13} color="$color9">
          {description}
        </Text>
      </YStack>
    </XStack>
  );
}

const features = [
  ["Shadow AI Detection", "Scan 9 MCP clients for unapproved servers"],
  ["Always-On Monitoring", "Watch for config changes in real time"],
  ["Gateway Analytics", "Track API usage across your MCP servers"],
] as const;

function openInBrowser(url: string): Promise<void> {
  return invoke("plugin:shell|open", { path: url }).then(
    () => undefined,
    () => undefined,
  );
}

export function SignInScreen({ onAuthenticated }: { onAuthenticated: () => void }) {
  const [phase, setPhase] = useState<SignInPhase>("idle");
  const [message, setMessage] = useState("");
  const [flow, setFlow] = useState<DeviceFlowInit | null>(null);
  const [copied, setCopied] = useState(false);

  // Every stop of polling raises the generation; an answer from an older one is dropped unread.
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const interval = useRef(minimumPollMs);
  const authenticated = useRef(onAuthenticated);
  authenticated.current = onAuthenticated;

  function stopPolling() {
    generation.current += 1;
    clearTimeout(timer.current);
    timer.current = undefined;
  }

  useEffect(() => stopPolling, []);

  function schedule(gen: number, deviceCode: string) {
    timer.current = setTimeout(() => {
      if (generation.current === gen) void poll(gen, deviceCode);
    }, interval.current);
  }

  function fail(text: string) {
    stopPolling();
    setPhase("error");
    setMessage(text);
  }

  async function poll(gen: number, deviceCode: string) {
    let answer: DeviceFlowPoll;
    try {
      answer = await invoke<DeviceFlowPoll>("poll_login", { deviceCode });
    } catch (error) {
      if (generation.current === gen) fail(typeof error === "string" ? error : "Polling failed. Try again.");
      return;
    }
    if (generation.current !== gen) return;
    const status = answer?.status ?? "";
    if (status === "complete") {
      stopPolling();
      setPhase("success");
      setTimeout(() => authenticated.current(), 600);
    } else if (status === "pending") {
      schedule(gen, deviceCode);
    } else if (status === "slow_down") {
      interval.current += slowDownMs;
      schedule(gen, deviceCode);
    } else {
      fail(answer?.message ? answer.message : `Authentication ${status}`);
    }
  }

  async function start() {
    stopPolling();
    const gen = generation.current;
    setPhase("starting");
    setMessage("");
    let started: DeviceFlowInit;
    try {
      started = await invoke<DeviceFlowInit>("start_login");
      // Without a code to show and poll with there is no flow to wait for.
      if (typeof started?.device_code !== "string" || typeof started.user_code !== "string") throw null;
    } catch (error) {
      if (generation.current === gen) fail(typeof error === "string" ? error : "Could not start sign-in.");
      return;
    }
    if (generation.current !== gen) return;
    setFlow(started);
    interval.current = pollInterval(started.interval);
    setPhase("awaiting");
    await openInBrowser(started.verification_uri);
    if (generation.current === gen) schedule(gen, started.device_code);
  }

  function reset() {
    stopPolling();
    setFlow(null);
    setMessage("");
    setPhase("idle");
  }

  function copyCode() {
    if (!flow) return;
    try {
      navigator.clipboard.writeText(flow.user_code).then(
        () => {
          setCopied(true);
          setTimeout(() => setCopied(false), 1500);
        },
        () => undefined,
      );
    } catch {
      // No clipboard: nothing to show.
    }
  }

  return (
    <YStack align="center" justify="center" gap={24} p={24} style={{ flex: "1 0 auto" }}>
      <YStack align="center">
        <LogoMark size={48} />
        <YStack align="center" gap={4} mt={18}>
          <Text size={24} weight="700" color="$color12" font="$heading">
            Welcome to Brisel
          </Text>
          <Text size={15} color="$color9" align="center" maxWidth={380}>
            Monitor your MCP configurations, detect unapproved servers, and keep your AI tools secure.
          </Text>
        </YStack>
      </YStack>

      {phase === "idle" && (
        <YStack align="center" gap={24}>
          <YStack gap={10} maxWidth={300}>
            {features.map(([title, description]) => (
              <FeatureLine key={title} title={title} description={description} />
            ))}
          </YStack>
          <YStack gap={10} width="100%" maxWidth={300} minWidth={300}>
            <Button size="$4" theme="blue" fullWidth iconAfter={<ArrowRight size={16} />} onPress={() => void start()}>
              Sign In
            </Button>
            <Text size={13} color="$color8" align="center">
              Opens your browser to authenticate
            </Text>
          </YStack>
        </YStack>
      )}

      {phase === "starting" && (
        <YStack align="center" gap={10} maxWidth={320}>
          <Spinner color="$color9" />
          <Text size={14} color="$color10">
            Requesting device code…
          </Text>
        </YStack>
      )}

      {phase === "awaiting" && flow && (
        <YStack align="center" gap={18} width="100%" maxWidth={320}>
          <Text size={14} color="$color10" align="center">
            Enter this code in your browser
          </Text>
          {/* The confirmation sits in the gap under the code box, so that it moves nothing. */}
          <YStack style={{ position: "relative" }}>
            <XStack
              role="button"
              aria-label="Copy code"
              data-testid="user-code"
              gap={10}
              px={24}
              py={18}
              align="center"
              bg="$color3"
              hoverBg="$color4"
              borderColor="$color5"
              radius={10}
              cursor="pointer"
              onClick={copyCode}
            >
              <Text size={28} weight="700" color="$color12" letterSpacing={4} font="$body">
                {flow.user_code}
              </Text>
              <Copy size={16} color="var(--color9)" />
            </XStack>
            {copied && (
              <Text size={13} color="$success" align="center" style={{ position: "absolute", top: "100%", left: 0, right: 0 }}>
                Copied to clipboard
              </Text>
            )}
          </YStack>
          <XStack gap={10} align="center">
            <Spinner color="$color9" />
            <Text size={14} color="$color10">
              Waiting for authentication…
            </Text>
          </XStack>
          <YStack gap={4} width="100%" align="center">
            <Button
              size="$3"
              variant="outlined"
              fullWidth
              iconAfter={<Globe size={14} />}
              onPress={() => void openInBrowser(flow.verification_uri)}
            >
              Open browser again
            </Button>
            <Text size={12} color="$color8" align="center" ellipsis="end" maxWidth={300} title={flow.verification_uri}>
              {elideMiddle(flow.verification_uri)}
            </Text>
          </YStack>
          <XStack role="button" gap={4} align="center" cursor="pointer" hoverOpacity={0.7} onClick={reset}>
            <ArrowsClockwise size={11} color="var(--color9)" />
            <Text size={13} color="$color9">
              Cancel and try again
            </Text>
          </XStack>
        </YStack>
      )}

      {phase === "success" && (
        <YStack align="center" maxWidth={320}>
          <Text size={15} weight="600" color="$success">
            Signed in
          </Text>
        </YStack>
      )}

      {phase === "error" && (
        <YStack align="center" gap={10} width="100%" maxWidth={320}>
          <Text size={14} color="$error" align="center" wrap>
            {message || "Sign-in failed."}
          </Text>
          <Button size="$3" theme="blue" fullWidth onPress={reset}>
            Try again
          </Button>
        </YStack>
      )}

      <XStack gap={4} align="center" mt={10}>
        <Globe size={10} color="var(--color8)" />
        <Text size={12} color="$color8">
          {webDomain}
        </Text>
      </XStack>
    </YStack>
  );
}
