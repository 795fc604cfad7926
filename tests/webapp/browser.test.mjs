// The built main.js in headless Chromium, loaded into a page shaped like Mattermost's web app
// under a subpath: a channel of session posts become cards that follow events in place, read
// their stored state once each, and wear the user's light or dark theme.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, saveScreenshot } from "../node/chromium.mjs";
import { sessionEvent, sessionRecord } from "./records.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const mainJs = process.env.PB_MAIN_JS;
const artifacts = process.env.PB_ARTIFACTS || join(process.cwd(), "artifacts");
const nodeDir = process.env.PB_NODE_DIR || process.cwd();
const esbuild = createRequire(join(nodeDir, "package.json"))("esbuild");

const WAIT = { timeout: 30000 };
const SUBPATH = "/chat";
const PREFIX = `${SUBPATH}/plugins/com.ferncove.pulseboard/api/v1/sessions/`;
const CHANNEL_ROUTE = new RegExp(`^${SUBPATH}/plugins/com\\.ferncove\\.pulseboard/api/v1/channels/([^/]+)/sessions$`);
const HOSTILE = '<img src=x onerror="window.pwned=1">';
const T0 = Date.UTC(2026, 11, 22, 9, 0, 0);

// Mattermost's own Denim and Onyx themes, as a user's theme prop carries them.
const THEMES = {
  light: {
    centerChannelBg: "#ffffff",
    centerChannelColor: "#3f4350",
    linkColor: "#386fe5",
    onlineIndicator: "#3db887",
    awayIndicator: "#ffbc1f",
    dndIndicator: "#d24b4e",
    errorTextColor: "#d24b4e",
    mentionHighlightBg: "#ffd470",
  },
  dark: {
    centerChannelBg: "#191b1f",
    centerChannelColor: "#e3e4e8",
    linkColor: "#5d89ea",
    onlineIndicator: "#3db887",
    awayIndicator: "#f5ab00",
    dndIndicator: "#d24b4e",
    errorTextColor: "#da6c6e",
    mentionHighlightBg: "#0d6e6e",
  },
};

// The server's side: the page, the scripts, and the plugin's read routes over a table of records
// (one session by key; a channel's sessions whose status is "active", as the server lists them).
const records = new Map();
const reads = [];
const channelReads = [];
// How long the read route takes to answer, so a test can watch cards while their reads are out.
let readDelay = 0;
let server;
let base;
let browser;

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", ...headers });
  res.end(body);
}

before(async () => {
  assert.ok(mainJs, "PB_MAIN_JS must name the built main.js");
  mkdirSync(artifacts, { recursive: true });
  const built = await esbuild.build({
    entryPoints: [join(here, "page/host.jsx")],
    bundle: true,
    write: false,
    format: "iife",
    jsx: "transform",
    define: { "process.env.NODE_ENV": '"production"' },
    nodePaths: [join(nodeDir, "node_modules")],
    logLevel: "warning",
  });
  const files = {
    [`${SUBPATH}/`]: ["text/html", readFileSync(join(here, "page/index.html"))],
    [`${SUBPATH}/static/channel.css`]: ["text/css", readFileSync(join(here, "page/channel.css"))],
    [`${SUBPATH}/static/host.js`]: ["text/javascript", built.outputFiles[0].contents],
    [`${SUBPATH}/static/main.js`]: ["text/javascript", readFileSync(mainJs)],
  };
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const channelRoute = CHANNEL_ROUTE.exec(path);
    if (channelRoute) {
      const channel = decodeURIComponent(channelRoute[1]);
      channelReads.push({ channel, cookie: req.headers.cookie || "", requestedWith: req.headers["x-requested-with"] || "" });
      const active = [...records.values()].filter((r) => r.channel_id === channel && r.status === "active");
      const answer = () => send(res, 200, "application/json", JSON.stringify(active.length ? active : null));
      return readDelay > 0 ? void setTimeout(answer, readDelay) : answer();
    }
    if (path.startsWith(PREFIX)) {
      const key = decodeURIComponent(path.slice(PREFIX.length));
      reads.push({
        key,
        cookie: req.headers.cookie || "",
        requestedWith: req.headers["x-requested-with"] || "",
      });
      const rec = records.get(key);
      const answer = () => {
        if (rec) return send(res, 200, "application/json", JSON.stringify(rec));
        return send(res, 404, "application/json", JSON.stringify({ error: "session not found" }));
      };
      return readDelay > 0 ? void setTimeout(answer, readDelay) : answer();
    }
    // The display settings, as the plugin answers them by default.
    if (path === `${SUBPATH}/plugins/com.ferncove.pulseboard/api/v1/display`)
      return send(res, 200, "application/json", JSON.stringify({ max_status_lines: 30 }));
    // The browser asks for an icon on its own; Mattermost has one.
    if (path === "/favicon.ico") return send(res, 204, "image/x-icon", "");
    const f = files[path];
    if (!f) return send(res, 404, "text/plain", "not found");
    // The user's session cookie, as Mattermost sets it at login.
    send(
      res,
      200,
      f[0],
      f[1],
      path === `${SUBPATH}/` ? { "Set-Cookie": `MMAUTHTOKEN=user-session; Path=${SUBPATH}; HttpOnly` } : {},
    );
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchChromium(nodeDir);
});

after(async () => {
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
});

function sessionPost(id, props, createAt) {
  return {
    id,
    type: "custom_pulseboard",
    channel_id: "town-square",
    create_at: createAt,
    message: "",
    props,
  };
}
function record(postId, key, fields) {
  return sessionRecord({
    session_key: key,
    post_id: postId,
    channel_id: "town-square",
    agent_id: "agent-7",
    ...fields,
  });
}
const event = (data) => sessionEvent(data, "town-square");

// A channel as a reload finds it: a running session, one the server interrupted, one finished,
// an older post whose key a later session took over, and an ordinary message.
function channel() {
  records.clear();
  records.set(
    "build-1",
    record("p-run", "build-1", {
      lines: ["compiling"],
      elapsed_ms: 1500,
      token_count: 1200,
      start_time_ms: T0 - 90_000,
    }),
  );
  records.set(
    "deploy-2",
    record("p-int", "deploy-2", {
      status: "interrupted",
      lines: ["waiting for lock"],
      elapsed_ms: 42_000,
      token_count: 77,
    }),
  );
  records.set("reused", record("p-new", "reused", { status: "reviewing", lines: ["second run"] }));
  return [
    {
      id: "p-msg",
      type: "",
      channel_id: "town-square",
      create_at: T0 - 300_000,
      message: "Kicking off the nightly agents",
      props: {},
    },
    sessionPost(
      "p-old",
      {
        session_key: "reused",
        agent_id: "agent-1",
        status: "done",
        final_lines: ["first run finished"],
        elapsed_ms: 61_000,
        token_count: 5,
      },
      T0 - 250_000,
    ),
    sessionPost(
      "p-done",
      {
        session_key: "tests-3",
        agent_id: "agent-3",
        status: "done",
        final_lines: null,
        elapsed_ms: 3_723_000,
        token_count: 999_999,
      },
      T0 - 200_000,
    ),
    sessionPost("p-int", { session_key: "deploy-2", agent_id: "agent-7", status: "active" }, T0 - 150_000),
    sessionPost("p-run", { session_key: "build-1", agent_id: "agent-7", status: "active" }, T0 - 100_000),
    sessionPost("p-new", { session_key: "reused", agent_id: "agent-1", status: "active" }, T0 - 50_000),
  ];
}

const cardSel = (postId) => `.pulseboard-card[data-post-id="${postId}"]`;

// Waits for the text of the first element `sel` matches; renders after a timer are not immediate.
async function waitText(page, sel, want) {
  try {
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], WAIT);
  } catch {
    assert.equal(await page.locator(sel).first().textContent(), want, sel);
  }
}

// Waits until the server has seen `n` reads of one session (requests sent together arrive in any
// order), and `channels` reads of a channel's sessions.
async function waitReads(n, channels = 1) {
  for (let i = 0; i < 300 && (reads.length < n || channelReads.length < channels); i++)
    await new Promise((r) => setTimeout(r, 100));
  assert.equal(reads.length, n);
  assert.equal(channelReads.length, channels);
}

async function openPage(themeName, { width = 900, clock = true } = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 1400 },
    locale: "en-US",
    timezoneId: "UTC",
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  // Finished posts are never read, so nothing answers 404 and the console stays clean.
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} for ${r.url()}`));
  if (clock) await page.clock.install({ time: T0 });
  await page.goto(`${base}${SUBPATH}/`);
  if (clock) await page.clock.pauseAt(T0 + 1000);
  await page.evaluate((theme) => {
    window.pbHost.start();
    window.pbHost.setTheme(theme);
  }, THEMES[themeName]);
  reads.length = 0;
  channelReads.length = 0;
  return { context, page, problems };
}

async function openChannel(themeName) {
  const opened = await openPage(themeName);
  await opened.page.evaluate((posts) => window.pbHost.setPosts(posts), channel());
  return opened;
}

for (const themeName of ["light", "dark"]) {
  test(
    `a channel of session cards follows events in place (${themeName} theme)`,
    { timeout: 240000 },
    async () => {
      const { context, page, problems } = await openChannel(themeName);
      try {
        const status = (id) => page.locator(cardSel(id)).getAttribute("data-status");
        // After the reads: each post with what its record, or else its own props, says.
        await page.waitForFunction(
          () =>
            document.querySelector('.pulseboard-card[data-post-id="p-int"]')?.dataset.status ===
            "interrupted",
          null,
          WAIT,
        );
        await page.waitForFunction(
          () =>
            document.querySelector('.pulseboard-card[data-post-id="p-new"]')?.dataset.status === "reviewing",
          null,
          WAIT,
        );
        assert.equal(await page.locator(".pulseboard-card").count(), 5);
        assert.equal(await status("p-run"), "active");
        assert.equal(await status("p-done"), "done");
        assert.equal(await status("p-old"), "done", "the older post of a reused key keeps its own state");
        // Finished well: one line each, with the outcome, the duration and the last line.
        assert.equal(await page.locator(`${cardSel("p-old")} .pulseboard-last`).textContent(), "first run finished");
        assert.equal(await page.locator(`${cardSel("p-done")} .pulseboard-duration`).textContent(), "1 h 2 min");
        assert.equal(await page.locator(`${cardSel("p-done")} .pulseboard-last`).count(), 0);
        const open = page.locator(`${cardSel("p-done")} .pulseboard-toggle`);
        assert.equal(await open.getAttribute("aria-expanded"), "false");
        await open.click();
        assert.equal(await open.getAttribute("aria-expanded"), "true");
        assert.equal(await page.locator(`${cardSel("p-done")} .pulseboard-tokens`).textContent(), "999,999");
        assert.equal(await page.locator(`${cardSel("p-done")} .pulseboard-lines li`).count(), 0);
        await open.click();
        assert.equal(
          await page.locator(`${cardSel("p-int")} .pulseboard-status`).textContent(),
          "interrupted",
        );
        assert.equal(await page.getByText("Kicking off the nightly agents").count(), 1);
        // One read of the channel, and one of each unfinished session post it does not list, as
        // the signed-in user; a finished post's props hold all there is.
        await waitReads(2);
        assert.deepEqual(reads.map((r) => r.key).sort(), ["deploy-2", "reused"]);
        assert.deepEqual(channelReads.map((r) => r.channel), ["town-square"]);
        for (const r of [...reads, ...channelReads]) {
          assert.equal(r.cookie, "MMAUTHTOKEN=user-session");
          assert.equal(r.requestedWith, "XMLHttpRequest");
        }

        // Live events change the running card in place: the same element, with new text.
        const card = await page.$(cardSel("p-run"));
        const sameCard = () =>
          card.evaluate((n, sel) => n.isConnected && n === document.querySelector(sel), cardSel("p-run"));
        await page.evaluate(
          (e) => window.pbHost.emit(e),
          event(
            record("p-run", "build-1", {
              lines: [
                "compiling",
                "linking",
                HOSTILE,
                "a status line long enough to wrap inside the card rather than stretch it past the edge of the channel",
              ],
              elapsed_ms: 2500,
              token_count: 4096,
              start_time_ms: T0 - 90_000,
              children: [
                {
                  session_key: "build-1/lint",
                  agent_id: "linter",
                  status: "done",
                  lines: ["no findings"],
                  elapsed_ms: 800,
                  token_count: 10,
                },
                {
                  session_key: "build-1/test",
                  agent_id: "tester",
                  status: "active",
                  lines: null,
                  children: [
                    { session_key: HOSTILE, agent_id: "fuzzer", status: "waiting", lines: [HOSTILE] },
                  ],
                },
              ],
            }),
          ),
        );
        await page.waitForFunction(
          (sel) => document.querySelectorAll(`${sel} .pulseboard-lines li`).length === 4,
          cardSel("p-run"),
          WAIT,
        );
        assert.ok(await sameCard(), "the card was updated in place");
        assert.equal(await page.locator(`${cardSel("p-run")} .pulseboard-tokens`).textContent(), "4,096");
        assert.equal(
          await page
            .locator(`${cardSel("p-run")} .pulseboard-lines li`)
            .nth(2)
            .textContent(),
          HOSTILE,
        );
        assert.equal(
          await page.locator(`${cardSel("p-run")} .pulseboard-children .pulseboard-child`).count(),
          3,
        );
        assert.equal(await page.locator(".pulseboard-card img").count(), 0);
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        assert.equal(
          await page.locator(`${cardSel("p-run")} .pulseboard-started`).textContent(),
          "Dec 22, 2026, 8:58:30 AM",
        );

        // The elapsed time runs on while active, a second at a time, from the agent's start by
        // the server's clock (90 s before the page's time).
        assert.equal(await page.locator(`${cardSel("p-run")} .pulseboard-elapsed`).textContent(), "1 min 31 s");
        await page.clock.runFor(3000);
        await waitText(page, `${cardSel("p-run")} .pulseboard-elapsed`, "1 min 34 s");

        // The theme's colours: the channel's colour half over the post's, its tone the theme's own.
        const theme = THEMES[themeName];
        const colours = await page.locator(cardSel("p-run")).evaluate((n) => ({
          bg: getComputedStyle(n).backgroundColor,
          fg: getComputedStyle(n).color,
          tone: getComputedStyle(n).borderLeftColor,
        }));
        const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ");
        assert.deepEqual(colours, {
          bg: `rgba(${rgb(theme.centerChannelBg)}, 0.5)`,
          fg: `rgb(${rgb(theme.centerChannelColor)})`,
          tone: `rgb(${rgb(theme.linkColor)})`,
        });

        // The keyboard reaches the scrollable lines; a screen reader hears the card's name.
        await page.locator(".channel-header").click();
        const reached = [];
        for (let i = 0; i < 20 && !reached.includes("p-run"); i++) {
          await page.keyboard.press("Tab");
          reached.push(
            await page.evaluate(() => {
              const el = document.activeElement;
              const id = el?.closest(".pulseboard-card")?.dataset.postId;
              if (el?.classList.contains("pulseboard-lines")) return id;
              if (el?.classList.contains("pulseboard-toggle")) return `open ${id}`;
              if (el?.querySelector(".pulseboard-header-icon")) return "overview button";
              return el?.tagName;
            }),
          );
        }
        // In page order: the header's overview button, the folded cards' buttons, the lines of
        // the open ones, then this one.
        assert.deepEqual(reached, ["overview button", "open p-old", "open p-done", "p-int", "p-run"]);
        const article = page.getByRole("article", { name: "Agent session build-1 active" });
        assert.equal(await article.count(), 1);
        await saveScreenshot(page, join(artifacts, `webapp-channel-${themeName}.png`), { fullPage: true });

        // The finish: the event and the edited post both say done, still the same element.
        await page.evaluate(
          ([e, p]) => {
            window.pbHost.emit(e);
            window.pbHost.editPost(p);
          },
          [
            event(
              record("p-run", "build-1", {
                status: "done",
                lines: ["compiling", "linking", "done"],
                elapsed_ms: 9000,
                token_count: 5000,
              }),
            ),
            sessionPost(
              "p-run",
              {
                session_key: "build-1",
                agent_id: "agent-7",
                status: "done",
                final_lines: ["compiling", "linking", "done"],
                elapsed_ms: 9000,
                token_count: 5000,
              },
              T0 - 100_000,
            ),
          ],
        );
        await page.waitForFunction(
          (sel) => document.querySelector(sel)?.dataset.status === "done",
          cardSel("p-run"),
          WAIT,
        );
        assert.ok(await sameCard());
        assert.equal(await page.locator(`${cardSel("p-run")} .pulseboard-status`).textContent(), "done");
        await waitText(page, `${cardSel("p-run")} [aria-live="polite"]`, "Session build-1 is now done");
        await page.clock.runFor(5000);
        assert.equal(await page.locator(`${cardSel("p-run")} .pulseboard-duration`).textContent(), "9.0 s");

        // Events and re-renders read nothing more; a reconnect reads the channel again, and each
        // unfinished card on screen it does not list once.
        assert.equal(reads.length, 2);
        assert.equal(channelReads.length, 1);
        records.set("deploy-2", record("p-int", "deploy-2", { status: "active", lines: ["lock taken"] }));
        await page.evaluate(() => window.pbHost.reconnect());
        await page.waitForFunction(
          (sel) => document.querySelector(sel)?.dataset.status === "active",
          cardSel("p-int"),
          WAIT,
        );
        await waitReads(3, 2);
        await saveScreenshot(page, join(artifacts, `webapp-channel-${themeName}-after.png`), { fullPage: true });

        // Disabled: the stylesheet leaves with the plugin.
        await page.evaluate(() => window.pbHost.stop());
        assert.equal(await page.locator("#pulseboard-card-style").count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    },
  );
}

// The contrast of every text and colour cue in the cards, on the background it is drawn on (the
// card's own laid over the post's and the channel's), as WCAG computes it.
async function contrasts(page) {
  return page.evaluate(() => {
    const parse = (c) => {
      const m = c.match(/[\d.]+/g).map(Number);
      return { rgb: m.slice(0, 3), a: m.length > 3 ? m[3] : 1 };
    };
    const over = (top, under) => top.rgb.map((v, i) => v * top.a + under[i] * (1 - top.a));
    const bgOf = (e) => {
      const layers = [];
      for (let n = e; n; n = n.parentElement) layers.push(getComputedStyle(n).backgroundColor);
      let rgb = [255, 255, 255];
      for (const l of layers.reverse()) rgb = over(parse(l), rgb);
      return rgb;
    };
    const lum = (rgb) =>
      rgb
        .map((v) => v / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
    const out = [];
    for (const e of document.querySelectorAll(".pulseboard-card, .pulseboard-card *")) {
      if (!e.checkVisibility() || e.closest(".pulseboard-sr")) continue;
      const style = getComputedStyle(e);
      const bg = bgOf(e);
      const where = `${e.className || e.tagName} in ${e.closest("[data-post-id]").dataset.postId}`;
      const text = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
      if (text) out.push({ what: `text ${where}: ${e.textContent.slice(0, 24)}`, min: 4.5, ratio: ratio(over(parse(style.color), bg), bg) });
      // Colour cues: the tone's stripe, dot and glyph.
      if (e.matches(".pulseboard-card, .pulseboard-child"))
        out.push({ what: `stripe ${where}`, min: 3, ratio: ratio(parse(style.borderLeftColor).rgb, bgOf(e.parentElement)) });
      if (e.matches(".pulseboard-dot")) out.push({ what: `dot ${where}`, min: 3, ratio: ratio(parse(style.backgroundColor).rgb, bgOf(e.parentElement)) });
      if (e.matches(".pulseboard-glyph")) out.push({ what: `glyph ${where}`, min: 3, ratio: ratio(parse(style.color).rgb, bg) });
    }
    return out;
  });
}

// Cards of every tone, with links and a long agent id, one of them in a pinned post and one in a
// permalinked one.
function toneChannel() {
  records.clear();
  const agent = "agent-with-a-rather-long-identifier-0123456789abcdef0123456789abcdef";
  const links = [
    { label: "Pull request", url: "https://example.com/pr/7" },
    { label: "CI log", url: "https://ci.example.com/run/7" },
  ];
  const posts = [
    ["t-done", { status: "done", finished: true, final_lines: ["all green"], elapsed_ms: 61_000, links }],
    ["t-failed", { status: "failed", finished: true, final_lines: ["3 tests failed"], elapsed_ms: 5_000, links }],
    ["t-timeout", { status: "Timed out", finished: true, final_lines: ["no answer"], elapsed_ms: 900_000 }],
    ["t-cancel", { status: "cancelled", finished: true, final_lines: ["stopped by carol"], elapsed_ms: 2_000 }],
    ["t-queued", { status: "queued", finished: false, lines: ["waiting for a runner"] }],
    [
      "t-run",
      {
        status: "running",
        finished: false,
        lines: ["cloning", "building"],
        elapsed_ms: 4_000,
        token_count: 1_234,
        links,
        children: [
          { session_key: "t-run-key/lint", status: "passed", lines: ["clean"], elapsed_ms: 800 },
          { session_key: "t-run-key/test", status: "error", lines: ["boom"], token_count: 5 },
        ],
      },
    ],
  ].map(([id, props], i) => {
    records.set(`${id}-key`, record(id, `${id}-key`, { agent_id: agent, ...props }));
    return sessionPost(id, { session_key: `${id}-key`, agent_id: agent, ...props }, T0 - 100_000 + i * 1000);
  });
  return posts;
}

for (const themeName of ["light", "dark"]) {
  test(`cards read well on every background in the ${themeName} theme, and at phone width`, { timeout: 240000 }, async () => {
    for (const width of [900, 375]) {
      const { context, page, problems } = await openPage(themeName, { width });
      try {
        await page.evaluate((posts) => {
          window.pbHost.setPosts(posts);
          window.pbHost.highlight("t-failed", "highlight");
          window.pbHost.highlight("t-run", "pinned");
        }, toneChannel());
        await page.locator(`${cardSel("t-run")} .pulseboard-child`).first().waitFor(WAIT);
        // Open the folded success too, so its facts are measured.
        await page.locator(`${cardSel("t-done")} .pulseboard-toggle`).click();
        const tones = await page.$$eval(".pulseboard-card", (cs) => cs.map((c) => [c.dataset.postId, c.dataset.tone]));
        assert.deepEqual(tones, [
          ["t-done", "success"],
          ["t-failed", "failure"],
          ["t-timeout", "failure"],
          ["t-cancel", "warning"],
          ["t-queued", "neutral"],
          ["t-run", "running"],
        ]);
        // The card shows the post's tint through, rather than a box of the channel's colour.
        const tinted = await page.locator(cardSel("t-run")).evaluate((c) => {
          const bg = getComputedStyle(c).backgroundColor;
          return { bg, alpha: Number(bg.match(/[\d.]+/g)[3] ?? 1) };
        });
        assert.ok(tinted.alpha < 1, `the card's background is ${tinted.bg}`);
        const low = (await contrasts(page)).filter((r) => r.ratio < r.min);
        assert.deepEqual(low.map((r) => `${r.what} at ${r.ratio.toFixed(2)}:1`), []);

        // Links open in a new tab, without giving the page a handle on this one.
        const anchors = await page.$$eval(`${cardSel("t-run")} .pulseboard-link`, (as) =>
          as.map((a) => [a.textContent, a.getAttribute("href"), a.target, a.rel]),
        );
        assert.deepEqual(anchors, [
          ["Pull request", "https://example.com/pr/7", "_blank", "noopener noreferrer"],
          ["CI log", "https://ci.example.com/run/7", "_blank", "noopener noreferrer"],
        ]);

        // "Agent" and its long id stay together: the label on one line, the value beside it.
        const agent = await page.locator(cardSel("t-run")).evaluate((c) => {
          const dd = c.querySelector(".pulseboard-agent");
          const dt = dd.previousElementSibling;
          const [l, v] = [dt.getBoundingClientRect(), dd.getBoundingClientRect()];
          return { labelLines: dt.getClientRects().length, labelHeight: l.height, sameRow: Math.abs(l.top - v.top) < 2, right: v.right, card: c.getBoundingClientRect().right };
        });
        assert.equal(agent.labelLines, 1);
        assert.ok(agent.labelHeight <= 21, `the label is ${agent.labelHeight}px high`);
        assert.ok(agent.sameRow, "the value starts beside its label");
        assert.ok(agent.right <= agent.card, "the value stays inside the card");
        const widths = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
        assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px view`);
        await saveScreenshot(page, join(artifacts, `webapp-tones-${themeName}${width < 500 ? "-phone" : ""}.png`), { fullPage: true });
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });
}

test("the channel overview: counts on the button, a panel from the keyboard, live, at any width and theme", { timeout: 240000 }, async () => {
  for (const [themeName, width] of [
    ["light", 1280],
    ["dark", 1280],
    ["light", 390],
  ]) {
    const { context, page, problems } = await openPage(themeName, { width });
    try {
      const posts = channel();
      // A hostile agent, and a running session whose record failed in the meantime.
      posts.push(sessionPost("p-bad", { session_key: "bad-4", agent_id: HOSTILE, status: "active" }, T0 - 20_000));
      records.set("bad-4", record("p-bad", "bad-4", { agent_id: HOSTILE, lines: [HOSTILE] }));
      await page.evaluate((p) => window.pbHost.setPosts(p), posts);
      const icon = page.locator(".pulseboard-header-icon");
      await page.waitForFunction(() => document.querySelector(".pulseboard-header-icon")?.getAttribute("aria-label") === "Pulse Board: 2 running", null, WAIT);
      assert.equal(await page.locator(".app-bar__icon .tooltip").textContent(), "Pulse Board: 2 running");

      // Tab to the button, Enter opens the panel; its links are next in the tab order.
      await page.locator(".app-bar__icon-inner").focus();
      await page.keyboard.press("Enter");
      const panel = page.locator(".pulseboard-panel");
      await panel.waitFor(WAIT);
      const keysIn = (list) => panel.locator(`${list} .pulseboard-item`).evaluateAll((items) => items.map((i) => i.dataset.sessionKey));
      assert.deepEqual(await keysIn(".pulseboard-running"), ["bad-4", "build-1"]);
      // Ended, newest first: the record under review, the interrupted one, the finished posts.
      assert.deepEqual(await keysIn(".pulseboard-ended"), ["reused", "deploy-2", "tests-3", "reused"]);
      assert.equal(await panel.locator("img").count(), 0, "agent text is text");
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.equal(await panel.locator('.pulseboard-item[data-post-id="p-bad"] .pulseboard-item-agent').textContent(), HOSTILE);

      // Live: one fails, and the button and the panel say so at once.
      await page.evaluate((e) => window.pbHost.emit(e), event(record("p-run", "build-1", { status: "failed", lines: ["linker error"] })));
      await page.waitForFunction(() => document.querySelector(".pulseboard-header-icon")?.getAttribute("aria-label") === "Pulse Board: 1 running \u00b7 1 failed", null, WAIT);
      assert.deepEqual(await keysIn(".pulseboard-ended").then((k) => k[0]), "build-1");
      assert.equal(await panel.locator(".pulseboard-summary").textContent(), "1 running \u00b7 1 failed");
      assert.deepEqual(await icon.evaluate((b) => [b.dataset.running, b.dataset.failed]), ["1", "1"]);

      // Nothing sticks out sideways, at phone width neither.
      assert.equal(await panel.evaluate((e) => e.scrollWidth <= e.clientWidth), true, "no sideways scrolling");
      const box = await panel.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width, `the panel is on screen: ${JSON.stringify(box)}`);
      await saveScreenshot(page, join(artifacts, `webapp-panel-${themeName}-${width}.png`), { fullPage: false });

      // One tab stop an entry, and Enter jumps inside the page to the post (here the failed
      // session's, the first ended one); on a phone the panel makes way for it.
      await panel.locator(".pulseboard-jump").first().focus();
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => document.activeElement?.closest(".pulseboard-item")?.dataset.postId);
      assert.equal(focused, "p-run");
      await page.keyboard.press("Enter");
      assert.deepEqual(await page.evaluate(() => window.pbHost.pushed()), ["/pulse-team/pl/p-run"]);
      assert.equal(await panel.count(), width < 768 ? 0 : 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  }
});

test("a channel opens at its final size: snapshots render at once and reads only refine", { timeout: 240000 }, async () => {
  const { context, page, problems } = await openPage("light", { clock: false });
  try {
    await page.evaluate(() => {
      window.pbShift = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.pbShift += e.value;
      }).observe({ type: "layout-shift", buffered: true });
    });
    records.clear();
    const posts = [];
    for (let i = 0; i < 26; i++) {
      const key = `ch-${i}`;
      const id = `p-ch-${i}`;
      const lines = Array.from({ length: 1 + (i % 4) }, (_, j) => `step ${j + 1} of run ${i}`);
      const finished = i % 3 === 0;
      const props = finished
        ? { status: i % 2 ? "failed" : "done", finished: true, final_lines: lines, elapsed_ms: 60_000 + i, token_count: i }
        : { status: "active", finished: false, lines, elapsed_ms: 1000 * i, token_count: 10 * i, start_time_ms: Date.now() - 60_000 };
      posts.push(sessionPost(id, { session_key: key, agent_id: "agent-7", ...props }, Date.now() - 100_000 + i));
      // The record is newer than the snapshot: the same lines with new words and counts.
      if (!finished)
        records.set(key, record(id, key, { lines: lines.map((l) => `${l} (newer)`), elapsed_ms: 1000 * i + 500, token_count: 10 * i + 3, start_time_ms: Date.now() - 60_000 }));
    }
    readDelay = 400;
    const heights = () => page.$$eval(".pulseboard-card", (cs) => cs.map((c) => c.getBoundingClientRect().height));
    await page.evaluate((p) => window.pbHost.setPosts(p), posts);
    await page.locator(".pulseboard-card").nth(25).waitFor(WAIT);
    const before = await heights();
    const unfinished = posts.filter((p) => !p.props.finished);
    // All of them active: the channel's one answer holds every record.
    await waitReads(0);
    await page.waitForFunction(
      (n) => [...document.querySelectorAll(".pulseboard-lines li")].filter((l) => l.textContent.endsWith("(newer)")).length === n,
      unfinished.reduce((n, p) => n + p.props.lines.length, 0),
      WAIT,
    );
    const after = await heights();
    assert.deepEqual(after, before, "each card kept its height");
    const shift = await page.evaluate(() => window.pbShift);
    assert.ok(shift <= 0.1, `cumulative layout shift ${shift}`);
    // One read for the channel, none per post; the finished ones answered nothing, not even a 404.
    assert.deepEqual(reads, []);
    assert.deepEqual(channelReads.map((r) => r.channel), ["town-square"]);
    assert.deepEqual(problems, []);
  } finally {
    readDelay = 0;
    await context.close();
  }
});

test("while the websocket is down the cards say so and stand still, then come back in place", { timeout: 240000 }, async () => {
  const { context, page, problems } = await openChannel("light");
  try {
    const run = page.locator(cardSel("p-run"));
    await waitReads(2);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .pulseboard-lines li`)?.textContent === "compiling", cardSel("p-run"), WAIT);
    const element = await page.$(cardSel("p-run"));
    const elapsed = () => run.locator(".pulseboard-elapsed").textContent();

    await page.evaluate(() => window.pbHost.setConnected(false));
    await page.locator(`${cardSel("p-run")}.pulseboard-stale`).waitFor(WAIT);
    assert.equal(await run.locator(".pulseboard-fresh").textContent(), "reconnecting; may be out of date");
    // Dimmed (it fades, so its opacity gets there in a moment).
    await page.waitForFunction((sel) => Number(getComputedStyle(document.querySelector(sel)).opacity) < 0.8, cardSel("p-run"), WAIT);
    assert.equal(await page.locator(`${cardSel("p-int")}.pulseboard-stale`).count(), 1);
    // A finished card cannot go out of date.
    assert.equal(await page.locator(`${cardSel("p-done")}.pulseboard-stale`).count(), 0);
    const stood = await elapsed();
    await page.clock.runFor(5000);
    assert.equal(await elapsed(), stood, "a stale card's clock stands still");
    await saveScreenshot(page, join(artifacts, "webapp-outage.png"), { fullPage: true });

    // Back: the cards stay marked until the reconnect handler's read has brought them up to date.
    records.set("build-1", record("p-run", "build-1", { lines: ["compiling", "linked while away"], start_time_ms: T0 - 90_000 }));
    await page.evaluate(() => window.pbHost.setConnected(true));
    assert.equal(await page.locator(`${cardSel("p-run")}.pulseboard-stale`).count(), 1);
    await page.evaluate(() => window.pbHost.reconnect());
    await waitReads(4, 2);
    await page.waitForFunction((sel) => !document.querySelector(`${sel}.pulseboard-stale`) && document.querySelector(`${sel} .pulseboard-lines li:last-child`)?.textContent === "linked while away", cardSel("p-run"), WAIT);
    assert.ok(await element.evaluate((n, sel) => n.isConnected && n === document.querySelector(sel), cardSel("p-run")), "the same card");
    assert.equal(await page.locator(".pulseboard-stale").count(), 0);
    const moving = await elapsed();
    await page.clock.runFor(2000);
    await page.waitForFunction(([sel, was]) => document.querySelector(`${sel} .pulseboard-elapsed`)?.textContent !== was, [cardSel("p-run"), moving], WAIT);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
