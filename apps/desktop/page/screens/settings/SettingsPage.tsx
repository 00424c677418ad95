import { useEffect, useRef, useState } from "react";
import { CheckCircle } from "@phosphor-icons/react";
import { invoke } from "../../shell/bridge";
import { queryKeys, useCommandMutation, useCommandQuery } from "../../shell/commands";
import { Button, Input, Spinner, Text, Theme, XStack, YStack } from "../../theme/primitives";
import { ScreenHeading } from "../ScreenHeading";
import { checkResultEvent, requestUpdateCheck, type UpdateChecked } from "../../updater/events";
import {
  builtInGatewayUrl, checkOutcome, parsePort, portErrorText, settingsChanged, syncMessage, type AppSettings,
  type CheckStatus,
} from "./settingsRules";
import { Toggle } from "./Toggle";
import { errorText } from "../../shell/text";

interface ProxySettings {
  proxy_port: number;
}

function Section({ title, testID, children }: { title: string; testID?: string; children: React.ReactNode }) {
  return (
    <YStack gap={10} data-testid={testID}>
      <Text size={15} weight="600" color="$color12">
        {title}
      </Text>
      {children}
    </YStack>
  );
}

function Label({ children }: { children: React.ReactNode }) {
  return (
    <Text size={13} weight="500" color="$color9">
      {children}
    </Text>
  );
}

function PreferenceRow({ title, description, value, onChange }: {
  title: string;
  description: string;
  value: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    <XStack justify="space-between" align="center" p={10} borderWidth={1} borderColor="$borderColor" radius="$2" gap={10}>
      <YStack flex={1}>
        <Text size={15} weight="500" color="$color12">
          {title}
        </Text>
        <Text size={13} color="$color9">
          {description}
        </Text>
      </YStack>
      <Toggle value={value} onChange={onChange} label={title} />
    </XStack>
  );
}

const checkTexts: Partial<Record<CheckStatus, { text: (detail: string) => string; color: string }>> = {
  current: { text: () => "You're up to date.", color: "$success" },
  available: { text: (v) => `Version ${v} is available: use the button in the sidebar.`, color: "$color12" },
  failed: { text: (why) => `Couldn't check: ${why}`, color: "$error" },
};

export function SettingsPage() {
  const settings = useCommandQuery<AppSettings>(queryKeys.settings, "get_settings");
  const proxy = useCommandQuery<ProxySettings>(queryKeys.proxyStatus, "proxy_status");
  const save = useCommandMutation<unknown, { newSettings: AppSettings }>("save_settings", {
    invalidateKeys: [queryKeys.settings],
  });
  const setPort = useCommandMutation<unknown, { port: number }>("set_proxy_port", {
    invalidateKeys: [queryKeys.proxyStatus],
  });

  const [gatewayUrl, setGatewayUrl] = useState("");
  const [notifications, setNotifications] = useState(false);
  const [startOnLogin, setStartOnLogin] = useState(false);
  const [saved, setSaved] = useState(false);
  const [portText, setPortText] = useState("");
  const [portError, setPortError] = useState("");
  const [version, setVersion] = useState("");
  const [checkStatus, setCheckStatus] = useState<CheckStatus>("idle");
  const [checkDetail, setCheckDetail] = useState("");
  const [syncText, setSyncText] = useState("");
  const [syncing, setSyncing] = useState(false);
  const savedTimer = useRef<number | undefined>(undefined);

  useEffect(() => {
    if (!settings.data) return;
    setGatewayUrl(settings.data.gateway_url);
    setNotifications(settings.data.notifications_enabled);
    setStartOnLogin(settings.data.start_on_login);
  }, [settings.data]);

  const portShown = useRef(false);
  useEffect(() => {
    if (!proxy.data) return;
    const port = String(proxy.data.proxy_port);
    // A port typed before the first answer came stays; later answers (after a restart) refill the field.
    const first = !portShown.current;
    portShown.current = true;
    setPortText((text) => (!first || text === "" ? port : text));
  }, [proxy.data]);

  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (text) => live && setVersion(String(text)),
      () => live && setVersion("dev"),
    );
    const onChecked = (event: Event) => {
      const outcome = checkOutcome((event as CustomEvent<UpdateChecked>).detail);
      setCheckStatus(outcome.status);
      setCheckDetail(outcome.detail);
    };
    window.addEventListener(checkResultEvent, onChecked);
    return () => {
      live = false;
      window.removeEventListener(checkResultEvent, onChecked);
      window.clearTimeout(savedTimer.current);
    };
  }, []);

  if (settings.data === undefined && settings.isFetching) {
    return (
      <YStack flex={1} align="center" justify="center" minHeight={200}>
        <Spinner />
      </YStack>
    );
  }

  const edited: AppSettings = { gateway_url: gatewayUrl, notifications_enabled: notifications, start_on_login: startOnLogin };
  const changed = settingsChanged(settings.data, edited);
  const knownPort = proxy.data ? String(proxy.data.proxy_port) : "";

  function saveSettings() {
    save.mutate(
      { newSettings: edited },
      {
        onSuccess: () => {
          setSaved(true);
          window.clearTimeout(savedTimer.current);
          savedTimer.current = window.setTimeout(() => setSaved(false), 2000);
        },
      },
    );
  }

  function savePort() {
    const port = parsePort(portText);
    if (port === null) {
      setPortError(portErrorText);
      return;
    }
    setPortError("");
    setPort.mutate({ port });
  }

  function checkForUpdates() {
    setCheckStatus("checking");
    requestUpdateCheck();
  }

  async function syncNow() {
    setSyncing(true);
    setSyncText("");
    try {
      setSyncText(syncMessage(await invoke<string>("sync_configs")));
    } catch (error) {
      setSyncText(`Sync failed: ${errorText(error)}`);
    } finally {
      setSyncing(false);
    }
  }

  const checkLine = checkTexts[checkStatus];

  return (
    <YStack gap={24}>
      <ScreenHeading title="Settings" />

      <Section title="Authentication">
        <YStack gap={7}>
          <Label>Gateway URL</Label>
          <Input
            controlSize="$2"
            aria-label="Gateway URL"
            placeholder={builtInGatewayUrl}
            value={gatewayUrl}
            onChange={(event) => setGatewayUrl(event.target.value)}
            style={{ width: "100%" }}
          />
        </YStack>
      </Section>

      <Section title="Preferences">
        <PreferenceRow
          title="Notifications"
          description="System notifications for audit alerts"
          value={notifications}
          onChange={setNotifications}
        />
        <PreferenceRow
          title="Start on Login"
          description="Launch Brisel automatically"
          value={startOnLogin}
          onChange={setStartOnLogin}
        />
      </Section>

      <XStack gap={10} align="center">
        <Theme name="blue">
          <Button
            size="$2"
            disabled={!changed || save.isPending}
            icon={save.isPending ? <Spinner /> : undefined}
            onPress={saveSettings}
          >
            {save.isPending ? "Saving..." : "Save Settings"}
          </Button>
        </Theme>
        {saved && (
          <XStack gap={4} align="center" data-testid="settings-saved">
            <CheckCircle size={14} weight="fill" color="var(--success)" />
            <Text size={13} color="$success">
              Saved
            </Text>
          </XStack>
        )}
      </XStack>

      <Section title="MCP Proxy">
        <Text size={13} color="$color9">
          quorix runs a local proxy that keeps AI agents authenticated across token refreshes. Change the port if 7777
          conflicts with another tool.
        </Text>
        <YStack gap={7}>
          <Label>Proxy Port</Label>
          <XStack gap={10} align="center">
            <Input
              controlSize="$2"
              aria-label="Proxy Port"
              placeholder="7777"
              value={portText}
              onChange={(event) => setPortText(event.target.value)}
              style={{ width: 140 }}
            />
            <Theme name="blue">
              <Button
                size="$2"
                disabled={setPort.isPending || portText === knownPort}
                icon={setPort.isPending ? <Spinner /> : undefined}
                onPress={savePort}
              >
                {setPort.isPending ? "Restarting…" : "Save & Restart Proxy"}
              </Button>
            </Theme>
          </XStack>
          {portError ? (
            <Text size={13} color="$error" data-testid="port-error">
              {portError}
            </Text>
          ) : proxy.data ? (
            <Text size={12} color="$color8" data-testid="proxy-active">
              Active: http://127.0.0.1:{proxy.data.proxy_port}
            </Text>
          ) : null}
        </YStack>
      </Section>

      <Section title="About & updates" testID="settings-about">
        <Text size={13} color="$color9">
          Brisel v{version || "…"}
        </Text>
        <XStack gap={10} align="center" wrap>
          <Button
            size="$2"
            disabled={checkStatus === "checking"}
            icon={checkStatus === "checking" ? <Spinner /> : undefined}
            onPress={checkForUpdates}
          >
            {checkStatus === "checking" ? "Checking…" : "Check for updates"}
          </Button>
          {checkLine && (
            <Text size={13} color={checkLine.color} data-testid="update-status">
              {checkLine.text(checkDetail)}
            </Text>
          )}
        </XStack>
        <XStack gap={10} align="center" wrap>
          <Button size="$2" disabled={syncing} icon={syncing ? <Spinner /> : undefined} onPress={() => void syncNow()}>
            {syncing ? "Syncing…" : "Sync AI client configs now"}
          </Button>
          {syncText && (
            <Text size={13} color="$color9" data-testid="sync-message">
              {syncText}
            </Text>
          )}
        </XStack>
      </Section>
    </YStack>
  );
}
