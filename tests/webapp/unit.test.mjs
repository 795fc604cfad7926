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

// The server's plugin route: answers per session key, every read kept.
const server = { reads: [], answer: () => ({ status: 404, body: { error: "session not found" } }) };
globalThis.fetch = async (url, init) => {
  server.reads.push({ url: String(url), init });
  const a = await server.answer(String(url));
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
const store = { getState: () => state };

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
  plugin.uninitialize?.();
  registry.components.clear();
  registry.handlers.clear();
  registry.reconnect.length = 0;
  plugin.initialize(registry, store);
  SessionPost = registry.components.get("custom_pulseboard");
  assert.ok(SessionPost, "no component for custom_pulseboard");
  server.reads.length = 0;
  server.answer = () => ({ status: 404, body: { error: "session not found" } });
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

function render(p, theme = THEME) {
  let r;
  act(() => {
    r = TestRenderer.create(React.createElement(SessionPost, { post: p, theme }));
  });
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

  test("elapsed time runs each second while active, from the last value and when it came", () => {
    const p = post({ session_key: "k", status: "active" });
    const r = render(p);
    emit(record(p, { elapsed_ms: 1500 }));
    assert.equal(shown(r, "pulseboard-elapsed"), "1.5 s");
    act(() => clock.advance(1000));
    assert.equal(shown(r, "pulseboard-elapsed"), "2.5 s");
    act(() => clock.advance(60_000));
    assert.equal(shown(r, "pulseboard-elapsed"), "1 min 2 s");
    // A new value from the agent counts from itself.
    emit(record(p, { elapsed_ms: 5000 }));
    assert.equal(shown(r, "pulseboard-elapsed"), "5.0 s");
    act(() => clock.advance(2000));
    assert.equal(shown(r, "pulseboard-elapsed"), "7.0 s");
    // Once it is no longer active, the time stands and the tick stops.
    emit(record(p, { status: "interrupted", elapsed_ms: 8000 }));
    act(() => clock.advance(10_000));
    assert.equal(shown(r, "pulseboard-elapsed"), "8.0 s");
    act(() => r.unmount());
    assert.equal(clock.timers.size, 0, "no tick left behind");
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
    emit(record(p, { status: "done" }));
    assert.equal(live(), "Session k is now done");
    assert.equal(one(r, "pulseboard-lines").props.tabIndex, 0);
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

  test("a channel of sixty posts reads sixty times, and again only after a reconnect", async () => {
    const posts = Array.from({ length: 60 }, (_, i) => post({ session_key: `s${i}`, status: "active" }));
    server.answer = (url) => {
      const p = posts.find((x) => url.endsWith(`/${x.props.session_key}`));
      return { status: 200, body: record(p, { lines: ["live"] }) };
    };
    const rs = posts.map((p) => render(p));
    await settle();
    for (const p of posts) emit(record(p, { lines: ["live", "more"] }));
    for (const r of rs)
      act(() => r.update(React.createElement(SessionPost, { post: posts[rs.indexOf(r)], theme: THEME })));
    await settle();
    assert.equal(server.reads.length, 60);
    // Off screen cards are read when they come back, on screen ones right away.
    for (const r of rs.slice(30)) act(() => r.unmount());
    act(() => registry.reconnect.forEach((h) => h()));
    await settle();
    assert.equal(server.reads.length, 90);
    render(posts[45]);
    await settle();
    assert.equal(server.reads.length, 91);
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
