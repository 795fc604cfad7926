// The built main.js under node: its card rendered with React 18, fed as Mattermost would feed it.
import { after, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import vm from "node:vm";
import { EVENT, sessionEvent, sessionRecord } from "./records.mjs";

const nodeDir = process.env.PB_NODE_DIR || process.cwd();
const mainJs = process.env.PB_MAIN_JS;
const require = createRequire(join(nodeDir, "package.json"));
const React = require("react");
const { renderToStaticMarkup } = require("react-dom/server");
const TestRenderer = require("react-test-renderer");
const { act } = TestRenderer;

const HOSTILE = '<img src=x onerror="globalThis.pwned=1">';
const THEME = { centerChannelBg: "#ffffff", centerChannelColor: "#3f4350", linkColor: "#386fe5" };

// A clock the tests move by hand: the card's once-a-second tick and every "now" it reads.
const clock = {
  now: 1_800_000_000_000,
  timers: new Map(),
  nextId: 1,
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let due = null;
      for (const t of this.timers.values()) if (t.at <= end && (!due || t.at < due.at)) due = t;
      if (!due) break;
      this.now = due.at;
      due.at += due.every;
      due.fn();
    }
    this.now = end;
  },
};
Date.now = () => clock.now;
globalThis.setInterval = (fn, every) => {
  const id = clock.nextId++;
  clock.timers.set(id, { fn, every, at: clock.now + every });
  return id;
};
globalThis.clearInterval = (id) => clock.timers.delete(id);

// The server's plugin routes: the read of one session answers per session key, the read of a
// channel's active sessions per channel (none, unless a test says otherwise), the display
// settings as the defaults, the admin routes as a test says; every read kept.
const CHANNEL_ROUTE = /\/api\/v1\/channels\/([^/]+)\/sessions$/;
const DISPLAY_ROUTE = /\/api\/v1\/display$/;
const ADMIN_ROUTE = /\/api\/v1\/(admin\/|health$)/;
const server = {
  reads: [],
  channelReads: [],
  displayReads: [],
  adminCalls: [],
  answer: () => ({ status: 404, body: { error: "session not found" } }),
  channel: () => ({ status: 200, body: null }),
  display: () => ({ status: 200, body: { max_status_lines: 30 } }),
  admin: () => ({ status: 404, body: { error: "no such route" } }),
};
globalThis.fetch = async (url, init) => {
  const u = String(url);
  if (ADMIN_ROUTE.test(u) || DISPLAY_ROUTE.test(u)) {
    const admin = ADMIN_ROUTE.test(u);
    (admin ? server.adminCalls : server.displayReads).push({ url: u, init });
    const a = await (admin ? server.admin(u, init) : server.display());
    if (a.fail) throw new TypeError(a.fail);
    return new Response(a.body === undefined ? "" : JSON.stringify(a.body), {
      status: a.status,
      headers: { "Content-Type": "application/json" },
    });
  }
  const channel = CHANNEL_ROUTE.exec(u);
  (channel ? server.channelReads : server.reads).push({ url: u, init });
  const a = await (channel ? server.channel(decodeURIComponent(channel[1])) : server.answer(u));
  return new Response(JSON.stringify(a.body), {
    status: a.status,
    headers: { "Content-Type": "application/json" },
  });
};

// What Mattermost's web app gives a plugin.
const registry = {
  components: new Map(),
  handlers: new Map(),
  reconnect: [],
  registerPostTypeComponent(type, c) {
    this.components.set(type, c);
  },
  registerWebSocketEventHandler(event, h) {
    this.handlers.set(event, h);
  },
  registerReconnectHandler(h) {
    this.reconnect.push(h);
  },
  // The right-hand panel and the header button, with the actions Mattermost hands back.
  rhs: null,
  header: null,
  registerRightHandSidebarComponent(component, title) {
    this.rhs = { component, title };
    return { id: "rhs-1", showRHSPlugin: "show-rhs", hideRHSPlugin: "hide-rhs", toggleRHSPlugin: "toggle-rhs" };
  },
  registerChannelHeaderButtonAction(icon, action, dropdownText, tooltipText) {
    this.header = { icon, action, dropdownText, tooltipText };
  },
  // The System Console's custom settings.
  settings: new Map(),
  registerAdminConsoleCustomSetting(key, component, options) {
    this.settings.set(key, { component, options });
  },
};
const state = {
  entities: {
    general: { config: { SiteURL: "https://chat.example.com/team-chat/" } },
    users: {
      currentUserId: "u1",
      profiles: {
        u1: { locale: "en-US", timezone: { useAutomaticTimezone: "false", manualTimezone: "UTC" } },
      },
    },
  },
};
// Mattermost's store: the plugin watches it for the websocket's state, the open channel and its
// posts, and dispatches the panel's actions to it.
const storeListeners = new Set();
const dispatched = [];
const store = {
  getState: () => state,
  subscribe(l) {
    storeListeners.add(l);
    return () => storeListeners.delete(l);
  },
  dispatch(a) {
    dispatched.push(a);
  },
};
function notifyStore() {
  act(() => {
    for (const l of [...storeListeners]) l();
  });
}
// The posts Mattermost has loaded, as its store keeps them (a new object on every change).
function setPosts(list) {
  state.entities.posts = { posts: Object.fromEntries(list.map((p) => [p.id, p])) };
  notifyStore();
}
function setWebsocket(ws) {
  act(() => {
    if (ws) state.websocket = ws;
    else delete state.websocket;
    for (const l of [...storeListeners]) l();
  });
}

let plugin;
let SessionPost;
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

before(() => {
  assert.ok(mainJs, "PB_MAIN_JS must name the built main.js");
  globalThis.window = globalThis;
  window.React = React;
  window.ReactDOM = require("react-dom");
  window.registerPlugin = (id, p) => {
    assert.equal(id, "com.ferncove.pulseboard");
    plugin = p;
  };
  vm.runInThisContext(readFileSync(mainJs, "utf8"), { filename: mainJs });
  assert.ok(plugin, "main.js registered no plugin");
});

beforeEach(() => {
  for (const r of rendered.splice(0)) act(() => r.unmount());
  plugin.uninitialize?.();
  registry.components.clear();
  registry.handlers.clear();
  registry.reconnect.length = 0;
  registry.rhs = null;
  registry.header = null;
  registry.settings.clear();
  plugin.initialize(registry, store);
  SessionPost = registry.components.get("custom_pulseboard");
  assert.ok(SessionPost, "no component for custom_pulseboard");
  server.reads.length = 0;
  server.channelReads.length = 0;
  server.answer = () => ({ status: 404, body: { error: "session not found" } });
  server.channel = () => ({ status: 200, body: null });
  server.displayReads.length = 0;
  server.adminCalls.length = 0;
  server.display = () => ({ status: 200, body: { max_status_lines: 30 } });
  server.admin = () => ({ status: 404, body: { error: "no such route" } });
  delete state.websocket;
  state.entities.posts = { posts: {} };
  state.entities.channels = { currentChannelId: "c1" };
  state.entities.teams = { currentTeamId: "t1", teams: { t1: { name: "night-crew" } } };
  dispatched.length = 0;
});

after(() => plugin?.uninitialize?.());

let seq = 0;
function post(props, id = `p${++seq}`) {
  return { id, type: "custom_pulseboard", channel_id: "c1", create_at: clock.now - 60_000, props };
}
function record(p, fields = {}) {
  return sessionRecord({
    session_key: p.props.session_key,
    post_id: p.id,
    channel_id: "c1",
    agent_id: p.props.agent_id ?? "",
    ...fields,
  });
}
function emit(data) {
  act(() => registry.handlers.get(EVENT)(sessionEvent(data, "c1")));
}
// Lets the reads on the way settle.
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
  });
}

// Every card a test rendered, unmounted before the next test so no tick carries over.
const rendered = [];
function render(p, theme = THEME) {
  let r;
  act(() => {
    r = TestRenderer.create(React.createElement(SessionPost, { post: p, theme }));
  });
  rendered.push(r);
  return r;
}
const hasClass = (n, c) =>
  typeof n.type === "string" &&
  String(n.props.className || "")
    .split(" ")
    .includes(c);
const all = (r, c) => r.root.findAll((n) => hasClass(n, c));
const one = (r, c) => {
  const found = all(r, c);
  assert.equal(found.length, 1, `one .${c}`);
  return found[0];
};
const textOf = (n) => (typeof n === "string" ? n : n.children.map(textOf).join(""));
const shown = (r, c) => textOf(one(r, c));
const card = (r) => one(r, "pulseboard-card").props;
const lines = (r) => one(r, "pulseboard-lines").findAllByType("li").map(textOf);
const buttons = (node, cls) => node.findAll((n) => n.type === "button" && hasClass(n, cls));
// Opens a folded card (or child) as a person would, with its button.
function expand(node) {
  const [b] = buttons(node, "pulseboard-toggle");
  assert.ok(b, "a fold button");
  assert.equal(b.props["aria-expanded"], false);
  act(() => b.props.onClick());
}
const root = (r) => one(r, "pulseboard-card");
function finishedPost(fields, id) {
  return post({ session_key: "k", agent_id: "a", status: "done", finished: true, final_lines: [], elapsed_ms: 0, token_count: 0, ...fields }, id);
}

describe("what a card shows", () => {
  test("the status as a word beside its colour, whatever the status", () => {
    for (const [status, word] of [
      ["active", "active"],
      ["done", "done"],
      ["interrupted", "interrupted"],
      ["waiting for review", "waiting for review"],
      ["", "no status"],
    ]) {
      const p = post({ session_key: "k", agent_id: "a", status: "active" });
      const r = render(p);
      emit(record(p, { status }));
      assert.equal(card(r)["data-status"], status);
      assert.equal(shown(r, "pulseboard-status"), word);
      r.unmount();
    }
  });

  test("agent, key, tokens, start time and lines newest last", () => {
    const p = post({ session_key: "run-42", agent_id: "agent-7", status: "active" });
    const r = render(p);
    emit(
      record(p, {
        lines: ["first", "second"],
        token_count: 12345,
        start_time_ms: Date.UTC(2026, 11, 22, 4, 30, 12),
      }),
    );
    assert.equal(card(r)["data-session-key"], "run-42");
    assert.equal(card(r)["data-post-id"], p.id);
    assert.equal(shown(r, "pulseboard-agent"), "agent-7");
    assert.equal(shown(r, "pulseboard-tokens"), "12,345");
    // The user's own time zone and locale from Mattermost's store.
    assert.equal(shown(r, "pulseboard-started").replace(/[\u00a0\u202f]/g, " "), "Dec 22, 2026, 4:30:12 AM");
    assert.deepEqual(lines(r), ["first", "second"]);
  });

  test("null lists, as the server's transport sends empty ones, show as empty", () => {
    for (const [lineList, kids] of [
      [null, null],
      [[], []],
      [null, undefined],
    ]) {
      const p = post({ session_key: "k", status: "active" });
      const r = render(p);
      emit(record(p, { lines: lineList, children: kids }));
      assert.deepEqual(lines(r), []);
      assert.equal(one(r, "pulseboard-children").props.hidden, true);
      r.unmount();
    }
    // A finished post whose final lines came back null.
    const done = post({
      session_key: "k",
      status: "done",
      final_lines: null,
      elapsed_ms: 2000,
      token_count: 5,
    });
    const r = render(done);
    assert.equal(card(r)["data-status"], "done");
    expand(root(r));
    assert.deepEqual(lines(r), []);
    assert.equal(shown(r, "pulseboard-elapsed"), "2.0 s");
  });

  test("children as a tree, to any depth the model keeps", () => {
    const p = post({ session_key: "root", status: "active" });
    const r = render(p);
    emit(
      record(p, {
        children: [
          {
            session_key: "a",
            status: "done",
            lines: ["a1"],
            children: [
              {
                session_key: "a.1",
                status: "interrupted",
                children: [{ session_key: "a.1.x", lines: null }],
              },
            ],
          },
          { session_key: "b", status: "active", lines: null, children: null },
        ],
      }),
    );
    // "a" ended well, so it is one line until opened.
    const a = r.root.find((n) => n.props["data-child-key"] === "a");
    assert.equal(a.findAll((n) => n.props["data-child-key"] === "a.1").length, 0);
    expand(a);
    // The tree as nested keys, each child with the status word it shows.
    const isChild = (n) => n.type === "li" && n.props["data-child-key"] !== undefined;
    const parentChild = (n) => {
      for (let p = n.parent; p; p = p.parent) if (isChild(p)) return p;
      return null;
    };
    const tree = (node) =>
      node
        .findAll((n) => isChild(n) && parentChild(n) === (isChild(node) ? node : null))
        .map((n) => [
          n.props["data-child-key"],
          textOf(n.findAll((x) => hasClass(x, "pulseboard-child-status"))[0]),
          tree(n),
        ]);
    assert.deepEqual(tree(one(r, "pulseboard-children")), [
      ["a", "done", [["a.1", "interrupted", [["a.1.x", "no status", []]]]]],
      ["b", "active", []],
    ]);
    // The card's own lines are its own, not its children's.
    assert.deepEqual(lines(r), []);

    let deep = { session_key: "leaf" };
    for (let i = 0; i < 300; i++) deep = { session_key: `n${i}`, children: [deep] };
    emit(record(p, { children: [deep] }));
    assert.ok(all(r, "pulseboard-child").length > 1);
  });

  test("text from the server is shown as text, never as markup", () => {
    const p = post({ session_key: HOSTILE, agent_id: HOSTILE, status: "active" });
    const r = render(p);
    emit(
      record(p, {
        status: HOSTILE,
        lines: [HOSTILE],
        children: [{ session_key: HOSTILE, agent_id: HOSTILE, lines: [HOSTILE] }],
      }),
    );
    assert.equal(shown(r, "pulseboard-agent"), HOSTILE);
    assert.equal(shown(r, "pulseboard-status"), HOSTILE);
    assert.deepEqual(lines(r), [HOSTILE]);
    const html = renderToStaticMarkup(React.createElement(SessionPost, { post: p, theme: THEME }));
    assert.doesNotMatch(html, /<img/i);
    assert.match(html, /&lt;img src=x onerror=/);
    assert.equal(globalThis.pwned, undefined);
  });

  test("elapsed time runs each second while running, by the server's clock, and stands once not", () => {
    // Opened a minute ago (the post's time); the agent started 30 s before that.
    const p = post({ session_key: "k", status: "active" });
    const r = render(p);
    emit(record(p, { elapsed_ms: 1500 }));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 0 s");
    emit(record(p, { elapsed_ms: 1500, start_time_ms: clock.now - 90_000 }));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 30 s");
    act(() => clock.advance(1000));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 31 s");
    // An agent that counts more than the clock is believed.
    emit(record(p, { status: "running", elapsed_ms: 300_000, start_time_ms: clock.now - 90_000 }));
    assert.equal(shown(r, "pulseboard-elapsed"), "5 min 0 s");
    // Once it is no longer running, the time stands and the one-second tick stops.
    emit(record(p, { status: "interrupted", elapsed_ms: 8000 }));
    act(() => clock.advance(10_000));
    assert.equal(shown(r, "pulseboard-elapsed"), "8.0 s");
    assert.ok([...clock.timers.values()].every((t) => t.every > 1000), "no one-second tick");
    act(() => r.unmount());
    assert.equal(clock.timers.size, 0, "no tick left behind");
  });

  test("when the card last heard: updated ago, quiet after five minutes, the same after a reload", async () => {
    const start = clock.now - 17 * 60_000;
    const p = {
      ...post({ session_key: "k", agent_id: "a", status: "active", finished: false, elapsed_ms: 40_000, start_time_ms: start }),
      update_at: clock.now - 2 * 60_000,
    };
    server.answer = () => ({ status: 200, body: record(p, { elapsed_ms: 40_000, start_time_ms: start }) });
    const r = render(p);
    await settle();
    assert.equal(shown(r, "pulseboard-elapsed"), "17 min 0 s");
    assert.equal(shown(r, "pulseboard-fresh"), "updated 2 min ago");
    act(() => clock.advance(3 * 60_000 - 1000));
    assert.equal(shown(r, "pulseboard-fresh"), "updated 4 min ago");
    assert.doesNotMatch(card(r).className, /pulseboard-quiet/);
    act(() => clock.advance(1000));
    assert.equal(shown(r, "pulseboard-fresh"), "quiet \u00b7 updated 5 min ago");
    assert.match(card(r).className, /pulseboard-quiet/);
    const before = shown(r, "pulseboard-elapsed");
    // A reload: the plugin starts afresh, reads the same record and shows the same time.
    act(() => r.unmount());
    plugin.uninitialize();
    plugin.initialize(registry, store);
    SessionPost = registry.components.get("custom_pulseboard");
    const again = render(p);
    await settle();
    assert.equal(shown(again, "pulseboard-elapsed"), before);
    assert.equal(shown(again, "pulseboard-fresh"), "quiet \u00b7 updated 5 min ago");
    // Word from the agent: fresh again.
    emit(record(p, { elapsed_ms: 41_000, start_time_ms: start }));
    assert.equal(shown(again, "pulseboard-fresh"), "updated just now");
    assert.doesNotMatch(card(again).className, /pulseboard-quiet/);
  });

  test("a status change from an event is announced; the state a reload finds is not", async () => {
    const p = post({ session_key: "k", status: "active" });
    server.answer = () => ({ status: 200, body: record(p, { status: "interrupted" }) });
    const r = render(p);
    const live = () => textOf(r.root.find((n) => n.props["aria-live"] === "polite"));
    await settle();
    assert.equal(card(r)["data-status"], "interrupted");
    assert.equal(live(), "");
    emit(record(p, { status: "interrupted", lines: ["more"] }));
    assert.equal(live(), "");
    assert.equal(one(r, "pulseboard-lines").props.tabIndex, 0);
    emit(record(p, { status: "failed" }));
    assert.equal(live(), "Session k is now failed");
    emit(record(p, { status: "done" }));
    assert.equal(live(), "Session k is now done");
  });
});

// Mattermost's default themes as a user's theme prop carries them: Denim (light), Onyx and
// Indigo (dark).
const THEMES = {
  denim: {
    centerChannelBg: "#ffffff",
    centerChannelColor: "#3f4350",
    linkColor: "#386fe5",
    onlineIndicator: "#3db887",
    awayIndicator: "#ffbc1f",
    dndIndicator: "#d24b4e",
    errorTextColor: "#d24b4e",
    mentionHighlightBg: "#ffd470",
  },
  onyx: {
    centerChannelBg: "#191b1f",
    centerChannelColor: "#e3e4e8",
    linkColor: "#5d89ea",
    onlineIndicator: "#3db887",
    awayIndicator: "#f5ab00",
    dndIndicator: "#d24b4e",
    errorTextColor: "#da6c6e",
    mentionHighlightBg: "#0d6e6e",
  },
  indigo: {
    centerChannelBg: "#111827",
    centerChannelColor: "#dddfe4",
    linkColor: "#5d89ea",
    onlineIndicator: "#3db887",
    awayIndicator: "#f5ab00",
    dndIndicator: "#d24b4e",
    errorTextColor: "#d24b4e",
    mentionHighlightBg: "#133a91",
  },
};
const hex = (c) => {
  const m = /^#([0-9a-f]{6})$/i.exec(c);
  assert.ok(m, `a hex colour: ${c}`);
  return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
};
const lum = (rgb) =>
  rgb
    .map((v) => v / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
    .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
const ratio = (a, b) => {
  const [x, y] = [lum(a), lum(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
const over = (a, b, alpha) => a.map((v, i) => v * alpha + b[i] * (1 - alpha));
const alphaOf = (rgba) => Number(/, ([\d.]+)\)$/.exec(rgba)[1]);
const worst = (c, bgs) => Math.min(...bgs.map((b) => ratio(c, b)));

describe("what a card says at a glance", () => {
  test("each tone in its own readable colour, failure in the theme's error colour with a glyph", () => {
    for (const [name, theme] of Object.entries(THEMES)) {
      const channel = hex(theme.centerChannelBg);
      const tint = hex(theme.mentionHighlightBg);
      // The card's own background over the channel, a pinned post (the highlight colour mixed in
      // at 24%) and a permalinked one (laid over at 50%), as Mattermost draws them.
      const veil = card(render(post({ session_key: "v", status: "active" }), theme)).style["--pb-bg"];
      const bgs = [channel, over(tint, channel, 0.24), over(tint, channel, 0.5)].map((under) =>
        over(hex(theme.centerChannelBg), under, alphaOf(veil)),
      );
      assert.ok(alphaOf(veil) < 1, `${name}: the post's tint shows through the card`);
      const seen = new Map();
      for (const [status, tone, glyph] of [
        ["done", "success", true],
        ["Failed", "failure", true],
        ["timed out", "failure", true],
        ["cancelled", "warning", true],
        ["running", "running", false],
        ["queued", "neutral", false],
      ]) {
        const p = post({ session_key: "k", status: "active" });
        const r = render(p, theme);
        emit(record(p, { status }));
        assert.equal(card(r)["data-tone"], tone, `${name}: ${status}`);
        assert.equal(shown(r, "pulseboard-status"), status);
        assert.equal(all(r, "pulseboard-glyph").length, glyph ? 1 : 0, `${name}: glyph of ${status}`);
        const v = card(r).style;
        const cue = hex(v["--pb-tone"]);
        const text = hex(v["--pb-tone-text"]);
        assert.ok(worst(cue, bgs) >= 3, `${name}: ${tone} cue at ${worst(cue, bgs).toFixed(2)}:1`);
        const badges = bgs.map((b) => over(cue, b, alphaOf(v["--pb-tone-bg"])));
        assert.ok(worst(text, badges) >= 4.5, `${name}: ${tone} word at ${worst(text, badges).toFixed(2)}:1`);
        seen.set(tone, v["--pb-tone"]);
      }
      const v = card(render(post({ session_key: "m", status: "active" }), theme)).style;
      for (const k of ["--pb-fg", "--pb-muted", "--pb-link", "--pb-error"])
        assert.ok(worst(hex(v[k]), bgs) >= 4.5, `${name}: ${k} at ${worst(hex(v[k]), bgs).toFixed(2)}:1`);
      assert.equal(new Set(seen.values()).size, seen.size, `${name}: every tone has a colour of its own`);
      // The theme's own error colour wherever it reads well enough as it is.
      if (worst(hex(theme.errorTextColor), bgs) >= 3.1) assert.equal(seen.get("failure"), theme.errorTextColor);
      else assert.notEqual(seen.get("failure"), theme.errorTextColor);
    }
  });

  test("a post's snapshot shows at once, before the read", async () => {
    const p = post({
      session_key: "snap",
      agent_id: "a",
      status: "running",
      finished: false,
      lines: ["cloning", "building"],
      elapsed_ms: 4000,
      token_count: 321,
      children: [{ session_key: "snap/lint", status: "running", lines: ["linting"] }],
      links: [{ label: "Pull request", url: "https://example.com/pr/7" }],
    });
    let release;
    server.answer = () =>
      new Promise((res) => (release = () => res({ status: 200, body: record(p, { status: "running", lines: ["cloning", "building", "testing"] }) })));
    const r = render(p);
    assert.deepEqual(lines(r), ["cloning", "building"]);
    assert.equal(shown(r, "pulseboard-tokens"), "321");
    assert.equal(all(r, "pulseboard-child").length, 1);
    assert.equal(all(r, "pulseboard-link").length, 1);
    await settle();
    assert.equal(server.reads.length, 1, "an unfinished post is read");
    release();
    await settle();
    assert.deepEqual(lines(r), ["cloning", "building", "testing"]);
  });

  test("a finished post makes no read, new or old, whatever its outcome", async () => {
    const posts = [
      finishedPost({ status: "failed", final_lines: ["boom"] }),
      finishedPost({ status: "done" }),
      // Before the finish was marked on the post.
      post({ session_key: "old", status: "done", final_lines: ["x"], elapsed_ms: 1, token_count: 1 }),
    ];
    const rs = posts.map((p) => render(p));
    await settle();
    assert.equal(server.reads.length, 0);
    assert.deepEqual(
      rs.map((r) => [card(r)["data-status"], card(r)["data-tone"]]),
      [
        ["failed", "failure"],
        ["done", "success"],
        ["done", "success"],
      ],
    );
    // Marked unfinished, "done" is only a status word: the card reads on.
    render(post({ session_key: "still", status: "done", finished: false, elapsed_ms: 5 }));
    await settle();
    assert.equal(server.reads.length, 1);
  });

  test("a success folds to one line that opens; failure, warning and running stay open", () => {
    const many = Array.from({ length: 12 }, (_, i) => `step ${i + 1}`);
    const ok = render(finishedPost({ session_key: "deploy-9", final_lines: many, elapsed_ms: 125_000 }));
    const c = root(ok);
    assert.match(card(ok).className, /pulseboard-folded/);
    assert.equal(shown(ok, "pulseboard-key"), "deploy-9");
    assert.equal(shown(ok, "pulseboard-status"), "done");
    assert.equal(shown(ok, "pulseboard-duration"), "2 min 5 s");
    assert.equal(shown(ok, "pulseboard-last"), "step 12");
    assert.equal(all(ok, "pulseboard-lines").length, 0);
    expand(c);
    assert.equal(buttons(c, "pulseboard-toggle")[0].props["aria-expanded"], true);
    assert.doesNotMatch(card(ok).className, /pulseboard-folded/);
    assert.equal(shown(ok, "pulseboard-elapsed"), "2 min 5 s");
    // A long list: its newest lines, and the rest one click away.
    assert.deepEqual(lines(ok), many.slice(-6));
    const [more] = buttons(c, "pulseboard-more");
    assert.equal(textOf(more), "show all 12 lines");
    act(() => more.props.onClick());
    assert.deepEqual(lines(ok), many);
    assert.equal(buttons(c, "pulseboard-more")[0].props["aria-expanded"], true);

    for (const fields of [
      { status: "failed", finished: true },
      { status: "interrupted", finished: true },
      { status: "weird", finished: true },
      { status: "active", finished: false },
      { status: "done", finished: false },
    ]) {
      const r = render(finishedPost({ final_lines: ["x"], lines: ["x"], ...fields }));
      assert.equal(buttons(root(r), "pulseboard-toggle").length, 0, JSON.stringify(fields));
      assert.deepEqual(lines(r), ["x"], JSON.stringify(fields));
    }
    // Eight lines or fewer are all shown.
    const short = render(finishedPost({ status: "failed", final_lines: many.slice(0, 8) }));
    assert.deepEqual(lines(short), many.slice(0, 8));
    assert.equal(buttons(root(short), "pulseboard-more").length, 0);
  });

  test("at most the newest lines \"Maximum status lines\" allows, read once per page", async () => {
    const many = (n) => Array.from({ length: n }, (_, i) => `step ${i + 1}`);
    for (const [name, answer, count, want, more] of [
      ["a limit below six", { status: 200, body: { max_status_lines: 3 } }, 5, 3, "show all 5 lines"],
      ["a limit of one", { status: 200, body: { max_status_lines: 1 } }, 2, 1, "show all 2 lines"],
      ["a limit above six keeps the card compact", { status: 200, body: { max_status_lines: 50 } }, 12, 6, "show all 12 lines"],
      ["the default, eight lines fit", { status: 200, body: { max_status_lines: 30 } }, 8, 8, null],
      ["the route failed: the default", { status: 500, body: { error: "boom" } }, 12, 6, "show all 12 lines"],
      ["an answer that is no limit: the default", { status: 200, body: { max_status_lines: "3" } }, 5, 5, null],
    ]) {
      plugin.uninitialize();
      plugin.initialize(registry, store);
      server.displayReads.length = 0;
      server.display = () => answer;
      const list = many(count);
      const p = post({ session_key: `k-${count}`, status: "failed", finished: true, final_lines: list }, `lim-${name}`);
      const r = render(p);
      const child = post({ session_key: "other", status: "failed", finished: true, final_lines: list }, `lim2-${name}`);
      render(child);
      await settle();
      assert.equal(server.displayReads.length, 1, `${name}: one read for every card on the page`);
      assert.deepEqual(lines(r), list.slice(-want), name);
      assert.equal(one(r, "pulseboard-lines").props.start, count - want + 1, `${name}: numbered as in the whole list`);
      const [b] = buttons(root(r), "pulseboard-more");
      assert.equal(b ? textOf(b) : null, more, name);
      if (b) {
        act(() => b.props.onClick());
        assert.deepEqual(lines(r), list, `${name}: show all`);
        assert.match(textOf(buttons(root(r), "pulseboard-more")[0]), want === 1 ? /newest line$/ : new RegExp(`newest ${want} lines$`));
      }
    }
    // Under the server's subpath, as the signed-in user.
    assert.equal(server.displayReads[0].url, "/team-chat/plugins/com.ferncove.pulseboard/api/v1/display");
    assert.equal(server.displayReads[0].init.credentials, "same-origin");

    // A child's lines keep to the limit too.
    plugin.uninitialize();
    plugin.initialize(registry, store);
    server.display = () => ({ status: 200, body: { max_status_lines: 2 } });
    const p = post({ session_key: "run", status: "active" });
    const r = render(p);
    await settle();
    emit(record(p, { children: [{ session_key: "run/lint", status: "failed", lines: ["a", "b", "c"] }] }));
    assert.deepEqual(one(r, "pulseboard-child-lines").findAllByType("li").map(textOf), ["b", "c"]);
  });

  test("children show only reported facts, their key after the parent's, and fold once done", () => {
    const p = post({ session_key: "run-1", status: "active" });
    const r = render(p);
    emit(
      record(p, {
        children: [
          { session_key: "run-1/lint", status: "passed", lines: ["clean"], elapsed_ms: 800, token_count: 10 },
          { session_key: "run-1/test", status: "running", agent_id: "tester", lines: ["shard 2"], token_count: 5 },
          { session_key: "run-10", status: "failed", start_time_ms: Date.UTC(2026, 0, 2, 3, 4, 5) },
        ],
      }),
    );
    const kid = (key) => r.root.find((n) => n.props["data-child-key"] === key);
    const keyOf = (n) => textOf(n.findAll((x) => hasClass(x, "pulseboard-child-key"))[0]);
    const facts = (n) => n.findAllByType("dt").map(textOf);
    const lint = kid("run-1/lint");
    assert.equal(keyOf(lint), "/lint");
    // Ended well: one line, with its duration and last line, until opened.
    assert.match(lint.props.className, /pulseboard-folded/);
    assert.equal(textOf(lint.findAll((x) => hasClass(x, "pulseboard-child-duration"))[0]), "800 ms");
    assert.equal(textOf(lint.findAll((x) => hasClass(x, "pulseboard-child-last"))[0]), "clean");
    expand(lint);
    assert.deepEqual(facts(lint), ["Elapsed", "Tokens"]);
    const test = kid("run-1/test");
    assert.equal(keyOf(test), "/test");
    assert.deepEqual(facts(test), ["Agent", "Tokens"]);
    assert.equal(buttons(test, "pulseboard-toggle").length, 0);
    // Not under "run-1" at a separator: the whole key.
    const other = kid("run-10");
    assert.equal(keyOf(other), "run-10");
    assert.deepEqual(facts(other), ["Started"]);
    assert.equal(other.props["data-tone"], "failure");
  });

  test("links are buttons to a new tab, and only http and https ever get an href", () => {
    const p = post({ session_key: "k", status: "active" });
    const r = render(p);
    emit(
      record(p, {
        links: [
          { label: "Pull request", url: "https://example.com/pr/1" },
          { label: "evil", url: "javascript:alert(1)" },
          { label: "CI log", url: "http://ci.example.com/log?run=2&x=<b>" },
          { label: "data", url: "data:text/html,<script>alert(1)</script>" },
          { label: HOSTILE, url: "https://example.com/h" },
        ],
      }),
    );
    const anchors = r.root.findAllByType("a");
    assert.deepEqual(
      anchors.map((a) => [textOf(a), a.props.href, a.props.target, a.props.rel]),
      [
        ["Pull request", "https://example.com/pr/1", "_blank", "noopener noreferrer"],
        ["CI log", "http://ci.example.com/log?run=2&x=%3Cb%3E", "_blank", "noopener noreferrer"],
        [HOSTILE, "https://example.com/h", "_blank", "noopener noreferrer"],
      ],
    );
    // A finished success keeps its links on its one line.
    const done = render(finishedPost({ links: [{ label: "Release", url: "https://example.com/r" }] }));
    assert.match(card(done).className, /pulseboard-folded/);
    assert.deepEqual(done.root.findAllByType("a").map((a) => a.props.href), ["https://example.com/r"]);
  });

  test("while the websocket is down cards are dimmed, say so and stand still, until the re-read", async () => {
    const start = clock.now - 60_000;
    const p = post({ session_key: "k", status: "active" });
    const fin = finishedPost({ status: "failed" });
    server.answer = () => ({ status: 200, body: record(p, { lines: ["before"], start_time_ms: start }) });
    setWebsocket({ connected: true, lastConnectAt: clock.now - 1000, lastDisconnectAt: 0 });
    const r = render(p);
    const f = render(fin);
    await settle();
    assert.equal(card(r)["data-stale"], undefined);
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 0 s");

    setWebsocket({ connected: false, lastConnectAt: clock.now - 1000, lastDisconnectAt: clock.now });
    assert.equal(card(r)["data-stale"], "true");
    assert.match(card(r).className, /pulseboard-stale/);
    assert.equal(shown(r, "pulseboard-fresh"), "reconnecting; may be out of date");
    act(() => clock.advance(5000));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 0 s", "a stale card stands still");
    // A finished card cannot be out of date.
    assert.equal(card(f)["data-stale"], undefined);

    // Up again: stale until the reconnect handler's read has settled, then live in place.
    setWebsocket({ connected: true, lastConnectAt: clock.now, lastDisconnectAt: clock.now - 5000 });
    assert.equal(card(r)["data-stale"], "true");
    server.answer = () => ({ status: 200, body: record(p, { lines: ["before", "while away"], start_time_ms: start }) });
    const before = root(r);
    act(() => registry.reconnect.forEach((h) => h()));
    await settle();
    assert.equal(root(r), before, "the same card");
    assert.equal(card(r)["data-stale"], undefined);
    assert.deepEqual(lines(r), ["before", "while away"]);
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 5 s");
    act(() => clock.advance(1000));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 6 s");
    assert.equal(server.reads.length, 2, "the finished post is never read");

    // The web app may call its reconnect handlers before it marks the link up: a read sent after
    // the drop is as good, whenever it comes back.
    setWebsocket({ connected: false, lastConnectAt: clock.now - 1000, lastDisconnectAt: clock.now });
    act(() => registry.reconnect.forEach((h) => h()));
    await settle();
    assert.equal(card(r)["data-stale"], "true", "still down");
    setWebsocket({ connected: true, lastConnectAt: clock.now, lastDisconnectAt: clock.now - 1 });
    assert.equal(card(r)["data-stale"], undefined);
    assert.equal(server.reads.length, 3);
  });

  test("a page still loading, before its first connect, is not stale", () => {
    setWebsocket({ connected: false, lastConnectAt: 0, lastDisconnectAt: 0 });
    const r = render(post({ session_key: "k", status: "active" }));
    assert.equal(card(r)["data-stale"], undefined);
  });
});

describe("reading a post's stored record", () => {
  test("once per post, as the user, under the server's subpath", async () => {
    const p = post({ session_key: "key/with space?", status: "active" });
    server.answer = () => ({ status: 200, body: record(p, { status: "interrupted", lines: ["stored"] }) });
    const r = render(p);
    await settle();
    assert.equal(server.reads.length, 1);
    const { url, init } = server.reads[0];
    assert.equal(url, "/team-chat/plugins/com.ferncove.pulseboard/api/v1/sessions/key%2Fwith%20space%3F");
    assert.equal(init.credentials, "same-origin");
    assert.equal(init.headers["X-Requested-With"], "XMLHttpRequest");
    assert.equal(card(r)["data-status"], "interrupted");
    assert.deepEqual(lines(r), ["stored"]);
    // Rendered again, or a second time elsewhere (the thread beside the channel): no new read.
    act(() => r.update(React.createElement(SessionPost, { post: p, theme: THEME })));
    const again = render(p);
    await settle();
    assert.equal(server.reads.length, 1);
    assert.equal(card(again)["data-status"], "interrupted");
  });

  test("the answer is taken only for this post; otherwise the post tells its own state", async () => {
    const older = post({
      session_key: "reused",
      status: "done",
      final_lines: ["final"],
      elapsed_ms: 900,
      token_count: 4,
    });
    const newer = post({ session_key: "reused", status: "active" });
    const missing = post({
      session_key: "gone",
      status: "done",
      final_lines: ["last"],
      elapsed_ms: 100,
      token_count: 1,
    });
    const stillActive = post({ session_key: "stale", status: "active" });
    server.answer = (url) => {
      if (url.endsWith("/reused"))
        return { status: 200, body: record(newer, { status: "paused", lines: ["new"] }) };
      if (url.endsWith("/stale")) return { status: 200, body: record(newer, { status: "paused" }) };
      return { status: 404, body: { error: "session not found" } };
    };
    const rs = [older, newer, missing, stillActive].map((p) => render(p));
    await settle();
    const [o, n, m, s] = rs;
    assert.equal(card(o)["data-status"], "done");
    expand(root(o));
    expand(root(m));
    assert.deepEqual(lines(o), ["final"]);
    assert.equal(card(n)["data-status"], "paused");
    assert.deepEqual(lines(n), ["new"]);
    assert.equal(card(m)["data-status"], "done");
    assert.deepEqual(lines(m), ["last"]);
    assert.equal(shown(m, "pulseboard-tokens"), "1");
    assert.equal(card(s)["data-status"], "active");
  });

  test("a failed read leaves the post's state and says so", async () => {
    const p = post({ session_key: "k", status: "active" });
    server.answer = () => ({ status: 500, body: { error: "kv get: down" } });
    const r = render(p);
    await settle();
    assert.equal(card(r)["data-status"], "active");
    assert.match(shown(r, "pulseboard-error"), /500: kv get: down/);
  });

  test("an answer overtaken by an event is dropped", async () => {
    const p = post({ session_key: "k", status: "active" });
    let release;
    server.answer = () =>
      new Promise(
        (res) =>
          (release = () => res({ status: 200, body: record(p, { status: "active", lines: ["old"] }) })),
      );
    const r = render(p);
    await settle();
    emit(record(p, { status: "active", lines: ["old", "newer"] }));
    release();
    await settle();
    assert.deepEqual(lines(r), ["old", "newer"]);
  });

  test("a channel's cards take their records from one read of the channel, also after a reconnect", async () => {
    const posts = Array.from({ length: 60 }, (_, i) => post({ session_key: `s${i}`, status: "active" }));
    // The server lists the active ones only: one was interrupted, one finished (its post says so).
    const interrupted = posts[10];
    posts[20] = finishedPost({ session_key: "s20", status: "failed", final_lines: ["boom"] }, posts[20].id);
    const listed = () => posts.filter((p) => p !== interrupted && p !== posts[20]);
    server.channel = () => ({ status: 200, body: listed().map((p) => record(p, { lines: ["from the channel"] })) });
    server.answer = (url) =>
      url.endsWith("/s10") ? { status: 200, body: record(interrupted, { status: "interrupted" }) } : { status: 404, body: {} };
    const rs = posts.map((p) => render(p));
    await settle();
    assert.equal(server.channelReads.length, 1);
    const { url, init } = server.channelReads[0];
    assert.equal(url, "/team-chat/plugins/com.ferncove.pulseboard/api/v1/channels/c1/sessions");
    assert.equal(init.credentials, "same-origin");
    assert.equal(init.headers["X-Requested-With"], "XMLHttpRequest");
    // Only the session the answer leaves out, and that may still change, is read on its own.
    assert.deepEqual(
      server.reads.map((r) => r.url.split("/").pop()),
      ["s10"],
    );
    assert.deepEqual(lines(rs[0]), ["from the channel"]);
    assert.equal(card(rs[10])["data-status"], "interrupted");
    assert.equal(card(rs[20])["data-status"], "failed");

    // A reconnect reads the channel once more; a card that comes back on screen later takes its
    // record from that answer.
    for (const r of rs.slice(30)) act(() => r.unmount());
    server.channel = () => ({ status: 200, body: listed().map((p) => record(p, { lines: ["after the drop"] })) });
    act(() => registry.reconnect.forEach((h) => h()));
    await settle();
    assert.equal(server.channelReads.length, 2);
    assert.equal(server.reads.length, 2);
    const back = render(posts[45]);
    await settle();
    assert.deepEqual(lines(back), ["after the drop"]);
    assert.equal(server.channelReads.length, 2);
    assert.equal(server.reads.length, 2);
  });

  test("a record the channel's answer brings is dropped when an event overtook it", async () => {
    const p = post({ session_key: "k", status: "active" });
    let release;
    server.channel = () =>
      new Promise((res) => (release = () => res({ status: 200, body: [record(p, { lines: ["old"] })] })));
    const r = render(p);
    await settle();
    emit(record(p, { lines: ["old", "newer"] }));
    release();
    await settle();
    assert.deepEqual(lines(r), ["old", "newer"]);
    assert.equal(server.reads.length, 0);
  });

  test("when the channel cannot be read, each card reads its own record", async () => {
    for (const answer of [
      { status: 500, body: { error: "kv list: down" } },
      { status: 404, body: { error: "channel not found" } },
      { status: 200, body: { not: "a list" } },
    ]) {
      server.reads.length = 0;
      const ps = [post({ session_key: "a", status: "active" }), post({ session_key: "b", status: "active" })];
      server.channel = () => answer;
      server.answer = (url) => ({
        status: 200,
        body: record(ps.find((p) => url.endsWith(`/${p.props.session_key}`)), { lines: ["own read"] }),
      });
      const rs = ps.map((p) => render(p));
      await settle();
      assert.equal(server.reads.length, 2, JSON.stringify(answer));
      for (const r of rs) assert.deepEqual(lines(r), ["own read"]);
      for (const r of rs) act(() => r.unmount());
      plugin.uninitialize();
      plugin.initialize(registry, store);
      SessionPost = registry.components.get("custom_pulseboard");
    }
  });
});

describe("the channel overview: header button and panel", () => {
  // The session posts Mattermost has loaded for the channel, each made `ago` ms before now.
  function sessionPost(key, props, ago, channel = "c1") {
    const p = post({ session_key: key, agent_id: `agent-${key}`, ...props });
    return { ...p, channel_id: channel, create_at: clock.now - ago, update_at: clock.now - ago };
  }
  function renderPanel() {
    let r;
    act(() => {
      r = TestRenderer.create(React.createElement(registry.rhs.component, { theme: THEME }));
    });
    rendered.push(r);
    return r;
  }
  function renderElement(el, options) {
    let r;
    act(() => {
      r = TestRenderer.create(el, options);
    });
    rendered.push(r);
    return r;
  }
  const keysIn = (r, list) =>
    all(r, list).flatMap((l) => l.findAll((n) => n.type === "li").map((li) => li.props["data-session-key"]));
  const summary = (r) => shown(r, "pulseboard-summary");
  const headerText = () => textOf(renderElement(registry.header.tooltipText).root.findByType("span"));

  test("running sessions newest first, then the ten that ended last with failures first, and the counts", async () => {
    const done = (status) => ({ status, finished: true, final_lines: [`${status} line`], elapsed_ms: 5000 });
    const posts = [
      sessionPost("run-old", { status: "active" }, 50 * 60_000),
      sessionPost("run-new", { status: "active" }, 5 * 60_000),
      sessionPost("ok-1", done("done"), 40 * 60_000),
      sessionPost("broke", done("failed"), 30 * 60_000),
      sessionPost("cut", { status: "interrupted" }, 20 * 60_000),
      // Older finished posts without the mark, as earlier versions wrote them.
      sessionPost("legacy", { status: "done", final_lines: ["x"], elapsed_ms: 10 }, 45 * 60_000),
      ...Array.from({ length: 8 }, (_, i) => sessionPost(`old-${i}`, done("done"), (60 + i) * 60_000)),
      // Failed long ago: beyond the ten most recent, so neither listed nor counted.
      sessionPost("ancient-failure", done("crashed"), 300 * 60_000),
      // Another channel's session is not this channel's.
      sessionPost("elsewhere", { status: "active" }, 60_000, "c2"),
    ];
    server.channel = (id) => ({
      status: 200,
      body: id === "c1" ? [record(posts[0], { lines: ["step 3"] }), record(posts[1], { lines: ["step 1"] })] : null,
    });
    server.answer = () => ({ status: 200, body: record(posts[4], { status: "interrupted", lines: ["half way"] }) });
    setPosts(posts);
    assert.equal(registry.rhs.title, "Agent sessions");
    const r = renderPanel();
    await settle();
    assert.deepEqual(keysIn(r, "pulseboard-running"), ["run-new", "run-old"]);
    assert.deepEqual(keysIn(r, "pulseboard-ended"), [
      "broke",
      "cut",
      "ok-1",
      "legacy",
      "old-0",
      "old-1",
      "old-2",
      "old-3",
      "old-4",
      "old-5",
    ]);
    assert.equal(summary(r), "2 running \u00b7 1 failed");
    assert.equal(headerText(), "Pulse Board: 2 running \u00b7 1 failed");
    const icon = renderElement(registry.header.icon).root.findByProps({ role: "img" });
    assert.deepEqual([icon.props["data-running"], icon.props["data-failed"]], [2, 1]);
    assert.equal(icon.props["aria-label"], "Pulse Board: 2 running \u00b7 1 failed");
    // Each entry: agent, key, status word and tone, elapsed time and last line.
    const item = (key) => r.root.find((n) => n.type === "li" && n.props["data-session-key"] === key);
    const run = item("run-old");
    assert.equal(run.props["data-tone"], "running");
    assert.equal(textOf(run.find((n) => hasClass(n, "pulseboard-item-agent"))), "agent-run-old");
    assert.equal(textOf(run.find((n) => hasClass(n, "pulseboard-item-status"))), "active");
    assert.equal(textOf(run.find((n) => hasClass(n, "pulseboard-duration"))), "50 min 0 s");
    assert.equal(textOf(run.find((n) => hasClass(n, "pulseboard-last"))), "step 3");
    assert.equal(item("broke").props["data-tone"], "failure");
    assert.equal(textOf(item("cut").find((n) => hasClass(n, "pulseboard-last"))), "half way");
    // One read of the channel; the one session it leaves out that may still change, read once.
    assert.equal(server.channelReads.length, 1);
    assert.equal(server.reads.length, 1);
    // The running clock moves.
    act(() => clock.advance(2000));
    assert.equal(textOf(run.find((n) => hasClass(n, "pulseboard-duration"))), "50 min 2 s");
  });

  test("counts and order follow events, post edits and the channel the user opens", async () => {
    const a = sessionPost("a", { status: "active" }, 10 * 60_000);
    const b = sessionPost("b", { status: "active" }, 5 * 60_000);
    server.channel = () => ({ status: 200, body: [record(a), record(b)] });
    setPosts([a, b]);
    const r = renderPanel();
    await settle();
    assert.equal(summary(r), "2 running");
    // A new session's event reaches the panel before its post is loaded.
    const c = { ...sessionPost("c", { status: "active" }, 0), id: "p-new" };
    emit(record(c, { lines: ["cloning"] }));
    assert.deepEqual(keysIn(r, "pulseboard-running"), ["c", "b", "a"]);
    assert.equal(summary(r), "3 running");
    // Its post arriving then reads nothing: the event carried the whole record.
    setPosts([a, b, c]);
    await settle();
    assert.equal(server.reads.length, 0);
    assert.deepEqual(keysIn(r, "pulseboard-running"), ["c", "b", "a"]);
    // One fails, then its post is edited to its final state; another finishes well.
    emit(record(a, { status: "failed", lines: ["3 tests failed"] }));
    assert.equal(summary(r), "2 running \u00b7 1 failed");
    assert.deepEqual(keysIn(r, "pulseboard-ended"), ["a"]);
    setPosts([
      { ...a, update_at: clock.now, props: { ...a.props, status: "failed", finished: true, final_lines: ["3 tests failed"] } },
      b,
      c,
    ]);
    emit(record(b, { status: "done" }));
    assert.equal(summary(r), "1 running \u00b7 1 failed");
    assert.deepEqual(keysIn(r, "pulseboard-running"), ["c"]);
    assert.deepEqual(keysIn(r, "pulseboard-ended"), ["a", "b"]);
    // Another channel: its own sessions, read once.
    const other = sessionPost("x", { status: "active" }, 60_000, "c2");
    server.channel = (id) => ({ status: 200, body: id === "c2" ? [record(other)] : [] });
    state.entities.channels = { currentChannelId: "c2" };
    setPosts([a, b, c, other]);
    await settle();
    assert.deepEqual(keysIn(r, "pulseboard-running"), ["x"]);
    assert.equal(summary(r), "1 running");
    assert.deepEqual(
      server.channelReads.map((x) => x.url.split("/").at(-2)),
      ["c1", "c2"],
    );
    // After a reconnect the open channel is read again, and a session ended meanwhile shows so.
    server.channel = () => ({ status: 200, body: [] });
    server.answer = () => ({ status: 404, body: { error: "session not found" } });
    act(() => registry.reconnect.forEach((h) => h()));
    await settle();
    assert.equal(server.channelReads.length, 3);
    assert.deepEqual(keysIn(r, "pulseboard-running"), []);
    assert.equal(summary(r), "0 running");
  });

  test("an empty channel, and no channel open", async () => {
    const r = renderPanel();
    await settle();
    assert.equal(summary(r), "no sessions");
    assert.deepEqual(
      all(r, "pulseboard-none").map(textOf),
      ["Nothing is running in this channel.", "No session has ended here lately."],
    );
    state.entities.channels = { currentChannelId: "" };
    notifyStore();
    assert.equal(shown(r, "pulseboard-none"), "Open a channel to see its sessions.");
  });

  test("text from agents is text in the panel and the button, never markup", async () => {
    const p = sessionPost(HOSTILE, { agent_id: HOSTILE, status: "active" }, 1000);
    server.channel = () => ({ status: 200, body: [record(p, { status: HOSTILE, lines: [HOSTILE] })] });
    setPosts([p]);
    const r = renderPanel();
    await settle();
    const html = renderToStaticMarkup(React.createElement(registry.rhs.component, { theme: THEME }));
    assert.doesNotMatch(html, /<img/i);
    assert.match(html, /&lt;img src=x onerror=/);
    assert.equal(textOf(one(r, "pulseboard-item-agent")), HOSTILE);
    assert.equal(globalThis.pwned, undefined);
  });

  test("each entry is a link to its post; the panel's button works from the keyboard", async () => {
    const p = sessionPost("k", { status: "active" }, 1000);
    server.channel = () => ({ status: 200, body: [record(p)] });
    setPosts([p]);
    const r = renderPanel();
    await settle();
    const link = r.root.find((n) => n.type === "a" && hasClass(n, "pulseboard-jump"));
    assert.equal(link.props.href, `/team-chat/night-crew/pl/${p.id}`);
    assert.equal(textOf(link), "k, go to its post");
    // Inside the page through Mattermost's router; at phone width the panel gets out of the way.
    const pushed = [];
    window.WebappUtils = { browserHistory: { push: (path) => pushed.push(path) } };
    const width = window.innerWidth;
    try {
      for (const [w, closes] of [
        [1280, false],
        [390, true],
      ]) {
        window.innerWidth = w;
        dispatched.length = 0;
        let prevented = false;
        link.props.onClick({ button: 0, preventDefault: () => (prevented = true) });
        assert.equal(prevented, true);
        assert.deepEqual(dispatched, closes ? ["hide-rhs"] : []);
      }
      // A click meant for a new tab is the browser's.
      let prevented = false;
      link.props.onClick({ button: 0, ctrlKey: true, preventDefault: () => (prevented = true) });
      assert.equal(prevented, false);
      assert.deepEqual(pushed, [`/night-crew/pl/${p.id}`, `/night-crew/pl/${p.id}`]);
    } finally {
      delete window.WebappUtils;
      window.innerWidth = width;
    }
    // The button toggles the panel.
    dispatched.length = 0;
    registry.header.action();
    assert.deepEqual(dispatched, ["toggle-rhs"]);
    // Mattermost's app bar wraps the icon in a focusable element with no keys of its own.
    const keys = [];
    let clicks = 0;
    const host = {
      tagName: "DIV",
      addEventListener: (type, fn) => keys.push(fn),
      removeEventListener: (type, fn) => keys.splice(keys.indexOf(fn), 1),
      click: () => clicks++,
    };
    const icon = renderElement(registry.header.icon, {
      createNodeMock: () => ({ parentElement: { closest: () => host } }),
    });
    assert.equal(keys.length, 1);
    for (const key of ["Enter", " ", "a", "Tab"]) keys[0]({ key, target: host, preventDefault() {} });
    assert.equal(clicks, 2);
    act(() => icon.unmount());
    assert.equal(keys.length, 0);
  });
});

describe("the plugin's life", () => {
  test("the stylesheet goes with the plugin, and a card after a restart starts afresh", async () => {
    const head = [];
    globalThis.document = {
      head: { appendChild: (e) => head.push(e) },
      createElement: () => ({
        id: "",
        textContent: "",
        remove() {
          head.splice(head.indexOf(this), 1);
        },
      }),
      getElementById: (id) => head.find((e) => e.id === id) ?? null,
    };
    try {
      plugin.uninitialize();
      plugin.initialize(registry, store);
      assert.equal(head.length, 1);
      plugin.initialize(registry, store);
      assert.equal(head.length, 1, "one stylesheet however often it starts");
      const p = post({ session_key: "k", status: "active" });
      server.answer = () => ({ status: 200, body: record(p, { status: "paused" }) });
      const r = render(p);
      await settle();
      act(() => r.unmount());
      plugin.uninitialize();
      assert.equal(head.length, 0);
      plugin.initialize(registry, store);
      render(p);
      await settle();
      assert.equal(server.reads.length, 2);
    } finally {
      delete globalThis.document;
    }
  });
});

// The System Console page against a stand-in for the admin routes: tokens kept in a list, the
// health check answering as a test says.
describe("the System Console page for agent tokens", () => {
  const SITE = "https://chat.example.com/team-chat";
  const CONFIG = { ServiceSettings: { SiteURL: `${SITE}/` } };
  const CHANNEL = "7x9k3bq8ffrz5m1w4cj6d2yhta";
  let tokens;
  let active;
  let health;
  let made;
  let clipboard;

  beforeEach(() => {
    tokens = [];
    active = [];
    made = 0;
    health = () => ({ status: 200, body: { status: "healthy", active_sessions: 0, plugin_id: "com.ferncove.pulseboard" } });
    clipboard = [];
    Object.defineProperty(globalThis, "navigator", {
      configurable: true,
      value: { clipboard: { writeText: async (t) => void clipboard.push(t) } },
    });
    server.admin = (url, init) => {
      const path = new URL(url, "https://x").pathname.replace(/^.*\/api\/v1/, "");
      const method = init?.method ?? "GET";
      if (path === "/health") return health(init);
      if (path === "/admin/sessions") return { status: 200, body: active };
      if (path === "/admin/tokens" && method === "GET") return { status: 200, body: tokens.length ? tokens : null };
      if (path === "/admin/tokens" && method === "POST") {
        const req = JSON.parse(init.body);
        if (req.name === "taken") return { status: 400, body: { error: "a token of that name exists" } };
        const t = { id: `tok${++made}`, ...req, created_at: clock.now, last_used_at: 0 };
        tokens.push(t);
        return { status: 201, body: { ...t, token: `pbt_${"s".repeat(40)}${made}` } };
      }
      const del = /^\/admin\/tokens\/(.+)$/.exec(path);
      if (del && method === "DELETE") {
        const i = tokens.findIndex((t) => t.id === decodeURIComponent(del[1]));
        if (i < 0) return { status: 404, body: { error: "token not found" } };
        tokens.splice(i, 1);
        return { status: 200, body: { status: "revoked" } };
      }
      return { status: 404, body: { error: "no such route" } };
    };
  });
  after(() => delete globalThis.navigator);

  async function page(props = { config: CONFIG }) {
    const entry = registry.settings.get("AgentTokens");
    assert.ok(entry, "a custom setting AgentTokens");
    assert.equal(entry.options?.showTitle, false);
    let r;
    act(() => {
      r = TestRenderer.create(React.createElement(entry.component, props));
    });
    rendered.push(r);
    await settle();
    return r;
  }
  const text = (r) => textOf(r.root);
  // The form control a label names, as a person finds it.
  function field(r, label) {
    const l = r.root.findAll((n) => n.type === "label" && textOf(n).trim() === label);
    assert.equal(l.length, 1, `one label "${label}"`);
    if (l[0].props.htmlFor) return r.root.find((n) => typeof n.type === "string" && n.props.id === l[0].props.htmlFor);
    return l[0].find((n) => n.type === "input");
  }
  const type = (input, value) => act(() => input.props.onChange({ target: { value, checked: value } }));
  const button = (r, name) => {
    const b = r.root.findAll((n) => n.type === "button" && (textOf(n) === name || n.props["aria-label"] === name));
    assert.equal(b.length, 1, `one button "${name}"`);
    return b[0];
  };
  const press = async (b) => {
    act(() => b.props.onClick());
    await settle();
  };
  const submit = (r) => press(button(r, "Make token"));
  const posts = () => server.adminCalls.filter((c) => c.init?.method === "POST");

  test("a token is made for listed channels, shown once with copy it now, and copied", async () => {
    const r = await page();
    assert.match(text(r), /No tokens yet/);
    type(field(r, "Name"), "ci-runner");
    type(field(r, "Channel ids"), `${CHANNEL}, ${CHANNEL}\n`);
    await submit(r);
    const [call] = posts();
    assert.ok(call.url.startsWith("/team-chat/plugins/com.ferncove.pulseboard/api/v1/admin/tokens"));
    assert.equal(call.init.credentials, "same-origin");
    assert.equal(call.init.headers["X-Requested-With"], "XMLHttpRequest");
    assert.deepEqual(JSON.parse(call.init.body), {
      name: "ci-runner",
      channel_ids: [CHANNEL],
      member_channels: false,
      allow_direct: false,
    });
    const secret = `pbt_${"s".repeat(40)}1`;
    assert.match(text(r), /Token "ci-runner" is made: copy it now\. It is not shown again/);
    const shownToken = field(r, "The new token");
    assert.equal(shownToken.props.value, secret);
    assert.equal(shownToken.props.readOnly, true);
    await press(button(r, "Copy the new token"));
    assert.deepEqual(clipboard, [secret]);
    assert.match(text(r), /Copied\./);
    // The list follows, with what the token may do.
    const row = r.root.find((n) => n.type === "tr" && n.props["data-token-id"] === "tok1");
    assert.match(textOf(row), new RegExp(`ci-runner${CHANNEL}`));
    assert.match(textOf(row), /never/);
    // The ready lines: from the Site URL, the credential only in the environment.
    const curl = field(r, "Check with curl").props.value;
    assert.equal(curl, `curl -H "X-Pulseboard-Secret: $PULSEBOARD_SECRET" ${SITE}/plugins/com.ferncove.pulseboard/api/v1/health`);
    const client = field(r, "Report a job with the pulseboard client").props.value;
    assert.equal(client, `PULSEBOARD_URL=${SITE} PULSEBOARD_CHANNEL=${CHANNEL} pulseboard run -- make test`);
    assert.ok(!curl.includes(secret) && !client.includes(secret));
    // Without the console's config, the web app's own knows the Site URL.
    const bare = await page({});
    assert.ok(field(bare, "Check with curl").props.value.includes(`${SITE}/plugins/`));
    // Once hidden, it is gone from the page for good.
    await press(button(r, "I copied it; hide it"));
    assert.ok(!JSON.stringify(r.toJSON()).includes(secret), "the token is not on the page any more");
    assert.ok(button(r, "Make token"), "the form is back");
  });

  test("any channel the bot is a member of, and direct messages only when asked", async () => {
    const r = await page();
    type(field(r, "Name"), "  nightly  ");
    act(() => field(r, "Any channel the bot is a member of").props.onChange());
    act(() => field(r, "Also direct and group messages").props.onChange({ target: { checked: true } }));
    await submit(r);
    assert.deepEqual(JSON.parse(posts()[0].init.body), {
      name: "nightly",
      channel_ids: [],
      member_channels: true,
      allow_direct: true,
    });
    assert.match(textOf(r.root.find((n) => n.type === "tr" && n.props["data-token-id"] === "tok1")),
      /any channel the bot is a member of; direct and group messages too/);
  });

  test("a form that cannot be right, or that the server refuses, says why and keeps what was typed", async () => {
    for (const [name, fill, want, sent] of [
      ["no name", { name: " ", channels: CHANNEL }, /Give the token a name/, false],
      ["no channel", { name: "a", channels: " , " }, /List at least one channel id/, false],
      ["not a channel id", { name: "a", channels: `${CHANNEL} town-square` }, /Not a channel id: town-square/, false],
      ["refused by the server", { name: "taken", channels: CHANNEL }, /The token was not made: the server answered 400: a token of that name exists/, true],
    ]) {
      server.adminCalls.length = 0;
      const r = await page();
      type(field(r, "Name"), fill.name);
      type(field(r, "Channel ids"), fill.channels);
      await submit(r);
      const alert = r.root.find((n) => n.props.role === "alert");
      assert.match(textOf(alert), want, name);
      assert.equal(posts().length, sent ? 1 : 0, name);
      assert.equal(field(r, "Name").props.value, fill.name, `${name}: the name stays`);
      assert.equal(tokens.length, 0, name);
    }
  });

  test("Test calls health with the credential alone and says what the answer means", async () => {
    for (const [name, answer, want] of [
      ["works", { status: 200, body: { status: "healthy", active_sessions: 2, plugin_id: "p" } }, /^It works: the server took this credential\. 2 sessions are active\.$/],
      ["works, one session", { status: 200, body: { status: "healthy", active_sessions: 1 } }, /1 session is active/],
      ["wrong or revoked", { status: 401, body: { error: "unauthorized" } }, /wrong, or it was revoked/],
      ["forbidden", { status: 403, body: { error: "channel not allowed" } }, /Refused \(403\).*channel not allowed/],
      ["store broken", { status: 503, body: { status: "unhealthy", error: "kv list: down" } }, /cannot read its store \(503\).*kv list: down/],
      ["plugin off", { status: 404, body: null }, /plugin is not running/],
      ["no network", { fail: "Failed to fetch" }, /could not be reached \(Failed to fetch\)/],
    ]) {
      health = () => answer;
      server.adminCalls.length = 0;
      const r = await page();
      type(field(r, "Token or shared secret"), " pasted-secret ");
      await press(button(r, "Test"));
      const call = server.adminCalls.find((c) => c.url.endsWith("/health"));
      assert.equal(call.init.headers["X-Pulseboard-Secret"], "pasted-secret", name);
      assert.equal(call.init.credentials, "omit", `${name}: as an agent, without the admin's cookie`);
      const said = r.root.find((n) => n.props.role === "status" && hasClass(n, "pulseboard-console-answer"));
      assert.match(textOf(said), want, name);
      assert.ok(!textOf(r.root).includes("pasted-secret"), `${name}: the credential is never shown`);
    }
    // Nothing to test yet.
    const r = await page();
    server.adminCalls.length = 0;
    await press(button(r, "Test"));
    assert.equal(server.adminCalls.length, 0);
    assert.match(text(r), /Paste a token or the shared secret to test/);
  });

  test("the token just made is the one tested, until another is chosen", async () => {
    const r = await page();
    type(field(r, "Name"), "ci");
    type(field(r, "Channel ids"), CHANNEL);
    await submit(r);
    await press(button(r, "I copied it; hide it"));
    await press(button(r, "Test"));
    const call = server.adminCalls.find((c) => c.url.endsWith("/health"));
    assert.equal(call.init.headers["X-Pulseboard-Secret"], `pbt_${"s".repeat(40)}1`);
    act(() => field(r, "A token or the shared secret, pasted").props.onChange());
    assert.ok(field(r, "Token or shared secret"));
  });

  test("a token is revoked after a second, explicit yes; one already gone is simply gone", async () => {
    tokens.push(
      { id: "t1", name: "old-ci", channel_ids: [CHANNEL], member_channels: false, allow_direct: false, created_at: clock.now - 86_400_000, last_used_at: clock.now - 60_000 },
      { id: "t2", name: "keep", channel_ids: null, member_channels: true, allow_direct: false, created_at: clock.now, last_used_at: 0 },
    );
    const r = await page();
    await press(button(r, "Revoke old-ci"));
    assert.match(text(r), /Revoke "old-ci"\? Agents using it are refused at once\./);
    await press(button(r, "Keep it"));
    assert.equal(server.adminCalls.filter((c) => c.init?.method === "DELETE").length, 0);
    await press(button(r, "Revoke old-ci"));
    await press(button(r, "Revoke now"));
    const del = server.adminCalls.filter((c) => c.init?.method === "DELETE");
    assert.equal(del.length, 1);
    assert.match(del[0].url, /\/admin\/tokens\/t1$/);
    assert.equal(del[0].init.headers["X-Requested-With"], "XMLHttpRequest");
    assert.deepEqual(tokens.map((t) => t.id), ["t2"]);
    assert.ok(!text(r).includes("old-ci"));
    // Gone meanwhile (another admin): no error, the list follows.
    tokens.length = 0;
    await press(button(r, "Revoke keep"));
    await press(button(r, "Revoke now"));
    assert.equal(r.root.findAll((n) => n.props.role === "alert").length, 0);
    assert.match(text(r), /No tokens yet/);
  });

  test("someone who is not a system admin is told so, and nothing is listed", async () => {
    const refuse = server.admin;
    server.admin = (url, init) =>
      /\/admin\//.test(url) ? { status: 403, body: { error: "system admin only" } } : refuse(url, init);
    const r = await page();
    const alerts = r.root.findAll((n) => n.props.role === "alert").map(textOf);
    assert.deepEqual(alerts, [
      "The tokens could not be read: only a system admin may manage agent tokens.",
      "The active sessions could not be read: only a system admin may manage agent tokens.",
    ]);
  });

  test("active sessions per agent, the busiest first, a few keys each", async () => {
    active = [
      ...Array.from({ length: 7 }, (_, i) => ({ session_key: `build-${i}`, agent_id: "ci", channel_id: CHANNEL, status: "active" })),
      { session_key: "review", agent_id: "reviewer", channel_id: CHANNEL, status: "active" },
      { session_key: "anon", agent_id: "", channel_id: "", status: "active" },
      { session_key: HOSTILE, agent_id: HOSTILE, channel_id: "", status: "active" },
    ];
    const r = await page();
    const groups = r.root.findAll((n) => n.type === "li" && n.props["data-agent"] !== undefined);
    assert.deepEqual(groups.map((g) => g.props["data-agent"]), ["ci", HOSTILE, "reviewer", "unknown"]);
    assert.match(textOf(groups[0]), /^ci · 7 sessions/);
    assert.equal(groups[0].findAllByType("code").length, 5);
    assert.match(textOf(groups[0]), /and 2 more$/);
    // An agent's text is text here too.
    assert.ok(textOf(groups[1]).includes(HOSTILE));
    assert.equal(r.root.findAll((n) => n.type === "img").length, 0);
    active = [];
    await press(button(r, "Refresh"));
    assert.match(text(r), /No session is active\./);
  });
});
