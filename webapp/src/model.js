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
 * @property {{label: string, url: string}[]} links
 */

/**
 * @typedef {SessionView & {
 *   post_id: string, channel_id: string, create_at: number, seen_at: number,
 *   update_at: number, elapsed_at: number, heard_at: number, final: boolean, live?: boolean,
 *   gone?: boolean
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

// "Maximum status lines" as clients take it when the server does not tell: the newest this many
// lines show, the rest behind "show all".
export const DEFAULT_STATUS_LINES = 30;

export function statusLineLimit(v) {
  return typeof v === "number" && Number.isInteger(v) && v > 0 ? v : DEFAULT_STATUS_LINES;
}

// The lines to show: all of them when asked for or when they fit, else the newest `limit`. The
// record itself is never cut.
export function shownLines(lines, limit, all = false) {
  const list = Array.isArray(lines) ? lines : [];
  const n = statusLineLimit(limit);
  return all || list.length <= n ? list : list.slice(-n);
}

// Whether the session is still under way: its time runs and it may still change.
export function isRunning(s) {
  return !!s && !s.final && statusTone(s.status) === "running";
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

// The elapsed time to show at `now`. While a session runs, it is the larger of what the agent
// reported and the time since it started by the server's clock (the agent's start, else the post's
// creation), so a quiet agent's time still moves, a reload finds the same value and two readers
// agree. A reader's clock ahead of the server's cannot make it negative.
export function shownElapsed(s, now) {
  const ms = Math.max(0, int(s && s.elapsed_ms));
  if (!isRunning(s) || s.gone) return ms;
  const start = shownStart(s);
  if (start > 0) return Math.max(ms, now - start);
  // No start known at all (a listing without posts): count on from when the value came.
  if (s.live && s.elapsed_at > 0) return ms + Math.max(0, now - s.elapsed_at);
  return ms;
}

// When the reader last heard of the session: the latest event, or the post's last edit (each
// snapshot of the plugin edits it).
export function heardAt(s) {
  return Math.max(int(s && s.heard_at), int(s && s.update_at));
}

// A running session with no word for this long reads as quiet.
export const QUIET_MS = 5 * 60 * 1000;

export function isQuiet(s, now) {
  const at = heardAt(s);
  return isRunning(s) && !s.gone && at > 0 && now - at >= QUIET_MS;
}

// "updated 12 min ago": how long since `at`, in the largest whole unit.
export function formatAgo(at, now) {
  if (typeof at !== "number" || !Number.isFinite(at) || at <= 0) return "";
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 10) return "updated just now";
  if (s < 60) return `updated ${s} s ago`;
  if (s < 3600) return `updated ${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `updated ${Math.floor(s / 3600)} h ago`;
  return `updated ${Math.floor(s / 86400)} d ago`;
}

// Whether a post's props say the session finished. Posts written since the plugin marks it say so
// in "finished"; older ones were finished when their "done" came with any of the final values
// (over some transports an empty list arrives as null or not at all, so any one will do).
export function postFinished(props) {
  if (!props || typeof props !== "object") return false;
  if ("finished" in props && props.finished !== null && props.finished !== undefined)
    return props.finished === true;
  return props.status === "done" && ["final_lines", "elapsed_ms", "token_count"].some((k) => k in props);
}

const MAX_LINKS = 5;
const MAX_LABEL = 80;

// Links as the card may show them: http and https only, whatever the server let through, each
// with a label to read.
export function safeLinks(v) {
  if (!Array.isArray(v)) return [];
  const out = [];
  for (const l of v) {
    if (out.length === MAX_LINKS) break;
    if (!l || typeof l !== "object" || typeof l.url !== "string") continue;
    let u;
    try {
      u = new URL(l.url);
    } catch {
      continue;
    }
    if (u.protocol !== "http:" && u.protocol !== "https:") continue;
    const label = typeof l.label === "string" ? l.label.trim().slice(0, MAX_LABEL) : "";
    out.push({ label: label || u.host, url: u.href });
  }
  return out;
}

// A child's key as shown under its parent: "run-1/lint" under "run-1" reads "/lint". Only a cut at
// a separator counts, so "run-10" under "run-1" keeps its whole key.
export function relativeKey(key, parentKey) {
  if (!parentKey || typeof key !== "string" || key.length <= parentKey.length || !key.startsWith(parentKey))
    return key;
  const rest = key.slice(parentKey.length);
  return /^[/.:#_\-\s]/.test(rest) && rest.replace(/^[/.:#_\-\s]+/, "") !== "" ? rest : key;
}

// One formatter for all: toLocaleString sets up a new one per call, which shows with thousands
// of children.
const TOKENS = new Intl.NumberFormat("en-US");

export function formatTokens(n) {
  if (typeof n !== "number" || !Number.isFinite(n)) return "unknown";
  return TOKENS.format(Math.trunc(n));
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
    links: safeLinks(child.links),
  };
}

export class Board {
  constructor({ now = () => Date.now() } = {}) {
    /** @type {Map<string, Session>} post id -> session */
    this.sessions = new Map();
    this.channels = new Map(); // channel id -> display name
    // Posts whose stored record is gone or belongs to a later session: their post alone tells.
    this.gone = new Set();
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
        links: [],
        create_at: 0,
        update_at: 0,
        seen_at: this.now(),
        elapsed_at: 0,
        heard_at: 0,
        final: false,
        gone: this.gone.has(postId),
      };
      this.sessions.set(postId, s);
    }
    if (channelId && !s.channel_id) s.channel_id = channelId;
    if (s.channel_id) this.channel(s.channel_id);
    return s;
  }

  // A session post. Its props hold the opening state, then the plugin's latest snapshot, and once
  // finished the final values, which no earlier live state may override.
  applyPost(post) {
    if (!post || post.type !== POST_TYPE || !post.id) return null;
    if (post.delete_at && post.delete_at > 0) {
      this.sessions.delete(post.id);
      return null;
    }
    const props = post.props && typeof post.props === "object" ? post.props : {};
    const s = this.ensure(post.id, text(post.channel_id));
    s.create_at = int(post.create_at);
    s.update_at = Math.max(int(post.update_at), int(post.edit_at));
    s.session_key = text(props.session_key) || s.session_key;
    s.agent_id = text(props.agent_id) || s.agent_id;
    if (postFinished(props)) {
      s.final = true;
      s.status = text(props.status) || "done";
      s.lines = lines("final_lines" in props ? props.final_lines : props.lines);
      this.takeValues(s, props);
    } else if (!s.final && !s.live) {
      // The opening state or a snapshot: anything live that is already known is newer.
      s.status = text(props.status);
      if ("lines" in props) s.lines = lines(props.lines);
      this.takeValues(s, props);
    }
    return s;
  }

  // The values a snapshot or a finish wrote onto the post, each only when it is there.
  takeValues(s, props) {
    if ("elapsed_ms" in props) s.elapsed_ms = int(props.elapsed_ms);
    if ("token_count" in props) s.token_count = int(props.token_count);
    if (int(props.start_time_ms) > 0) s.start_time_ms = props.start_time_ms;
    if ("children" in props)
      s.children = Array.isArray(props.children) ? props.children.map((c) => childView(c)) : [];
    if ("links" in props) s.links = safeLinks(props.links);
  }

  // A record of the live listing or the data of an update event: the full live state.
  applyLive(rec, channelId) {
    if (!rec || typeof rec !== "object" || !text(rec.post_id)) return null;
    const s = this.ensure(rec.post_id, channelId || text(rec.channel_id));
    const status = text(rec.status);
    // Once the post says the session is finished, only its last announcement can add to it.
    if (s.final && status !== "done") return s;
    s.live = true;
    s.gone = false;
    this.gone.delete(s.post_id);
    if (text(rec.session_key)) s.session_key = rec.session_key;
    if (text(rec.agent_id)) s.agent_id = rec.agent_id;
    s.status = status;
    s.lines = lines(rec.lines);
    s.elapsed_ms = int(rec.elapsed_ms);
    s.elapsed_at = this.now();
    s.token_count = int(rec.token_count);
    if (int(rec.start_time_ms) > 0) s.start_time_ms = rec.start_time_ms;
    s.children = Array.isArray(rec.children) ? rec.children.map((c) => childView(c)) : [];
    s.links = safeLinks(rec.links);
    if (status === "done") s.final = true;
    return s;
  }

  // One WebSocket message; returns the session it changed, or null.
  applyEvent(msg) {
    if (!msg || msg.event !== EVENT_NAME || !msg.data) return null;
    const channelId = msg.broadcast && text(msg.broadcast.channel_id);
    const s = this.applyLive(msg.data, channelId);
    // Only an event is word from the agent; a read may find a record nobody touched for hours.
    if (s) s.heard_at = this.now();
    return s;
  }

  // Forgets one session's live state, so its post alone tells its state from then on (its stored
  // record is gone); its time no longer runs, since nothing will ever stop it.
  forget(postId) {
    this.sessions.delete(postId);
    this.gone.add(postId);
  }

  // Drops what a full re-read no longer shows, so a session removed while offline goes away.
  retainOnly(postIds) {
    for (const id of [...this.sessions.keys()]) if (!postIds.has(id)) this.sessions.delete(id);
    for (const id of [...this.gone]) if (!postIds.has(id)) this.gone.delete(id);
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
