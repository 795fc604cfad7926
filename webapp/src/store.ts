// The one place the web app keeps sessions: the shared model fed by the posts on screen, the live
// events and one read of the stored record per post. Cards subscribe to their own post id, so an
// event re-renders only the card it concerns, in place.

import { readSession, basePath } from "./api";
import { Board, postFinished } from "./model.js";
import type { Session } from "./model.js";

export type Post = {
  id: string;
  type?: string;
  channel_id?: string;
  create_at?: number;
  update_at?: number;
  edit_at?: number;
  delete_at?: number;
  props?: Record<string, unknown> | null;
};

type Read = { generation: number; events: number; abort: AbortController; settled: boolean };

type ReduxStore = { getState(): unknown; subscribe?(listener: () => void): () => void };

type WebSocketState = { websocket?: { connected?: unknown; lastConnectAt?: unknown; lastDisconnectAt?: unknown } };

// Whether Mattermost's web app has lost its websocket. Its state says "not connected" before the
// first connect too; only a link that was up (or that dropped) counts, so a page that is still
// loading does not flash as stale.
export function websocketDown(state: unknown): boolean {
  const ws = (state as WebSocketState | undefined)?.websocket;
  if (!ws || typeof ws !== "object" || ws.connected !== false) return false;
  const seen = (v: unknown) => typeof v === "number" && v > 0;
  return seen(ws.lastConnectAt) || seen(ws.lastDisconnectAt);
}

export class SessionStore {
  private board = new Board({ now: () => Date.now() });
  private versions = new Map<string, number>();
  private listeners = new Map<string, Set<() => void>>();
  private reads = new Map<string, Read>();
  private failures = new Map<string, string>();
  // Events seen per post; a read that an event overtook is older than what the card shows.
  private events = new Map<string, number>();
  private onScreen = new Map<string, { post: Post; count: number }>();
  // Raised by a reconnect: every read from before it is stale.
  private generation = 0;
  private getState: () => unknown = () => undefined;
  private unsubscribe: (() => void) | null = null;
  private offline = false;
  // Cards that may be out of date since the link went down, each with the generation of reads
  // that can bring it up to date: one sent after the link dropped.
  private staleSince = new Map<string, number>();

  attach(store: ReduxStore | null): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.getState = store ? () => store.getState() : () => undefined;
    this.offline = false;
    if (store?.subscribe) {
      this.unsubscribe = store.subscribe(() => this.watchLink());
      this.watchLink();
    }
  }

  private watchLink(): void {
    const down = websocketDown(this.getState());
    if (down === this.offline) return;
    this.offline = down;
    if (down) {
      // Reads sent before the drop may miss what came after it.
      this.generation++;
      for (const [id, { post }] of this.onScreen)
        if (!postFinished(post.props)) this.staleSince.set(id, this.generation);
    }
    for (const id of [...this.listeners.keys()]) this.changed(id);
  }

  // While the link is down, or after it until the card's re-read settles: events may be lost.
  stale(postId: string): boolean {
    if (this.staleSince.has(postId)) return true;
    const entry = this.onScreen.get(postId);
    return this.offline && !!entry && !postFinished(entry.post.props);
  }

  // Whether the card's read is still on the way; the card keeps its height until it settles.
  reading(postId: string): boolean {
    const r = this.reads.get(postId);
    return !!r && !r.settled;
  }

  state(): unknown {
    return this.getState();
  }

  // The session a post shows. Applying a post twice gives the same state, so a render may call it.
  view(post: Post): Session | null {
    // The newest edit of the post is the one a reconnect weighs (a finished post is not read).
    const entry = this.onScreen.get(post.id);
    if (entry) entry.post = post;
    return this.board.applyPost(post);
  }

  version(postId: string): number {
    return this.versions.get(postId) ?? 0;
  }

  // How many live events have changed this post's session.
  eventCount(postId: string): number {
    return this.events.get(postId) ?? 0;
  }

  failure(postId: string): string {
    return this.failures.get(postId) ?? "";
  }

  subscribe(postId: string, listener: () => void): () => void {
    let set = this.listeners.get(postId);
    if (!set) {
      set = new Set();
      this.listeners.set(postId, set);
    }
    set.add(listener);
    return () => {
      set!.delete(listener);
      if (set!.size === 0 && this.listeners.get(postId) === set) this.listeners.delete(postId);
    };
  }

  // A WebSocket message from the server.
  onEvent(msg: unknown): void {
    const s = this.board.applyEvent(msg);
    if (!s) return;
    if (!this.offline) this.staleSince.delete(s.post_id);
    this.events.set(s.post_id, (this.events.get(s.post_id) ?? 0) + 1);
    this.changed(s.post_id);
  }

  // A card came on screen; its post's record is read unless it was read since the last reconnect.
  mount(post: Post): () => void {
    const entry = this.onScreen.get(post.id);
    if (entry) {
      entry.post = post;
      entry.count++;
    } else {
      this.onScreen.set(post.id, { post, count: 1 });
    }
    if (this.offline && !postFinished(post.props)) this.staleSince.set(post.id, this.generation);
    this.read(post);
    return () => {
      const e = this.onScreen.get(post.id);
      if (e && --e.count === 0) this.onScreen.delete(post.id);
    };
  }

  // The cards on screen read their records again: events sent while the link was down are lost.
  reconnect(): void {
    this.generation++;
    for (const { post } of this.onScreen.values()) this.read(post);
  }

  // Forgets everything, and answers still on the way are dropped.
  reset(): void {
    for (const r of this.reads.values()) r.abort.abort();
    this.board = new Board({ now: () => Date.now() });
    this.reads.clear();
    this.failures.clear();
    this.events.clear();
    this.onScreen.clear();
    this.staleSince.clear();
    this.generation++;
    for (const id of [...this.listeners.keys()]) this.changed(id);
  }

  private read(post: Post): void {
    const key = typeof post.props?.session_key === "string" ? post.props.session_key : "";
    // A finished post holds the final state; its record is gone, so a read would only be a 404.
    if (!post.id || !key || postFinished(post.props)) {
      this.staleSince.delete(post.id);
      return;
    }
    const last = this.reads.get(post.id);
    if (last && last.generation === this.generation) return;
    last?.abort.abort();
    const read: Read = {
      generation: this.generation,
      events: this.events.get(post.id) ?? 0,
      abort: new AbortController(),
      settled: false,
    };
    this.reads.set(post.id, read);
    void readSession(basePath(this.getState()), key, read.abort.signal).then((r) => {
      if (this.reads.get(post.id) !== read || read.abort.signal.aborted) return;
      read.settled = true;
      // Up to date as of this answer; while the link is still down the card says so anyway.
      if (read.generation >= (this.staleSince.get(post.id) ?? Infinity)) this.staleSince.delete(post.id);
      // An event that came meanwhile is at least as new as this answer.
      if ((this.events.get(post.id) ?? 0) !== read.events) {
        this.changed(post.id);
        return;
      }
      if (r.kind === "failed") {
        this.failures.set(post.id, r.message);
      } else {
        this.failures.delete(post.id);
        // A later session with the same key has its own post and record; this post then tells
        // its own state, as it does when no record is stored.
        if (r.kind === "record" && r.record.post_id === post.id) this.board.applyLive(r.record);
        else this.board.forget(post.id);
      }
      this.changed(post.id);
    });
  }

  private changed(postId: string): void {
    this.versions.set(postId, this.version(postId) + 1);
    const set = this.listeners.get(postId);
    if (set) for (const l of [...set]) l();
  }
}

export const sessions = new SessionStore();
