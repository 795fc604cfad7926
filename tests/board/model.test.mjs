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
  formatAgo,
  formatTokens,
  heardAt,
  isQuiet,
  isRunning,
  postFinished,
  relativeKey,
  safeLinks,
  shownElapsed,
  shownLines,
  statusInfo,
  statusLineLimit,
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

  test("elapsed time while running: the larger of the agent's and the server's, never negative", () => {
    const start = 1_000_000;
    for (const [what, fields, now, want] of [
      // A quiet agent that last said 40 s: the time since the start keeps counting.
      ["quiet agent", { elapsed_ms: 40_000, start_time_ms: start }, start + 17 * 60_000, 17 * 60_000],
      // An agent counting more than the wall clock (it started before it opened the session).
      ["agent ahead", { elapsed_ms: 90_000, start_time_ms: start }, start + 60_000, 90_000],
      // No start from the agent: the post's creation, by the server's clock.
      ["post's start", { elapsed_ms: 0, create_at: start }, start + 5_000, 5_000],
      // The reader's clock behind the server's: clamped, never below the agent's value.
      ["skew", { elapsed_ms: 0, create_at: start }, start - 30_000, 0],
      ["skew with a value", { elapsed_ms: 2_000, start_time_ms: start }, start - 30_000, 2_000],
      // Not running, or finished: the time stands at the agent's value.
      ["interrupted", { status: "interrupted", elapsed_ms: 8_000, create_at: start }, start + 60_000, 8_000],
      ["finished", { final: true, elapsed_ms: 9_000, create_at: start }, start + 60_000, 9_000],
      ["record gone", { gone: true, elapsed_ms: 3_000, create_at: start }, start + 60_000, 3_000],
      ["negative value", { status: "done", elapsed_ms: -5 }, start, 0],
    ]) {
      const s = { status: "active", elapsed_ms: 0, start_time_ms: 0, create_at: 0, final: false, ...fields };
      assert.equal(shownElapsed(s, now), want, what);
    }
  });

  test("a reload shows the same elapsed time as the page that watched", () => {
    const created = 5_000_000;
    let now = created + 10 * 60_000;
    const watching = new Board({ now: () => now });
    watching.applyPost(post("p1", { session_key: "k", status: "active" }, { create_at: created }));
    watching.applyEvent(event({ post_id: "p1", status: "active", elapsed_ms: 40_000 }));
    now += 7 * 60_000;
    // A page opened now reads the same record; neither counts from when it heard.
    const reloaded = new Board({ now: () => now });
    reloaded.applyPost(post("p1", { session_key: "k", status: "active" }, { create_at: created }));
    reloaded.applyLive({ post_id: "p1", status: "active", elapsed_ms: 40_000 }, "c1");
    assert.equal(shownElapsed(watching.sessions.get("p1"), now), 17 * 60_000);
    assert.equal(shownElapsed(reloaded.sessions.get("p1"), now), 17 * 60_000);
    // Without any start known, a listing's value still counts on from when it came.
    const bare = new Board({ now: () => now });
    const s = bare.applyLive({ post_id: "p2", status: "running", elapsed_ms: 1_500 }, "c1");
    assert.equal(shownElapsed(s, now + 3_000), 4_500);
  });

  test("when the card last heard, and when a running session reads as quiet", () => {
    const now = 1_800_000_000_000;
    const b = new Board({ now: () => now });
    const s = b.applyPost(post("p1", { session_key: "k", status: "active" }, { create_at: now - 60_000, update_at: now - 30_000 }));
    assert.equal(heardAt(s), now - 30_000);
    // A read is no word from the agent: only events and the post's edits count.
    b.applyLive({ post_id: "p1", status: "active" }, "c1");
    assert.equal(heardAt(s), now - 30_000);
    b.applyEvent(event({ post_id: "p1", status: "active" }));
    assert.equal(heardAt(s), now);
    assert.equal(isQuiet(s, now + 5 * 60_000 - 1), false);
    assert.equal(isQuiet(s, now + 5 * 60_000), true);
    b.applyEvent(event({ post_id: "p1", status: "interrupted" }));
    assert.equal(isQuiet(s, now + 60 * 60_000), false, "only a running session goes quiet");
    for (const [ago, want] of [
      [0, "updated just now"],
      [-5_000, "updated just now"],
      [42_000, "updated 42 s ago"],
      [12 * 60_000 + 59_000, "updated 12 min ago"],
      [3 * 3_600_000, "updated 3 h ago"],
      [50 * 3_600_000, "updated 2 d ago"],
    ]) {
      assert.equal(formatAgo(now - ago, now), want, `${ago} ms ago`);
    }
    assert.equal(formatAgo(0, now), "");
  });

  test("links: http and https only, labelled, at most five", () => {
    const many = Array.from({ length: 7 }, (_, i) => ({ label: `l${i}`, url: `https://example.com/${i}` }));
    for (const [links, want] of [
      [
        [
          { label: "PR", url: "https://example.com/pr/1" },
          { label: "log", url: "http://ci.example.com/run?id=2" },
        ],
        [
          ["PR", "https://example.com/pr/1"],
          ["log", "http://ci.example.com/run?id=2"],
        ],
      ],
      [
        [
          { label: "x", url: "javascript:alert(1)" },
          { label: "x", url: " JAVASCRIPT:alert(1)" },
          { label: "x", url: "data:text/html,<b>" },
          { label: "x", url: "file:///etc/passwd" },
          { label: "x", url: "//example.com/relative" },
          { label: "x", url: "not a url" },
          { label: "x", url: 7 },
          null,
          "https://example.com/bare-string",
        ],
        [],
      ],
      // No label: the host names it; a long one is cut.
      [[{ url: "https://example.com/a" }], [["example.com", "https://example.com/a"]]],
      [[{ label: "y".repeat(200), url: "https://example.com/" }], [["y".repeat(80), "https://example.com/"]]],
      [many, many.slice(0, 5).map((l) => [l.label, l.url])],
      [null, []],
      [{ label: "PR", url: "https://example.com" }, []],
    ]) {
      assert.deepEqual(
        safeLinks(links).map((l) => [l.label, l.url]),
        want,
        JSON.stringify(links),
      );
    }
  });

  test("status lines: the newest up to the limit, all when asked, the list itself never cut", () => {
    const five = ["l1", "l2", "l3", "l4", "l5"];
    for (const [name, lines, limit, all, want] of [
      ["more than the limit", five, 3, false, ["l3", "l4", "l5"]],
      ["asked for all", five, 3, true, five],
      ["exactly the limit", five, 5, false, five],
      ["fewer than the limit", ["l1"], 30, false, ["l1"]],
      ["a limit of one", five, 1, false, ["l5"]],
      ["no limit given: 30", Array.from({ length: 40 }, (_, i) => `l${i + 1}`), undefined, false,
        Array.from({ length: 30 }, (_, i) => `l${i + 11}`)],
      ["a list the transport sent as null", null, 3, false, []],
    ]) {
      const before = Array.isArray(lines) ? [...lines] : lines;
      assert.deepEqual(shownLines(lines, limit, all), want, name);
      assert.deepEqual(lines, before, `${name}: the list is left as it was`);
    }
    // Anything but a whole number above 0 is the default, as the server reads the setting.
    for (const v of [0, -4, 2.5, "7", null, undefined, NaN]) assert.equal(statusLineLimit(v), 30, String(v));
    assert.equal(statusLineLimit(7), 7);
  });

  test("a child's key relative to its parent's, only at a separator", () => {
    for (const [key, parent, want] of [
      ["run-1/lint", "run-1", "/lint"],
      ["run-1.tests", "run-1", ".tests"],
      ["run-1:deploy", "run-1", ":deploy"],
      ["run-10", "run-1", "run-10"],
      ["run-1", "run-1", "run-1"],
      ["run-1/", "run-1", "run-1/"],
      ["other/lint", "run-1", "other/lint"],
      ["run-1/lint", "", "run-1/lint"],
    ]) {
      assert.equal(relativeKey(key, parent), want, `${key} under ${parent}`);
    }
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

  test("which posts say their session finished, new and old", () => {
    for (const [props, want] of [
      // Written since the finish is marked: the mark alone decides.
      [{ status: "failed", finished: true, final_lines: ["boom"] }, true],
      [{ status: "done", finished: true }, true],
      [{ status: "done", finished: false, lines: ["x"], elapsed_ms: 5 }, false],
      [{ status: "active", finished: false }, false],
      // Older posts: "done" with any of the final values.
      [{ status: "done", final_lines: [] }, true],
      [{ status: "done", elapsed_ms: 0 }, true],
      [{ status: "done", token_count: 1 }, true],
      [{ status: "done" }, false],
      [{ status: "failed", final_lines: ["x"] }, false],
      [{ status: "active" }, false],
      [null, false],
    ]) {
      assert.equal(postFinished(props), want, JSON.stringify(props));
    }
  });

  test("a snapshot on the post shows at once; its finish keeps the final status and values", () => {
    const b = new Board();
    const snapshot = {
      session_key: "k",
      agent_id: "ag",
      status: "running",
      lines: ["cloning", "building"],
      elapsed_ms: 4_000,
      token_count: 12,
      start_time_ms: 900,
      children: [{ session_key: "k/lint", status: "passed" }],
      links: [{ label: "PR", url: "https://example.com/pr/1" }, { label: "bad", url: "javascript:alert(1)" }],
      finished: false,
    };
    let s = b.applyPost(post("p1", snapshot, { update_at: 5_000 }));
    assert.deepEqual(
      [s.status, s.lines, s.elapsed_ms, s.token_count, s.start_time_ms, s.children.map((c) => c.session_key), s.links, s.final],
      ["running", ["cloning", "building"], 4_000, 12, 900, ["k/lint"], [{ label: "PR", url: "https://example.com/pr/1" }], false],
    );
    assert.equal(s.update_at, 5_000);
    // The finish: "failed" stays "failed", with the children and the agent's start.
    const { lines: _gone, ...rest } = snapshot;
    s = b.applyPost(post("p1", { ...rest, status: "failed", finished: true, final_lines: ["tests failed"], elapsed_ms: 9_000 }));
    assert.deepEqual([s.status, s.final, s.lines, s.elapsed_ms, s.start_time_ms, s.children.length], ["failed", true, ["tests failed"], 9_000, 900, 1]);
    // A live state that comes late does not reopen it.
    b.applyLive({ post_id: "p1", status: "active", lines: ["late"] }, "c1");
    assert.deepEqual([s.status, s.lines, isRunning(s)], ["failed", ["tests failed"], false]);
  });

  test("a forgotten session is told by its post alone", () => {
    const b = new Board();
    b.applyLive({ post_id: "p1", status: "interrupted", lines: ["x"] }, "c1");
    b.forget("p1");
    const s = b.applyPost(post("p1", { session_key: "k", status: "active" }));
    assert.equal(s.status, "active");
    assert.deepEqual(s.lines, []);
    // Nothing will ever finish it, so its time does not run.
    assert.equal(shownElapsed(s, 1e9), 0);
    // Live again when an event comes for it.
    b.applyEvent(event({ post_id: "p1", status: "active", elapsed_ms: 10 }));
    assert.equal(shownElapsed(s, 2_000), 1_000);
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
        children: [{ session_key: "subsub", agent_id: "", status: "", lines: [], elapsed_ms: 0, token_count: 0, start_time_ms: 0, children: [], links: [] }],
        links: [],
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
