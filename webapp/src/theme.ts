// The user's Mattermost theme as the card's colours, so it looks native in light and dark themes.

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
};

function pick(theme: Theme | undefined, name: string): string {
  const v = theme?.[name];
  return typeof v === "string" && v.trim() !== "" ? v : FALLBACK[name];
}

// `color` at `alpha`; a colour that is not in hex form is kept whole.
export function withAlpha(color: string, alpha: number): string {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return color;
  let hex = m[1];
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join("");
  const n = parseInt(hex, 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

// The theme colour that goes with each status tone, beside the word that names it.
const TONE_COLORS = new Map([
  ["active", "linkColor"],
  ["done", "onlineIndicator"],
  ["interrupted", "awayIndicator"],
]);

// Custom properties on the card's root; the stylesheet reads them.
export function cardVariables(theme: Theme | undefined): Record<string, string> {
  const fg = pick(theme, "centerChannelColor");
  return {
    "--pb-bg": pick(theme, "centerChannelBg"),
    "--pb-fg": fg,
    "--pb-muted": withAlpha(fg, 0.72),
    "--pb-line": withAlpha(fg, 0.16),
    "--pb-lines-bg": withAlpha(fg, 0.04),
    "--pb-focus": pick(theme, "linkColor"),
    "--pb-error": pick(theme, "errorTextColor"),
  };
}

// Statuses the card does not know take the text colour, dimmed.
export function toneVariables(theme: Theme | undefined, tone: string): Record<string, string> {
  const name = TONE_COLORS.get(tone);
  if (name) {
    const c = pick(theme, name);
    return { "--pb-tone": c, "--pb-tone-bg": withAlpha(c, 0.12) };
  }
  const fg = pick(theme, "centerChannelColor");
  return { "--pb-tone": withAlpha(fg, 0.48), "--pb-tone-bg": withAlpha(fg, 0.08) };
}
