// The page's one table of design tokens. Everything the screens colour, space or size themselves
// with comes from here; theme/css.ts turns the colour part into CSS custom properties.

type Scale = readonly string[];

const lightPalette: Scale = [
  "#f0eee6", "#e8e4d8", "#e3dacc", "#d9d6cb", "#c4c0b4", "#a19e94",
  "#7d7b74", "#6a6963", "#4f4e4a", "#3d3d3a", "#262624", "#141413",
];
const darkPalette: Scale = [
  "#151513", "#1d1d1b", "#252523", "#2e2e2b", "#3a3a37", "#4a4945",
  "#66645e", "#9d998e", "#b0aca1", "#c6c2b6", "#dcd9cf", "#ece9df",
];

// The inverted neutrals of primary actions, and the red scale of destructive ones.
const invertedPalettes = {
  light: [
    "#000000", "#0a0a09", "#0f0f0e", "#141413", "#2b2b28", "#3d3d3a",
    "#6a6963", "#a19e94", "#d9d6cb", "#e3dacc", "#e8e4d8", "#f0eee6",
  ],
  dark: [
    "#ffffff", "#f8f6f0", "#f4f2ec", "#ece9df", "#dcd9cf", "#c6c2b6",
    "#9d998e", "#66645e", "#3a3a37", "#252523", "#1d1d1b", "#151513",
  ],
} as const;

// Colour scales, light and dark. The terracotta accent is named "blue".
const scales: Record<string, { light: Scale; dark: Scale }> = {
  blue: {
    light: ["#fbf5f2", "#f8eee8", "#f3e2d9", "#edd3c6", "#e5c1b0", "#d9a58f", "#c97f61", "#b65f3c", "#a34a29", "#8e3f22", "#7a361d", "#3d1b0e"],
    dark: ["#1c1411", "#241812", "#2f1d15", "#3a2219", "#47291e", "#5a3326", "#7a4430", "#a85b3d", "#e0855f", "#e99a79", "#f0b093", "#f8dccd"],
  },
  green: {
    light: ["#fbfefc", "#f4fbf6", "#e6f6eb", "#d6f1df", "#c4e8d1", "#adddc0", "#8eceaa", "#5bb98b", "#30a46c", "#2b9a66", "#218358", "#193b2d"],
    dark: ["#0e1512", "#121b17", "#132d21", "#113b29", "#174933", "#20573e", "#28684a", "#2f7c57", "#30a46c", "#33b074", "#3dd68c", "#b1f1cb"],
  },
  red: {
    light: ["#fffcfc", "#fff7f7", "#feebec", "#ffdbdc", "#ffcdce", "#fdbdbe", "#f4a9aa", "#eb8e90", "#e5484d", "#dc3e42", "#ce2c31", "#641723"],
    dark: ["#191111", "#201314", "#3b1219", "#500f1c", "#611623", "#72232d", "#8c333a", "#b54548", "#e5484d", "#ec5d5e", "#ff9592", "#ffd1d9"],
  },
  yellow: {
    light: ["#fdfdf9", "#fefce9", "#fffab8", "#fff394", "#ffe770", "#f3d768", "#e4c767", "#d5ae39", "#ffe629", "#ffdc00", "#9e6c00", "#473b1f"],
    dark: ["#14120b", "#1b180f", "#2d2305", "#362b00", "#433500", "#524202", "#665417", "#836a21", "#ffe629", "#ffff57", "#f5e147", "#f6eeb4"],
  },
  orange: {
    light: ["#fefcfb", "#fff7ed", "#ffefd6", "#ffdfb5", "#ffd19a", "#ffc182", "#f5ae73", "#ec9455", "#f76b15", "#ef5f00", "#cc4e00", "#582d1d"],
    dark: ["#17120e", "#1e160f", "#331e0b", "#462100", "#562800", "#66350c", "#7e451d", "#a35829", "#f76b15", "#ff801f", "#ffa057", "#ffe0c2"],
  },
  purple: {
    light: ["#fefcfe", "#fbf7fe", "#f7edfe", "#f2e2fc", "#ead5f9", "#e0c4f4", "#d1afec", "#be93e4", "#8e4ec6", "#8347b9", "#8145b5", "#402060"],
    dark: ["#18111b", "#1e1523", "#301c3b", "#3d224e", "#48295c", "#54346b", "#664282", "#8457aa", "#8e4ec6", "#9a5cd0", "#d19dff", "#ecd9fa"],
  },
  pink: {
    light: ["#fffcfe", "#fef7fb", "#fee9f5", "#fbdcef", "#f6cee7", "#efbfdd", "#e7acd0", "#dd93c2", "#d6409f", "#cf3897", "#c2298a", "#651249"],
    dark: ["#191117", "#21121d", "#37172f", "#4b143d", "#591c47", "#692955", "#833869", "#a84885", "#d6409f", "#de51a8", "#ff8dcc", "#fdd1ea"],
  },
  gray: {
    light: ["#fcfcfc", "#f9f9f9", "#f0f0f0", "#e8e8e8", "#e0e0e0", "#d9d9d9", "#cecece", "#bbbbbb", "#8d8d8d", "#838383", "#646464", "#202020"],
    dark: ["#111111", "#191919", "#222222", "#2a2a2a", "#313131", "#3a3a3a", "#484848", "#606060", "#6e6e6e", "#7b7b7b", "#b4b4b4", "#eeeeee"],
  },
};

const semantic = {
  light: {
    accent: "#a34a29", accentLight: "#f3e2d9", accentLighter: "#f8eee8", accentDark: "#8e3f22",
    accentDarker: "#7a361d", accentBorder: "#d9a58f", accentBorderHover: "#a34a29",
    success: "#1f6b45", successLight: "#e4f4ea", successLighter: "#eef8f1", successDark: "#17553a", successBorder: "#a9d3b9",
    error: "#ad2b1c", errorLight: "#fbe5e1", errorLighter: "#fdf1ef", errorDark: "#8f2316", errorBorder: "#efb3a8",
    errorBorderStrong: "#d8705f",
    warning: "#7d5410", warningLight: "#fbf0d6", warningLighter: "#fdf6e6", warningDark: "#64430c", warningBorder: "#e6cf96",
    info: "#3d3d3a", infoLight: "#e8e4d8", infoDark: "#141413", infoBorder: "#d9d6cb",
    textInverse: "#f0eee6", skeleton: "#e3dacc", skeletonLight: "#e8e4d8",
    overlay: "rgba(20, 20, 19, 0.5)", overlayLight: "rgba(20, 20, 19, 0.3)", transparent: "transparent",
    borderDefault: "#d9d6cb", borderMuted: "#e3dacc", borderStrong: "#c4c0b4", borderFocus: "#a34a29",
  },
  dark: {
    accent: "#e0855f", accentLight: "#3a2219", accentLighter: "#2a1a14", accentDark: "#e99a79",
    accentDarker: "#f0b093", accentBorder: "#7a4430", accentBorderHover: "#e0855f",
    success: "#6fc497", successLight: "#16281e", successLighter: "#1b3125", successDark: "#8fd4ae", successBorder: "#2f5a43",
    error: "#f08a7b", errorLight: "#33191a", errorLighter: "#3d1f1f", errorDark: "#f5a99d", errorBorder: "#6b2f2a",
    errorBorderStrong: "#b04a3c",
    warning: "#e0b35c", warningLight: "#2e2412", warningLighter: "#382c16", warningDark: "#ebc77f", warningBorder: "#5f4a22",
    info: "#c6c2b6", infoLight: "#252523", infoDark: "#ece9df", infoBorder: "#3a3a37",
    textInverse: "#151513", skeleton: "#252523", skeletonLight: "#1d1d1b",
    overlay: "rgba(0, 0, 0, 0.7)", overlayLight: "rgba(0, 0, 0, 0.5)", transparent: "transparent",
    borderDefault: "#2e2e2b", borderMuted: "#252523", borderStrong: "#4a4945", borderFocus: "#e0855f",
  },
} as const;

const labels = {
  labelRed: "#ef4444", labelRose: "#f43f5e", labelPink: "#ec4899", labelOrange: "#f97316", labelAmber: "#f59e0b",
  labelYellow: "#eab308", labelLime: "#84cc16", labelGreen: "#22c55e", labelEmerald: "#10b981", labelTeal: "#14b8a6",
  labelCyan: "#06b6d4", labelSky: "#0ea5e9", labelBlue: "#3b82f6", labelIndigo: "#6366f1", labelViolet: "#8b5cf6",
  labelPurple: "#a855f7", labelFuchsia: "#d946ef", labelSlate: "#64748b",
};

const shadowStyles = {
  shadowCard: "0 1px 3px rgba(0,0,0,0.12), 0 1px 2px rgba(0,0,0,0.08)",
  shadowCardHover: "0 4px 6px rgba(0,0,0,0.1), 0 2px 4px rgba(0,0,0,0.06)",
  shadowModal: "0 25px 50px rgba(0,0,0,0.25)",
  shadowButton: "0 1px 2px rgba(0,0,0,0.05)",
};

const shadowOpacity = { light: [0.04, 0.08, 0.16, 0.24, 0.32, 0.4], dark: [0.2, 0.3, 0.4, 0.5, 0.6, 0.7] };

export type Scheme = "light" | "dark";
export type ThemeValues = Record<string, string>;

function step(palette: Scale, n: number): string {
  return palette[Math.min(Math.max(n, 1), 12) - 1];
}

function withAlpha(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

// The standard mapping from a 12-step palette to theme values. Buttons take the same values three
// steps further up the palette; hover and press borders run in opposite directions in the two schemes.
export function paletteValues(palette: Scale, scheme: Scheme): ThemeValues {
  const light = scheme === "light";
  const values: ThemeValues = {};
  palette.forEach((c, i) => (values[`color${i + 1}`] = c));
  const mapped: Record<string, number> = {
    background: 1, backgroundHover: 3, backgroundFocus: 3, backgroundPress: 4,
    borderColor: 4, borderColorFocus: 4, borderColorHover: light ? 3 : 5, borderColorPress: light ? 5 : 3,
    color: 12, colorPress: 12, colorHover: 11, colorFocus: 11, placeholderColor: 9,
  };
  for (const [name, n] of Object.entries(mapped)) values[name] = step(palette, n);
  values.outlineColor = withAlpha(step(palette, 12), 0.2);
  for (const [name, n] of Object.entries({
    buttonBackground: mapped.background + 3,
    buttonBackgroundHover: mapped.backgroundHover + 3,
    buttonBackgroundPress: mapped.backgroundPress + 3,
    buttonBorder: mapped.borderColor + 3,
    buttonBorderHover: mapped.borderColorHover + 3,
    buttonBorderPress: mapped.borderColorPress + 3,
  })) {
    values[name] = step(palette, n);
  }
  return values;
}

function topLevelTheme(scheme: Scheme): ThemeValues {
  const values: ThemeValues = paletteValues(scheme === "light" ? lightPalette : darkPalette, scheme);
  for (const [name, scale] of Object.entries(scales)) {
    scale[scheme].forEach((c, i) => (values[`${name}${i + 1}`] = c));
  }
  Object.assign(values, semantic[scheme], labels, shadowStyles);
  darkPalette.forEach((c, i) => (values[`black${i + 1}`] = c));
  lightPalette.forEach((c, i) => (values[`white${i + 1}`] = c));
  shadowOpacity[scheme].forEach((a, i) => (values[`shadow${i + 1}`] = `rgba(0, 0, 0, ${a})`));
  values.shadowColor = values.shadow1;
  return values;
}

const bodyFamily = "Satoshi, system-ui, -apple-system, 'Segoe UI', sans-serif";
const fontSizes = [10, 11, 12, 14, 16, 18, 20, 23, 30, 46, 55, 62, 75, 91, 110];
const lineHeights = [10, 12, 13, 16, 18, 20, 22, 25, 34, 52, 60, 70, 84, 102, 124];

export const themeTokens = {
  themes: {
    light: topLevelTheme("light"),
    dark: topLevelTheme("dark"),
    // Child themes hold only what they change; everything else comes from the theme around them.
    light_blue: paletteValues(invertedPalettes.light, "light"),
    dark_blue: paletteValues(invertedPalettes.dark, "dark"),
    light_red: paletteValues(scales.red.light, "light"),
    dark_red: paletteValues(scales.red.dark, "dark"),
  } as Record<string, ThemeValues>,
  space: {
    "$-1": -2, "$0": 0, "$0.5": 1, "$1": 2, "$1.5": 4, "$2": 7, "$2.5": 10, "$3": 13, "$4": 18, "$5": 24, "$6": 32,
  } as Record<string, number>,
  radius: { "$1": 3, "$2": 5, "$3": 7, "$4": 9, "$5": 10, "$6": 12 } as Record<string, number>,
  // Control sizes: height, side padding, corner radius and text size.
  size: {
    "$2": { height: 28, padding: 7, radius: 5, fontSize: 11 },
    "$3": { height: 36, padding: 13, radius: 7, fontSize: 12 },
    "$4": { height: 44, padding: 18, radius: 9, fontSize: 14 },
  },
  fonts: {
    body: { family: bodyFamily, weights: ["300", "400", "500", "600", "700", "800", "900"] },
    heading: { family: bodyFamily, weights: ["300", "400", "500", "600", "700", "800", "900"] },
    mono: {
      family: "'Ioskeley Mono', ui-monospace, SFMono-Regular, Menlo, monospace",
      weights: ["400", "400", "500", "500", "500", "500", "500"],
    },
  },
  fontSizes,
  lineHeights,
  defaultFont: "body",
} as const;

export type ControlSize = keyof typeof themeTokens.size;
export type FontToken = keyof typeof themeTokens.fonts;
export const childThemes = ["blue", "red"] as const;
export type ChildTheme = (typeof childThemes)[number];

// A "$" token or a number of pixels, as the screens write spacing.
export type SpaceValue = number | string;

export function space(value: SpaceValue | undefined): number | undefined {
  if (value === undefined || typeof value === "number") return value;
  const px = themeTokens.space[value];
  if (px === undefined) throw new Error(`unknown space token ${value}`);
  return px;
}

export function radius(value: SpaceValue | undefined): number | undefined {
  if (value === undefined || typeof value === "number") return value;
  const px = themeTokens.radius[value];
  if (px === undefined) throw new Error(`unknown radius token ${value}`);
  return px;
}

// "$color9" names a theme value and becomes its custom property; anything else is a CSS colour.
export function color(value: string | undefined): string | undefined {
  if (value === undefined) return undefined;
  return value.startsWith("$") ? `var(--${value.slice(1)})` : value;
}

export function font(value: string | undefined): string | undefined {
  if (value === undefined) return undefined;
  const name = value.startsWith("$") ? value.slice(1) : value;
  return name in themeTokens.fonts ? `var(--font-${name})` : value;
}
