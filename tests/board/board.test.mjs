// The board in a real headless Chromium, against the real stand-alone host: the page must follow
// sessions live, without reloading, and stay usable by keyboard, at phone width and in contrast.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, saveScreenshot } from "../node/chromium.mjs";
import { Host } from "./host.mjs";

const binary = process.env.PB_BINARY;
const artifacts = process.env.PB_ARTIFACTS || join(process.cwd(), "artifacts");
const nodeDir = process.env.PB_NODE_DIR || process.cwd();

// Generous: a sanitizer build on two busy cores answers slowly.
const WAIT = { timeout: 30000 };
// A bound on each test, so a host that stops answering fails the test instead of hanging it.
const TEST = { timeout: 240000 };

let browser;

before(async () => {
  assert.ok(binary, "PB_BINARY must name pulseboard-standalone");
  mkdirSync(artifacts, { recursive: true });
  browser = await launchChromium(nodeDir);
});

after(async () => {
  await browser?.close();
});

async function withHost(fn, opts) {
  const host = await new Host(binary, opts).start();
  try {
    await fn(host);
  } catch (e) {
    e.message += `\n--- host log ---\n${host.log}`;
    throw e;
  } finally {
    await host.cleanup();
  }
}

async function signIn(page, host, secret = host.secret) {
  await page.goto(host.base + "/");
  const input = page.getByLabel("Shared secret");
  await input.waitFor(WAIT);
  await input.fill(secret);
  await page.getByRole("button", { name: "Connect" }).click();
}

const card = (page, key) => page.locator(`article.card[data-session-key="${key}"]`);
// A field of the card itself, not of one of its children.
const own = (c, cls) => c.locator(`:scope > .facts .${cls}`);

async function expectText(locator, want) {
  await locator.filter({ hasText: want }).first().waitFor(WAIT);
}

async function expectStatus(page, key, status) {
  await page.locator(`article.card[data-session-key="${key}"][data-status="${status}"]`).waitFor(WAIT);
}

describe("live board", () => {
  test("follows a session from opening to done without a reload", TEST, async () => {
    await withHost(async (host) => {
      // Sessions that exist before the page opens: one finished (final values from its post),
      // one active with a start time and lines (from the live listing).
      await host.open("earlier", "build-bots", "agent-old");
      await host.update("earlier", { status: "active", lines: ["old line 1", "old line 2"], elapsed_ms: 61000, token_count: 77 });
      await host.finish("earlier");
      await host.open("waiting", "build-bots", "agent-w");
      await host.update("waiting", { status: "active", lines: ["queued"], elapsed_ms: 400, token_count: 5, start_time_ms: 1766400000000 });

      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      const requests = [];
      page.on("request", (r) => requests.push(r.url()));
      // Script errors and refused loads (the page's own content policy included) show up here.
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
      page.on("response", (r) => r.status() >= 400 && problems.push(`${r.status()} for ${r.url()}`));
      await signIn(page, host);

      const earlier = card(page, "earlier");
      await expectStatus(page, "earlier", "done");
      await expectText(earlier.locator(".lines li"), "old line 2");
      assert.equal(await own(earlier, "elapsed").textContent(), "1 min 1 s");
      assert.equal(await own(earlier, "tokens").textContent(), "77");
      await expectText(card(page, "waiting").locator(".lines li"), "queued");
      assert.match(await own(card(page, "waiting"), "started time").getAttribute("datetime"), /^2025-12-22T10:40:00/);

      // The secret stays out of every URL and in this tab's session storage.
      for (const url of requests) assert.ok(!url.includes(host.secret), `secret in ${url}`);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("pulseboard.secret")), host.secret);
      await page.evaluate(() => {
        window.__sameDocument = true;
      });

      await host.open("run-42", "agents", "agent-7");
      const run = card(page, "run-42");
      await expectStatus(page, "run-42", "active");
      assert.equal(await own(run, "agent-id").textContent(), "agent-7");
      assert.equal(await run.locator(":scope > .node-head .status-word").textContent(), "active");

      const hostile = '<img src=x onerror="window.__injected=1">';
      await host.update("run-42", {
        status: "active",
        lines: ["cloning", "building", hostile, "x".repeat(400)],
        elapsed_ms: 125000,
        token_count: 12345,
        start_time_ms: 1766390000000,
        children: [
          {
            session_key: "run-42/tests",
            agent_id: "tester",
            status: "active",
            lines: ["unit tests"],
            elapsed_ms: 9000,
            token_count: 10,
            children: [{ session_key: "run-42/tests/shard-1", agent_id: "shard", status: "interrupted", lines: ["killed"] }],
          },
        ],
      });
      await expectText(own(run, "elapsed"), "2 min 5 s");
      assert.equal(await own(run, "tokens").textContent(), "12,345");
      assert.deepEqual(await run.locator(":scope > .lines-box .lines li").allTextContents(), [
        "cloning",
        "building",
        hostile,
        "x".repeat(400),
      ]);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
      const child = run.locator('.node[data-session-key="run-42/tests"]');
      await child.waitFor(WAIT);
      assert.equal(await child.locator(":scope > .facts .agent-id").textContent(), "tester");
      const grandchild = child.locator('.node[data-session-key="run-42/tests/shard-1"]');
      assert.equal(await grandchild.getAttribute("data-status"), "interrupted");
      assert.equal(await grandchild.locator(".status-word").textContent(), "interrupted");
      await saveScreenshot(page, join(artifacts, "board-live.png"), { fullPage: true });

      // Newest first: the session opened last leads its channel; another channel has its own list.
      const order = await page.locator('section.channel:has(h2:text-is("build-bots")) article.card').evaluateAll((a) => a.map((e) => e.dataset.sessionKey));
      assert.deepEqual(order, ["waiting", "earlier"]);

      // A status the board does not know is shown as it is, in the neutral colour.
      await host.update("run-42", { status: "waiting for review", lines: ["cloning", "building", "tests pass"], elapsed_ms: 130000, token_count: 13000 });
      await expectStatus(page, "run-42", "waiting for review");
      assert.match(await run.getAttribute("class"), /tone-neutral/);
      assert.equal(await run.locator(".children").isHidden(), true);

      await host.update("run-42", { status: "active", lines: ["cloning", "building", "tests pass", "merged"], elapsed_ms: 140000, token_count: 13500 });
      await host.finish("run-42");
      await expectStatus(page, "run-42", "done");
      assert.equal(await run.locator(":scope > .node-head .status-word").textContent(), "done");
      assert.equal(await run.locator(".lines li").last().textContent(), "merged");
      assert.equal(await page.evaluate(() => window.__sameDocument), true, "the page reloaded");
      assert.deepEqual(problems, []);

      await saveScreenshot(page, join(artifacts, "board.png"), { fullPage: true });
      await context.close();
    });
  });

  test("draws a session with many children with one layout, keeping each reader's place", TEST, async () => {
    await withHost(async (host) => {
      await host.open("wide", "fleet", "agent-1");
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      const problems = [];
      page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
      await signIn(page, host);
      await expectStatus(page, "wide", "active");
      const cdp = await context.newCDPSession(page);
      await cdp.send("Performance.enable");
      const layouts = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "LayoutCount").value;
      const wide = card(page, "wide");
      const kids = (n, lines, keys = Array.from({ length: n }, (_, i) => `kid-${i}`)) =>
        keys.map((k) => ({ session_key: k, agent_id: "a", status: "active", lines: Array.from({ length: lines }, (_, j) => `${k} line ${j}`) }));

      // The page is laid out a fixed number of times per update, whatever the number of children:
      // reading a list's scroll position between writes would lay it out once per child.
      const more = wide.locator(":scope > .children > .more-children");
      const drawn = async (n, lines) => {
        const before = await layouts();
        await host.update("wide", { status: "active", lines: ["top"], children: kids(n, lines) });
        await expectText(wide.locator(":scope > .children > .children-head"), `${n} child sessions`);
        const last = Math.min(n, 200) - 1;
        await expectText(wide.locator(`.node[data-session-key="kid-${last}"] .lines li`), `kid-${last} line ${lines - 1}`);
        return (await layouts()) - before;
      };
      const few = await drawn(3, 2);
      assert.equal(await more.isHidden(), true, "a few children need no button");
      const many = await drawn(1000, 3);
      assert.ok(many <= few + 2, `1000 children took ${many} layouts, 3 took ${few}`);
      // Past the first 200, children wait until the reader asks for them, and then all come.
      assert.equal(await wide.locator(".node[data-session-key='kid-200']").count(), 0);
      await expectText(more, "Show all 1000 child sessions");
      await more.click();
      await expectText(wide.locator('.node[data-session-key="kid-999"] .lines li'), "kid-999 line 2");
      assert.equal(await more.isHidden(), true);

      // Long lists: each child's list follows its newest line, until its reader scrolls up.
      await host.update("wide", { status: "active", lines: ["top"], children: kids(3, 40) });
      await expectText(wide.locator('.node[data-session-key="kid-2"] .lines li'), "kid-2 line 39");
      const list = (k) => wide.locator(`.node[data-session-key="${k}"] > .lines-box .lines`);
      const box = (k) => list(k).evaluate((e) => ({ top: e.scrollTop, bottom: e.scrollHeight - e.scrollTop - e.clientHeight }));
      for (const k of ["kid-0", "kid-1", "kid-2"]) assert.ok((await box(k)).bottom < 8, `${k} shows its newest line`);
      await list("kid-1").evaluate(async (e) => {
        e.scrollTop = 40;
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      });
      await host.update("wide", { status: "active", lines: ["top"], children: kids(3, 50) });
      await expectText(wide.locator('.node[data-session-key="kid-2"] .lines li'), "kid-2 line 49");
      assert.equal((await box("kid-1")).top, 40, "a reader scrolled up keeps their place");
      for (const k of ["kid-0", "kid-2"]) assert.ok((await box(k)).bottom < 8, `${k} follows its newest line`);

      // A child that stays keeps its element (and so its scroll position) when others come and go.
      await list("kid-2").evaluate((e) => {
        e.closest(".tree-item").dataset.mark = "kept";
      });
      await host.update("wide", { status: "active", lines: ["top"], children: kids(0, 50, ["new-a", "kid-2", "kid-1", "new-b"]) });
      await expectText(wide.locator(":scope > .children > .children-head"), "4 child sessions");
      const now = await wide.locator(":scope > .children > .tree > .tree-item").evaluateAll((items) =>
        items.map((i) => `${i.querySelector(".node").dataset.sessionKey}${i.dataset.mark ? "*" : ""}`),
      );
      assert.deepEqual(now, ["new-a", "kid-2*", "kid-1", "new-b"]);
      assert.equal((await box("kid-1")).top, 40, "a child that stays keeps its reader's place");

      // A change to one child touches that child's elements only.
      await wide.evaluate((e) => {
        window.__touched = new Set();
        new MutationObserver((records) => {
          for (const r of records) window.__touched.add(r.target.closest(".node")?.dataset.sessionKey);
        }).observe(e.querySelector(".tree"), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      const changed = kids(0, 50, ["new-a", "kid-2", "kid-1", "new-b"]);
      changed[3].lines.push("new-b news");
      await host.update("wide", { status: "active", lines: ["top"], children: changed });
      await expectText(wide.locator('.node[data-session-key="new-b"] .lines li'), "new-b news");
      assert.deepEqual(await page.evaluate(() => [...window.__touched]), ["new-b"]);
      assert.deepEqual(problems, []);
      await context.close();
    });
  });

  test("reconnects after a dropped link and catches up on what it missed", TEST, async () => {
    await withHost(async (host) => {
      const context = await browser.newContext();
      const page = await context.newPage();
      let blocked = false;
      const open = [];
      await page.routeWebSocket(/\/api\/v4\/websocket/, (ws) => {
        if (blocked) {
          ws.close({ code: 1006 });
          return;
        }
        open.push(ws);
        ws.connectToServer();
      });
      await host.open("steady", "ops", "agent-1");
      await signIn(page, host);
      await expectStatus(page, "steady", "active");
      await page.locator('#connection[data-state="live"]').waitFor(WAIT);

      // The link drops and stays down while the session changes and another one opens.
      blocked = true;
      for (const ws of open.splice(0)) await ws.close({ code: 1001 });
      await page.locator('#connection[data-state="offline"]').waitFor(WAIT);
      await host.update("steady", { status: "active", lines: ["changed while offline"], elapsed_ms: 5000, token_count: 50 });
      await host.open("newcomer", "ops", "agent-2");
      await host.open("gone", "ops", "agent-3");
      await host.finish("gone");

      blocked = false;
      await page.locator('#connection[data-state="live"]').waitFor({ timeout: 60000 });
      await expectText(card(page, "steady").locator(".lines li"), "changed while offline");
      await expectStatus(page, "newcomer", "active");
      await expectStatus(page, "gone", "done");

      // And the restored link carries live events again.
      await host.update("newcomer", { status: "active", lines: ["live again"], elapsed_ms: 1, token_count: 1 });
      await expectText(card(page, "newcomer").locator(".lines li"), "live again");
      await context.close();
    });
  });

  test("shows the host going away and coming back", TEST, async () => {
    await withHost(async (host) => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await host.open("long-job", "ops", "agent-1");
      await signIn(page, host);
      await expectStatus(page, "long-job", "active");
      await page.locator('#connection[data-state="live"]').waitFor(WAIT);

      // Stopping the host interrupts its active sessions, and the board hears of it.
      await host.stop();
      await expectStatus(page, "long-job", "interrupted");
      await page.locator('#connection[data-state="offline"]').waitFor(WAIT);

      await host.start();
      await page.locator('#connection[data-state="live"]').waitFor({ timeout: 60000 });
      await host.open("after-restart", "ops", "agent-2");
      await expectStatus(page, "after-restart", "active");
      await context.close();
    });
  });

  test("after a reload, sessions that are not active show their stored state", TEST, async () => {
    await withHost(async (host) => {
      await host.open("long-job", "ops", "agent-1");
      await host.open("paused-job", "ops", "agent-2");
      await host.update("paused-job", { status: "paused", lines: ["waiting for review"], elapsed_ms: 7000, token_count: 70 });
      // Stopping the host interrupts its active sessions; the board opens only afterwards.
      await host.stop();
      await host.start();
      const context = await browser.newContext();
      const page = await context.newPage();
      await signIn(page, host);
      await expectStatus(page, "long-job", "interrupted");
      await expectStatus(page, "paused-job", "paused");
      await expectText(card(page, "paused-job").locator(".lines li"), "waiting for review");
      await context.close();
    });
  });

  test("shows at most the newest status lines the settings allow, and all on request", TEST, async () => {
    await withHost(
      async (host) => {
        const lines = Array.from({ length: 7 }, (_, i) => `step ${i + 1}`);
        await host.open("chatty", "ops", "agent-1");
        await host.update("chatty", {
          status: "active",
          lines,
          children: [{ session_key: "chatty/lint", status: "active", lines: ["a", "b", "c", "d"] }],
        });
        const context = await browser.newContext();
        const page = await context.newPage();
        await signIn(page, host);
        const c = card(page, "chatty");
        const own = c.locator(":scope > .lines-box");
        await expectText(own.locator(".lines li"), "step 7");
        // The newest three, numbered as in the whole list.
        await page.waitForFunction(() => document.querySelectorAll("article.card > .lines-box .lines li").length === 3, null, WAIT);
        assert.deepEqual(await own.locator(".lines li").allTextContents(), ["step 5", "step 6", "step 7"]);
        assert.equal(await own.locator(".lines").getAttribute("start"), "5");
        const child = c.locator(".node .lines li");
        assert.deepEqual(await child.allTextContents(), ["b", "c", "d"]);
        const more = own.locator(".more-lines");
        assert.equal(await more.textContent(), "show all 7 lines");
        assert.equal(await more.getAttribute("aria-expanded"), "false");
        await more.click();
        assert.deepEqual(await own.locator(".lines li").allTextContents(), lines);
        assert.equal(await more.textContent(), "show the newest 3 lines");
        // An update keeps the reader's choice; the stored record keeps every line.
        await host.update("chatty", { status: "active", lines: [...lines, "step 8"] });
        await expectText(own.locator(".lines li"), "step 8");
        assert.equal(await own.locator(".lines li").count(), 8);
        const stored = await host.must("GET", "/api/v1/sessions/chatty", undefined, 200);
        assert.equal(stored.lines.length, 8);
        await saveScreenshot(page, join(artifacts, "board-status-lines.png"));
        await more.click();
        assert.equal(await own.locator(".lines li").count(), 3);
        await context.close();
      },
      { settings: { MaxStatusLines: 3 } },
    );
  });

  test("asks again when the secret is wrong and keeps nothing of it", TEST, async () => {
    await withHost(async (host) => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await signIn(page, host, "not-the-secret");
      await page.getByText("The secret was not accepted").waitFor(WAIT);
      assert.equal(await page.getByLabel("Shared secret").isVisible(), true);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("pulseboard.secret")), null);

      // The right one works, and a reload in the same tab does not ask again.
      await page.getByLabel("Shared secret").fill(host.secret);
      await page.getByRole("button", { name: "Connect" }).click();
      await page.locator("#sessions .empty").waitFor(WAIT);
      await page.reload();
      await page.locator("#sessions .empty").waitFor(WAIT);
      assert.equal(await page.getByLabel("Shared secret").isVisible(), false);

      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByLabel("Shared secret").waitFor(WAIT);
      assert.equal(await page.evaluate(() => sessionStorage.getItem("pulseboard.secret")), null);
      await context.close();
    });
  });

  test("is usable by keyboard, readable, and fits a phone", TEST, async () => {
    await withHost(async (host) => {
      // Made while the page watches: a session that left "active" is known only from its events.
      const fill = async (round) => {
        for (const [key, status] of [
          ["a-active", "active"],
          ["b-interrupted", "interrupted"],
          ["c-other", "paused"],
          ["d-done", null],
          ["e-failed", "Failed"],
        ]) {
          const k = `${key}-${round}`;
          await host.open(k, "team", "agent-with-a-rather-long-identifier-that-must-wrap-somewhere");
          if (status) await host.update(k, { status, lines: Array.from({ length: 40 }, (_, i) => `step ${i}: ${"word ".repeat(30)}`), elapsed_ms: 3600000 * 3, token_count: 1 });
          else await host.finish(k);
        }
      };
      for (const scheme of ["light", "dark"]) {
        const context = await browser.newContext({ viewport: { width: 375, height: 740 }, colorScheme: scheme });
        const page = await context.newPage();
        await page.goto(host.base + "/");
        await page.getByLabel("Shared secret").waitFor(WAIT);
        // The secret field has the focus, and the keyboard reaches it again from the skip link.
        assert.equal(await page.evaluate(() => document.activeElement?.id), "secret");
        await page.keyboard.press("Shift+Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.className), "skip");
        await page.keyboard.press("Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.id), "secret");
        await page.keyboard.type(host.secret);
        await page.keyboard.press("Enter");
        await page.locator('#connection[data-state="live"]').waitFor(WAIT);
        await fill(scheme);
        for (const key of ["a-active", "b-interrupted", "c-other", "d-done", "e-failed"]) await card(page, `${key}-${scheme}`).waitFor(WAIT);

        // The shared table names each tone; outcomes carry a glyph, a failure is never grey.
        for (const [key, tone, glyph] of [
          ["a-active", "running", ""],
          ["b-interrupted", "warning", "!"],
          ["c-other", "neutral", ""],
          ["d-done", "success", "\u2713"],
          ["e-failed", "failure", "\u2715"],
        ]) {
          const c = card(page, `${key}-${scheme}`);
          assert.equal(await c.getAttribute("data-tone"), tone, key);
          const g = c.locator(":scope > .node-head .glyph");
          assert.equal(glyph ? await g.textContent() : "", glyph, key);
          assert.equal(await g.isVisible(), glyph !== "", key);
        }
        const failedDot = await card(page, `e-failed-${scheme}`).evaluate((e) => getComputedStyle(e).borderLeftColor);
        const neutralDot = await card(page, `c-other-${scheme}`).evaluate((e) => getComputedStyle(e).borderLeftColor);
        assert.notEqual(failedDot, neutralDot, "failure is not the neutral grey");

        // Each card is an article named by its session key; long lines scroll inside their box.
        await page.getByRole("article", { name: `b-interrupted-${scheme}` }).waitFor(WAIT);
        const lines = card(page, `b-interrupted-${scheme}`).locator(".lines");
        assert.equal(await lines.getAttribute("tabindex"), "0");
        const box = await lines.evaluate((e) => ({ scroll: e.scrollHeight, client: e.clientHeight, top: e.scrollTop }));
        assert.ok(box.scroll > box.client, "long line lists scroll");
        assert.ok(box.top > 0, "the newest line is in view");

        // Nothing is wider than the phone.
        const widths = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
        assert.ok(widths.doc <= widths.view, `page is ${widths.doc}px wide in a ${widths.view}px view`);

        // Every status word and fact against its own background: at least 4.5:1.
        const ratios = await page.evaluate(() => {
          const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
          const lum = ([r, g, b]) => {
            const f = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const bgOf = (e) => {
            for (let n = e; n; n = n.parentElement) {
              const c = getComputedStyle(n).backgroundColor;
              if (!/rgba\(.*, 0\)$/.test(c) && c !== "transparent") return c;
            }
            return "rgb(255, 255, 255)";
          };
          const out = [];
          for (const e of document.querySelectorAll(".status-word, .fact dt, .fact dd, .lines li, .channel-summary, .node-title")) {
            const a = lum(rgb(getComputedStyle(e).color));
            const b = lum(rgb(bgOf(e)));
            out.push({ what: `${e.className || e.tagName}: ${e.textContent.slice(0, 20)}`, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) });
          }
          return out;
        });
        for (const r of ratios) assert.ok(r.ratio >= 4.5, `${scheme}: ${r.what} has contrast ${r.ratio.toFixed(2)}`);

        await saveScreenshot(page, join(artifacts, `board-phone-${scheme}.png`), { fullPage: true });
        await context.close();
      }
    });
  });
});
