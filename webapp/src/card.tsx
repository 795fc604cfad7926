// A session post as a card: what the session is doing now, in the user's theme. Everything from
// the server goes in as React text, never as markup.

import * as React from "react";

import {
  formatAgo,
  formatElapsed,
  formatStart,
  formatTokens,
  heardAt,
  isQuiet,
  isRunning,
  relativeKey,
  safeLinks,
  shownElapsed,
  shownStart,
  statusInfo,
} from "./model.js";
import type { Session, SessionView } from "./model.js";
import { timePrefs } from "./prefs";
import { sessions } from "./store";
import type { Post } from "./store";
import { cardVariables, toneVariables } from "./theme";
import type { Theme } from "./theme";

type Props = { post: Post; theme?: Theme };

// A long list shows its newest lines, never more than "Maximum status lines"; the rest are one
// click away.
const LINES_FOLD_AT = 8;
const LINES_SHOWN = 6;

// Re-renders every `period` ms while it is above 0: each second for a running clock, less often
// for "updated ... ago".
export function useTick(period: number): void {
  const [, setTick] = React.useState(0);
  React.useEffect(() => {
    if (period <= 0) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), period);
    return () => clearInterval(timer);
  }, [period]);
}

// Layout effects run before the paint; a render without a document (a server's) has no layout.
const useLayoutEffect = typeof document === "undefined" ? React.useEffect : React.useLayoutEffect;

type TimePrefs = { locale?: string; timeZone?: string };

function Started({ ms, prefs, className }: { ms: number; prefs: TimePrefs; className: string }) {
  const when = formatStart(ms, prefs);
  if (!when) return <span className={className}>unknown</span>;
  return (
    <time className={className} dateTime={new Date(ms).toISOString()}>
      {when}
    </time>
  );
}

type Fact = { label: string; className: string; value: React.ReactNode };

// Label and value stay together; a long value wraps as a whole beside its label.
function Facts({ facts }: { facts: Fact[] }) {
  if (facts.length === 0) return null;
  return (
    <dl className="pulseboard-facts">
      {facts.map((f) => (
        <div className="pulseboard-fact" key={f.label}>
          <dt>{f.label}</dt>
          <dd className={f.className}>{f.value}</dd>
        </div>
      ))}
    </dl>
  );
}

// Newest last; stays at the newest line unless the reader scrolled up to older ones.
function Lines({ lines, label, className }: { lines: string[]; label: string; className: string }) {
  // The card re-renders when the setting comes, and its lines with it.
  const limit = sessions.statusLines();
  const ref = React.useRef<HTMLOListElement>(null);
  const atEnd = React.useRef(true);
  const [all, setAll] = React.useState(false);
  const folds = lines.length > Math.min(LINES_FOLD_AT, limit);
  const newest = Math.min(LINES_SHOWN, limit);
  const shown = folds && !all ? lines.slice(-newest) : lines;
  const first = lines.length - shown.length;
  React.useEffect(() => {
    const el = ref.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines, all]);
  const onScroll = () => {
    const el = ref.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  };
  return (
    <>
      {folds && (
        <button type="button" className="pulseboard-more" aria-expanded={all} onClick={() => setAll(!all)}>
          {all ? `show the newest ${newest === 1 ? "line" : `${newest} lines`}` : `show all ${lines.length} lines`}
        </button>
      )}
      {/* Focusable so a keyboard can scroll a long list. */}
      <ol
        ref={ref}
        className={className}
        tabIndex={0}
        aria-label={label}
        hidden={lines.length === 0}
        start={first + 1}
        onScroll={onScroll}
      >
        {shown.map((line, i) => (
          <li key={first + i}>{line}</li>
        ))}
      </ol>
      {lines.length === 0 && <p className="pulseboard-none">No status lines</p>}
    </>
  );
}

export function Badge({ status, className, id }: { status: string; className: string; id?: string }) {
  const info = statusInfo(status);
  return (
    <span className="pulseboard-badge" data-tone={info.tone}>
      {info.glyph ? (
        <span className="pulseboard-glyph" aria-hidden="true">
          {info.glyph}
        </span>
      ) : (
        <span className="pulseboard-dot" aria-hidden="true" />
      )}
      <span className={className} id={id}>
        {info.word}
      </span>
    </span>
  );
}

// Buttons to the work (a pull request, a log); only http and https ever reach an href.
function Links({ links }: { links: { label: string; url: string }[] }) {
  const safe = safeLinks(links);
  if (safe.length === 0) return null;
  return (
    <div className="pulseboard-links">
      {safe.map((l, i) => (
        <a key={i} className="pulseboard-link" href={l.url} target="_blank" rel="noopener noreferrer">
          {l.label}
        </a>
      ))}
    </div>
  );
}

type FoldProps = { open: boolean; onToggle: () => void; label: string; controls?: string };

function FoldButton({ open, onToggle, label, controls }: FoldProps) {
  return (
    <button
      type="button"
      className="pulseboard-toggle"
      aria-expanded={open}
      aria-controls={open ? controls : undefined}
      aria-label={`${open ? "Hide" : "Show"} details of ${label}`}
      onClick={onToggle}
    >
      {open ? "Hide" : "Details"}
    </button>
  );
}

function Children({
  kids,
  parentKey,
  theme,
  prefs,
  className,
}: {
  kids: SessionView[];
  parentKey: string;
  theme?: Theme;
  prefs: TimePrefs;
  className?: string;
}) {
  return (
    <div className={className} hidden={kids.length === 0}>
      <p className="pulseboard-children-head">
        {kids.length === 1 ? "1 child session" : `${kids.length} child sessions`}
      </p>
      <ul className="pulseboard-tree">
        {kids.map((k, i) => (
          <Child key={`${i}:${k.session_key}`} child={k} parentKey={parentKey} theme={theme} prefs={prefs} />
        ))}
      </ul>
    </div>
  );
}

// A child shows only what its agent reported: a zero or missing value was never reported.
function childFacts(child: SessionView, prefs: TimePrefs): Fact[] {
  const facts: Fact[] = [];
  if (child.agent_id) facts.push({ label: "Agent", className: "pulseboard-child-agent", value: child.agent_id });
  if (child.elapsed_ms > 0)
    facts.push({
      label: "Elapsed",
      className: "pulseboard-child-elapsed",
      value: formatElapsed(child.elapsed_ms),
    });
  if (child.token_count > 0)
    facts.push({ label: "Tokens", className: "pulseboard-child-tokens", value: formatTokens(child.token_count) });
  if (child.start_time_ms > 0)
    facts.push({
      label: "Started",
      className: "",
      value: <Started ms={child.start_time_ms} prefs={prefs} className="pulseboard-child-started" />,
    });
  return facts;
}

function Child({
  child,
  parentKey,
  theme,
  prefs,
}: {
  child: SessionView;
  parentKey: string;
  theme?: Theme;
  prefs: TimePrefs;
}) {
  const full = child.session_key || "(no session key)";
  const label = child.session_key ? relativeKey(child.session_key, parentKey) : full;
  const info = statusInfo(child.status);
  const style = toneVariables(theme, info.tone) as React.CSSProperties;
  // A child that ended well is one line, like a card that did.
  const foldable = info.tone === "success";
  const [open, setOpen] = React.useState(false);
  const folded = foldable && !open;
  const bodyId = React.useId();
  const last = child.lines.length > 0 ? child.lines[child.lines.length - 1] : "";
  return (
    <li
      className={`pulseboard-child${folded ? " pulseboard-folded" : ""}`}
      data-child-key={child.session_key}
      data-tone={info.tone}
      style={style}
    >
      <div className="pulseboard-head">
        <span className="pulseboard-child-key" title={full === label ? undefined : full}>
          {label}
        </span>
        <Badge status={child.status} className="pulseboard-child-status" />
        {folded && child.elapsed_ms > 0 && (
          <span className="pulseboard-child-duration">{formatElapsed(child.elapsed_ms)}</span>
        )}
        {folded && last && <span className="pulseboard-last pulseboard-child-last">{last}</span>}
        {foldable && <FoldButton open={open} onToggle={() => setOpen(!open)} label={full} controls={bodyId} />}
      </div>
      {!folded && (
        <div id={bodyId}>
          <Facts facts={childFacts(child, prefs)} />
          <Links links={child.links} />
          {child.lines.length > 0 && (
            <Lines lines={child.lines} label={`Status lines of ${full}`} className="pulseboard-child-lines" />
          )}
          {child.children.length > 0 && (
            <Children kids={child.children} parentKey={child.session_key} theme={theme} prefs={prefs} />
          )}
        </div>
      )}
    </li>
  );
}

// What the card says about how fresh it is: nothing once finished.
function freshness(s: Session, stale: boolean, now: number): string {
  if (s.final) return "";
  if (stale) return "reconnecting; may be out of date";
  const ago = formatAgo(heardAt(s), now);
  return ago && isQuiet(s, now) ? `quiet \u00b7 ${ago}` : ago;
}

// The session a post shows, kept current: the card re-renders when the store says its post
// changed, and the store knows which cards are on screen.
export function useSession(post: Post) {
  const postId = post && typeof post.id === "string" ? post.id : "";
  const subscribe = React.useCallback((l: () => void) => sessions.subscribe(postId, l), [postId]);
  const snapshot = () => sessions.version(postId);
  React.useSyncExternalStore(subscribe, snapshot, snapshot);
  // Before the first paint, so the height the card keeps knows a read is on the way.
  useLayoutEffect(() => (postId ? sessions.mount(post) : undefined), [postId]);
  const session = postId ? sessions.view(post) : null;
  return {
    postId,
    session,
    stale: !!session && !session.final && sessions.stale(postId),
    events: sessions.eventCount(postId),
    failure: sessions.failure(postId),
  };
}

export function SessionPost({ post, theme }: Props) {
  const { postId, session: s, stale, events, failure } = useSession(post);
  const running = !!s && isRunning(s) && !s.gone;
  // A stale card stands still: its clock would only guess.
  useTick(!s || stale || s.final ? 0 : running ? 1000 : 30000);

  // While the read refines the card it never shrinks, so nothing below it jumps.
  const ref = React.useRef<HTMLElement>(null);
  const tallest = React.useRef(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof el.getBoundingClientRect !== "function") return;
    if (sessions.reading(postId)) {
      const h = el.getBoundingClientRect().height;
      if (h > tallest.current) {
        tallest.current = h;
        el.style.minHeight = `${h}px`;
      }
    } else if (tallest.current > 0) {
      tallest.current = 0;
      el.style.minHeight = "";
    }
  });

  const titleId = React.useId();
  const statusId = React.useId();
  const bodyId = React.useId();
  const [open, setOpen] = React.useState(false);
  const status = s ? s.status : "";
  const info = statusInfo(status);
  const label = s?.session_key || "(no session key)";
  // Spoken when an event changes the status; a reload that finds a stored state says nothing.
  const [announcement, setAnnouncement] = React.useState("");
  const last = React.useRef({ status, events });
  React.useEffect(() => {
    const before = last.current;
    last.current = { status, events };
    if (before.status !== status && before.events !== events)
      setAnnouncement(`Session ${label} is now ${info.word}`);
  }, [status, events, label, info.word]);

  if (!s) return null;
  const now = Date.now();
  const prefs = timePrefs(sessions.state());
  const style = {
    ...cardVariables(theme),
    ...toneVariables(theme, info.tone),
  } as React.CSSProperties;
  // A session that ended well is one line; anything else stays open to read.
  const foldable = s.final && info.tone === "success";
  const folded = foldable && !open;
  const elapsed = formatElapsed(shownElapsed(s, now));
  const fresh = freshness(s, stale, now);
  const lastLine = s.lines.length > 0 ? s.lines[s.lines.length - 1] : "";
  const classes = ["pulseboard-card"];
  if (folded) classes.push("pulseboard-folded");
  if (stale) classes.push("pulseboard-stale");
  if (fresh.startsWith("quiet")) classes.push("pulseboard-quiet");
  return (
    <article
      ref={ref}
      className={classes.join(" ")}
      data-post-id={postId}
      data-session-key={s.session_key}
      data-status={status}
      data-tone={info.tone}
      data-stale={stale ? "true" : undefined}
      aria-labelledby={`${titleId} ${statusId}`}
      style={style}
    >
      <div className="pulseboard-head">
        <span id={titleId} className="pulseboard-title">
          <span className="pulseboard-sr">Agent session </span>
          <span className="pulseboard-key">{label}</span>
        </span>
        <Badge status={status} className="pulseboard-status" id={statusId} />
        {folded && <span className="pulseboard-duration">{elapsed}</span>}
        {folded && lastLine && <span className="pulseboard-last">{lastLine}</span>}
        {fresh && <span className="pulseboard-fresh">{fresh}</span>}
        {foldable && <FoldButton open={open} onToggle={() => setOpen(!open)} label={label} controls={bodyId} />}
      </div>
      {folded ? (
        <Links links={s.links} />
      ) : (
        <div id={bodyId}>
          <Facts
            facts={[
              { label: "Agent", className: "pulseboard-agent", value: s.agent_id || "unknown" },
              { label: "Elapsed", className: "pulseboard-elapsed", value: elapsed },
              { label: "Tokens", className: "pulseboard-tokens", value: formatTokens(s.token_count) },
              {
                label: "Started",
                className: "",
                value: <Started ms={shownStart(s)} prefs={prefs} className="pulseboard-started" />,
              },
            ]}
          />
          {failure && (
            <p className="pulseboard-error">
              {`The current state could not be read (${failure}); shown as the post last told it.`}
            </p>
          )}
          <Links links={s.links} />
          <Lines lines={s.lines} label={`Status lines of ${label}`} className="pulseboard-lines" />
          <Children
            kids={s.children}
            parentKey={s.session_key}
            theme={theme}
            prefs={prefs}
            className="pulseboard-children"
          />
        </div>
      )}
      <span className="pulseboard-sr" aria-live="polite" aria-atomic="true">
        {announcement}
      </span>
    </article>
  );
}
