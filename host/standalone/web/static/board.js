// The page: asks for the secret once per tab, reads the session posts and the live listing, and
// keeps the cards current from the WebSocket.

import { Api, LiveSocket, Unauthorized } from "./api.js";
import { Board } from "./model.js";
import { BoardView } from "./view.js";

const SECRET_KEY = "pulseboard.secret";
// Reads of single sessions in flight at once during a re-read.
const READS_AT_ONCE = 4;

// Runs `fn` over `items`, `limit` at a time; rejects with the first failure.
async function eachAtMost(limit, items, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await fn(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}

const $ = (id) => document.getElementById(id);
const loginForm = $("login");
const secretInput = $("secret");
const loginError = $("login-error");
const boardEl = $("board");
const sessionsEl = $("sessions");
const statusEl = $("connection");
const errorEl = $("error");
const signOutButton = $("sign-out");
const refreshButton = $("refresh");

let app = null;

function showError(message) {
  errorEl.textContent = message || "";
  errorEl.hidden = !message;
}

function setConnection({ state, retryInMs }) {
  statusEl.dataset.state = state;
  if (state === "live") statusEl.textContent = "Live";
  else if (state === "connecting") statusEl.textContent = "Connecting…";
  else statusEl.textContent = `Offline, retrying in ${Math.max(1, Math.round(retryInMs / 1000))} s`;
}

class App {
  constructor(secret) {
    this.api = new Api(secret);
    this.board = new Board();
    this.view = new BoardView(sessionsEl, $("announcer"));
    this.reading = null; // the re-read in progress
    this.again = false; // another re-read was asked for while one ran
    this.pending = null; // events that arrived during a re-read, replayed after it
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    this.socket = new LiveSocket({
      url: `${proto}//${location.host}/api/v4/websocket`,
      secret,
      onEvent: (msg) => this.onEvent(msg),
      onReady: () => this.refresh(),
      onState: setConnection,
      onRejected: () => this.checkSecret(),
    });
  }

  start() {
    this.refresh();
    this.socket.start();
    // Once per page; until it answers, or when it cannot, sessions show the default.
    this.api
      .display()
      .then((d) => {
        if (!this.stopped && this.view.setLineLimit(d.max_status_lines)) this.draw();
      })
      .catch(() => {});
  }

  stop() {
    this.socket.stop();
    this.stopped = true;
  }

  draw() {
    this.view.render(this.board.grouped());
  }

  onEvent(msg) {
    if (this.pending) this.pending.push(msg);
    const s = this.board.applyEvent(msg);
    if (!s) return;
    this.draw();
    // A session first seen through an event: its post tells when it was opened, for ordering.
    if (!s.create_at) {
      this.api
        .post(s.post_id)
        .then((p) => {
          if (this.stopped) return;
          this.board.applyPost(p);
          this.draw();
        })
        .catch(() => {});
    }
  }

  // Reads everything anew. Events that arrive meanwhile are applied on top of what was read, so
  // nothing that happened during the read is lost to an older answer.
  refresh() {
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    this.pending = [];
    this.reading = this.readAll()
      .then(() => showError(""))
      .catch((e) => {
        if (e instanceof Unauthorized) return signOut("The secret was not accepted. Enter it again.");
        showError(`Could not read the sessions: ${e.message}`);
      })
      .finally(() => {
        this.pending = null;
        this.reading = null;
        if (this.again && !this.stopped) {
          this.again = false;
          this.refresh();
        }
      });
    return this.reading;
  }

  async readAll() {
    const [channels, active] = await Promise.all([this.api.channels(), this.api.activeSessions()]);
    const posts = (await Promise.all(channels.map((c) => this.api.sessionPosts(c.id)))).flat();
    if (this.stopped) return;
    const keep = new Set();
    const names = new Map(channels.map((c) => [c.id, c.display_name || c.name || c.id]));
    for (const p of posts) {
      const s = this.board.applyPost(p);
      if (s) keep.add(s.post_id);
    }
    const listed = new Set();
    for (const r of active) {
      const s = this.board.applyLive(r);
      if (s) {
        keep.add(s.post_id);
        listed.add(s.post_id);
      }
    }
    // The listing holds active sessions only: an interrupted one, or one set to another status,
    // is read by its key, so it shows its stored state instead of the opening post's "active".
    const unlisted = [...this.board.sessions.values()].filter(
      (s) => keep.has(s.post_id) && !listed.has(s.post_id) && !s.final && s.session_key,
    );
    await eachAtMost(READS_AT_ONCE, unlisted, async (s) => {
      let rec;
      try {
        rec = await this.api.session(s.session_key);
      } catch (e) {
        if (e instanceof Unauthorized) throw e;
        return; // the card keeps what its post says
      }
      // A later session with the same key has its own post; this one keeps its own state.
      if (rec && rec.post_id === s.post_id) this.board.applyLive(rec);
    });
    if (this.stopped) return;
    for (const msg of this.pending) {
      const s = this.board.applyEvent(msg);
      if (s) keep.add(s.post_id);
    }
    this.board.retainOnly(keep);
    for (const [id, name] of names) if (this.board.channels.has(id)) this.board.channel(id, name);
    this.draw();
    boardEl.setAttribute("aria-busy", "false");
  }

  // The WebSocket refused the secret; a REST call tells whether the secret itself is wrong.
  checkSecret() {
    this.api.activeSessions().catch((e) => {
      if (e instanceof Unauthorized) signOut("The secret was not accepted. Enter it again.");
    });
  }
}

function startBoard(secret) {
  loginForm.hidden = true;
  boardEl.hidden = false;
  signOutButton.hidden = false;
  refreshButton.hidden = false;
  boardEl.setAttribute("aria-busy", "true");
  app = new App(secret);
  app.start();
}

function signOut(message) {
  try {
    sessionStorage.removeItem(SECRET_KEY);
  } catch {
    // storage may be off; nothing to remove then
  }
  if (app) app.stop();
  app = null;
  sessionsEl.replaceChildren();
  boardEl.hidden = true;
  signOutButton.hidden = true;
  refreshButton.hidden = true;
  statusEl.textContent = "";
  statusEl.dataset.state = "signed-out";
  showError("");
  loginForm.hidden = false;
  loginError.textContent = message || "";
  loginError.hidden = !message;
  secretInput.value = "";
  secretInput.focus();
}

loginForm.addEventListener("submit", (ev) => {
  ev.preventDefault();
  const secret = secretInput.value;
  if (!secret) {
    loginError.textContent = "Enter the shared secret.";
    loginError.hidden = false;
    secretInput.focus();
    return;
  }
  try {
    sessionStorage.setItem(SECRET_KEY, secret);
  } catch {
    // without storage the secret lasts as long as the page
  }
  secretInput.value = "";
  loginError.hidden = true;
  startBoard(secret);
});

signOutButton.addEventListener("click", () => signOut(""));
refreshButton.addEventListener("click", () => app && app.refresh());

// Coming back to the tab or the network: reconnect now instead of waiting out the backoff.
document.addEventListener("visibilitychange", () => {
  if (!document.hidden && app) app.socket.nudge();
});
window.addEventListener("online", () => app && app.socket.nudge());

let saved = null;
try {
  saved = sessionStorage.getItem(SECRET_KEY);
} catch {
  saved = null;
}
if (saved) startBoard(saved);
else signOut("");
