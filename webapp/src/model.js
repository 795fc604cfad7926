// What a page knows about sessions, kept apart from any page so it can be tested without one. The
// stand-alone board and the Mattermost web app card both use it, so both merge and show sessions
// by the same rules. Three sources feed it: the session posts (state at opening and at finish),
// stored records (the live listing, or one session read by its key) and the WebSocket events
// (every change as it happens).

/**
 * @typedef {object} SessionView
 * @property {string} session_key
 * @property {string} agent_id
 * @property {string} status
 * @property {string[]} lines
 * @property {number} elapsed_ms
 * @property {number} token_count
 * @property {number} start_time_ms
 * @property {SessionView[]} children
 */

/**
 * @typedef {SessionView & {
 *   post_id: string, channel_id: string, create_at: number, seen_at: number,
 *   elapsed_at: number, final: boolean, live?: boolean
 * }} Session
 */

// The plugin's id as the build states it (PULSEBOARD_PLUGIN_ID): pages load this file as it is,
// unbundled, so it is written out here, and the build refuses to configure when the two differ.
export const PLUGIN_ID = "com.ferncove.pulseboard";
export const POST_TYPE = "custom_pulseboard";
export const EVENT_NAME = `custom_${PLUGIN_ID}_update`;

// The one table of what a status word means, for the card and the board alike. Agents send free
// text, so words are matched without regard to case or surrounding space; anything else is
// neutral. The word itself is always shown as sent.
const TONE_WORDS = {
  success: ["done", "success", "succeeded", "passed", "completed", "ok"],
  failure: ["failed", "failure", "error", "errored", "crashed", "timeout", "timed out", "aborted"],
  warning: ["interrupted", "cancelled", "canceled", "stale"],
  running: ["active", "running", "in progress"],
};
const TONE_OF = new Map(Object.entries(TONE_WORDS).flatMap(([tone, words]) => words.map((w) => [w, tone])));
export const TONES = ["success", "failure", "warning", "running", "neutral"];

// A glyph beside the word, so the outcome reads without colour too.
const GLYPHS = { success: "\u2713", failure: "\u2715", warning: "!", running: "", neutral: "" };

// "In_Progress" and "timed-out" are the same words as "in progress" and "timed out".
function normalStatus(status) {
  return status.trim().toLowerCase().replace(/[\s_-]+/g, " ");
}

export function statusTone(status) {
  return (typeof status === "string" && TONE_OF.get(normalStatus(status))) || "neutral";
}

// The tone that picks the colour, the glyph and the word shown beside them; colour is never the
// only cue.
export function statusInfo(status) {
  const text = typeof status === "string" ? status : "";
  const tone = statusTone(text);
  return { tone, word: text.trim() === "" ? "no status" : text, glyph: GLYPHS[tone] };
}

// Elapsed time the way a person says it: the two largest units that matter.
export function formatElapsed(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return "unknown";
  if (ms < 1000) return `${Math.floor(ms)} ms`;
  const totalSeconds = Math.floor(ms / 1000);
  if (totalSeconds < 60) {
    // Cut, never rounded: 59.9 s must not read as a minute.
    if (totalSeconds >= 10) return `${totalSeconds} s`;
    return `${(Math.floor(ms / 100) / 10).toFixed(1)} s`;
  }
  const days = Math.floor(totalSeconds / 86400);
  const hours = Math.floor((totalSeconds % 86400) / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  if (days > 0) return `${days} d ${hours} h`;
  if (hours > 0) return `${hours} h ${minutes} min`;
  return `${minutes} min ${seconds} s`;
}

// The elapsed time to show at `now`: while a session is active it keeps running from the last
// value the agent reported, counted from when that value arrived.
export function shownElapsed(s, now) {
  const ms = int(s && s.elapsed_ms);
  if (!s || s.status !== "active" || !s.live || !(s.elapsed_at > 0)) return ms;
  return ms + Math.max(0, now - s.elapsed_at);
}

export function formatTokens(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return "unknown";
  return Math.trunc(n).toLocaleString("en-US");
}

function pad(n) {
  return String(n).padStart(2, "0");
}

// Local time, with the date, as "2026-12-22 04:30:12"; empty when no time is known.
export function formatTime(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "";
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return "";
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
  );
}

// Date and time in the reader's own locale and time zone; a locale or zone this browser does not
// know falls back to its defaults rather than showing nothing.
export function formatStart(ms, { locale, timeZone } = {}) {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "";
  const opts = { dateStyle: "medium", timeStyle: "medium" };
  for (const [loc, zone] of [
    [locale, timeZone],
    [undefined, timeZone],
    [undefined, undefined],
  ]) {
    try {
      return new Intl.DateTimeFormat(loc || undefined, zone ? { ...opts, timeZone: zone } : opts).format(ms);
    } catch {
      // an unknown locale or zone: try the next plainer form
    }
  }
  return "";
}

function text(v) {
  return typeof v === "string" ? v : "";
}

function int(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function lines(v) {
  return Array.isArray(v) ? v.map((l) => (typeof l === "string" ? l : "")) : [];
}

// A child as the board shows it; the same fields as a top-level session, recursively.
export function childView(c, depth = 0) {
  const child = c && typeof c === "object" ? c : {};
  // Deeply nested children are cut off rather than letting one record exhaust the page.
  const kids = depth < 32 && Array.isArray(child.children) ? child.children : [];
  return {
    session_key: text(child.session_key),
    agent_id: text(child.agent_id),
    status: text(child.status),
    lines: lines(child.lines),
    elapsed_ms: int(child.elapsed_ms),
    token_count: int(child.token_count),
    start_time_ms: int(child.start_time_ms),
    children: kids.map((k) => childView(k, depth + 1)),
  };
}

export class Board {
  constructor({ now = () => Date.now() } = {}) {
    /** @type {Map<string, Session>} post id -> session */
    this.sessions = new Map();
    this.channels = new Map(); // channel id -> display name
    this.now = now;
  }

  channel(id, name) {
    if (!id) return;
    if (name || !this.channels.has(id)) this.channels.set(id, name || this.channels.get(id) || id);
  }

  ensure(postId, channelId) {
    let s = this.sessions.get(postId);
    if (!s) {
      s = {
        post_id: postId,
        channel_id: channelId || "",
        session_key: "",
        agent_id: "",
        status: "",
        lines: [],
        elapsed_ms: 0,
        token_count: 0,
        start_time_ms: 0,
        children: [],
        create_at: 0,
        seen_at: this.now(),
        elapsed_at: 0,
        final: false,
      };
      this.sessions.set(postId, s);
    }
    if (channelId && !s.channel_id) s.channel_id = channelId;
    if (s.channel_id) this.channel(s.channel_id);
    return s;
  }

  // A session post: its props hold the opening state, and once finished the final values, which
  // no earlier live state may override.
  applyPost(post) {
    if (!post || post.type !== POST_TYPE || !post.id) return null;
    if (post.delete_at && post.delete_at > 0) {
      this.sessions.delete(post.id);
      return null;
    }
    const props = post.props && typeof post.props === "object" ? post.props : {};
    const s = this.ensure(post.id, text(post.channel_id));
    s.create_at = int(post.create_at);
    s.session_key = text(props.session_key) || s.session_key;
    s.agent_id = text(props.agent_id) || s.agent_id;
    // A finish adds its values together; over some transports an empty list arrives as null or
    // not at all, so any one of them marks the post as finished.
    const finished =
      props.status === "done" && ["final_lines", "elapsed_ms", "token_count"].some((k) => k in props);
    if (finished) {
      s.final = true;
      s.status = "done";
      s.lines = lines(props.final_lines);
      s.elapsed_ms = int(props.elapsed_ms);
      s.token_count = int(props.token_count);
    } else if (!s.final && !s.live) {
      // Only the opening state: anything live that is already known is newer.
      s.status = text(props.status);
    }
    return s;
  }

  // A record of the live listing or the data of an update event: the full live state.
  applyLive(rec, channelId) {
    if (!rec || typeof rec !== "object" || !text(rec.post_id)) return null;
    const s = this.ensure(rec.post_id, channelId || text(rec.channel_id));
    const status = text(rec.status);
    // Once the post says the session is finished, only its last announcement can add to it.
    if (s.final && status !== "done") return s;
    s.live = true;
    if (text(rec.session_key)) s.session_key = rec.session_key;
    if (text(rec.agent_id)) s.agent_id = rec.agent_id;
    s.status = status;
    s.lines = lines(rec.lines);
    s.elapsed_ms = int(rec.elapsed_ms);
    s.elapsed_at = this.now();
    s.token_count = int(rec.token_count);
    if (int(rec.start_time_ms) > 0) s.start_time_ms = rec.start_time_ms;
    s.children = Array.isArray(rec.children) ? rec.children.map((c) => childView(c)) : [];
    if (status === "done") s.final = true;
    return s;
  }

  // One WebSocket message; returns the session it changed, or null.
  applyEvent(msg) {
    if (!msg || msg.event !== EVENT_NAME || !msg.data) return null;
    const channelId = msg.broadcast && text(msg.broadcast.channel_id);
    return this.applyLive(msg.data, channelId);
  }

  // Forgets one session, so its post alone tells its state from then on (its stored record is
  // gone).
  forget(postId) {
    this.sessions.delete(postId);
  }

  // Drops what a full re-read no longer shows, so a session removed while offline goes away.
  retainOnly(postIds) {
    for (const id of [...this.sessions.keys()]) if (!postIds.has(id)) this.sessions.delete(id);
  }

  // Channels in name order, each with its sessions newest first.
  grouped() {
    const byChannel = new Map();
    for (const s of this.sessions.values()) {
      if (!s.channel_id) continue;
      if (!byChannel.has(s.channel_id)) byChannel.set(s.channel_id, []);
      byChannel.get(s.channel_id).push(s);
    }
    const out = [];
    for (const [id, list] of byChannel) {
      list.sort((a, b) => startedAt(b) - startedAt(a) || (a.post_id < b.post_id ? 1 : -1));
      out.push({ id, name: this.channels.get(id) || id, sessions: list });
    }
    out.sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
    return out;
  }
}

// When the session began, for ordering: the post's time, else when the board first saw it.
export function startedAt(s) {
  return s.create_at || s.seen_at || 0;
}

// The start time a card shows: the agent's own when it gave one, else the post's.
export function shownStart(s) {
  return s.start_time_ms > 0 ? s.start_time_ms : s.create_at;
}

// Delay before reconnect attempt `n` (from 0): doubling from 1 s up to 30 s, with jitter so a
// restarted host is not hit by every tab at once.
export function backoffDelay(n, random = Math.random) {
  const base = Math.min(30000, 1000 * 2 ** Math.min(n, 5));
  return Math.round(base * (0.75 + 0.5 * random()));
}
