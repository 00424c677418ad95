import { useEffect, useRef, useState, type ReactNode } from "react";
import { Route, Routes } from "react-router";
import { useQueryClient, type QueryKey } from "@tanstack/react-query";
import { invoke } from "../shell/bridge";
import { queryKeys, useCommandMutation, useCommandQuery } from "../shell/commands";
import type { ScanResult, WhoamiResult } from "../shell/records";
import { AnalyticsPage } from "../screens/analytics/AnalyticsPage";
import { AuditPage } from "../screens/audit/AuditPage";
import { ConfigPage } from "../screens/config/ConfigPage";
import { ServersPage } from "../screens/servers/ServersPage";
import { SettingsPage } from "../screens/settings/SettingsPage";
import { themeClass } from "../theme/css";
import { useThemePrefs } from "../theme/ThemeProvider";
import { Spinner, YStack, XStack } from "../theme/primitives";
import { OnboardingScreen } from "./OnboardingScreen";
import { SignInScreen } from "./SignInScreen";
import { Sidebar } from "./Sidebar";
import { ViewBoundary } from "./ViewBoundary";

export const onboardedKey = "brisel-onboarded";

function readOnboarded(): boolean {
  try {
    return window.localStorage.getItem(onboardedKey) === "true";
  } catch {
    return false;
  }
}

interface SyncEntry {
  client?: unknown;
  changed?: unknown;
}

// After each sign-in: bring the configured clients in step, and rescan only when a file changed.
export async function syncAfterSignIn(): Promise<void> {
  let text: unknown;
  try {
    text = await invoke<string>("sync_configs");
  } catch (error) {
    console.warn("[config-sync] failed:", error);
    return;
  }
  let parsed: { synced?: unknown };
  try {
    parsed = JSON.parse(String(text));
  } catch {
    return;
  }
  const synced = Array.isArray(parsed?.synced) ? (parsed.synced as SyncEntry[]) : [];
  const changed = synced.filter((entry) => entry?.changed === true);
  if (changed.length === 0) return;
  console.info("[config-sync] updated:", changed.map((entry) => entry.client).join(", "));
  try {
    await invoke("run_audit_now");
  } catch (error) {
    console.warn("[config-sync] audit failed:", error);
  }
}

// A view that fills the window and scrolls when its content is taller, so that every control stays
// within reach in the smallest window.
function FullView({ children }: { children: ReactNode }) {
  return (
    <YStack height="100%" bg="$background" style={{ overflowY: "auto" }} data-testid="full-view">
      {children}
    </YStack>
  );
}

const retryTitle = "Couldn't show this screen.";

// The routed screens, each with the data it is drawn from.
const screens: { path: string; element: ReactNode; heading: string; title: string; keys: QueryKey[] }[] = [
  { path: "/", element: <AuditPage />, heading: "Audit", title: retryTitle, keys: [queryKeys.latestScan] },
  {
    path: "/servers", element: <ServersPage />, heading: "Servers", title: "Couldn't load your servers.",
    keys: [queryKeys.myServers],
  },
  { path: "/config", element: <ConfigPage />, heading: "Configuration", title: retryTitle, keys: [queryKeys.latestScan] },
  {
    path: "/analytics", element: <AnalyticsPage />, heading: "Analytics", title: retryTitle,
    keys: [queryKeys.cliStats, queryKeys.usageBreakdown],
  },
  {
    path: "/settings", element: <SettingsPage />, heading: "Settings", title: retryTitle,
    keys: [queryKeys.settings, queryKeys.proxyStatus],
  },
];

export function AppRoot() {
  const { isDark, resolvedTheme } = useThemePrefs();
  const queryClient = useQueryClient();
  const auth = useCommandQuery<WhoamiResult>(queryKeys.authStatus, "check_auth");
  const scan = useCommandQuery<ScanResult | null>(queryKeys.latestScan, "get_latest_scan");
  const [onboarded, setOnboarded] = useState(readOnboarded);
  const logout = useCommandMutation("logout", { invalidateKeys: [queryKeys.authStatus] });

  useEffect(() => {
    document.body.style.backgroundColor = isDark ? "#151513" : "#f0eee6";
  }, [isDark]);

  const signedIn = auth.data?.authenticated === true;
  const configuredCount = scan.data?.summary?.configured_count ?? 0;
  // A query counts as loading only until its first answer, data or a final failure; a later read,
  // even of a failed query, keeps the view that the answer chose.
  const loading = !auth.isFetched || (signedIn && !scan.isFetched);
  const showOnboarding = signedIn && !(configuredCount > 0) && !onboarded;

  const wasSignedIn = useRef(false);
  useEffect(() => {
    if (signedIn && !wasSignedIn.current) void syncAfterSignIn();
    wasSignedIn.current = signedIn;
  }, [signedIn]);

  const onAuthenticated = () => {
    void queryClient.invalidateQueries({ queryKey: queryKeys.authStatus });
    void queryClient.invalidateQueries({ queryKey: queryKeys.latestScan });
  };
  const onLogout = () => logout.mutate({}, { onError: () => undefined });
  const onOnboardingComplete = () => {
    try {
      window.localStorage.setItem(onboardedKey, "true");
    } catch {
      // Onboarding still ends for this page.
    }
    setOnboarded(true);
  };

  let view: ReactNode;
  if (loading) {
    view = (
      <FullView>
        <YStack flex={1} align="center" justify="center" data-testid="gate-spinner">
          <Spinner size="large" color="$color9" />
        </YStack>
      </FullView>
    );
  } else if (showOnboarding) {
    view = (
      <FullView>
        <ViewBoundary title={retryTitle} keys={[queryKeys.latestScan]}>
          <OnboardingScreen onComplete={onOnboardingComplete} />
        </ViewBoundary>
      </FullView>
    );
  } else if (signedIn) {
    view = (
      <XStack height="100vh" bg="$background">
        <Sidebar
          email={auth.data?.email ?? ""}
          orgId={auth.data?.org_id ?? ""}
          orgName={auth.data?.org_name ?? ""}
          onLogout={onLogout}
        />
        <YStack flex={1} px={32} py={24} style={{ overflowY: "auto" }} data-testid="content">
          <Routes>
            {screens.map(({ path, element, heading, title, keys }) => (
              <Route
                key={path}
                path={path}
                element={
                  <ViewBoundary heading={heading} title={title} keys={keys}>
                    {element}
                  </ViewBoundary>
                }
              />
            ))}
            <Route path="*" element={null} />
          </Routes>
        </YStack>
      </XStack>
    );
  } else {
    view = (
      <FullView>
        <ViewBoundary title="Sign-in failed." centred>
          <SignInScreen onAuthenticated={onAuthenticated} />
        </ViewBoundary>
      </FullView>
    );
  }

  return (
    <div className={themeClass(resolvedTheme)} style={{ height: "100%", fontFamily: "var(--font-body)", color: "var(--color)" }}>
      {view}
    </div>
  );
}
