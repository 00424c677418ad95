// Prints the size of the built script against its budget and fails the build when it is over.
//   node scripts/budget.mjs <build output folder> <budget in KB>
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const [outDir, budgetKb] = process.argv.slice(2);
const assets = join(outDir, "assets");
const scripts = readdirSync(assets).filter((name) => name.endsWith(".js"));
const bytes = scripts.reduce((sum, name) => sum + statSync(join(assets, name)).size, 0);
const kb = (n) => (n / 1024).toFixed(1);
const over = bytes > Number(budgetKb) * 1024;
console.log(`Page script: ${kb(bytes)} KB raw in ${scripts.length} file(s), budget ${budgetKb} KB${over ? " — OVER BUDGET" : ""}`);
process.exit(over ? 1 : 0);
