// An on/off switch that holds no state of its own.
export function Toggle({ value, onChange, label }: { value: boolean; onChange: (next: boolean) => void; label?: string }) {
  return (
    <div
      role="switch"
      aria-checked={value}
      aria-label={label}
      tabIndex={0}
      onClick={() => onChange(!value)}
      onKeyDown={(event) => {
        if (event.key === " " || event.key === "Enter") {
          event.preventDefault();
          onChange(!value);
        }
      }}
      style={{
        width: 36,
        height: 20,
        borderRadius: 10,
        padding: 2,
        boxSizing: "border-box",
        cursor: "pointer",
        flexShrink: 0,
        backgroundColor: value ? "var(--green9)" : "var(--color6)",
      }}
    >
      <div style={{ width: 16, height: 16, borderRadius: 8, backgroundColor: "#ffffff", marginLeft: value ? 16 : 0 }} />
    </div>
  );
}
