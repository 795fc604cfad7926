// A person in Mattermost's real web app, in headless Chromium: the session post is a card that
// follows the agent live, shows the current state after a reload, says "interrupted" once the
// plugin was switched off, shows a failure as one, keeps truthful time, opens without jumping and
// says when it may be out of date. An admin makes, copies, tests and revokes an agent token on
// the plugin's System Console page. The server is started by run_webapp.py, which passes it in
// PB_MM_*.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, saveScreenshot } from "../../node/chromium.mjs";

const env = (name) => {
  const v = process.env[name];
  assert.ok(v, `${name} must be set`);
  return v;
};
const base = env("PB_MM_URL");
const team = env("PB_MM_TEAM");
const channelName = env("PB_MM_CHANNEL");
const channelId = env("PB_MM_CHANNEL_ID");
const login = env("PB_MM_LOGIN");
const password = env("PB_MM_PASSWORD");
const adminToken = env("PB_MM_ADMIN_TOKEN");
const adminLogin = { login: env("PB_MM_ADMIN_LOGIN"), password: env("PB_MM_ADMIN_PASSWORD") };
const secret = env("PB_SECRET");
const artifacts = env("PB_ARTIFACTS");
const nodeDir = env("PB_NODE_DIR");

const PLUGIN_ID = "com.ferncove.pulseboard";
const API = `${base}/plugins/${PLUGIN_ID}/api/v1`;
// Generous: two busy cores, a large web app.
const WAIT = { timeout: 60000 };

let browser;
let page;

async function agent(method, path, body) {
  const r = await fetch(API + path, {
    method,
    headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function admin(method, path, body) {
  const r = await fetch(`${base}/api/v4${path}`, {
    method,
    headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

async function pluginRunning(running) {
  for (let i = 0; i < 600; i++) {
    const r = await fetch(`${base}/api/v4/plugins/statuses`, { headers: { Authorization: `Bearer ${adminToken}` } });
    const states = await r.json();
    const s = states.find((p) => p.plugin_id === PLUGIN_ID);
    if ((s?.state === 2) === running) return;
    await new Promise((res) => setTimeout(res, 100));
  }
  throw new Error(`plugin did not ${running ? "start" : "stop"}`);
}

const card = (postId) => page.locator(`.pulseboard-card[data-post-id="${postId}"]`);

async function shot(name, c, p = page) {
  await c?.scrollIntoViewIfNeeded();
  await saveScreenshot(p, join(artifacts, `mattermost-webapp-${name}.png`), { fullPage: false });
}

async function openChannel(p = page, name = channelName) {
  await p.goto(`${base}/${team}/channels/${name}`);
  await p.locator("#post_textbox").waitFor(WAIT);
}

// A browser context of its own, signed in as the person (or as `who`): a fresh browser, as far
// as the card can tell. `setup` runs on the context before any page opens.
async function signedIn(setup, who = { login, password }, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 }, ...options });
  // Navigations wait as long as everything else: the large web app on busy cores.
  context.setDefaultTimeout(WAIT.timeout);
  // Nothing leaves this machine: every request that is not to loopback is refused.
  await context.route(
    (url) => !["127.0.0.1", "localhost", "[::1]"].includes(url.hostname) && url.protocol !== "data:",
    (route) => route.abort("blockedbyclient"),
  );
  await setup?.(context);
  const p = await context.newPage();
  await p.goto(`${base}/login`);
  await p.locator('input[name="loginId"]').fill(who.login);
  await p.locator('input[type="password"]').fill(who.password);
  await p.locator("button.login-body-card-form-button-submit").click();
  await p.waitForURL(/\/channels\//, WAIT);
  return { context, page: p };
}

// The plugin's read route as the page calls it, with each answer's status.
function watchReads(p) {
  const seen = [];
  p.on("response", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith(`/plugins/${PLUGIN_ID}/api/v1/sessions/`))
      seen.push({ key: decodeURIComponent(u.pathname.split("/").pop()), status: r.status() });
  });
  return seen;
}

// Mattermost's dark theme (Onyx) as a person picks it.
const ONYX = {
  type: "Onyx", sidebarBg: "#202228", sidebarText: "#ffffff", sidebarUnreadText: "#ffffff", sidebarTextHoverBg: "#25262a",
  sidebarTextActiveBorder: "#4a7ce8", sidebarTextActiveColor: "#ffffff", sidebarHeaderBg: "#24272d", sidebarHeaderTextColor: "#ffffff",
  sidebarTeamBarBg: "#292c33", onlineIndicator: "#3db887", awayIndicator: "#f5ab00", dndIndicator: "#d24b4e", mentionBg: "#4b7ce7",
  mentionBj: "#4b7ce7", mentionColor: "#ffffff", centerChannelBg: "#191b1f", centerChannelColor: "#e3e4e8", newMessageSeparator: "#1adbdb",
  linkColor: "#5d89ea", buttonBg: "#4a7ce8", buttonColor: "#ffffff", errorTextColor: "#da6c6e", mentionHighlightBg: "#0d6e6e",
  mentionHighlightLink: "#a4f4f4", codeTheme: "monokai",
};

// A theme preference of the user's, set for the length of `body`.
async function withTheme(userId, theme, body) {
  const pref = [{ user_id: userId, category: "theme", name: "", value: JSON.stringify(theme) }];
  await admin("PUT", `/users/${userId}/preferences`, pref);
  try {
    await body();
  } finally {
    await admin("POST", `/users/${userId}/preferences/delete`, pref);
  }
}

// The plugin's read of a channel's sessions as the page calls it, with each answer's status.
function watchChannelReads(p) {
  const seen = [];
  p.on("response", (r) => {
    const m = /^\/plugins\/[^/]+\/api\/v1\/channels\/([^/]+)\/sessions$/.exec(new URL(r.url()).pathname);
    if (m) seen.push({ channel: m[1], status: r.status() });
  });
  return seen;
}

// "1 h 2 min", "17 min 3 s", "42 s", "1.5 s", "800 ms" in seconds.
function seconds(text) {
  let total = 0;
  for (const [, n, unit] of text.matchAll(/([\d.]+) (d|h|min|s|ms)\b/g))
    total += Number(n) * { d: 86400, h: 3600, min: 60, s: 1, ms: 0.001 }[unit];
  return total;
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium(nodeDir);
  ({ page } = await signedIn());
  await openChannel();
});

after(async () => {
  await browser?.close();
});

test("the card follows the session live, and a reload shows its current state", { timeout: 300000 }, async () => {
  const key = `web-${Date.now()}`;
  const { post_id: postId } = await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-web" });
  const c = card(postId);
  await c.waitFor(WAIT);
  assert.equal(await c.getAttribute("data-session-key"), key);
  await c.and(page.locator('[data-status="active"]')).waitFor(WAIT);
  await c.locator(".pulseboard-agent", { hasText: "agent-web" }).waitFor(WAIT);

  // Live: no navigation happens between here and the checks below.
  await page.evaluate(() => { window.pbSamePage = true; });
  await agent("PUT", `/sessions/${key}`, { status: "active", lines: ["cloning", "building <b>not bold</b>"], elapsed_ms: 4000, token_count: 1234 });
  await c.locator(".pulseboard-lines li", { hasText: "building <b>not bold</b>" }).waitFor(WAIT);
  await c.locator(".pulseboard-tokens", { hasText: /1[,.\u202f\u00a0]?234/ }).waitFor(WAIT);
  assert.equal(await c.locator(".pulseboard-lines b").count(), 0, "status lines are text, never markup");
  // Elapsed time runs on between the agent's reports while the session is active.
  const elapsed = c.locator(".pulseboard-elapsed");
  const shown = await elapsed.textContent();
  await page.waitForFunction(
    ([id, before]) => document.querySelector(`.pulseboard-card[data-post-id="${id}"] .pulseboard-elapsed`)?.textContent !== before,
    [postId, shown],
    WAIT,
  );
  assert.equal(await page.evaluate(() => window.pbSamePage), true, "the page was reloaded");
  await shot("live-update", c);

  // A reload in the middle of the session: the post's props say only "active", the card must
  // still show the agent's latest lines.
  await page.reload();
  await page.locator("#post_textbox").waitFor(WAIT);
  await c.waitFor(WAIT);
  await c.locator(".pulseboard-lines li", { hasText: "cloning" }).waitFor(WAIT);
  await c.locator(".pulseboard-lines li", { hasText: "building <b>not bold</b>" }).waitFor(WAIT);
  assert.equal(await c.getAttribute("data-status"), "active");
  await shot("after-reload", c);

  await page.evaluate(() => { window.pbSamePage = true; });
  await agent("PUT", `/sessions/${key}`, { status: "active", lines: ["cloning", "building", "testing"], elapsed_ms: 9000, token_count: 2000 });
  await c.locator(".pulseboard-lines li", { hasText: "testing" }).waitFor(WAIT);
  await agent("DELETE", `/sessions/${key}`);
  await c.and(page.locator('[data-status="done"]')).waitFor(WAIT);
  await c.locator(".pulseboard-status", { hasText: /done/i }).waitFor(WAIT);
  assert.equal(await page.evaluate(() => window.pbSamePage), true, "the page was reloaded");
  await shot("finished", c);

  // Finished well: one line with the last line on it, and the post's own final values after a
  // reload too, without a read.
  const reads = watchReads(page);
  await page.reload();
  await c.and(page.locator('[data-status="done"]')).waitFor(WAIT);
  await c.locator(".pulseboard-last", { hasText: "testing" }).waitFor(WAIT);
  await c.locator(".pulseboard-toggle").click();
  await c.locator(".pulseboard-lines li", { hasText: "testing" }).waitFor(WAIT);
  await c.locator(".pulseboard-tokens", { hasText: /2[,.\u202f\u00a0]?000/ }).waitFor(WAIT);
  assert.deepEqual(reads.filter((r) => r.key === key), []);
});

test("a session cut off by disabling the plugin says interrupted", { timeout: 300000 }, async () => {
  const key = `cut-${Date.now()}`;
  const { post_id: postId } = await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-web" });
  await agent("PUT", `/sessions/${key}`, { status: "active", lines: ["half way"], elapsed_ms: 3000, token_count: 50 });
  const c = card(postId);
  await c.locator(".pulseboard-lines li", { hasText: "half way" }).waitFor(WAIT);

  await admin("POST", `/plugins/${PLUGIN_ID}/disable`);
  await pluginRunning(false);
  // With the plugin off the web app drops its part too: what a person sees then is the
  // server's own rendering of the post.
  await page.reload();
  await page.locator("#post_textbox").waitFor(WAIT);
  await shot("plugin-disabled");

  // Back on, a reload shows the stored state: the session was interrupted, with its last lines.
  await admin("POST", `/plugins/${PLUGIN_ID}/enable`);
  await pluginRunning(true);
  await page.reload();
  await page.locator("#post_textbox").waitFor(WAIT);
  await c.and(page.locator('[data-status="interrupted"]')).waitFor(WAIT);
  await c.locator(".pulseboard-status", { hasText: /interrupted/i }).waitFor(WAIT);
  await c.locator(".pulseboard-lines li", { hasText: "half way" }).waitFor(WAIT);
  await shot("interrupted", c);
});

test("a failed finish shows as a failure, after a reload and in a fresh browser", { timeout: 300000 }, async () => {
  const key = `fail-${Date.now()}`;
  const { post_id: postId } = await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-web" });
  await agent("PUT", `/sessions/${key}`, { status: "running", lines: ["running the tests"], elapsed_ms: 2000, token_count: 10 });
  const c = card(postId);
  await c.locator(".pulseboard-lines li", { hasText: "running the tests" }).waitFor(WAIT);
  await agent("DELETE", `/sessions/${key}`, { status: "failed", lines: ["running the tests", "3 tests failed"] });

  const failed = async (p) => {
    const k = p.locator(`.pulseboard-card[data-post-id="${postId}"]`);
    await k.and(p.locator('[data-status="failed"]')).waitFor(WAIT);
    assert.equal(await k.getAttribute("data-tone"), "failure");
    assert.equal(await k.locator(".pulseboard-glyph").textContent(), "\u2715");
    // A failure stays open, with its last lines in view.
    assert.equal(await k.locator(".pulseboard-toggle").count(), 0);
    await k.locator(".pulseboard-lines li", { hasText: "3 tests failed" }).waitFor(WAIT);
    // Never grey: the stripe is not the neutral tone's colour.
    const stripe = await k.evaluate((e) => getComputedStyle(e).borderLeftColor);
    assert.notEqual(stripe, await k.evaluate((e) => getComputedStyle(e).color));
    return k;
  };
  await failed(page);
  const reads = watchReads(page);
  await page.reload();
  await page.locator("#post_textbox").waitFor(WAIT);
  await shot("failed", await failed(page));
  assert.deepEqual(reads.filter((r) => r.key === key), [], "a finished post is not read");

  const fresh = await signedIn();
  try {
    const freshReads = watchReads(fresh.page);
    await openChannel(fresh.page);
    await failed(fresh.page);
    assert.deepEqual(freshReads.filter((r) => r.key === key), []);
  } finally {
    await fresh.context.close();
  }
});

test("a quiet agent's time keeps running and a reload shows the same, with when it was last heard", { timeout: 300000 }, async () => {
  const key = `quiet-${Date.now()}`;
  const { post_id: postId } = await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-web" });
  // The agent started ten minutes ago, reported 40 s, and went quiet.
  await agent("PUT", `/sessions/${key}`, {
    status: "running",
    lines: ["thinking"],
    elapsed_ms: 40_000,
    token_count: 7,
    start_time_ms: Date.now() - 10 * 60_000,
  });
  const c = card(postId);
  await c.locator(".pulseboard-lines li", { hasText: "thinking" }).waitFor(WAIT);
  const elapsed = async (p = page) => {
    const text = await p.locator(`.pulseboard-card[data-post-id="${postId}"] .pulseboard-elapsed`).textContent();
    return { s: seconds(text), at: Date.now() / 1000, text };
  };
  const first = await elapsed();
  assert.ok(first.s >= 600, `a quiet agent's time runs on from its start: ${first.text}`);
  // Ten seconds without word: "updated 10 s ago".
  const heard = c.locator(".pulseboard-fresh", { hasText: /^updated \d+ s ago$/ });
  await heard.waitFor(WAIT);

  const before = await elapsed();
  await page.reload();
  await page.locator("#post_textbox").waitFor(WAIT);
  await c.locator(".pulseboard-lines li", { hasText: "thinking" }).waitFor(WAIT);
  const after = await elapsed();
  const drift = after.s - before.s - (after.at - before.at);
  assert.ok(Math.abs(drift) <= 2, `before ${before.text}, after ${after.text}: ${drift.toFixed(1)} s apart`);
  await c.locator(".pulseboard-fresh", { hasText: /^updated \d+ (s|min) ago$/ }).waitFor(WAIT);
  await shot("quiet", c);

  // A second reader at the same moment agrees.
  const other = await signedIn();
  try {
    await openChannel(other.page);
    await other.page.locator(`.pulseboard-card[data-post-id="${postId}"] .pulseboard-lines li`, { hasText: "thinking" }).waitFor(WAIT);
    const [mine, theirs] = await Promise.all([elapsed(), elapsed(other.page)]);
    const apart = mine.s - theirs.s - (mine.at - theirs.at);
    assert.ok(Math.abs(apart) <= 2, `two readers: ${mine.text} and ${theirs.text}`);
  } finally {
    await other.context.close();
  }
  await agent("DELETE", `/sessions/${key}`);
});

test("a channel of 26 session posts opens with one read, without jumping and without a 404", { timeout: 300000 }, async () => {
  const t = await admin("GET", `/teams/name/${team}`);
  const me = await admin("GET", `/users/username/${login}`);
  const ch = await admin("POST", "/channels", { team_id: t.id, name: `sessions-${Date.now()}`, display_name: "Nightly agents", type: "O" });
  await admin("POST", `/channels/${ch.id}/members`, { user_id: me.id });
  const stamp = Date.now();
  const keys = [];
  for (let i = 0; i < 26; i++) {
    const key = `night-${stamp}-${i}`;
    keys.push(key);
    await agent("POST", "/sessions", { session_key: key, channel_id: ch.id, agent_id: `agent-${i % 4}` });
    const lines = Array.from({ length: 1 + (i % 5) }, (_, j) => `step ${j + 1} of night run ${i}`);
    // A status change writes the snapshot onto the post at once; the last update refines the
    // record only. The status ends "active", so the channel's read of its active sessions holds
    // them.
    await agent("PUT", `/sessions/${key}`, { status: "running", lines, elapsed_ms: 1000 * i, token_count: 100 * i });
    await agent("PUT", `/sessions/${key}`, { status: "active", lines, elapsed_ms: 1000 * i, token_count: 100 * i });
    await agent("PUT", `/sessions/${key}`, { status: "active", lines: [...lines.slice(0, -1), `${lines.at(-1)} (refined)`], elapsed_ms: 1000 * i + 500, token_count: 100 * i + 5 });
    if (i % 3 === 0) await agent("DELETE", `/sessions/${key}`);
    else if (i % 5 === 1) await agent("DELETE", `/sessions/${key}`, { status: "failed" });
  }

  const viewer = await signedIn((context) =>
    context.addInitScript(() => {
      window.pbShift = 0;
      window.pbShifts = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          if (e.hadRecentInput) continue;
          window.pbShift += e.value;
          // What moved, so a failure says whose shift it was.
          const moved = e.sources.map((x) => (x.node?.className || x.node?.nodeName || "?").toString().split(" ")[0]);
          window.pbShifts.push(`${e.value.toFixed(3)} (${moved.join(", ")})`);
        }
      }).observe({ type: "layout-shift", buffered: true });
    }),
  );
  try {
    const p = viewer.page;
    const reads = watchReads(p);
    const channelReads = watchChannelReads(p);
    const problems = [];
    p.on("console", (m) => m.type() === "error" && /404/.test(m.text()) && problems.push(m.text()));
    await openChannel(p, ch.name);
    await p.locator(".pulseboard-card").first().waitFor(WAIT);
    // Until the channel's answer has come back, and a moment more for the cards to render it.
    for (let i = 0; i < 300 && channelReads.length === 0; i++) await p.waitForTimeout(100);
    await p.waitForTimeout(2000);
    const onScreen = async () => p.$$eval(".pulseboard-card", (cs) => cs.map((c) => c.dataset.sessionKey));
    const shift = await p.evaluate(() => window.pbShift);
    const shownKeys = await onScreen();
    assert.ok(shownKeys.length >= 5, `${shownKeys.length} cards on screen`);
    const shifts = await p.evaluate(() => window.pbShifts.join("; "));
    console.log(`${shownKeys.length} cards on screen, cumulative layout shift ${shift.toFixed(4)}: ${shifts}`);
    assert.ok(shift <= 0.1, `cumulative layout shift ${shift.toFixed(3)}: ${shifts}`);
    // One read for the whole channel, none per card, and the cards show what it answered.
    assert.deepEqual(channelReads, [{ channel: ch.id, status: 200 }], "one read of the channel");
    assert.deepEqual(reads, [], "no card reads its own record");
    const running = await p.$$eval(".pulseboard-card[data-tone=running]", (cs) =>
      cs.map((c) => [c.dataset.sessionKey, [...c.querySelectorAll(".pulseboard-lines li")].at(-1)?.textContent ?? ""]),
    );
    assert.ok(running.length > 0, "running cards on screen");
    for (const [key, last] of running) assert.match(last, /\(refined\)$/, `${key} shows the stored record`);
    assert.deepEqual(problems, []);
    await saveScreenshot(p, join(artifacts, "mattermost-webapp-channel-light.png"), { fullPage: false });

    // The same channel in the dark theme (Onyx), as the person picks it.
    await withTheme(me.id, ONYX, async () => {
      await p.reload();
      await p.locator("#post_textbox").waitFor(WAIT);
      const c = p.locator(".pulseboard-card").last();
      await c.waitFor(WAIT);
      await p.waitForFunction(() => getComputedStyle(document.querySelector(".pulseboard-card")).color === "rgb(227, 228, 232)", null, WAIT);
      await saveScreenshot(p, join(artifacts, "mattermost-webapp-channel-dark.png"), { fullPage: false });
    });
  } finally {
    await viewer.context.close();
  }
});

test("the header button counts the channel's sessions live, and its panel lists them and jumps to a post", { timeout: 300000 }, async () => {
  const t = await admin("GET", `/teams/name/${team}`);
  const me = await admin("GET", `/users/username/${login}`);
  const ch = await admin("POST", "/channels", { team_id: t.id, name: `overview-${Date.now()}`, display_name: "Overview", type: "O" });
  await admin("POST", `/channels/${ch.id}/members`, { user_id: me.id });
  const stamp = Date.now();
  const open = async (key) => (await agent("POST", "/sessions", { session_key: `${key}-${stamp}`, channel_id: ch.id, agent_id: `agent-${key}` })).post_id;
  let lint;

  const viewer = await signedIn();
  try {
    const p = viewer.page;
    const channelReads = watchChannelReads(p);
    await openChannel(p, ch.name);
    const button = p.locator(".pulseboard-header-icon");
    const says = (text) => p.locator(`.pulseboard-header-icon[aria-label="Pulse Board: ${text}"]`).waitFor(WAIT);
    await says("no sessions");

    // Live, without a reload: sessions open, one fails, one finishes.
    await p.evaluate(() => { window.pbSamePage = true; });
    lint = await open("lint");
    await says("1 running");
    const build = await open("build");
    const deploy = await open("deploy");
    await says("3 running");
    await agent("PUT", `/sessions/lint-${stamp}`, { status: "active", lines: ["checking style <b>x</b>"] });
    await agent("DELETE", `/sessions/build-${stamp}`, { status: "failed", lines: ["compiling", "2 errors"] });
    await says("2 running \u00b7 1 failed");
    await agent("DELETE", `/sessions/deploy-${stamp}`, { lines: ["deployed"] });
    await says("1 running \u00b7 1 failed");
    assert.deepEqual(await button.evaluate((b) => [b.dataset.running, b.dataset.failed]), ["1", "1"]);
    assert.equal(await p.evaluate(() => window.pbSamePage), true, "the page was reloaded");

    // The button up close, in the app bar at the window's right edge.
    const box = await button.boundingBox();
    await saveScreenshot(p, join(artifacts, "mattermost-webapp-header-button.png"), {
      clip: { x: box.x - 64, y: Math.max(0, box.y - 16), width: box.width + 72, height: box.height + 32 },
    });

    // Opened from the keyboard: the button takes the focus and Enter opens the panel.
    const host = button.locator('xpath=ancestor::*[@role="button" or self::button][1]');
    await host.focus();
    await p.keyboard.press("Enter");
    const panel = p.locator(".pulseboard-panel");
    await panel.waitFor(WAIT);
    const keysIn = (list) => panel.locator(`${list} .pulseboard-item`).evaluateAll((items) => items.map((i) => i.dataset.sessionKey));
    assert.deepEqual(await keysIn(".pulseboard-running"), [`lint-${stamp}`]);
    assert.deepEqual(await keysIn(".pulseboard-ended"), [`build-${stamp}`, `deploy-${stamp}`]);
    const lintItem = panel.locator(`.pulseboard-item[data-post-id="${lint}"]`);
    await lintItem.locator(".pulseboard-last", { hasText: "checking style <b>x</b>" }).waitFor(WAIT);
    assert.equal(await lintItem.locator(".pulseboard-last b").count(), 0, "agent text is text");
    assert.equal(await panel.locator(`.pulseboard-item[data-post-id="${build}"]`).getAttribute("data-tone"), "failure");
    await panel.locator(".pulseboard-summary", { hasText: "1 running \u00b7 1 failed" }).waitFor(WAIT);

    // A new session while the panel is open goes to the top of the running ones.
    const tests = await open("test");
    await panel.locator(`.pulseboard-running .pulseboard-item[data-post-id="${tests}"]`).waitFor(WAIT);
    assert.deepEqual(await keysIn(".pulseboard-running"), [`test-${stamp}`, `lint-${stamp}`]);
    await says("2 running \u00b7 1 failed");
    await saveScreenshot(p, join(artifacts, "mattermost-webapp-panel-light.png"), { fullPage: false });
    // All of it from one read of the channel.
    assert.deepEqual(channelReads, [{ channel: ch.id, status: 200 }]);

    // The jump, from the keyboard too, lands on the failed session's post in the channel.
    await panel.locator(`.pulseboard-item[data-post-id="${build}"] .pulseboard-jump`).focus();
    await p.keyboard.press("Enter");
    await p.locator(`#post_${build}.post--highlight`).waitFor(WAIT);
    assert.equal(await p.evaluate(() => window.pbSamePage), true, "the jump stays in the page");

    await withTheme(me.id, ONYX, async () => {
      await p.reload();
      await p.locator("#post_textbox").waitFor(WAIT);
      await says("2 running \u00b7 1 failed");
      if ((await panel.count()) === 0) {
        await host.focus();
        await p.keyboard.press("Enter");
      }
      await panel.waitFor(WAIT);
      await p.waitForFunction(() => getComputedStyle(document.querySelector(".pulseboard-panel")).color === "rgb(227, 228, 232)", null, WAIT);
      await saveScreenshot(p, join(artifacts, "mattermost-webapp-panel-dark.png"), { fullPage: false });
    });
  } finally {
    await viewer.context.close();
  }

  // At phone width the button is in the channel's header and the panel covers the channel.
  const phone = await signedIn();
  try {
    const p = phone.page;
    await p.setViewportSize({ width: 390, height: 844 });
    await openChannel(p, ch.name);
    const button = p.locator(".pulseboard-header-icon:visible");
    await button.waitFor(WAIT);
    assert.equal(await button.getAttribute("aria-label"), "Pulse Board: 2 running \u00b7 1 failed");
    await button.click();
    const panel = p.locator(".pulseboard-panel");
    await panel.waitFor(WAIT);
    const width = await panel.evaluate((e) => e.getBoundingClientRect().width);
    assert.ok(width <= 390, `the panel fits the phone: ${width} px`);
    assert.equal(await panel.evaluate((e) => e.scrollWidth <= e.clientWidth), true, "no sideways scrolling");
    await saveScreenshot(p, join(artifacts, "mattermost-webapp-panel-phone.png"), { fullPage: false });
    await panel.locator(`.pulseboard-item[data-post-id="${lint}"] .pulseboard-jump`).click();
    await p.locator(`#post_${lint}`).waitFor(WAIT);
    assert.equal(await panel.count(), 0, "the panel makes way for the post");
  } finally {
    await phone.context.close();
  }
  for (const key of ["lint", "test"]) await agent("DELETE", `/sessions/${key}-${stamp}`);
});

test("while the websocket is down the card says it may be out of date, then catches up", { timeout: 300000 }, async () => {
  const key = `outage-${Date.now()}`;
  const { post_id: postId } = await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-web" });
  await agent("PUT", `/sessions/${key}`, { status: "running", lines: ["before the outage"], elapsed_ms: 1000, token_count: 1 });
  // The page's websocket goes through here, so the test can drop it and keep it from coming back.
  let down = false;
  const links = [];
  const viewer = await signedIn((context) =>
    context.routeWebSocket(/\/api\/v4\/websocket/, (ws) => {
      if (down) return ws.close({ code: 1006, reason: "outage" });
      links.push({ ws, server: ws.connectToServer() });
    }),
  );
  try {
    const p = viewer.page;
    await openChannel(p);
    const c = p.locator(`.pulseboard-card[data-post-id="${postId}"]`);
    await c.locator(".pulseboard-lines li", { hasText: "before the outage" }).waitFor(WAIT);
    const element = await c.elementHandle();

    down = true;
    for (const l of links.splice(0)) {
      l.server.close();
      l.ws.close({ code: 1006, reason: "outage" });
    }
    await p.locator(`.pulseboard-card[data-post-id="${postId}"].pulseboard-stale`).waitFor(WAIT);
    await c.locator(".pulseboard-fresh", { hasText: "reconnecting; may be out of date" }).waitFor(WAIT);
    // Dimmed (it fades, so its opacity gets there in a moment).
    await p.waitForFunction((id) => Number(getComputedStyle(document.querySelector(`.pulseboard-card[data-post-id="${id}"]`)).opacity) < 0.8, postId, WAIT);
    const stood = await c.locator(".pulseboard-elapsed").textContent();
    await p.waitForTimeout(2500);
    assert.equal(await c.locator(".pulseboard-elapsed").textContent(), stood, "its clock stands still");
    // What happens meanwhile reaches the card only through the reconnect's re-read.
    await agent("PUT", `/sessions/${key}`, { status: "running", lines: ["before the outage", "during the outage"], elapsed_ms: 2000, token_count: 2 });
    await shot("outage", c, p);

    down = false;
    await c.locator(".pulseboard-lines li", { hasText: "during the outage" }).waitFor({ timeout: 120000 });
    await p.locator(`.pulseboard-card[data-post-id="${postId}"]:not(.pulseboard-stale)`).waitFor(WAIT);
    assert.ok(await element.evaluate((n, sel) => n.isConnected && n === document.querySelector(sel), `.pulseboard-card[data-post-id="${postId}"]`), "the same card, in place");
    const moving = await c.locator(".pulseboard-elapsed").textContent();
    await p.waitForFunction(
      ([id, was]) => document.querySelector(`.pulseboard-card[data-post-id="${id}"] .pulseboard-elapsed`)?.textContent !== was,
      [postId, moving],
      WAIT,
    );
  } finally {
    await viewer.context.close();
  }
  await agent("DELETE", `/sessions/${key}`);
});

test("the System Console page makes, copies, tests and revokes an agent token", { timeout: 300000 }, async () => {
  const key = `console-${Date.now()}`;
  await agent("POST", "/sessions", { session_key: key, channel_id: channelId, agent_id: "agent-console" });

  const { context, page: p } = await signedIn(undefined, adminLogin, { permissions: ["clipboard-read", "clipboard-write"] });
  try {
    await p.goto(`${base}/admin_console/plugins/plugin_${PLUGIN_ID}`);
    const con = p.locator(".pulseboard-console");
    await con.waitFor(WAIT);
    // Who is reporting now, per agent.
    await con.locator('li[data-agent="agent-console"] code', { hasText: key }).waitFor(WAIT);
    await shot("console-page", con, p);

    // Make: by keyboard from the name field on.
    const name = `agent-${Date.now()}`;
    await con.getByLabel("Name", { exact: true }).fill(name);
    await con.getByLabel("Channel ids", { exact: true }).fill(channelId);
    // Past the choice of direct messages (left off) to the button.
    await con.getByLabel("Channel ids", { exact: true }).press("Tab");
    assert.equal(await p.evaluate(() => document.activeElement?.parentElement?.textContent), "Also direct and group messages");
    await p.keyboard.press("Tab");
    assert.equal(await p.evaluate(() => document.activeElement?.textContent), "Make token");
    await p.keyboard.press("Enter");
    const made = con.locator(".pulseboard-console-made");
    await made.waitFor(WAIT);
    assert.match(await made.textContent(), new RegExp(`Token "${name}" is made: copy it now`));
    assert.ok(await made.evaluate((el) => el === document.activeElement), "the new token takes the focus");
    const token = await con.getByLabel("The new token", { exact: true }).inputValue();
    assert.match(token, /^pbt_/);
    await con.getByRole("button", { name: "Copy the new token" }).click();
    await made.getByText("Copied.").waitFor(WAIT);
    assert.equal(await p.evaluate(() => navigator.clipboard.readText()), token);
    const row = con.locator("tr", { hasText: name });
    await row.waitFor(WAIT);
    assert.match(await row.textContent(), new RegExp(channelId));
    // The ready lines name this server.
    const curl = await con.getByLabel("Check with curl", { exact: true }).inputValue();
    assert.ok(curl.includes(`${base}/plugins/${PLUGIN_ID}/api/v1/health`), curl);
    const client = await con.getByLabel("Report a job with the pulseboard client", { exact: true }).inputValue();
    assert.ok(client.includes(`PULSEBOARD_URL=${base}`) && client.includes(`PULSEBOARD_CHANNEL=${channelId}`), client);
    await shot("console-made", con, p);
    await con.getByRole("button", { name: "I copied it; hide it" }).press("Enter");
    assert.equal(await con.locator(".pulseboard-console-made").count(), 0);
    await p.waitForFunction(() => document.activeElement?.placeholder === "ci-runner", null, WAIT);
    assert.ok(!(await con.textContent()).includes(token), "the token is shown only once");

    // Test: the token just made, then the shared secret pasted, then a wrong one.
    const answer = con.locator(".pulseboard-console-answer");
    const test = async (want) => {
      await con.getByRole("button", { name: "Test", exact: true }).click();
      await answer.filter({ hasText: want }).waitFor(WAIT);
    };
    await test(/^It works: the server took this credential\. \d+ sessions? (is|are) active\.$/);
    // An agent with it reports into its channel.
    const opened = await fetch(`${API}/sessions`, {
      method: "POST",
      headers: { "X-Pulseboard-Secret": token, "Content-Type": "application/json" },
      body: JSON.stringify({ session_key: `${key}-token`, channel_id: channelId, agent_id: "agent-token" }),
    });
    assert.equal(opened.status, 201, await opened.text());
    await con.getByLabel("A token or the shared secret, pasted", { exact: true }).check();
    await con.getByLabel("Token or shared secret", { exact: true }).fill(secret);
    await test(/^It works: the server took this credential\. \d+ sessions? (is|are) active\.$/);
    await shot("console-test-works", con, p);
    await con.getByLabel("Token or shared secret", { exact: true }).fill(`${secret}-wrong`);
    await test(/^Refused: this credential is wrong, or it was revoked\./);
    await shot("console-test-refused", con, p);

    // Revoke, with a second yes; "Keep it" gives the focus back to where it was.
    const revoke = row.getByRole("button", { name: `Revoke ${name}` });
    await revoke.click();
    await row.getByRole("button", { name: "Keep it" }).click();
    await p.waitForFunction((n) => document.activeElement?.getAttribute("aria-label") === `Revoke ${n}`, name, WAIT);
    await p.keyboard.press("Enter");
    const now = row.getByRole("button", { name: "Revoke now" });
    await p.waitForFunction(() => document.activeElement?.textContent === "Revoke now", null, WAIT);
    await shot("console-revoke-ask", con, p);
    await now.click();
    await row.waitFor({ state: "detached", ...WAIT });
    // Refused at once: the agent's next call, and the page's test.
    const r = await fetch(`${API}/health`, { headers: { "X-Pulseboard-Secret": token } });
    assert.equal(r.status, 401);
    await con.getByLabel("Token or shared secret", { exact: true }).fill(token);
    await test(/wrong, or it was revoked/);
    await shot("console-revoked", con, p);
  } finally {
    await context.close();
  }
  // Someone who is not a system admin, signed in: the same routes refuse them.
  const refused = await page.evaluate(async (api) => {
    const r = await fetch(`${api}/admin/tokens`, { headers: { "X-Requested-With": "XMLHttpRequest" } });
    return { status: r.status, body: await r.json() };
  }, `/plugins/${PLUGIN_ID}/api/v1`);
  assert.deepEqual(refused, { status: 403, body: { error: "system admin only" } });
});
