import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { LogoMark } from "./LogoMark";
import { XStack } from "./primitives";
import { StatusBadge } from "./StatusBadge";
import { ThemeProvider, themeModeKey, useThemePrefs } from "./ThemeProvider";
import { themeCss } from "./css";
import { themeTokens } from "./tokens";

// A colour-scheme query whose answer the test switches.
function fakeScheme(dark: boolean) {
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: (e: MediaQueryListEvent) => void) => listeners.delete(fn),
  };
  window.matchMedia = vi.fn(() => query as unknown as MediaQueryList);
  return {
    set(next: boolean) {
      dark = next;
      act(() => listeners.forEach((fn) => fn({ matches: next } as MediaQueryListEvent)));
    },
  };
}

function Probe() {
  const prefs = useThemePrefs();
  return (
    <button data-testid="probe" onClick={prefs.toggleTheme}>
      {`${prefs.themeMode} ${prefs.resolvedTheme} ${prefs.isDark}`}
    </button>
  );
}

const shown = () => screen.getByTestId("probe").textContent;

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  // @ts-expect-error the real jsdom window has no matchMedia
  delete window.matchMedia;
});

describe("theme resolution", () => {
  it.each([
    // stored, system dark, shown
    ["dark", false, "dark dark true"],
    ["light", true, "light light false"],
    ["system", true, "system dark true"],
    ["system", false, "system light false"],
    [null, true, "light light false"],
    ["Dark", true, "light light false"],
    ["", true, "light light false"],
  ])("stored %j with a dark system %j shows %j", (stored, systemDark, expected) => {
    if (stored !== null) localStorage.setItem(themeModeKey, stored);
    fakeScheme(systemDark);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(shown()).toBe(expected);
  });

  it("treats a missing colour-scheme query as light", () => {
    localStorage.setItem(themeModeKey, "system");
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(shown()).toBe("system light false");
  });

  it("follows the system at once while the mode is system, and stops after a toggle", async () => {
    localStorage.setItem(themeModeKey, "system");
    const scheme = fakeScheme(true);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(shown()).toBe("system dark true");
    expect(document.documentElement.style.getPropertyValue("--accentColor")).toBe("#e0855f");
    scheme.set(false);
    expect(shown()).toBe("system light false");
    expect(document.documentElement.style.getPropertyValue("--accentColor")).toBe("#a34a29");
    scheme.set(true);

    vi.useFakeTimers();
    act(() => screen.getByTestId("probe").click());
    // The new mode applies on the next turn of the event loop.
    expect(localStorage.getItem(themeModeKey)).toBe("system");
    act(() => vi.runAllTimers());
    expect(localStorage.getItem(themeModeKey)).toBe("light");
    expect(shown()).toBe("light light false");
    scheme.set(false);
    scheme.set(true);
    expect(shown()).toBe("light light false");
  });

  it("keeps an unknown stored value until the next toggle", () => {
    localStorage.setItem(themeModeKey, "sepia");
    vi.useFakeTimers();
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(localStorage.getItem(themeModeKey)).toBe("sepia");
    act(() => screen.getByTestId("probe").click());
    act(() => vi.runAllTimers());
    expect(localStorage.getItem(themeModeKey)).toBe("dark");
    expect(shown()).toBe("dark dark true");
  });
});

describe("StatusBadge", () => {
  it.each([
    ["No MCP servers", "No MCP Servers"],
    ["3 external", "3 External"],
    ["2 via Brisel", "2 Via Brisel"],
    ["Not configured", "Not Configured"],
    ["parse error", "Parse Error"],
  ])("shows %j as %j", (label, text) => {
    render(<StatusBadge label={label} variant="warning" />);
    expect(screen.getByText(text)).toBeTruthy();
  });
});

describe("LogoMark", () => {
  it.each([
    [undefined, "22px", "21px"],
    [48, "48px", "46px"],
    [32, "32px", "31px"],
  ])("at size %j is %s by %s", (size, width, height) => {
    render(<LogoMark size={size} />);
    const mark = screen.getByTestId("logo-mark");
    expect([mark.style.width, mark.style.height]).toEqual([width, height]);
    expect(mark.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("theme values", () => {
  // The colours a button shows, from the token table's mapping.
  it.each([
    ["light", "plain", ["#d9d6cb", "#a19e94", "#7d7b74", "#141413"]],
    ["dark", "plain", ["#2e2e2b", "#4a4945", "#66645e", "#ece9df"]],
    ["light", "blue", ["#141413", "#3d3d3a", "#6a6963", "#f0eee6"]],
    ["dark", "blue", ["#ece9df", "#c6c2b6", "#9d998e", "#151513"]],
  ])("%s %s buttons: fill, hover, press, text", (scheme, child, expected) => {
    const values = themeTokens.themes[child === "plain" ? scheme : `${scheme}_${child}`];
    expect([values.buttonBackground, values.buttonBackgroundHover, values.buttonBackgroundPress, values.color12]).toEqual(
      expected,
    );
  });

  it.each([
    ["light", ["#f4a9aa", "#fdbdbe", "#eb8e90", "#641723"]],
    ["dark", ["#8c333a", "#b54548", "#72232d", "#ffd1d9"]],
  ])("%s red outlined buttons: border, hover, press, text", (scheme, expected) => {
    const values = themeTokens.themes[`${scheme}_red`];
    expect([values.buttonBorder, values.buttonBorderHover, values.buttonBorderPress, values.color12]).toEqual(expected);
  });

  it("scopes child themes inside each top-level theme in the generated properties", () => {
    const css = themeCss();
    const block = (selector: string) => css.slice(css.indexOf(`${selector} {`)).split("}")[0];
    expect(block(".theme-dark")).toContain("--color9: #b0aca1;");
    expect(block(".theme-dark")).toContain("--outlineColor: rgba(236, 233, 223, 0.2);");
    expect(block(".theme-light .theme-blue")).toContain("--color4: #141413;");
    expect(block(".theme-light .theme-blue")).not.toContain("--success");
    expect(block(":root")).toContain("--font-mono: 'Ioskeley Mono'");
  });
});

describe("stacks", () => {
  it.each([
    [{ p: 10 }, ["10px", "10px", "10px", "10px"]],
    [{ p: "$2", pl: 42 }, ["7px", "7px", "7px", "42px"]],
    [{ px: "$2.5", py: "$2" }, ["7px", "10px", "7px", "10px"]],
  ])("padding %j gives top, right, bottom, left %j", (padding, expected) => {
    render(<XStack data-testid="box" {...padding} />);
    const style = screen.getByTestId("box").style;
    expect([style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft]).toEqual(expected);
  });

  it.each(["Enter", " "])("presses a button stack with %j from the keyboard", (key) => {
    const pressed = vi.fn();
    render(<XStack role="button" onClick={pressed} />);
    const button = screen.getByRole("button");
    expect(button.tabIndex).toBe(0);
    fireEvent.keyDown(button, { key });
    fireEvent.keyDown(button, { key: "a" });
    expect(pressed).toHaveBeenCalledTimes(1);
  });

  it("draws a one-sided border only on that side", () => {
    render(<XStack data-testid="box" borderTopWidth={1} borderColor="$borderColor" />);
    const style = screen.getByTestId("box").style;
    expect([style.borderTopWidth, style.borderTopColor, style.borderLeftWidth]).toEqual(["1px", "var(--borderColor)", ""]);
  });
});
