// The product mark: the logo file's shape, filled with the theme's strongest text colour.
export function logoHeight(size: number): number {
  return Math.round((size * 488) / 512);
}

export function LogoMark({ size = 22 }: { size?: number }) {
  const mask = "url(/favicon.svg) center / contain no-repeat";
  return (
    <div
      aria-hidden
      data-testid="logo-mark"
      style={{
        width: size,
        height: logoHeight(size),
        flexShrink: 0,
        backgroundColor: "var(--color12)",
        WebkitMask: mask,
        mask,
      }}
    />
  );
}
