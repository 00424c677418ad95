import { useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useLocation } from "react-router";
import {
  ArrowSquareOut, ChartBar, Gear, Moon, Plugs, Question, ShieldCheck, SignOut, Sun, Wrench,
  type Icon,
} from "@phosphor-icons/react";
import { invoke } from "../shell/bridge";
import type { ExchangeLink } from "../shell/records";
import { LogoMark } from "../theme/LogoMark";
import { useThemePrefs } from "../theme/ThemeProvider";
import { Text, XStack, YStack } from "../theme/primitives";
import { UpdatePill } from "../updater/UpdatePill";
import { useUpdater } from "../updater/useUpdater";
import { dashboardUrl, docsUrl } from "./links";

export const navigation: { path: string; icon: Icon; label: string }[] = [
  { path: "/", icon: ShieldCheck, label: "Audit" },
  { path: "/servers", icon: Plugs, label: "Servers" },
  { path: "/config", icon: Gear, label: "Config" },
  { path: "/analytics", icon: ChartBar, label: "Analytics" },
  { path: "/settings", icon: Wrench, label: "Settings" },
];

// "/" only on the root itself; every other item also below its own path.
export function isActive(itemPath: string, currentPath: string): boolean {
  return itemPath === "/" ? currentPath === "/" : currentPath.startsWith(itemPath);
}

// What the account block shows of the organisation, and its tooltip.
export function organisationText(orgId: string, orgName: string): { text: string; title: string } {
  return orgName
    ? { text: orgName, title: `${orgName} · ${orgId}` }
    : { text: `${orgId.slice(0, 8)}…`, title: orgId };
}

export function SidebarAction({
  icon: IconComponent, onPress, dimmed = false, children,
}: { icon: Icon; onPress: () => void; dimmed?: boolean; children: ReactNode }) {
  return (
    <XStack
      role="button"
      px={10}
      py={4}
      radius={5}
      gap={7}
      align="center"
      cursor="pointer"
      opacity={dimmed ? 0.5 : 1}
      hoverBg="$color3"
      onClick={onPress}
    >
      <IconComponent size={14} color="var(--color9)" />
      <Text size={13} color="$color10">
        {children}
      </Text>
    </XStack>
  );
}

export interface SidebarProps {
  email: string;
  orgId: string;
  orgName: string;
  onLogout: () => void;
}

export function Sidebar({ email, orgId, orgName, onLogout }: SidebarProps) {
  const { pathname } = useLocation();
  const { isDark, toggleTheme } = useThemePrefs();
  const updater = useUpdater();
  const [version, setVersion] = useState("");
  const [opening, setOpening] = useState(false);
  const openingNow = useRef(false);

  useEffect(() => {
    invoke<string>("plugin:app|version").then(
      (text) => setVersion(String(text)),
      () => setVersion("dev"),
    );
  }, []);

  async function openDashboard() {
    if (openingNow.current) return;
    openingNow.current = true;
    setOpening(true);
    try {
      const link = await invoke<ExchangeLink>("get_exchange_link");
      await invoke("plugin:shell|open", { path: link?.redeem_url || dashboardUrl });
    } catch {
      await invoke("plugin:shell|open", { path: dashboardUrl }).catch(() => undefined);
    } finally {
      openingNow.current = false;
      setOpening(false);
    }
  }

  const organisation = orgId ? organisationText(orgId, orgName) : null;

  return (
    <YStack
      data-testid="sidebar"
      width={208}
      minWidth={208}
      height="100%"
      bg="$color2"
      borderRightWidth={1}
      borderColor="$borderColor"
      pt={18}
      pb={18}
      justify="space-between"
      style={{ overflowY: "auto", flexShrink: 0 }}
    >
      <YStack gap={2} style={{ flexShrink: 0 }}>
        <XStack px={13} pt={4} pb={18} gap={7} align="center">
          <LogoMark />
          <Text size={16} weight="900" color="$color12" letterSpacing={-0.6}>
            Brisel
          </Text>
        </XStack>
        <YStack gap={2} px={7} role="navigation">
          {navigation.map(({ path, icon: IconComponent, label }) => {
            const active = isActive(path, pathname);
            return (
              <Link key={path} to={path} className="b-link" aria-current={active ? "page" : undefined}>
                <XStack
                  px={10}
                  py={7}
                  radius={5}
                  gap={7}
                  align="center"
                  cursor="pointer"
                  bg={active ? "$color4" : "transparent"}
                  hoverBg={active ? "$color4" : "$color3"}
                >
                  <IconComponent size={16} weight={active ? "fill" : "regular"} color={active ? "var(--color12)" : "var(--color9)"} />
                  <Text size={14} weight={active ? "600" : "400"} color={active ? "$color12" : "$color9"}>
                    {label}
                  </Text>
                </XStack>
              </Link>
            );
          })}
        </YStack>
      </YStack>

      <YStack gap={2} px={7} style={{ flexShrink: 0 }}>
        <SidebarAction icon={ArrowSquareOut} dimmed={opening} onPress={() => void openDashboard()}>
          {opening ? "Opening…" : "Open Dashboard"}
        </SidebarAction>
        <SidebarAction icon={Question} onPress={() => void window.open(docsUrl, "_blank")}>
          Help &amp; Docs
        </SidebarAction>
        <SidebarAction icon={isDark ? Sun : Moon} onPress={toggleTheme}>
          {isDark ? "Light mode" : "Dark mode"}
        </SidebarAction>
        <UpdatePill updater={updater} />
        <YStack mt={10} pt={13} px={10} gap={2} borderTopWidth={1} borderColor="$borderColor" data-testid="account">
          <XStack gap={7} align="center">
            <Text size={13} weight="500" color="$color12" ellipsis="end" flex={1}>
              {email}
            </Text>
            <XStack role="button" aria-label="Sign out" cursor="pointer" hoverOpacity={0.7} onClick={onLogout}>
              <SignOut size={14} color="var(--color9)" />
            </XStack>
          </XStack>
          <XStack gap={7} align="center">
            {organisation ? (
              <Text size={12} color="$color9" ellipsis="end" flex={1} title={organisation.title} data-testid="organisation">
                {organisation.text}
              </Text>
            ) : (
              <YStack flex={1} />
            )}
            <Text size={11} font="$mono" color="$color8">
              v{version}
            </Text>
          </XStack>
        </YStack>
      </YStack>
    </YStack>
  );
}
