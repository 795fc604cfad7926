// Starts pulseboard-standalone on a free port with its own data folder, and talks to it.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";

export const PREFIX = "/plugins/com.ferncove.pulseboard";
// Sanitizer builds on a small machine start slowly.
const START_TIMEOUT_MS = 60000;

export class Host {
  constructor(binary, { secret = randomBytes(12).toString("hex"), settings = {} } = {}) {
    this.binary = binary;
    this.secret = secret;
    this.dir = mkdtempSync(join(tmpdir(), "pb-board-"));
    writeFileSync(
      join(this.dir, "settings.json"),
      JSON.stringify({ SharedSecret: secret, MaxActiveSessions: 50, ...settings }),
      { mode: 0o600 },
    );
    this.proc = null;
    this.log = "";
    this.listen = "127.0.0.1:0";
  }

  get base() {
    return `http://${this.address}`;
  }

  start() {
    this.log = "";
    const proc = spawn(this.binary, ["--listen", this.listen, "--data", this.dir], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.proc = proc;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`host did not start:\n${this.log}`)), START_TIMEOUT_MS);
      proc.stderr.setEncoding("utf8");
      proc.stderr.on("data", (chunk) => {
        this.log += chunk;
        const m = / Listening address=(\S+)/.exec(this.log);
        if (m && !this.address_ready) {
          this.address_ready = true;
          this.address = m[1];
          // A restart keeps the port, so the page finds the host where it was.
          this.listen = m[1];
          clearTimeout(timer);
          resolve(this);
        }
      });
      proc.on("exit", (code) => {
        if (!this.address_ready) {
          clearTimeout(timer);
          reject(new Error(`host exited with ${code}:\n${this.log}`));
        }
      });
    });
  }

  async stop() {
    const proc = this.proc;
    if (!proc || proc.exitCode !== null) return;
    const done = new Promise((r) => proc.once("exit", r));
    proc.kill("SIGTERM");
    const timer = setTimeout(() => proc.kill("SIGKILL"), 60000);
    await done;
    clearTimeout(timer);
    this.address_ready = false;
  }

  async cleanup() {
    await this.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }

  async call(method, path, body, secret = this.secret) {
    const res = await fetch(this.base + PREFIX + path, {
      method,
      headers: { Authorization: `Bearer ${secret}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: res.status, text, json };
  }

  async must(method, path, body, want) {
    const r = await this.call(method, path, body);
    if (r.status !== want) throw new Error(`${method} ${path}: want ${want}, got ${r.status} ${r.text}`);
    return r.json;
  }

  open(key, channel, agent) {
    return this.must("POST", "/api/v1/sessions", { session_key: key, channel_id: channel, agent_id: agent }, 201);
  }

  update(key, body) {
    return this.must("PUT", `/api/v1/sessions/${encodeURIComponent(key)}`, body, 200);
  }

  finish(key) {
    return this.must("DELETE", `/api/v1/sessions/${encodeURIComponent(key)}`, undefined, 200);
  }
}
