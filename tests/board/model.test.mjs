// What the board makes of posts, listings and events, without a browser.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  Board,
  EVENT_NAME,
  POST_TYPE,
  backoffDelay,
  childView,
  formatElapsed,
  formatStart,
  formatTokens,
  shownElapsed,
  statusInfo,
} from "../../webapp/src/model.js";

describe("formatting", () => {
  test("elapsed time in human form", () => {
    for (const [ms, want] of [
      [0, "0 ms"],
      [999, "999 ms"],
      [1000, "1.0 s"],
      [1500, "1.5 s"],
      [9999, "9.9 s"],
      [10000, "10 s"],
      [59999, "59 s"],
      [60000, "1 min 0 s"],
      [125000, "2 min 5 s"],
      [3600000, "1 h 0 min"],
      [3600000 * 25 + 60000 * 7, "1 d 1 h"],
      [-1, "unknown"],
      [Number.NaN, "unknown"],
      ["5", "unknown"],
    ]) {
      assert.equal(formatElapsed(ms), want, `elapsed ${ms}`);
    }
  });

  test("token counts are grouped and never fractional", () => {
    for (const [n, want] of [
      [0, "0"],
      [12345, "12,345"],
      [-42, "-42"],
      [9007199254740991, "9,007,199,254,740,991"],
      [1.9, "1"],
      [null, "unknown"],
    ]) {
      assert.equal(formatTokens(n), want);
    }
  });

  test("one table of tones, matched without regard to case, the word shown as sent", () => {
    for (const [status, tone, word] of [
      ...["done", "success", "succeeded", "passed", "completed", "ok"].map((w) => [w, "success", w]),
      ...["failed", "failure", "error", "errored", "crashed", "timeout", "timed out", "aborted"].map((w) => [
        w,
        "failure",
        w,
      ]),
      ...["interrupted", "cancelled", "canceled", "stale"].map((w) => [w, "warning", w]),
      ...["active", "running", "in progress"].map((w) => [w, "running", w]),
      ["  FAILED ", "failure", "  FAILED "],
      ["Done", "success", "Done"],
      ["In_Progress", "running", "In_Progress"],
      ["Timed-Out", "failure", "Timed-Out"],
      ["queued", "neutral", "queued"],
      ["waiting for review", "neutral", "waiting for review"],
      ["not done", "neutral", "not done"],
      ["failed tests: 3", "neutral", "failed tests: 3"],
      ["", "neutral", "no status"],
      ["   ", "neutral", "no status"],
      [undefined, "neutral", "no status"],
      [42, "neutral", "no status"],
    ]) {
      const info = statusInfo(status);
      assert.deepEqual([info.tone, info.word], [tone, word], `status ${JSON.stringify(status)}`);
      // Outcomes carry a glyph, so they read without colour too.
      assert.equal(info.glyph !== "", ["success", "failure", "warning"].includes(tone), `glyph of ${status}`);
    }
  });

  test("start time in the reader's locale and time zone, with fallbacks", () => {
    const t = Date.UTC(2026, 11, 22, 4, 30, 12);
    // ICU versions differ in which space they put before "AM".
    const shown = (opts) => formatStart(t, opts).replace(/[\u00a0\u202f]/g, " ");
    assert.equal(shown({ locale: "en-US", timeZone: "UTC" }), "Dec 22, 2026, 4:30:12 AM");
    assert.equal(shown({ locale: "de-DE", timeZone: "Asia/Tokyo" }), "22.12.2026, 13:30:12");
    // Unknown locale or zone: still a time, in the defaults.
    assert.match(formatStart(t, { locale: "not a locale!", timeZone: "UTC" }), /2026/);
    assert.match(formatStart(t, { locale: "en-US", timeZone: "Mars/Olympus" }), /2026/);
    for (const none of [0, -5, Number.NaN, "1", undefined]) assert.equal(formatStart(none), "");
  });

  test("elapsed time runs on while active, from when the last value arrived", () => {
    let now = 10_000;
    const b = new Board({ now: () => now });
    const s = b.applyLive({ post_id: "p1", status: "active", elapsed_ms: 1500 }, "c1");
    assert.equal(shownElapsed(s, now), 1500);
    now += 3000;
    assert.equal(shownElapsed(s, now), 4500);
    // A new value restarts the count from itself.
    b.applyLive({ post_id: "p1", status: "active", elapsed_ms: 2000 }, "c1");
    assert.equal(shownElapsed(s, now + 1000), 3000);
    // Anything but active stands still; so does a session known only from its opening post.
    b.applyLive({ post_id: "p1", status: "paused", elapsed_ms: 2000 }, "c1");
    assert.equal(shownElapsed(s, now + 60_000), 2000);
    const opened = b.applyPost(post("p2", { session_key: "k2", status: "active" }));
    assert.equal(shownElapsed(opened, now + 60_000), 0);
  });

  test("reconnect delays double up to a cap, with jitter", () => {
    const low = () => 0;
    const high = () => 0.999999;
    assert.equal(backoffDelay(0, low), 750);
    assert.equal(backoffDelay(1, low), 1500);
    assert.ok(backoffDelay(0, high) <= 1250);
    for (const n of [5, 6, 50, 1e6]) assert.ok(backoffDelay(n, high) <= 37500 && backoffDelay(n, low) >= 22500);
  });
});

const post = (id, props, extra = {}) => ({
  id,
  type: POST_TYPE,
  channel_id: "c1",
  create_at: 1000,
  props,
  ...extra,
});
const event = (data, channel = "c1") => ({ event: EVENT_NAME, data, broadcast: { channel_id: channel }, seq: 1 });

describe("merging the sources", () => {
  test("a finished post wins over live state that is older", () => {
    const b = new Board();
    b.applyLive({ post_id: "p1", session_key: "k", status: "active", lines: ["a"], elapsed_ms: 5, token_count: 1 }, "c1");
    b.applyPost(post("p1", { session_key: "k", agent_id: "ag", status: "done", final_lines: ["a", "b"], elapsed_ms: 9, token_count: 3 }));
    // A listing read before the finish arrives late: it must not bring the session back to life.
    b.applyLive({ post_id: "p1", session_key: "k", status: "active", lines: ["a"], elapsed_ms: 5, token_count: 1 }, "c1");
    const s = b.sessions.get("p1");
    assert.equal(s.status, "done");
    assert.deepEqual(s.lines, ["a", "b"]);
    assert.equal(s.elapsed_ms, 9);
    assert.equal(s.token_count, 3);
    assert.equal(s.agent_id, "ag");
  });

  test("a finished post counts as finished whatever became of its empty list", () => {
    for (const props of [
      { final_lines: [], elapsed_ms: 9, token_count: 3 },
      { final_lines: null, elapsed_ms: 9, token_count: 3 },
      { elapsed_ms: 9, token_count: 3 },
    ]) {
      const b = new Board();
      b.applyLive({ post_id: "p1", status: "active", lines: ["old"], elapsed_ms: 5 }, "c1");
      const s = b.applyPost(post("p1", { session_key: "k", status: "done", ...props }));
      assert.equal(s.final, true, JSON.stringify(props));
      assert.deepEqual(s.lines, []);
      assert.equal(s.elapsed_ms, 9);
    }
  });

  test("a forgotten session is told by its post alone", () => {
    const b = new Board();
    b.applyLive({ post_id: "p1", status: "interrupted", lines: ["x"] }, "c1");
    b.forget("p1");
    const s = b.applyPost(post("p1", { session_key: "k", status: "active" }));
    assert.equal(s.status, "active");
    assert.deepEqual(s.lines, []);
  });

  test("the opening post does not undo newer live state", () => {
    const b = new Board();
    b.applyEvent(event({ post_id: "p1", session_key: "k", agent_id: "ag", status: "paused", lines: ["x"], elapsed_ms: 1, token_count: 2 }));
    b.applyPost(post("p1", { session_key: "k", agent_id: "ag", status: "active" }));
    const s = b.sessions.get("p1");
    assert.equal(s.status, "paused");
    assert.deepEqual(s.lines, ["x"]);
    assert.equal(s.create_at, 1000);
  });

  test("an event updates in place, and children come with all their fields", () => {
    const b = new Board();
    b.applyPost(post("p1", { session_key: "k", agent_id: "ag", status: "active" }));
    const s = b.applyEvent(
      event({
        post_id: "p1",
        session_key: "k",
        agent_id: "ag",
        status: "active",
        lines: null,
        elapsed_ms: 10,
        token_count: 20,
        start_time_ms: 0,
        children: [{ session_key: "sub", lines: ["l", null], children: [{ session_key: "subsub" }] }],
      }),
    );
    assert.equal(s, b.sessions.get("p1"));
    assert.deepEqual(s.lines, []);
    assert.deepEqual(s.children, [
      {
        session_key: "sub",
        agent_id: "",
        status: "",
        lines: ["l", ""],
        elapsed_ms: 0,
        token_count: 0,
        start_time_ms: 0,
        children: [{ session_key: "subsub", agent_id: "", status: "", lines: [], elapsed_ms: 0, token_count: 0, start_time_ms: 0, children: [] }],
      },
    ]);
    // A later event without children clears them; start time keeps its last known value.
    b.applyEvent(event({ post_id: "p1", status: "active", start_time_ms: 77 }));
    b.applyEvent(event({ post_id: "p1", status: "active", start_time_ms: 0 }));
    assert.deepEqual(s.children, []);
    assert.equal(s.start_time_ms, 77);
  });

  test("messages that are not session updates change nothing", () => {
    const b = new Board();
    for (const msg of [
      null,
      { event: "hello", data: { post_id: "p1" } },
      { event: EVENT_NAME },
      { event: EVENT_NAME, data: { status: "active" } },
      { event: EVENT_NAME, data: { post_id: 7 } },
    ]) {
      assert.equal(b.applyEvent(msg), null);
    }
    assert.equal(b.applyPost({ id: "x", type: "", props: {} }), null);
    assert.equal(b.sessions.size, 0);
  });

  test("very deep children are cut off instead of exhausting the page", () => {
    let deep = { session_key: "leaf" };
    for (let i = 0; i < 200; i++) deep = { session_key: `n${i}`, children: [deep] };
    let v = childView(deep);
    let depth = 0;
    while (v.children.length) {
      v = v.children[0];
      depth++;
    }
    assert.equal(depth, 32);
  });

  test("channels sorted by name, sessions newest first, and a re-read drops what is gone", () => {
    const b = new Board();
    b.applyPost(post("old", { session_key: "old", status: "active" }, { create_at: 1 }));
    b.applyPost(post("new", { session_key: "new", status: "active" }, { create_at: 3 }));
    b.applyPost(post("mid", { session_key: "mid", status: "active" }, { create_at: 2 }));
    b.applyPost(post("z", { session_key: "z", status: "active" }, { channel_id: "c0" }));
    b.channel("c0", "zeta");
    b.channel("c1", "alpha");
    const g = b.grouped();
    assert.deepEqual(
      g.map((c) => [c.name, c.sessions.map((s) => s.post_id)]),
      [
        ["alpha", ["new", "mid", "old"]],
        ["zeta", ["z"]],
      ],
    );
    b.retainOnly(new Set(["mid"]));
    assert.deepEqual(
      b.grouped().map((c) => c.sessions.map((s) => s.post_id)),
      [["mid"]],
    );
  });
});
