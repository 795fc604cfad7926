// The one place the web app keeps sessions: the shared model fed by the posts on screen, the live
// events, one read of a channel's active sessions and, for a post that answer leaves out, one read
// of its own stored record. Cards subscribe to their own post id, so an event re-renders only the
// card it concerns, in place; the channel overview subscribes to everything.

import { readChannelSessions, readDisplayLines, readSession, basePath } from "./api";
import { Board, DEFAULT_STATUS_LINES, POST_TYPE, postFinished } from "./model.js";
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

// One read of a channel's active sessions. `seq` is the last event seen when it was sent: a record
// of a post with a later event is older than what is shown.
type ChannelRead = {
  generation: number;
  seq: number;
  abort: AbortController;
  settled: boolean;
  // The posts the answer holds; null until it settles, or when it failed.
  posts: Set<string> | null;
  // Posts whose own read waits for this answer.
  waiting: Map<string, Post>;
};

type MattermostState = {
  entities?: {
    posts?: { posts?: Record<string, Post> };
    channels?: { currentChannelId?: unknown };
  };
};

// The channel the user has open, as Mattermost's store tells it.
export function currentChannelId(state: unknown): string {
  const id = (state as MattermostState | undefined)?.entities?.channels?.currentChannelId;
  return typeof id === "string" ? id : "";
}

function postsById(state: unknown): Record<string, Post> | undefined {
  const posts = (state as MattermostState | undefined)?.entities?.posts?.posts;
  return posts && typeof posts === "object" ? posts : undefined;
}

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

// Everything the store keeps about one post's card, in one place.
type CardState = {
  // Raised on every change; the card's snapshot for useSyncExternalStore.
  version: number;
  listeners: Set<() => void>;
  // The post's own read of its record, when one was sent.
  read: Read | null;
  failure: string;
  // Events seen; a read that an event overtook is older than what the card shows.
  events: number;
  // The event sequence number of its last event (0: none).
  lastEvent: number;
  // The post as last rendered, and how many cards show it (0: not on screen).
  post: Post | null;
  mounted: number;
  // Set while the card may be out of date since the link went down: the generation of reads
  // that can bring it up to date, one sent after the link dropped.
  staleSince: number | null;
};

function newCard(): CardState {
  return {
    version: 0,
    listeners: new Set(),
    read: null,
    failure: "",
    events: 0,
    lastEvent: 0,
    post: null,
    mounted: 0,
    staleSince: null,
  };
}

export class SessionStore {
  private board = new Board({ now: () => Date.now() });
  private cards = new Map<string, CardState>();
  // Raised by a reconnect: every read from before it is stale.
  private generation = 0;
  private getState: () => unknown = () => undefined;
  private unsubscribe: (() => void) | null = null;
  private offline = false;
  private channelReads = new Map<string, ChannelRead>();
  // Every event raises it; each post keeps the value of its last one.
  private eventSeq = 0;
  // The overview: what it last saw in Mattermost's store, and who shows it.
  private overviewListeners = new Set<() => void>();
  private overviewVersion = 0;
  private seenChannel = "";
  private seenPosts: unknown = undefined;
  private lastChannelSessions: { version: number; channel: string; sessions: Session[] } | null = null;
  // "Maximum status lines", read once per page when the first card needs it.
  private lineLimit = DEFAULT_STATUS_LINES;
  private display: AbortController | null = null;

  private card(postId: string): CardState {
    let c = this.cards.get(postId);
    if (!c) {
      c = newCard();
      this.cards.set(postId, c);
    }
    return c;
  }

  private peek(postId: string): CardState | undefined {
    return this.cards.get(postId);
  }

  // Cards on screen, each with the post it shows.
  private *onScreen(): Generator<[string, Post]> {
    for (const [id, c] of this.cards) if (c.mounted > 0 && c.post) yield [id, c.post];
  }

  attach(store: ReduxStore | null): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.getState = store ? () => store.getState() : () => undefined;
    this.offline = false;
    this.seenChannel = "";
    this.seenPosts = undefined;
    if (store?.subscribe) {
      this.unsubscribe = store.subscribe(() => {
        this.watchLink();
        this.watchChannel();
      });
      this.watchLink();
      this.watchChannel();
    }
  }

  // The open channel changed, or its posts did: the overview follows, and reads what it lacks.
  private watchChannel(): void {
    const state = this.getState();
    const channel = currentChannelId(state);
    const posts = postsById(state);
    if (channel === this.seenChannel && posts === this.seenPosts) return;
    this.seenChannel = channel;
    this.seenPosts = posts;
    if (this.overviewListeners.size > 0 && channel) this.cover(channel);
    this.overviewChanged();
  }

  private watchLink(): void {
    const down = websocketDown(this.getState());
    if (down === this.offline) return;
    this.offline = down;
    if (down) {
      // Reads sent before the drop may miss what came after it.
      this.generation++;
      for (const [id, post] of this.onScreen())
        if (!postFinished(post.props)) this.card(id).staleSince = this.generation;
    }
    for (const [id, c] of this.cards) if (c.listeners.size > 0) this.changed(id);
    this.overviewChanged();
  }

  // While the link is down, or after it until the card's re-read settles: events may be lost.
  stale(postId: string): boolean {
    const c = this.peek(postId);
    if (!c) return false;
    if (c.staleSince !== null) return true;
    return this.offline && c.mounted > 0 && !!c.post && !postFinished(c.post.props);
  }

  // Whether the card's read is still on the way; the card keeps its height until it settles.
  reading(postId: string): boolean {
    const r = this.peek(postId)?.read;
    if (r && !r.settled) return true;
    for (const c of this.channelReads.values()) if (!c.settled && c.waiting.has(postId)) return true;
    return false;
  }

  state(): unknown {
    return this.getState();
  }

  // The session a post shows. Applying a post twice gives the same state, so a render may call it.
  view(post: Post): Session | null {
    // The newest edit of the post is the one a reconnect weighs (a finished post is not read).
    const c = this.peek(post.id);
    if (c && c.mounted > 0) c.post = post;
    return this.board.applyPost(post);
  }

  version(postId: string): number {
    return this.peek(postId)?.version ?? 0;
  }

  // How many live events have changed this post's session.
  eventCount(postId: string): number {
    return this.peek(postId)?.events ?? 0;
  }

  failure(postId: string): string {
    return this.peek(postId)?.failure ?? "";
  }

  subscribe(postId: string, listener: () => void): () => void {
    const set = this.card(postId).listeners;
    set.add(listener);
    return () => {
      set.delete(listener);
    };
  }

  // The overview's subscription: any session or the open channel changed.
  subscribeOverview(listener: () => void): () => void {
    this.overviewListeners.add(listener);
    const channel = currentChannelId(this.getState());
    if (channel) this.cover(channel);
    return () => {
      this.overviewListeners.delete(listener);
    };
  }

  overview(): number {
    return this.overviewVersion;
  }

  // The sessions of a channel the page knows: its session posts in Mattermost's store, and what
  // reads and events told of the channel (a session whose post is not loaded included).
  channelSessions(channelId: string): Session[] {
    if (!channelId) return [];
    // The button, its tooltip and the panel ask at the same version: one walk over the posts.
    const c = this.lastChannelSessions;
    if (c && c.version === this.overviewVersion && c.channel === channelId) return c.sessions;
    for (const post of this.channelPosts(channelId)) this.board.applyPost(post);
    const list = [...this.board.sessions.values()].filter((s) => s.channel_id === channelId && s.session_key !== "");
    this.lastChannelSessions = { version: this.overviewVersion, channel: channelId, sessions: list };
    return list;
  }

  private channelPosts(channelId: string): Post[] {
    const posts = postsById(this.getState());
    if (!posts) return [];
    return Object.values(posts).filter(
      (p) => !!p && p.type === POST_TYPE && p.channel_id === channelId && typeof p.id === "string",
    );
  }

  // Makes sure the overview of the channel is true as of now: its active sessions read once, and
  // each session post that answer leaves out and that may still change read on its own.
  private cover(channelId: string): void {
    const read = this.readChannel(channelId);
    if (!read.settled) return;
    for (const post of this.channelPosts(channelId)) this.read(post);
  }

  // A WebSocket message from the server.
  onEvent(msg: unknown): void {
    const s = this.board.applyEvent(msg);
    if (!s) return;
    const c = this.card(s.post_id);
    if (!this.offline) c.staleSince = null;
    c.events++;
    c.lastEvent = ++this.eventSeq;
    this.changed(s.post_id);
  }

  // How many newest status lines a card shows before "show all".
  statusLines(): number {
    return this.lineLimit;
  }

  private readDisplay(): void {
    if (this.display) return;
    const abort = new AbortController();
    this.display = abort;
    void readDisplayLines(basePath(this.getState()), abort.signal).then((n) => {
      if (this.display !== abort || abort.signal.aborted || n === null || n === this.lineLimit) return;
      this.lineLimit = n;
      for (const [id, c] of this.cards) if (c.listeners.size > 0) this.changed(id);
    });
  }

  // A card came on screen; its post's record is read unless it was read since the last reconnect.
  mount(post: Post): () => void {
    this.readDisplay();
    const c = this.card(post.id);
    c.post = post;
    c.mounted++;
    if (this.offline && !postFinished(post.props)) c.staleSince = this.generation;
    this.read(post);
    return () => {
      // A reset in between started this card afresh.
      if (this.cards.get(post.id) !== c || c.mounted === 0) return;
      if (--c.mounted === 0) c.post = null;
    };
  }

  // The cards on screen read their records again: events sent while the link was down are lost.
  reconnect(): void {
    this.generation++;
    for (const [, post] of [...this.onScreen()]) this.read(post);
    const channel = currentChannelId(this.getState());
    if (this.overviewListeners.size > 0 && channel) this.cover(channel);
  }

  // Forgets everything, and answers still on the way are dropped.
  reset(): void {
    for (const c of this.cards.values()) c.read?.abort.abort();
    for (const r of this.channelReads.values()) r.abort.abort();
    this.display?.abort();
    this.display = null;
    this.lineLimit = DEFAULT_STATUS_LINES;
    this.board = new Board({ now: () => Date.now() });
    this.lastChannelSessions = null;
    this.channelReads.clear();
    // Cards still subscribed keep their listeners and count on from their version.
    const kept = new Map<string, CardState>();
    for (const [id, c] of this.cards) {
      if (c.listeners.size === 0) continue;
      const fresh = newCard();
      fresh.version = c.version;
      fresh.listeners = c.listeners;
      kept.set(id, fresh);
    }
    this.cards = kept;
    this.generation++;
    for (const id of [...this.cards.keys()]) this.changed(id);
  }

  // The read of the channel's active sessions for this generation, sent if there is none yet.
  private readChannel(channelId: string): ChannelRead {
    const last = this.channelReads.get(channelId);
    if (last && last.generation === this.generation) return last;
    last?.abort.abort();
    const read: ChannelRead = {
      generation: this.generation,
      seq: this.eventSeq,
      abort: new AbortController(),
      settled: false,
      posts: null,
      waiting: last && !last.settled ? last.waiting : new Map(),
    };
    this.channelReads.set(channelId, read);
    void readChannelSessions(basePath(this.getState()), channelId, read.abort.signal).then((r) => {
      if (this.channelReads.get(channelId) !== read || read.abort.signal.aborted) return;
      read.settled = true;
      if (r.kind === "records") {
        read.posts = new Set();
        for (const rec of r.records) {
          const postId = typeof rec.post_id === "string" ? rec.post_id : "";
          if (!postId) continue;
          read.posts.add(postId);
          // An event that came meanwhile is at least as new as this answer.
          if ((this.peek(postId)?.lastEvent ?? 0) > read.seq) continue;
          this.board.applyLive(rec, channelId);
          const c = this.peek(postId);
          if (c) c.failure = "";
          this.changed(postId);
        }
        // Cards on screen the answer brought up to date.
        for (const [id, post] of [...this.onScreen()]) {
          if (post.channel_id !== channelId || !read.posts.has(id)) continue;
          const c = this.card(id);
          if (read.generation >= (c.staleSince ?? Infinity)) c.staleSince = null;
          this.changed(id);
        }
      }
      // What the answer leaves out (a session no longer active, or every post when it failed) is
      // read on its own.
      const waiting = [...read.waiting.values()];
      read.waiting.clear();
      for (const post of waiting) this.read(post);
      if (this.overviewListeners.size > 0 && channelId === currentChannelId(this.getState())) this.cover(channelId);
      this.overviewChanged();
    });
    return read;
  }

  private read(post: Post): void {
    const key = typeof post.props?.session_key === "string" ? post.props.session_key : "";
    // A finished post holds the final state; its record is gone, so a read would only be a 404.
    if (!post.id || !key || postFinished(post.props)) {
      const c = this.peek(post.id);
      if (c) c.staleSince = null;
      return;
    }
    const c = this.card(post.id);
    const last = c.read;
    if (last && last.generation === this.generation) return;
    // The channel's answer comes first; only a post it leaves out is read on its own.
    if (post.channel_id) {
      const channel = this.readChannel(post.channel_id);
      if (!channel.settled) {
        channel.waiting.set(post.id, post);
        return;
      }
      if (channel.posts?.has(post.id)) return;
      // An event since the answer carried the whole record (a session opened meanwhile).
      if (c.lastEvent > channel.seq) return;
    }
    last?.abort.abort();
    const read: Read = {
      generation: this.generation,
      events: c.events,
      abort: new AbortController(),
      settled: false,
    };
    c.read = read;
    void readSession(basePath(this.getState()), key, read.abort.signal).then((r) => {
      if (this.peek(post.id)?.read !== read || read.abort.signal.aborted) return;
      read.settled = true;
      // Up to date as of this answer; while the link is still down the card says so anyway.
      if (read.generation >= (c.staleSince ?? Infinity)) c.staleSince = null;
      // An event that came meanwhile is at least as new as this answer.
      if (c.events !== read.events) {
        this.changed(post.id);
        return;
      }
      if (r.kind === "failed") {
        c.failure = r.message;
      } else {
        c.failure = "";
        // A later session with the same key has its own post and record; this post then tells
        // its own state, as it does when no record is stored.
        if (r.kind === "record" && r.record.post_id === post.id) this.board.applyLive(r.record);
        else this.board.forget(post.id);
      }
      this.changed(post.id);
    });
  }

  private changed(postId: string): void {
    const c = this.card(postId);
    c.version++;
    for (const l of [...c.listeners]) l();
    this.overviewChanged();
  }

  private overviewChanged(): void {
    this.overviewVersion++;
    for (const l of [...this.overviewListeners]) l();
  }
}

export const sessions = new SessionStore();
