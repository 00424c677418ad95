import type { ButtonHTMLAttributes, CSSProperties, HTMLAttributes, InputHTMLAttributes, MouseEvent, ReactNode } from "react";
import { color, font, radius, space, themeClass, themeTokens, type ChildTheme, type ControlSize, type SpaceValue } from ".";

// A few building blocks that style themselves from the theme values. Colours are written as theme
// names ("$color9") or CSS colours, spacing as tokens ("$2") or pixels.

export interface BoxStyle {
  gap?: SpaceValue;
  p?: SpaceValue;
  px?: SpaceValue;
  py?: SpaceValue;
  pt?: SpaceValue;
  pb?: SpaceValue;
  pl?: SpaceValue;
  pr?: SpaceValue;
  mt?: SpaceValue;
  mb?: SpaceValue;
  ml?: SpaceValue;
  mr?: SpaceValue;
  bg?: string;
  hoverBg?: string;
  hoverOpacity?: number;
  borderColor?: string;
  borderWidth?: number;
  borderTopWidth?: number;
  borderBottomWidth?: number;
  borderRightWidth?: number;
  radius?: SpaceValue;
  align?: CSSProperties["alignItems"];
  justify?: CSSProperties["justifyContent"];
  alignSelf?: CSSProperties["alignSelf"];
  flex?: number;
  wrap?: boolean;
  width?: CSSProperties["width"];
  maxWidth?: CSSProperties["maxWidth"];
  minWidth?: CSSProperties["minWidth"];
  height?: CSSProperties["height"];
  minHeight?: CSSProperties["minHeight"];
  opacity?: number;
  cursor?: CSSProperties["cursor"];
  overflow?: CSSProperties["overflow"];
  transition?: string;
}

function boxStyle(props: BoxStyle): CSSProperties & Record<string, unknown> {
  const style: CSSProperties & Record<string, unknown> = {
    gap: space(props.gap),
    padding: space(props.p),
    paddingLeft: space(props.pl ?? props.px),
    paddingRight: space(props.pr ?? props.px),
    paddingTop: space(props.pt ?? props.py),
    paddingBottom: space(props.pb ?? props.py),
    marginTop: space(props.mt),
    marginBottom: space(props.mb),
    marginLeft: space(props.ml),
    marginRight: space(props.mr),
    borderRadius: radius(props.radius),
    alignItems: props.align,
    justifyContent: props.justify,
    alignSelf: props.alignSelf,
    flexWrap: props.wrap ? "wrap" : undefined,
    width: props.width,
    maxWidth: props.maxWidth,
    minWidth: props.minWidth,
    height: props.height,
    minHeight: props.minHeight,
    opacity: props.opacity,
    cursor: props.cursor,
    overflow: props.overflow,
    transition: props.transition,
  };
  if (props.flex !== undefined) {
    style.flex = props.flex;
    style.minWidth ??= 0;
    style.minHeight ??= 0;
  }
  const oneSide =
    props.borderTopWidth !== undefined || props.borderBottomWidth !== undefined || props.borderRightWidth !== undefined;
  if (props.borderWidth !== undefined || (props.borderColor !== undefined && !oneSide)) {
    style.borderStyle = "solid";
    style.borderColor = color(props.borderColor ?? "$borderColor");
    style.borderWidth = props.borderWidth ?? 1;
  }
  for (const side of ["Top", "Bottom", "Right"] as const) {
    const width = props[`border${side}Width`];
    if (width !== undefined) {
      style[`border${side}Style`] = "solid";
      style[`border${side}Color`] = color(props.borderColor ?? "$borderColor");
      style[`border${side}Width`] = width;
    }
  }
  // Hover colours go through custom properties so that a plain class can switch them.
  if (props.hoverBg !== undefined) {
    style["--bg"] = color(props.bg) ?? "transparent";
    style["--hover-bg"] = color(props.hoverBg);
  } else {
    style.backgroundColor = color(props.bg);
  }
  if (props.hoverOpacity !== undefined) style["--hover-opacity"] = props.hoverOpacity;
  // An undefined longhand would be written as "" and clear what its shorthand set.
  for (const key of Object.keys(style)) if (style[key] === undefined) delete style[key];
  return style;
}

const boxKeys = new Set<string>([
  "gap", "p", "px", "py", "pt", "pb", "pl", "pr", "mt", "mb", "ml", "mr", "bg", "hoverBg", "hoverOpacity",
  "borderColor", "borderWidth", "borderTopWidth", "borderBottomWidth", "borderRightWidth", "radius", "align",
  "justify", "alignSelf", "flex", "wrap", "width", "maxWidth", "minWidth", "height", "minHeight", "opacity",
  "cursor", "overflow", "transition",
]);

function split<T extends object>(props: T): [BoxStyle, Record<string, unknown>] {
  const box: Record<string, unknown> = {};
  const rest: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(props)) (boxKeys.has(key) ? box : rest)[key] = value;
  return [box as BoxStyle, rest];
}

function classes(...names: (string | false | undefined)[]): string {
  return names.filter(Boolean).join(" ");
}

export type StackProps = BoxStyle & HTMLAttributes<HTMLDivElement> & { theme?: ChildTheme };

// A stack that acts as a button also takes the keyboard: Tab reaches it, Enter and Space press it.
function keyboardPress(html: HTMLAttributes<HTMLDivElement>): HTMLAttributes<HTMLDivElement> {
  if (html.role !== "button" || !html.onClick) return {};
  const press = html.onClick;
  return {
    tabIndex: html.tabIndex ?? 0,
    onKeyDown: (event) => {
      html.onKeyDown?.(event);
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        press(event as unknown as MouseEvent<HTMLDivElement>);
      }
    },
  };
}

function Stack({ direction, ...props }: StackProps & { direction: "row" | "column" }) {
  const [box, rest] = split(props);
  const { className, style, theme, ...html } = rest as StackProps;
  return (
    <div
      {...html}
      {...keyboardPress(html)}
      className={classes(
        "b-stack",
        box.hoverBg !== undefined && "b-hover-bg",
        box.hoverOpacity !== undefined && "b-hover-opacity",
        theme && themeClass(theme),
        className,
      )}
      style={{ flexDirection: direction, ...boxStyle(box), ...style }}
    />
  );
}

export function XStack(props: StackProps) {
  return <Stack direction="row" {...props} />;
}

export function YStack(props: StackProps) {
  return <Stack direction="column" {...props} />;
}

export interface TextProps extends HTMLAttributes<HTMLSpanElement> {
  size?: number;
  weight?: "400" | "500" | "600" | "700" | "900";
  color?: string;
  font?: string;
  align?: CSSProperties["textAlign"];
  maxWidth?: CSSProperties["maxWidth"];
  letterSpacing?: number;
  lineHeight?: number | string;
  // One line, cut at the end when too long.
  ellipsis?: "end";
  wrap?: boolean;
  flex?: number;
}

// A text cut with an ellipsis gives its whole text as its title when the pointer reaches it.
export function titleWhenCut(event: MouseEvent<HTMLElement>): void {
  const element = event.currentTarget;
  if (element.scrollWidth > element.clientWidth) element.title = element.textContent ?? "";
  else element.removeAttribute("title");
}

export function Text({
  size, weight, color: fg, font: family, align, maxWidth, letterSpacing, lineHeight, ellipsis, wrap, flex,
  className, style, children, ...html
}: TextProps) {
  const ownTitle = html.title !== undefined;
  return (
    <span
      {...html}
      onMouseEnter={
        ellipsis && !ownTitle
          ? (event) => {
              html.onMouseEnter?.(event);
              titleWhenCut(event);
            }
          : html.onMouseEnter
      }
      className={classes("b-text", ellipsis && "b-ellipsis", wrap && "b-wrap", className)}
      style={{
        fontSize: size,
        fontWeight: weight,
        color: color(fg),
        fontFamily: font(family),
        textAlign: align,
        maxWidth,
        letterSpacing,
        lineHeight: typeof lineHeight === "number" ? `${lineHeight}px` : lineHeight,
        flex,
        minWidth: flex !== undefined ? 0 : undefined,
        ...style,
      }}
    >
      {children}
    </span>
  );
}

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> {
  size?: ControlSize;
  theme?: ChildTheme;
  variant?: "outlined" | "chromeless";
  icon?: ReactNode;
  iconAfter?: ReactNode;
  fullWidth?: boolean;
  onPress?: () => void;
}

export function Button({
  size = "$3", theme, variant, icon, iconAfter, fullWidth, onPress, className, style, children, type,
  ...html
}: ButtonProps) {
  const metrics = themeTokens.size[size];
  return (
    <button
      {...html}
      type={type ?? "button"}
      onClick={onPress}
      className={classes("b-button", variant && `b-button-${variant}`, theme && themeClass(theme), className)}
      style={{
        height: metrics.height,
        paddingLeft: metrics.padding,
        paddingRight: metrics.padding,
        borderRadius: metrics.radius,
        fontSize: metrics.fontSize,
        width: fullWidth ? "100%" : undefined,
        ...style,
      }}
    >
      {icon}
      {children !== undefined && <span className="b-button-label">{children}</span>}
      {iconAfter}
    </button>
  );
}

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  controlSize?: ControlSize;
}

export function Input({ controlSize = "$3", className, style, ...html }: InputProps) {
  const metrics = themeTokens.size[controlSize];
  return (
    <input
      {...html}
      className={classes("b-input", className)}
      style={{
        height: metrics.height,
        paddingLeft: metrics.padding,
        paddingRight: metrics.padding,
        borderRadius: metrics.radius,
        fontSize: Math.max(metrics.fontSize, 13),
        ...style,
      }}
    />
  );
}

export function Spinner({ size = "small", color: fg = "$color9" }: { size?: "small" | "large"; color?: string }) {
  const px = size === "small" ? 16 : 28;
  return (
    <span
      role="progressbar"
      aria-label="Loading"
      className="b-spinner"
      style={{ width: px, height: px, color: color(fg), borderWidth: size === "small" ? 2 : 3 }}
    />
  );
}

// Gives everything inside it a child theme.
export function Theme({ name, children }: { name: ChildTheme; children: ReactNode }) {
  return <div className={classes("b-contents", themeClass(name))}>{children}</div>;
}
