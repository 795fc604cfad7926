// The host's REST answers and its WebSocket, as the board uses them. The secret travels only in
// the X-Pulseboard-Secret header and in the WebSocket's first message, never in a URL.

import { PLUGIN_ID, POST_TYPE, backoffDelay } from "./model.js";

export const PLUGIN_PREFIX = `/plugins/${PLUGIN_ID}`;
const PER_PAGE = 200;
// A bound on what one re-read fetches, so a huge channel cannot stall the page.
const MAX_PAGES = 25;

export class Unauthorized extends Error {
  constructor() {
    super("The secret was not accepted");
    this.name = "Unauthorized";
  }
}

// A 404: the thing asked for is not there.
export class NotFound extends Error {
  constructor(message) {
    super(message);
    this.name = "NotFound";
  }
}

export class Api {
  constructor(secret, base = "") {
    this.secret = secret;
    this.base = base;
  }

  async get(path) {
    let res;
    try {
      res = await fetch(this.base + path, {
        // The plugin's own header, which the host takes on its own routes too.
        headers: { "X-Pulseboard-Secret": this.secret, Accept: "application/json" },
        cache: "no-store",
        credentials: "omit",
      });
    } catch (e) {
      throw new Error(`Cannot reach the server (${e.message})`);
    }
    if (res.status === 401) throw new Unauthorized();
    const body = await res.text();
    if (!res.ok) {
      let detail = body.trim();
      try {
        const j = JSON.parse(body);
        detail = j.message || j.error || detail;
      } catch {
        // not JSON: the text itself says what went wrong
      }
      const message = `${path} answered ${res.status}${detail ? `: ${detail}` : ""}`;
      throw res.status === 404 ? new NotFound(message) : new Error(message);
    }
    try {
      return JSON.parse(body);
    } catch {
      throw new Error(`${path} did not answer JSON`);
    }
  }

  async channels() {
    const out = [];
    for (let page = 0; page < MAX_PAGES; page++) {
      const list = await this.get(`/api/v4/channels?page=${page}&per_page=${PER_PAGE}`);
      if (!Array.isArray(list)) break;
      out.push(...list);
      if (list.length < PER_PAGE) break;
    }
    return out;
  }

  // Every session post of a channel.
  async sessionPosts(channelId) {
    const out = [];
    const id = encodeURIComponent(channelId);
    for (let page = 0; page < MAX_PAGES; page++) {
      const list = await this.get(`/api/v4/channels/${id}/posts?page=${page}&per_page=${PER_PAGE}`);
      const order = Array.isArray(list?.order) ? list.order : [];
      for (const pid of order) {
        const p = list.posts?.[pid];
        if (p && p.type === POST_TYPE) out.push(p);
      }
      if (!list?.has_next || order.length === 0) break;
    }
    return out;
  }

  post(postId) {
    return this.get(`/api/v4/posts/${encodeURIComponent(postId)}`);
  }

  // The stored record of one session, or null when none is stored under the key.
  async session(sessionKey) {
    try {
      return await this.get(`${PLUGIN_PREFIX}/api/v1/sessions/${encodeURIComponent(sessionKey)}`);
    } catch (e) {
      if (e instanceof NotFound) return null;
      throw e;
    }
  }

  // What the settings ask of boards: how many newest status lines a session shows.
  async display() {
    const d = await this.get(`${PLUGIN_PREFIX}/api/v1/display`);
    return d && typeof d === "object" ? d : {};
  }

  async activeSessions() {
    const list = await this.get(`${PLUGIN_PREFIX}/api/v1/sessions`);
    return Array.isArray(list) ? list : [];
  }
}

// One WebSocket to the host that keeps itself connected: it authenticates with the challenge
// the host expects, hands every event on, and reconnects with backoff when the link drops.
export class LiveSocket {
  constructor({ url, secret, onEvent, onReady, onState, onRejected }) {
    this.url = url;
    this.secret = secret;
    this.onEvent = onEvent;
    this.onReady = onReady;
    this.onState = onState;
    this.onRejected = onRejected;
    this.attempt = 0;
    this.ws = null;
    this.timer = null;
    this.stopped = false;
    this.lastSeq = null;
  }

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onclose = null;
      ws.close();
    }
  }

  connect() {
    if (this.stopped) return;
    this.onState?.({ state: "connecting" });
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.retry();
      return;
    }
    this.ws = ws;
    let authed = false;
    ws.onopen = () => {
      ws.send(
        JSON.stringify({ seq: 1, action: "authentication_challenge", data: { token: this.secret } }),
      );
    };
    ws.onmessage = (m) => {
      let msg;
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      if (!authed) {
        if (msg.seq_reply === 1) {
          if (msg.status !== "OK") return;
          authed = true;
          this.attempt = 0;
          this.lastSeq = null;
          this.onState?.({ state: "live" });
          this.onReady?.();
        }
        return;
      }
      if (typeof msg.event !== "string") return;
      // A gap in the numbering means events were lost on the way: re-read to catch up.
      const gap = typeof msg.seq === "number" && this.lastSeq !== null && msg.seq !== this.lastSeq + 1;
      if (typeof msg.seq === "number") this.lastSeq = msg.seq;
      if (gap) this.onReady?.();
      this.onEvent?.(msg);
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      // Closed before the challenge was answered, with a policy close: the secret was refused.
      if (!authed && ev.code === 1008) {
        this.onRejected?.();
      }
      this.retry();
    };
    ws.onerror = () => {
      // onclose follows and decides what to do
    };
  }

  retry() {
    if (this.stopped) return;
    const delay = backoffDelay(this.attempt++);
    this.onState?.({ state: "offline", retryInMs: delay });
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.connect(), delay);
  }

  // Reconnect now rather than after the backoff (the page came back into view, the network came
  // back).
  nudge() {
    if (this.stopped || this.ws) return;
    clearTimeout(this.timer);
    this.connect();
  }
}
