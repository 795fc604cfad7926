// Headless Chromium for the browser tests, through the pinned playwright-core in NODE_DIR.
import { accessSync, constants } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, join } from "node:path";

function findChromium() {
  if (process.env.PB_CHROMIUM) return process.env.PB_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"]) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  throw new Error("no Chromium on PATH (install Debian's chromium, or set PB_CHROMIUM)");
}

export function launchChromium(nodeDir) {
  const { chromium } = createRequire(join(nodeDir, "package.json"))("playwright-core");
  return chromium.launch({
    executablePath: findChromium(),
    // Chromium refuses to start as root with its sandbox; everyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    timeout: 60000,
  });
}

// Screenshots are artifacts for a person to look at, not checks: Chromium sometimes cannot
// capture one on a loaded machine ("Unable to capture screenshot"), and that says nothing about
// the page, so it is reported and the test goes on.
export async function saveScreenshot(page, path, options = {}) {
  try {
    await page.screenshot({ ...options, path });
  } catch (e) {
    console.log(`screenshot ${path} not saved: ${e.message.split("\n")[0]}`);
  }
}
