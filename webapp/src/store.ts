// The one place the web app keeps sessions: the shared model fed by the posts on screen, the live
// events and one read of the stored record per post. Cards subscribe to their own post id, so an
// event re-renders only the card it concerns, in place.

import { readSession, basePath } from "./api";
import { Board } from "./model.js";
import type { Session } from "./model.js";

export type Post = {
  id: string;
  type?: string;
  channel_id?: string;
  create_at?: number;
  delete_at?: number;
  props?: Record<string, unknown> | null;
};

type Read = { generation: number; events: number; abort: AbortController };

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

  attach(getState: () => unknown): void {
    this.getState = getState;
  }

  state(): unknown {
    return this.getState();
  }

  // The session a post shows. Applying a post twice gives the same state, so a render may call it.
  view(post: Post): Session | null {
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
    this.generation++;
    for (const id of [...this.listeners.keys()]) this.changed(id);
  }

  private read(post: Post): void {
    const key = typeof post.props?.session_key === "string" ? post.props.session_key : "";
    if (!post.id || !key) return;
    const last = this.reads.get(post.id);
    if (last && last.generation === this.generation) return;
    last?.abort.abort();
    const read: Read = {
      generation: this.generation,
      events: this.events.get(post.id) ?? 0,
      abort: new AbortController(),
    };
    this.reads.set(post.id, read);
    void readSession(basePath(this.getState()), key, read.abort.signal).then((r) => {
      if (this.reads.get(post.id) !== read || read.abort.signal.aborted) return;
      // An event that came meanwhile is at least as new as this answer.
      if ((this.events.get(post.id) ?? 0) !== read.events) return;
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
