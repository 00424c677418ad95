export interface CatalogClient {
  id: string;
  name: string;
  description: string;
}

// The nine AI clients in display order; the ids are the ones the backend commands and scans use.
export const clientCatalog: readonly CatalogClient[] = [
  { id: "claude-code", name: "Claude Code", description: "Anthropic CLI for Claude" },
  { id: "claude-desktop", name: "Claude Desktop", description: "Anthropic desktop client" },
  { id: "cursor", name: "Cursor", description: "AI-powered code editor" },
  { id: "windsurf", name: "Windsurf", description: "Codeium AI editor" },
  { id: "vscode", name: "VS Code", description: "Visual Studio Code" },
  { id: "cline", name: "Cline", description: "Claude Dev extension" },
  { id: "continue", name: "Continue.dev", description: "Open-source AI assistant" },
  { id: "zed", name: "Zed", description: "High-performance editor" },
  { id: "amazon-q", name: "Amazon Q", description: "AWS AI developer tool" },
];
