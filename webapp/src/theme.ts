// The user's Mattermost theme as the card's colours, so it looks native in light and dark themes.
// Theme colours are taken as they are when they read well on the theme's background, and pushed
// toward the text colour just enough when they do not (Denim's green and yellow are too light on
// white to carry meaning).

export type Theme = Partial<Record<string, string>>;

// Mattermost's default light theme, for a render that gets no theme.
const FALLBACK: Record<string, string> = {
  centerChannelBg: "#ffffff",
  centerChannelColor: "#3f4350",
  linkColor: "#386fe5",
  onlineIndicator: "#3db887",
  awayIndicator: "#ffbc1f",
  dndIndicator: "#d24b4e",
  errorTextColor: "#d24b4e",
  mentionHighlightBg: "#ffd470",
};

// What WCAG AA asks: text 4.5:1, a colour that carries meaning 3:1; a hair above, for rounding.
const TEXT_CONTRAST = 4.6;
const CUE_CONTRAST = 3.1;
const BADGE_TINT = 0.1;
// The card lets the post's own background through by half, so a pinned or permalinked post's tint
// shows on it too instead of a box of the channel's colour.
export const CARD_VEIL = 0.5;

function pick(theme: Theme | undefined, name: string): string {
  const v = theme?.[name];
  return typeof v === "string" && v.trim() !== "" ? v : FALLBACK[name];
}

type RGB = [number, number, number];

export function parseHex(color: string): RGB | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return null;
  let hex = m[1];
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join("");
  const n = parseInt(hex, 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function toHex(c: RGB): string {
  return `#${c.map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;
}

// `a` laid over `b` at `alpha`.
function blend(a: RGB, b: RGB, alpha: number): RGB {
  return [0, 1, 2].map((i) => a[i] * alpha + b[i] * (1 - alpha)) as RGB;
}

function luminance(c: RGB): number {
  const f = (v: number) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
}

export function contrast(a: RGB, b: RGB): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// The backgrounds the card's text may sit on: the channel's, and a pinned post's and a
// permalinked post's tint (Mattermost mixes the theme's highlight colour in at 24% and lays it
// over at 50%), each seen through the card's half veil of the channel's colour.
function surfaces(theme: Theme | undefined): RGB[] {
  const bg = parseHex(pick(theme, "centerChannelBg"));
  if (!bg) return [];
  const tint = parseHex(pick(theme, "mentionHighlightBg")) ?? bg;
  return [bg, blend(tint, bg, 0.24), blend(tint, bg, 0.5)].map((under) => blend(bg, under, CARD_VEIL));
}

function worst(c: RGB, bgs: RGB[]): number {
  return Math.min(...bgs.map((b) => contrast(c, b)));
}

// `color`, moved toward black on light backgrounds or white on dark ones until it has `min`
// against each of `bgs`; a colour not in hex form is kept whole.
function readableOn(color: string, bgs: RGB[], min: number): string {
  const c = parseHex(color);
  if (!c || bgs.length === 0) return color;
  if (worst(c, bgs) >= min) return toHex(c);
  const toward: RGB = luminance(bgs[0]) > 0.18 ? [0, 0, 0] : [255, 255, 255];
  for (let t = 0.04; t < 1; t += 0.04) {
    const m = blend(toward, c, t);
    if (worst(m, bgs) >= min) return toHex(m);
  }
  return toHex(toward);
}


// `color` at `alpha`; a colour that is not in hex form is kept whole.
export function withAlpha(color: string, alpha: number): string {
  const c = parseHex(color);
  if (!c) return color;
  return `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${alpha})`;
}

// The text colour faded for labels, only as far as it still reads at TEXT_CONTRAST everywhere.
function muted(fg: string, bgs: RGB[]): string {
  const f = parseHex(fg);
  if (!f || bgs.length === 0) return withAlpha(fg, 0.8);
  for (let a = 0.64; a < 1; a += 0.02) {
    const m = blend(f, bgs[0], a);
    if (worst(m, bgs) >= TEXT_CONTRAST) return toHex(m);
  }
  return toHex(f);
}

// The theme colour that goes with each tone, beside the word that names it. Failure takes the
// theme's error colour, never grey.
const TONE_COLORS: Record<string, string[]> = {
  running: ["linkColor"],
  success: ["onlineIndicator"],
  failure: ["errorTextColor", "dndIndicator"],
  warning: ["awayIndicator"],
};

// Custom properties on the card's root; the stylesheet reads them.
export function cardVariables(theme: Theme | undefined): Record<string, string> {
  const fg = pick(theme, "centerChannelColor");
  const bg = pick(theme, "centerChannelBg");
  const on = surfaces(theme);
  return {
    "--pb-bg": withAlpha(bg, CARD_VEIL),
    "--pb-fg": readableOn(fg, on, TEXT_CONTRAST),
    "--pb-muted": muted(fg, on),
    "--pb-line": withAlpha(fg, 0.16),
    "--pb-lines-bg": withAlpha(fg, 0.04),
    "--pb-focus": readableOn(pick(theme, "linkColor"), on, CUE_CONTRAST),
    "--pb-link": readableOn(pick(theme, "linkColor"), on, TEXT_CONTRAST),
    "--pb-error": readableOn(pick(theme, "errorTextColor"), on, TEXT_CONTRAST),
  };
}

// The tone's colour as a cue (border, dot, glyph) and as text (the status word), each readable on
// the card's background; statuses of no known tone take the text colour, faded.
export function toneVariables(theme: Theme | undefined, tone: string): Record<string, string> {
  const on = surfaces(theme);
  const names = TONE_COLORS[tone];
  const base = names
    ? (names.map((n) => theme?.[n]).find((v) => typeof v === "string" && v.trim() !== "") ?? FALLBACK[names[0]])
    : muted(pick(theme, "centerChannelColor"), on);
  const cue = readableOn(base, on, CUE_CONTRAST);
  // The word sits on the badge: the cue tinted over each background.
  const c = parseHex(cue);
  const badges = c ? on.map((b) => blend(c, b, BADGE_TINT)) : on;
  return {
    "--pb-tone": cue,
    "--pb-tone-text": readableOn(base, badges, TEXT_CONTRAST),
    "--pb-tone-bg": withAlpha(cue, BADGE_TINT),
  };
}
