import { childThemes, themeTokens } from "./tokens";

// Class of the element that scopes a theme: the top-level scope carries "light" or "dark", a child
// scope "blue" or "red" inside it.
export function themeClass(name: string): string {
  return `theme-${name}`;
}

function block(selector: string, values: Record<string, string>): string {
  const lines = Object.entries(values).map(([name, value]) => `  --${name}: ${value};`);
  return `${selector} {\n${lines.join("\n")}\n}\n`;
}

// Every value of every theme as custom properties on the element that scopes it. A child theme is
// written for each top-level theme it can sit in; what it does not change is inherited.
export function themeCss(tokens = themeTokens): string {
  let css = block(":root", {
    "font-body": tokens.fonts.body.family,
    "font-heading": tokens.fonts.heading.family,
    "font-mono": tokens.fonts.mono.family,
  });
  for (const scheme of ["light", "dark"]) {
    css += block(`.${themeClass(scheme)}`, tokens.themes[scheme]);
    for (const child of childThemes) {
      css += block(`.${themeClass(scheme)} .${themeClass(child)}`, tokens.themes[`${scheme}_${child}`]);
    }
  }
  return css;
}

// Hands the tokens to the document once, before anything is drawn.
export function installTheme(doc: Document = document): void {
  if (doc.getElementById("brisel-theme")) return;
  const style = doc.createElement("style");
  style.id = "brisel-theme";
  style.textContent = themeCss();
  doc.head.appendChild(style);
}
