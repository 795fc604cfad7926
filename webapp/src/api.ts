// Reading stored sessions from the plugin's own routes, as the signed-in user: one session by its
// key, or a channel's active sessions at once.

import { PLUGIN_ID } from "./model.js";

export type ReadResult =
  | { kind: "record"; record: Record<string, unknown> }
  | { kind: "missing" }
  | { kind: "failed"; message: string };

type AnyState = { entities?: { general?: { config?: { SiteURL?: unknown } } } };

// The server's subpath ("" at the root, "/chat" under one): the page tells it as window.basename;
// the site URL in the store tells it too.
export function basePath(state: unknown): string {
  const fromPage = (window as unknown as { basename?: unknown }).basename;
  if (typeof fromPage === "string") return trimSlash(fromPage);
  const url = (state as AnyState | undefined)?.entities?.general?.config?.SiteURL;
  if (typeof url === "string" && url !== "") {
    try {
      return trimSlash(new URL(url).pathname);
    } catch {
      // not a URL: the root then
    }
  }
  return "";
}

function trimSlash(path: string): string {
  return path.replace(/\/+$/, "");
}

export function sessionUrl(base: string, sessionKey: string): string {
  return `${base}/plugins/${PLUGIN_ID}/api/v1/sessions/${encodeURIComponent(sessionKey)}`;
}

// The stored record under the key, "missing" when there is none the user may see, or why the
// read failed. Never throws.
export async function readSession(
  base: string,
  sessionKey: string,
  signal?: AbortSignal,
): Promise<ReadResult> {
  const got = await getJson(sessionUrl(base, sessionKey), signal);
  if (got.kind === "failed") return got;
  if (got.kind === "missing") return got;
  if (!got.json || typeof got.json !== "object" || Array.isArray(got.json)) {
    return { kind: "failed", message: "the server's answer is not a session record" };
  }
  return { kind: "record", record: got.json as Record<string, unknown> };
}

type Got = { kind: "json"; json: unknown } | { kind: "missing" } | { kind: "failed"; message: string };

async function getJson(url: string, signal?: AbortSignal): Promise<Got> {
  let res: Response;
  try {
    res = await fetch(url, {
      method: "GET",
      credentials: "same-origin",
      cache: "no-store",
      headers: { Accept: "application/json", "X-Requested-With": "XMLHttpRequest" },
      signal,
    });
  } catch (e) {
    return { kind: "failed", message: `cannot reach the server (${errorText(e)})` };
  }
  if (res.status === 404) return { kind: "missing" };
  let body = "";
  try {
    body = await res.text();
  } catch (e) {
    return { kind: "failed", message: `reading the answer failed (${errorText(e)})` };
  }
  let json: unknown = undefined;
  try {
    json = JSON.parse(body);
  } catch {
    json = undefined;
  }
  if (!res.ok) {
    const detail = json && typeof json === "object" ? (json as { error?: unknown }).error : undefined;
    return {
      kind: "failed",
      message: `the server answered ${res.status}${typeof detail === "string" ? `: ${detail}` : ""}`,
    };
  }
  if (json === undefined) return { kind: "failed", message: "the server's answer is not JSON" };
  return { kind: "json", json };
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function channelSessionsUrl(base: string, channelId: string): string {
  return `${base}/plugins/${PLUGIN_ID}/api/v1/channels/${encodeURIComponent(channelId)}/sessions`;
}

export type ChannelReadResult =
  | { kind: "records"; records: Record<string, unknown>[] }
  | { kind: "failed"; message: string };

// The channel's active sessions in one answer (null when there are none). Never throws.
export async function readChannelSessions(
  base: string,
  channelId: string,
  signal?: AbortSignal,
): Promise<ChannelReadResult> {
  const got = await getJson(channelSessionsUrl(base, channelId), signal);
  if (got.kind === "missing") return { kind: "failed", message: "the server answered 404" };
  if (got.kind === "failed") return got;
  if (got.json === null) return { kind: "records", records: [] };
  if (!Array.isArray(got.json)) return { kind: "failed", message: "the server's answer is not a list of sessions" };
  return {
    kind: "records",
    records: got.json.filter((r): r is Record<string, unknown> => !!r && typeof r === "object" && !Array.isArray(r)),
  };
}

export function displayUrl(base: string): string {
  return `${base}/plugins/${PLUGIN_ID}/api/v1/display`;
}

// How many newest status lines a card shows, as the settings say; null when that cannot be
// read (the caller then keeps its default). Never throws.
export async function readDisplayLines(base: string, signal?: AbortSignal): Promise<number | null> {
  const got = await getJson(displayUrl(base), signal);
  if (got.kind !== "json" || !got.json || typeof got.json !== "object") return null;
  const n = (got.json as { max_status_lines?: unknown }).max_status_lines;
  return typeof n === "number" && Number.isInteger(n) && n > 0 ? n : null;
}
