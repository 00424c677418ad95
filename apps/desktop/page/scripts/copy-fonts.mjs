// Copies the free stand-in fonts from npm into shell/fonts under the names the stylesheet uses,
// with their licences beside them. Run again after upgrading the font packages.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "..", "shell", "fonts");
const mods = join(here, "..", "node_modules", "@fontsource");
mkdirSync(out, { recursive: true });

const fonts = [
  ["inter/files/inter-latin-400-normal.woff2", "Satoshi-Regular.woff2"],
  ["inter/files/inter-latin-500-normal.woff2", "Satoshi-Medium.woff2"],
  ["inter/files/inter-latin-700-normal.woff2", "Satoshi-Bold.woff2"],
  ["inter/files/inter-latin-900-normal.woff2", "Satoshi-Black.woff2"],
  ["jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2", "IoskeleyMono-Regular.woff2"],
  ["jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2", "IoskeleyMono-Medium.woff2"],
  ["inter/LICENSE", "OFL-Inter.txt"],
  ["jetbrains-mono/LICENSE", "OFL-JetBrainsMono.txt"],
];
for (const [from, to] of fonts) copyFileSync(join(mods, from), join(out, to));
