// The channel overview: the header button with the open channel's counts, and the right-hand
// panel listing its sessions. Both take their sessions from the store the cards use, so they
// change with the same events and never disagree with the cards.

import * as React from "react";

import { basePath } from "./api";
import { Badge, useTick } from "./card";
import { formatElapsed, shownElapsed, statusInfo } from "./model.js";
import type { Session } from "./model.js";
import { overview } from "./overview";
import type { Overview } from "./overview";
import { currentChannelId, sessions } from "./store";
import { cardVariables, toneVariables } from "./theme";
import type { Theme } from "./theme";

const subscribe = (l: () => void) => sessions.subscribeOverview(l);
const snapshot = () => sessions.overview();

function useOverview(): { channelId: string; view: Overview } {
  React.useSyncExternalStore(subscribe, snapshot, snapshot);
  const channelId = currentChannelId(sessions.state());
  return { channelId, view: overview(sessions.channelSessions(channelId)) };
}

// Set by the plugin: closes the panel (on a phone it covers the channel the jump goes to).
let closePanel: (() => void) | null = null;
export function setClosePanel(close: (() => void) | null): void {
  closePanel = close;
}

// Below this width Mattermost's panel covers the whole channel.
const PHONE_WIDTH = 768;

type TeamState = { entities?: { teams?: { currentTeamId?: unknown; teams?: Record<string, { name?: unknown }> } } };

// The post's permalink inside the web app; Mattermost's redirect finds the team when the store
// names none.
export function permalink(state: unknown, postId: string): string {
  const teams = (state as TeamState | undefined)?.entities?.teams;
  const id = typeof teams?.currentTeamId === "string" ? teams.currentTeamId : "";
  const name = id ? teams?.teams?.[id]?.name : undefined;
  const team = typeof name === "string" && name !== "" ? name : "_redirect";
  return `/${encodeURIComponent(team)}/pl/${encodeURIComponent(postId)}`;
}

type History = { push(path: string): void };

// Inside the page when Mattermost lends its router; a new tab or window stays the browser's.
function jump(e: React.MouseEvent<HTMLAnchorElement>, path: string): void {
  const history = (window as unknown as { WebappUtils?: { browserHistory?: History } }).WebappUtils?.browserHistory;
  if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  if (history && typeof history.push === "function") {
    e.preventDefault();
    history.push(path);
  }
  if (typeof window.innerWidth === "number" && window.innerWidth < PHONE_WIDTH) closePanel?.();
}

function Item({ s, theme, now }: { s: Session; theme?: Theme; now: number }) {
  const info = statusInfo(s.status);
  const last = s.lines.length > 0 ? s.lines[s.lines.length - 1] : "";
  const path = permalink(sessions.state(), s.post_id);
  return (
    <li
      className="pulseboard-item"
      data-post-id={s.post_id}
      data-session-key={s.session_key}
      data-status={s.status}
      data-tone={info.tone}
      style={toneVariables(theme, info.tone) as React.CSSProperties}
    >
      <div className="pulseboard-head">
        <a className="pulseboard-jump" href={`${basePath(sessions.state())}${path}`} onClick={(e) => jump(e, path)}>
          <span className="pulseboard-key">{s.session_key}</span>
          <span className="pulseboard-sr">, go to its post</span>
        </a>
        <Badge status={s.status} className="pulseboard-item-status" />
        <span className="pulseboard-duration">{formatElapsed(shownElapsed(s, now))}</span>
      </div>
      <div className="pulseboard-item-agent">{s.agent_id || "unknown agent"}</div>
      {last && <div className="pulseboard-last">{last}</div>}
    </li>
  );
}

function List({
  sessions: list,
  label,
  empty,
  className,
  theme,
  now,
}: {
  sessions: Session[];
  label: string;
  empty: string;
  className: string;
  theme?: Theme;
  now: number;
}) {
  const id = React.useId();
  return (
    <section className="pulseboard-group" aria-labelledby={id}>
      <h3 id={id} className="pulseboard-group-head">
        {label}
      </h3>
      {list.length === 0 ? (
        <p className="pulseboard-none">{empty}</p>
      ) : (
        <ul className={`pulseboard-list ${className}`}>
          {list.map((s) => (
            <Item key={s.post_id} s={s} theme={theme} now={now} />
          ))}
        </ul>
      )}
    </section>
  );
}

// The right-hand panel: running sessions first, then the ones that ended recently, failures first.
export function ChannelPanel({ theme }: { theme?: Theme }) {
  const { channelId, view } = useOverview();
  useTick(view.running.length > 0 ? 1000 : 0);
  const now = Date.now();
  return (
    <div className="pulseboard-panel" style={cardVariables(theme) as React.CSSProperties}>
      {channelId ? (
        <>
          <p className="pulseboard-summary" role="status">
            {view.summary}
          </p>
          <List
            sessions={view.running}
            label="Running"
            empty="Nothing is running in this channel."
            className="pulseboard-running"
            theme={theme}
            now={now}
          />
          <List
            sessions={view.ended}
            label="Ended recently"
            empty="No session has ended here lately."
            className="pulseboard-ended"
            theme={theme}
            now={now}
          />
        </>
      ) : (
        <p className="pulseboard-none">Open a channel to see its sessions.</p>
      )}
    </div>
  );
}

// The header button's face, a 24 px disc as Mattermost's app bar draws its icons: how many run,
// and below it on the failure colour how many of the recent ones failed.
const TOP_HALF = "M0 12A12 12 0 0 1 24 12Z";
const BOTTOM_HALF = "M0 12A12 12 0 0 0 24 12Z";

export function HeaderIcon() {
  const { view } = useOverview();
  const ref = React.useRef<SVGSVGElement>(null);
  // Mattermost's app bar puts the icon in a focusable element with a button's role but no keys:
  // Enter and Space press it, as they would a button.
  React.useEffect(() => {
    const host = ref.current?.parentElement?.closest<HTMLElement>('[role="button"]');
    if (!host || host.tagName === "BUTTON") return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.target !== host || (e.key !== "Enter" && e.key !== " ")) return;
      e.preventDefault();
      host.click();
    };
    host.addEventListener("keydown", onKey);
    return () => host.removeEventListener("keydown", onKey);
  }, []);
  const running = view.running.length;
  const failed = view.failed;
  return (
    <svg
      ref={ref}
      className="pulseboard-header-icon"
      role="img"
      aria-label={`Pulse Board: ${view.summary}`}
      data-running={running}
      data-failed={failed}
      width="24"
      height="24"
      viewBox="0 0 24 24"
    >
      {failed > 0 ? (
        <>
          <path d={TOP_HALF} className="pulseboard-disc" data-tone="running" />
          <path d={BOTTOM_HALF} className="pulseboard-disc" data-tone="failure" />
          <text x="12" y="10" className="pulseboard-digits pulseboard-digits-small">
            {count(running)}
          </text>
          <text x="12" y="20.5" className="pulseboard-digits pulseboard-digits-small">
            {count(failed)}
          </text>
        </>
      ) : (
        <>
          <circle cx="12" cy="12" r="12" className="pulseboard-disc" data-tone={running > 0 ? "running" : "idle"} />
          <text x="12" y="16.2" className="pulseboard-digits">
            {count(running)}
          </text>
        </>
      )}
    </svg>
  );
}

// Two digits fit the disc.
function count(n: number): string {
  return n > 99 ? "99+" : String(n);
}

// The button's text where Mattermost shows one (its tooltip, the menu on a phone).
export function HeaderText() {
  const { view } = useOverview();
  return <span className="pulseboard-header-text">{`Pulse Board: ${view.summary}`}</span>;
}
