// A person in Mattermost's real web app, in headless Chromium: the session post is a card that
// follows the agent live, shows the current state after a reload, and says "interrupted" once the
// plugin was switched off. The server is started by run_webapp.py, which passes it in PB_MM_*.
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

async function admin(method, path) {
  const r = await fetch(`${base}/api/v4${path}`, { method, headers: { Authorization: `Bearer ${adminToken}` } });
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${await r.text()}`);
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

async function shot(name, c) {
  await c?.scrollIntoViewIfNeeded();
  await saveScreenshot(page, join(artifacts, `mattermost-webapp-${name}.png`), { fullPage: false });
}

async function openChannel() {
  await page.goto(`${base}/${team}/channels/${channelName}`);
  await page.locator("#post_textbox").waitFor(WAIT);
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium(nodeDir);
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  // Nothing leaves this machine: every request that is not to loopback is refused.
  await context.route(
    (url) => !["127.0.0.1", "localhost", "[::1]"].includes(url.hostname) && url.protocol !== "data:",
    (route) => route.abort("blockedbyclient"),
  );
  page = await context.newPage();
  await page.goto(`${base}/login`);
  await page.locator('input[name="loginId"]').fill(login);
  await page.locator('input[type="password"]').fill(password);
  await page.locator("button.login-body-card-form-button-submit").click();
  await page.waitForURL(/\/channels\//, WAIT);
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

  // Finished: the post's own final values, after a reload too.
  await page.reload();
  await c.and(page.locator('[data-status="done"]')).waitFor(WAIT);
  await c.locator(".pulseboard-lines li", { hasText: "testing" }).waitFor(WAIT);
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
