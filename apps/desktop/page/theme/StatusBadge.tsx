export type BadgeVariant = "success" | "error" | "warning" | "neutral" | "accent";

const colours: Record<BadgeVariant, { bg: string; fg: string }> = {
  success: { bg: "successLight", fg: "success" },
  error: { bg: "errorLight", fg: "error" },
  warning: { bg: "warningLight", fg: "warning" },
  neutral: { bg: "color4", fg: "color10" },
  accent: { bg: "color2", fg: "color12" },
};

// Every word starts with a capital; the rest of each word stays as written ("No MCP Servers").
export function titleCase(label: string): string {
  return label.replace(/(^|\s)(\S)/g, (_, space: string, first: string) => space + first.toUpperCase());
}

export function StatusBadge({ label, variant = "neutral" }: { label: string; variant?: BadgeVariant }) {
  const { bg, fg } = colours[variant];
  return (
    <span
      data-variant={variant}
      className="b-badge"
      style={{
        backgroundColor: `var(--${bg})`,
        color: `var(--${fg})`,
        fontFamily: "var(--font-body)",
        fontSize: 12,
        lineHeight: "16px",
        fontWeight: 600,
        whiteSpace: "nowrap",
        padding: "3px 10px",
        borderRadius: 999,
        alignSelf: "flex-start",
        flexShrink: 0,
      }}
    >
      {titleCase(label)}
    </span>
  );
}
