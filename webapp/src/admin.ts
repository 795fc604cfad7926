// What the System Console page does, apart from how it looks: the admin routes, as the signed-in
// admin, what a health answer means, and the lines an agent's owner copies.

import { PLUGIN_ID } from "./model.js";

export type AgentToken = {
  id: string;
  name: string;
  channel_ids: string[] | null;
  member_channels: boolean;
  allow_direct: boolean;
  created_at: number;
  last_used_at: number;
};

// Only in the answer to the creation: the token itself, never shown again.
export type MadeToken = AgentToken & { token: string };

export type TokenRequest = {
  name: string;
  channel_ids: string[];
  member_channels: boolean;
  allow_direct: boolean;
};

export type Result<T> = { ok: true; value: T } | { ok: false; message: string };

export function apiRoot(base: string): string {
  return `${base}/plugins/${PLUGIN_ID}/api/v1`;
}

// Mattermost's double-submit cookie, when the page has one; X-Requested-With alone also passes
// the server's check for a cookie session.
function csrfToken(): string {
  if (typeof document === "undefined" || typeof document.cookie !== "string") return "";
  const m = /(?:^|;\s*)MMCSRF=([^;]*)/.exec(document.cookie);
  return m ? decodeURIComponent(m[1]) : "";
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// One call to an admin route with the admin's own session. Never throws: a refusal carries the
// server's own words.
async function call(base: string, method: string, path: string, body?: unknown): Promise<Result<unknown>> {
  const headers: Record<string, string> = { Accept: "application/json", "X-Requested-With": "XMLHttpRequest" };
  const csrf = csrfToken();
  if (csrf) headers["X-CSRF-Token"] = csrf;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res: Response;
  try {
    res = await fetch(apiRoot(base) + path, {
      method,
      credentials: "same-origin",
      cache: "no-store",
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    return { ok: false, message: `cannot reach the server (${errorText(e)})` };
  }
  let text = "";
  try {
    text = await res.text();
  } catch (e) {
    return { ok: false, message: `reading the answer failed (${errorText(e)})` };
  }
  let json: unknown = undefined;
  try {
    json = text === "" ? null : JSON.parse(text);
  } catch {
    json = undefined;
  }
  if (!res.ok) {
    const detail = json && typeof json === "object" ? (json as { error?: unknown }).error : undefined;
    if (res.status === 403) return { ok: false, message: "only a system admin may manage agent tokens" };
    return {
      ok: false,
      message: `the server answered ${res.status}${typeof detail === "string" && detail ? `: ${detail}` : ""}`,
    };
  }
  if (json === undefined) return { ok: false, message: "the server's answer is not JSON" };
  return { ok: true, value: json };
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function asToken(v: unknown): AgentToken | null {
  if (!isObject(v) || typeof v.id !== "string" || v.id === "") return null;
  const ids = Array.isArray(v.channel_ids) ? v.channel_ids.filter((c): c is string => typeof c === "string") : null;
  const num = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? x : 0);
  return {
    id: v.id,
    name: typeof v.name === "string" ? v.name : "",
    channel_ids: ids,
    member_channels: v.member_channels === true,
    allow_direct: v.allow_direct === true,
    created_at: num(v.created_at),
    last_used_at: num(v.last_used_at),
  };
}

export async function listTokens(base: string): Promise<Result<AgentToken[]>> {
  const r = await call(base, "GET", "/admin/tokens");
  if (!r.ok) return r;
  if (r.value === null) return { ok: true, value: [] };
  if (!Array.isArray(r.value)) return { ok: false, message: "the server's answer is not a list of tokens" };
  const list = r.value.map(asToken).filter((t): t is AgentToken => t !== null);
  list.sort((a, b) => b.created_at - a.created_at || a.name.localeCompare(b.name));
  return { ok: true, value: list };
}

export async function makeToken(base: string, req: TokenRequest): Promise<Result<MadeToken>> {
  const r = await call(base, "POST", "/admin/tokens", req);
  if (!r.ok) return r;
  const t = asToken(r.value);
  const secret = isObject(r.value) ? r.value.token : undefined;
  if (!t || typeof secret !== "string" || secret === "")
    return { ok: false, message: "the server's answer holds no token" };
  return { ok: true, value: { ...t, token: secret } };
}

export async function revokeToken(base: string, id: string): Promise<Result<null>> {
  const r = await call(base, "DELETE", `/admin/tokens/${encodeURIComponent(id)}`);
  return r.ok ? { ok: true, value: null } : r;
}

export type ActiveSession = { session_key: string; agent_id: string; channel_id: string; status: string };

export async function listActiveSessions(base: string): Promise<Result<ActiveSession[]>> {
  const r = await call(base, "GET", "/admin/sessions");
  if (!r.ok) return r;
  if (r.value === null) return { ok: true, value: [] };
  if (!Array.isArray(r.value)) return { ok: false, message: "the server's answer is not a list of sessions" };
  const str = (x: unknown) => (typeof x === "string" ? x : "");
  return {
    ok: true,
    value: r.value.filter(isObject).map((s) => ({
      session_key: str(s.session_key),
      agent_id: str(s.agent_id),
      channel_id: str(s.channel_id),
      status: str(s.status),
    })),
  };
}

export type AgentGroup = { agent: string; sessions: ActiveSession[] };

// Active sessions per agent, the busiest agent first; an agent that gave no id is "unknown".
export function byAgent(list: ActiveSession[]): AgentGroup[] {
  const groups = new Map<string, ActiveSession[]>();
  for (const s of list) {
    const agent = s.agent_id || "unknown";
    let g = groups.get(agent);
    if (!g) groups.set(agent, (g = []));
    g.push(s);
  }
  return [...groups]
    .map(([agent, sessions]) => ({
      agent,
      sessions: sessions.sort((a, b) => a.session_key.localeCompare(b.session_key)),
    }))
    .sort((a, b) => b.sessions.length - a.sessions.length || a.agent.localeCompare(b.agent));
}

// Channel ids as an admin pastes them: separated by commas, spaces or lines, each once.
export function parseChannelIds(text: string): { ids: string[]; bad: string[] } {
  const ids: string[] = [];
  const bad: string[] = [];
  for (const part of text.split(/[\s,;]+/)) {
    if (part === "") continue;
    // Mattermost's ids: 26 lower-case letters and digits.
    if (!/^[a-z0-9]{26}$/.test(part)) bad.push(part);
    else if (!ids.includes(part)) ids.push(part);
  }
  return { ids, bad };
}

// The form's fields as the request to make a token, or what is wrong with them.
export function tokenRequest(form: {
  name: string;
  scope: "listed" | "member";
  channels: string;
  allowDirect: boolean;
}): Result<TokenRequest> {
  const name = form.name.trim();
  if (name === "") return { ok: false, message: "Give the token a name, such as the agent that will use it." };
  if (form.scope === "member")
    return { ok: true, value: { name, channel_ids: [], member_channels: true, allow_direct: form.allowDirect } };
  const { ids, bad } = parseChannelIds(form.channels);
  if (bad.length > 0)
    return {
      ok: false,
      message: `Not a channel id: ${bad.slice(0, 3).join(", ")}${bad.length > 3 ? ", ..." : ""}. A channel id is 26 letters and digits (the channel's "View Info" shows it).`,
    };
  if (ids.length === 0)
    return { ok: false, message: 'List at least one channel id, or choose "any channel the bot is a member of".' };
  return { ok: true, value: { name, channel_ids: ids, member_channels: false, allow_direct: form.allowDirect } };
}

export type HealthAnswer =
  | { kind: "status"; status: number; body: unknown }
  | { kind: "unreachable"; message: string };

// The health route as an agent would call it: with the credential alone, no cookie.
export async function checkHealth(base: string, credential: string): Promise<HealthAnswer> {
  let res: Response;
  try {
    res = await fetch(`${apiRoot(base)}/health`, {
      method: "GET",
      credentials: "omit",
      cache: "no-store",
      headers: { Accept: "application/json", "X-Pulseboard-Secret": credential },
    });
  } catch (e) {
    return { kind: "unreachable", message: errorText(e) };
  }
  let body: unknown = null;
  try {
    body = JSON.parse(await res.text());
  } catch {
    body = null;
  }
  return { kind: "status", status: res.status, body };
}

// What a health answer means for the person who pressed "Test".
export function healthMeaning(a: HealthAnswer): { ok: boolean; text: string } {
  if (a.kind === "unreachable")
    return { ok: false, text: `The server could not be reached (${a.message}). Check the connection and try again.` };
  const body = isObject(a.body) ? a.body : {};
  const detail = typeof body.error === "string" && body.error ? ` The server says: ${body.error}` : "";
  switch (a.status) {
    case 200: {
      const n = typeof body.active_sessions === "number" ? body.active_sessions : 0;
      return {
        ok: true,
        text: `It works: the server took this credential. ${n === 1 ? "1 session is" : `${n} sessions are`} active.`,
      };
    }
    case 401:
      return { ok: false, text: "Refused: this credential is wrong, or it was revoked. Agents using it are refused too." };
    case 403:
      return { ok: false, text: `Refused (403): the credential is known but may not do this.${detail}` };
    case 404:
      return { ok: false, text: "Not found (404): the plugin is not running. Enable it under Plugin Management." };
    case 503:
      return {
        ok: false,
        text: `The credential works, but the plugin cannot read its store (503): sessions can be neither read nor saved.${detail}`,
      };
    default:
      return { ok: false, text: `The server answered ${a.status}.${detail}` };
  }
}

// Single quotes for a POSIX shell, so a URL or name goes in whole.
export function shellQuote(s: string): string {
  return /^[A-Za-z0-9_./:@%+=,-]+$/.test(s) ? s : `'${s.replace(/'/g, `'\\''`)}'`;
}

// The lines an agent's owner runs, built from the server's Site URL. The credential stays in
// PULSEBOARD_SECRET: on a command line it would show in the process list and the shell history.
export function agentLines(siteUrl: string, channelId: string): { curl: string; client: string } {
  const site = siteUrl.replace(/\/+$/, "");
  const channel = channelId || "CHANNEL_ID";
  return {
    curl: `curl -H "X-Pulseboard-Secret: $PULSEBOARD_SECRET" ${shellQuote(`${site}/plugins/${PLUGIN_ID}/api/v1/health`)}`,
    client: `PULSEBOARD_URL=${shellQuote(site)} PULSEBOARD_CHANNEL=${shellQuote(channel)} pulseboard run -- make test`,
  };
}

// The server's address as agents reach it: the Site URL the admin set (the console's config, else
// the client config in the web app's store), else this page's own.
export function siteUrlOf(config: unknown, base: string, state?: unknown): string {
  const c = config as { ServiceSettings?: { SiteURL?: unknown } } | undefined;
  const s = state as { entities?: { general?: { config?: { SiteURL?: unknown } } } } | undefined;
  for (const url of [c?.ServiceSettings?.SiteURL, s?.entities?.general?.config?.SiteURL])
    if (typeof url === "string" && /^https?:\/\//i.test(url.trim())) return url.trim().replace(/\/+$/, "");
  if (typeof location !== "undefined" && location.origin) return location.origin + base;
  return base;
}

// What the list says of a token's channels.
export function channelsText(t: AgentToken): string {
  const parts: string[] = [];
  if (t.member_channels) parts.push("any channel the bot is a member of");
  if (t.channel_ids && t.channel_ids.length > 0) parts.push(t.channel_ids.join(", "));
  if (parts.length === 0) parts.push("no channel");
  if (t.allow_direct) parts.push("direct and group messages too");
  return parts.join("; ");
}
