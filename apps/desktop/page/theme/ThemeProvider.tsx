import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { themeTokens } from "./tokens";

export type ThemeMode = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const themeModeKey = "brisel-theme-mode";

export interface ThemePrefs {
  themeMode: ThemeMode;
  resolvedTheme: ResolvedTheme;
  isDark: boolean;
  setThemeMode: (mode: ThemeMode) => void;
  toggleTheme: () => void;
}

// A stored mode other than the three known ones, a missing one or unreadable storage mean light.
export function readThemeMode(): ThemeMode {
  try {
    const stored = window.localStorage.getItem(themeModeKey);
    return stored === "light" || stored === "dark" || stored === "system" ? stored : "light";
  } catch {
    return "light";
  }
}

export function resolveTheme(mode: ThemeMode, systemDark: boolean): ResolvedTheme {
  if (mode === "system") return systemDark ? "dark" : "light";
  return mode;
}

const darkQuery = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(darkQuery).matches;
}

const ThemeContext = createContext<ThemePrefs | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setMode] = useState<ThemeMode>(readThemeMode);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(darkQuery);
    const onChange = (event: MediaQueryListEvent) => setSystemDark(event.matches);
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);

  const resolvedTheme = resolveTheme(themeMode, systemDark);
  const isDark = resolvedTheme === "dark";

  useEffect(() => {
    document.documentElement.style.setProperty("--accentColor", themeTokens.themes[resolvedTheme].accent);
  }, [resolvedTheme]);

  const setThemeMode = useCallback((mode: ThemeMode) => {
    setTimeout(() => {
      setMode(mode);
      try {
        window.localStorage.setItem(themeModeKey, mode);
      } catch {
        // The mode still applies to this page.
      }
    }, 0);
  }, []);

  const toggleTheme = useCallback(() => setThemeMode(isDark ? "light" : "dark"), [isDark, setThemeMode]);

  const prefs = useMemo(
    () => ({ themeMode, resolvedTheme, isDark, setThemeMode, toggleTheme }),
    [themeMode, resolvedTheme, isDark, setThemeMode, toggleTheme],
  );
  return <ThemeContext.Provider value={prefs}>{children}</ThemeContext.Provider>;
}

export function useThemePrefs(): ThemePrefs {
  const prefs = useContext(ThemeContext);
  if (!prefs) throw new Error("useThemePrefs needs a ThemeProvider");
  return prefs;
}
