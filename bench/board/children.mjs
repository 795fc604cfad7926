// How long the live board takes to draw one update of a session with many children, in headless
// Chromium against the real stand-alone host. Prints the main thread's time per update from
// Chromium's own counters: script, layout and style, and every task.
// Usage: node bench/board/children.mjs BINARY [NODE_DIR]
//   BINARY    pulseboard-standalone
//   NODE_DIR  where tests/board's packages are installed (default build/tests/board/node)
import { resolve } from "node:path";
import { launchChromium } from "../../tests/node/chromium.mjs";
import { Host } from "../../tests/board/host.mjs";

const binary = process.argv[2] || process.env.PB_BINARY;
const nodeDir = resolve(process.argv[3] || process.env.PB_NODE_DIR || "build/tests/board/node");
const SIZES = (process.env.PB_CHILDREN || "1000,4000,10000").split(",").map(Number);
const WAIT = { timeout: 600000, polling: 100 };

if (!binary) {
  console.error("usage: node bench/board/children.mjs BINARY [NODE_DIR]");
  process.exit(2);
}

// Lean records: the host takes a request body up to about 1 MiB, and 10 000 children must fit.
function children(n, round) {
  return Array.from({ length: n }, (_, i) => ({
    session_key: `c${i}`,
    status: i % 10 === 0 ? "done" : "active",
    lines: Array.from({ length: 2 + round }, (_, j) => `${i}.${j}`),
    elapsed_ms: 1000 * (i + round),
  }));
}

async function metrics(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
}

// One update, from the host's answer to the last child drawn; `drawn` runs in the page.
async function measure(page, cdp, host, key, body, drawn, arg) {
  const before = await metrics(cdp);
  await host.update(key, body);
  await page.waitForFunction(drawn, arg, WAIT);
  const after = await metrics(cdp);
  const ms = (name) => (after[name] - before[name]) * 1000;
  return {
    script: ms("ScriptDuration"),
    layout: ms("LayoutDuration") + ms("RecalcStyleDuration"),
    task: ms("TaskDuration"),
  };
}

const fmt = (r) => `script ${r.script.toFixed(1)} ms, layout+style ${r.layout.toFixed(1)} ms, all tasks ${r.task.toFixed(1)} ms`;

const browser = await launchChromium(nodeDir);
try {
  for (const n of SIZES) {
    const host = await new Host(binary).start();
    try {
      const key = `big-${n}`;
      await host.open(key, "bench", "agent-big");
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      await page.goto(host.base + "/");
      await page.getByLabel("Shared secret").fill(host.secret);
      await page.getByRole("button", { name: "Connect" }).click();
      await page.locator('#connection[data-state="live"]').waitFor({ timeout: 60000 });
      await page.locator(`article.card[data-session-key="${key}"]`).waitFor({ timeout: 60000 });
      const cdp = await context.newCDPSession(page);
      await cdp.send("Performance.enable", { timeDomain: "threadTicks" });

      const base = { status: "active", lines: ["working"], elapsed_ms: 1, token_count: 1 };
      const first = await measure(page, cdp, host, key, { ...base, children: children(n, 0) },
        ([k, want]) => document.querySelector(`article.card[data-session-key="${k}"] > .children > .children-head`)?.textContent === want,
        [key, `${n} child sessions`]);
      console.log(`${n} children, first draw:   ${fmt(first)}`);
      // The board draws the first 200 children until the reader asks for all.
      const shown = Math.min(n, 200);
      // Every child changes: a new line and new counters.
      const next = await measure(page, cdp, host, key, { ...base, children: children(n, 1) },
        ([k, last]) => [...document.querySelectorAll(`article.card[data-session-key="${k}"] > .children > .tree > li:last-child .lines li`)].some((li) => li.textContent === last),
        [key, `${shown - 1}.2`]);
      console.log(`${n} children, next update:  ${fmt(next)}`);
      // The common case: one child has news, the others are as they were.
      const one = children(n, 1);
      one[shown - 1].lines.push("news");
      const single = await measure(page, cdp, host, key, { ...base, children: one },
        ([k]) => [...document.querySelectorAll(`article.card[data-session-key="${k}"] > .children > .tree > li:last-child .lines li`)].some((li) => li.textContent === "news"),
        [key]);
      console.log(`${n} children, one changed:  ${fmt(single)}`);
      if (n > shown) {
        // And every child, once the reader asks for them all.
        const before = await metrics(cdp);
        await page.locator(`article.card[data-session-key="${key}"] > .children > .more-children`).click();
        await page.waitForFunction(
          ([k, last]) => [...document.querySelectorAll(`article.card[data-session-key="${k}"] > .children > .tree > li:last-child .lines li`)].some((li) => li.textContent === last),
          [key, `${n - 1}.2`], WAIT);
        const after = await metrics(cdp);
        const ms = (name) => (after[name] - before[name]) * 1000;
        console.log(`${n} children, all on request: ${fmt({ script: ms("ScriptDuration"), layout: ms("LayoutDuration") + ms("RecalcStyleDuration"), task: ms("TaskDuration") })}`);
      }
      await context.close();
    } finally {
      await host.cleanup();
    }
  }
} finally {
  await browser.close();
}
