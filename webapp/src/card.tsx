// A session post as a card: what the session is doing now, in the user's theme. Everything from
// the server goes in as React text, never as markup.

import * as React from "react";

import { formatElapsed, formatStart, formatTokens, shownElapsed, shownStart, statusInfo } from "./model.js";
import type { SessionView } from "./model.js";
import { timePrefs } from "./prefs";
import { sessions } from "./store";
import type { Post } from "./store";
import { cardVariables, toneVariables } from "./theme";
import type { Theme } from "./theme";

type Props = { post: Post; theme?: Theme };

// Re-renders every second while `on`, so a running session's elapsed time moves.
function useTick(on: boolean): void {
  const [, setTick] = React.useState(0);
  React.useEffect(() => {
    if (!on) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [on]);
}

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

function Facts(props: {
  agent: string;
  elapsed: string;
  tokens: string;
  start: number;
  prefs: TimePrefs;
  prefix: string;
}) {
  const { prefix } = props;
  return (
    <dl className="pulseboard-facts">
      <div className="pulseboard-fact">
        <dt>Agent</dt>
        <dd className={`${prefix}agent`}>{props.agent || "unknown"}</dd>
      </div>
      <div className="pulseboard-fact">
        <dt>Elapsed</dt>
        <dd className={`${prefix}elapsed`}>{props.elapsed}</dd>
      </div>
      <div className="pulseboard-fact">
        <dt>Tokens</dt>
        <dd className={`${prefix}tokens`}>{props.tokens}</dd>
      </div>
      <div className="pulseboard-fact">
        <dt>Started</dt>
        <dd>
          <Started ms={props.start} prefs={props.prefs} className={`${prefix}started`} />
        </dd>
      </div>
    </dl>
  );
}

// Newest last; stays at the newest line unless the reader scrolled up to older ones.
function Lines({ lines, label, className }: { lines: string[]; label: string; className: string }) {
  const ref = React.useRef<HTMLOListElement>(null);
  const atEnd = React.useRef(true);
  React.useEffect(() => {
    const el = ref.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines]);
  const onScroll = () => {
    const el = ref.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  };
  return (
    <>
      {/* Focusable so a keyboard can scroll a long list. */}
      <ol
        ref={ref}
        className={className}
        tabIndex={0}
        aria-label={label}
        hidden={lines.length === 0}
        onScroll={onScroll}
      >
        {lines.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ol>
      {lines.length === 0 && <p className="pulseboard-none">No status lines</p>}
    </>
  );
}

function Badge({ status, className, id }: { status: string; className: string; id?: string }) {
  const info = statusInfo(status);
  return (
    <span className="pulseboard-badge">
      <span className="pulseboard-dot" aria-hidden="true" />
      <span className={className} id={id}>
        {info.word}
      </span>
    </span>
  );
}

function Children({
  kids,
  theme,
  prefs,
  className,
}: {
  kids: SessionView[];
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
          <Child key={`${i}:${k.session_key}`} child={k} theme={theme} prefs={prefs} />
        ))}
      </ul>
    </div>
  );
}

function Child({ child, theme, prefs }: { child: SessionView; theme?: Theme; prefs: TimePrefs }) {
  const label = child.session_key || "(no session key)";
  const style = toneVariables(theme, statusInfo(child.status).tone) as React.CSSProperties;
  return (
    <li className="pulseboard-child" data-child-key={child.session_key} style={style}>
      <div className="pulseboard-head">
        <span className="pulseboard-child-key">{label}</span>
        <Badge status={child.status} className="pulseboard-child-status" />
      </div>
      <Facts
        prefix="pulseboard-child-"
        agent={child.agent_id}
        elapsed={formatElapsed(child.elapsed_ms)}
        tokens={formatTokens(child.token_count)}
        start={child.start_time_ms}
        prefs={prefs}
      />
      <Lines lines={child.lines} label={`Status lines of ${label}`} className="pulseboard-child-lines" />
      {child.children.length > 0 && <Children kids={child.children} theme={theme} prefs={prefs} />}
    </li>
  );
}

export function SessionPost({ post, theme }: Props) {
  const postId = post && typeof post.id === "string" ? post.id : "";
  const subscribe = React.useCallback((l: () => void) => sessions.subscribe(postId, l), [postId]);
  const snapshot = () => sessions.version(postId);
  React.useSyncExternalStore(subscribe, snapshot, snapshot);
  React.useEffect(() => (postId ? sessions.mount(post) : undefined), [postId]);

  const s = postId ? sessions.view(post) : null;
  const ticking = !!s && s.status === "active" && !!s.live;
  useTick(ticking);

  const titleId = React.useId();
  const statusId = React.useId();
  const status = s ? s.status : "";
  const word = statusInfo(status).word;
  const label = s?.session_key || "(no session key)";
  // Spoken when an event changes the status; a reload that finds a stored state says nothing.
  const events = sessions.eventCount(postId);
  const [announcement, setAnnouncement] = React.useState("");
  const last = React.useRef({ status, events });
  React.useEffect(() => {
    const before = last.current;
    last.current = { status, events };
    if (before.status !== status && before.events !== events)
      setAnnouncement(`Session ${label} is now ${word}`);
  }, [status, events, label, word]);

  if (!s) return null;
  const prefs = timePrefs(sessions.state());
  const failure = sessions.failure(postId);
  const style = {
    ...cardVariables(theme),
    ...toneVariables(theme, statusInfo(status).tone),
  } as React.CSSProperties;
  return (
    <article
      className="pulseboard-card"
      data-post-id={postId}
      data-session-key={s.session_key}
      data-status={status}
      aria-labelledby={`${titleId} ${statusId}`}
      style={style}
    >
      <div className="pulseboard-head">
        <span id={titleId}>
          <span className="pulseboard-sr">Agent session </span>
          <span className="pulseboard-key">{label}</span>
        </span>
        <Badge status={status} className="pulseboard-status" id={statusId} />
      </div>
      <Facts
        prefix="pulseboard-"
        agent={s.agent_id}
        elapsed={formatElapsed(shownElapsed(s, Date.now()))}
        tokens={formatTokens(s.token_count)}
        start={shownStart(s)}
        prefs={prefs}
      />
      {failure && (
        <p className="pulseboard-error">{`The current state could not be read (${failure}); shown as the post last told it.`}</p>
      )}
      <Lines lines={s.lines} label={`Status lines of ${label}`} className="pulseboard-lines" />
      <Children kids={s.children} theme={theme} prefs={prefs} className="pulseboard-children" />
      <span className="pulseboard-sr" aria-live="polite" aria-atomic="true">
        {announcement}
      </span>
    </article>
  );
}
