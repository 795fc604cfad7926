// Draws the board. Every text from the server goes in through textContent, never as markup, and
// cards are updated in place so scroll positions and keyboard focus survive an update.

import {
  DEFAULT_STATUS_LINES,
  TONES,
  formatElapsed,
  formatTime,
  formatTokens,
  shownLines,
  shownStart,
  statusInfo,
  statusLineLimit,
} from "./model.js";

// "Maximum status lines": a session shows its newest this many, the rest on request. The page has
// one board, so one value serves every node.
let lineLimit = DEFAULT_STATUS_LINES;

let nextId = 0;
function uid(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

function el(tag, className, textContent) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (textContent !== undefined) e.textContent = textContent;
  return e;
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

// Writes only what changed: an unchanged attribute costs no style work on a big tree.
function setData(node, name, value) {
  if (node.dataset[name] !== value) node.dataset[name] = value;
}

function fact(dl, label, className) {
  const row = el("div", "fact");
  row.append(el("dt", "", label));
  const dd = el("dd", className);
  row.append(dd);
  dl.append(row);
  return dd;
}

// The skeleton of one session, top-level (level 0, an <article>) or a child (a tree item).
function skeleton(level) {
  const root = el(level === 0 ? "article" : "div", level === 0 ? "card" : "node");
  const head = el("header", "node-head");
  const title = el(level === 0 ? "h3" : "p", "node-title");
  title.append(el("span", "session-key"));
  const badge = el("span", "badge");
  const dot = el("span", "dot");
  dot.setAttribute("aria-hidden", "true");
  // Outcomes show a glyph in place of the dot, so they read without colour too.
  const glyph = el("span", "glyph");
  glyph.setAttribute("aria-hidden", "true");
  badge.append(dot, glyph, el("span", "status-word"));
  head.append(title, badge);

  const dl = el("dl", "facts");
  fact(dl, "Agent", "agent-id");
  fact(dl, "Elapsed", "elapsed");
  fact(dl, "Tokens", "tokens");
  fact(dl, "Started", "started").append(el("time"));

  const linesBox = el("div", "lines-box");
  const lines = el("ol", "lines");
  // Focusable so the keyboard can scroll a long list.
  lines.tabIndex = 0;
  const moreLines = el("button", "more-lines");
  moreLines.type = "button";
  linesBox.append(lines, el("p", "no-lines", "No status lines"), moreLines);

  const kidsBox = el("div", "children");
  const more = el("button", "more-children");
  more.type = "button";
  kidsBox.append(el(level === 0 ? "h4" : "p", "children-head"), el("ul", "tree"), more);
  root.append(head, dl, linesBox, kidsBox);
  return root;
}

// Children drawn before the reader asks for the rest.
export const SHOWN_CHILDREN = 200;

// A session's elements come from cloning its skeleton: one call in place of some thirty, which
// counts when an update brings thousands of children.
const skeletons = [];
function buildNode(level) {
  const kind = level === 0 ? 0 : 1;
  skeletons[kind] ??= skeleton(level);
  const root = skeletons[kind].cloneNode(true);
  const head = root.firstElementChild;
  const title = head.firstElementChild;
  const key = title.firstElementChild;
  const dot = title.nextElementSibling.firstElementChild;
  const glyph = dot.nextElementSibling;
  const word = glyph.nextElementSibling;
  const dl = head.nextElementSibling;
  const agent = dl.firstElementChild.lastElementChild;
  const elapsed = dl.children[1].lastElementChild;
  const tokens = dl.children[2].lastElementChild;
  const time = dl.children[3].lastElementChild.firstElementChild;
  const linesBox = dl.nextElementSibling;
  const lines = linesBox.firstElementChild;
  const noLines = lines.nextElementSibling;
  const moreLines = noLines.nextElementSibling;
  const kidsBox = linesBox.nextElementSibling;
  const kidsHead = kidsBox.firstElementChild;
  const kids = kidsHead.nextElementSibling;
  const more = kids.nextElementSibling;
  title.id = uid("title");
  root.setAttribute("aria-labelledby", title.id);
  const n = {
    root, key, dot, glyph, word, agent, elapsed, tokens, time, lines, noLines, moreLines, kidsBox, kidsHead, kids,
    more,
    // Whether the reader asked for every status line.
    allLines: false,
    kidNodes: [],
    // Past SHOWN_CHILDREN, children are drawn once the reader asks for them all.
    allKids: false,
    last: null,
    // Whether the reader left the list at its newest line. Known from the list's own scrolling,
    // so an update never has to ask the layout in the middle of its writes.
    atEnd: true,
  };
  lines.addEventListener(
    "scroll",
    () => {
      n.atEnd = lines.scrollHeight - lines.scrollTop - lines.clientHeight < 8;
    },
    { passive: true },
  );
  moreLines.addEventListener("click", () => {
    n.allLines = !n.allLines;
    moreLines.setAttribute("aria-expanded", String(n.allLines));
    const toEnd = [];
    updateLines(n, n.last.lines || [], n.last.session_key || "(no session key)", toEnd);
    for (const ol of toEnd) ol.scrollTop = ol.scrollHeight;
  });
  more.addEventListener("click", () => {
    n.allKids = true;
    const toEnd = [];
    updateNode(n, n.last, level, toEnd);
    for (const ol of toEnd) ol.scrollTop = ol.scrollHeight;
  });
  return n;
}

function updateLines(n, all, label, toEnd) {
  const ol = n.lines;
  const items = ol.children;
  const list = shownLines(all, lineLimit, n.allLines);
  let changed = false;
  for (let i = 0; i < list.length; i++) {
    if (i >= items.length) {
      ol.append(el("li", "", list[i]));
      changed = true;
    } else if (items[i].textContent !== list[i]) {
      items[i].textContent = list[i];
      changed = true;
    }
  }
  while (items.length > list.length) {
    ol.lastElementChild.remove();
    changed = true;
  }
  ol.hidden = list.length === 0;
  n.noLines.hidden = list.length !== 0;
  // The numbers stay those of the whole list, so "41." is the agent's 41st line.
  const start = all.length - list.length + 1;
  if (ol.start !== start) ol.start = start;
  const folds = all.length > lineLimit;
  n.moreLines.hidden = !folds;
  if (folds) {
    setText(n.moreLines, n.allLines ? `show the newest ${lineLimit === 1 ? "line" : `${lineLimit} lines`}` : `show all ${all.length} lines`);
    if (n.moreLines.getAttribute("aria-expanded") !== String(n.allLines))
      n.moreLines.setAttribute("aria-expanded", String(n.allLines));
  }
  const name = `Status lines of ${label}`;
  if (ol.getAttribute("aria-label") !== name) ol.setAttribute("aria-label", name);
  // Someone reading older lines keeps their place; otherwise the newest line stays in view.
  if (changed && n.atEnd && list.length > 0) toEnd.push(ol);
}

// Equality of two records as parsed from JSON.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (!same(a[k], b[k])) return false;
  return true;
}

function updateNode(n, s, level, toEnd) {
  const info = statusInfo(s.status);
  const label = s.session_key || "(no session key)";
  for (const t of TONES) n.root.classList.toggle(`tone-${t}`, t === info.tone);
  setData(n.root, "tone", info.tone);
  setText(n.glyph, info.glyph);
  n.glyph.hidden = info.glyph === "";
  n.dot.hidden = info.glyph !== "";
  setData(n.root, "sessionKey", s.session_key);
  setData(n.root, "status", s.status);
  setText(n.key, label);
  setText(n.word, info.word);
  setText(n.agent, s.agent_id || "unknown");
  setText(n.elapsed, formatElapsed(s.elapsed_ms));
  setText(n.tokens, formatTokens(s.token_count));
  const start = shownStart(s);
  const when = formatTime(start);
  setText(n.time, when || "unknown");
  if (!when) n.time.removeAttribute("datetime");
  else {
    const iso = new Date(start).toISOString();
    if (n.time.dateTime !== iso) n.time.dateTime = iso;
  }
  updateLines(n, s.lines || [], label, toEnd);

  n.last = s;
  const all = s.children || [];
  n.kidsBox.hidden = all.length === 0;
  setText(n.kidsHead, all.length === 1 ? "1 child session" : `${all.length} child sessions`);
  // Thousands of children are more than anyone reads, and drawing them all would hold the page
  // for seconds: the first ones are drawn, the rest when asked for.
  const kids = n.allKids || all.length <= SHOWN_CHILDREN ? all : all.slice(0, SHOWN_CHILDREN);
  n.more.hidden = kids.length === all.length;
  if (!n.more.hidden) setText(n.more, `Show all ${all.length} child sessions`);
  // A child keeps its element while its key stays: a change in one child redraws that child only.
  const byKey = new Map();
  for (const kid of n.kidNodes) {
    const withKey = byKey.get(kid.sessionKey);
    if (withKey) withKey.push(kid);
    else byKey.set(kid.sessionKey, [kid]);
  }
  const next = new Array(kids.length);
  for (let i = 0; i < kids.length; i++) {
    const k = kids[i].session_key;
    const withKey = byKey.get(k);
    let kid = withKey && withKey.length > 0 ? withKey.shift() : undefined;
    if (!kid) {
      const node = buildNode(level + 1);
      const item = el("li", "tree-item");
      item.append(node.root);
      kid = { node, item, sessionKey: k };
    }
    next[i] = kid;
    // An agent mostly changes one child of many: the others are left alone, DOM and all.
    if (!kid.shown || !same(kid.shown, kids[i])) {
      updateNode(kid.node, kids[i], level + 1, toEnd);
      kid.shown = kids[i];
    }
  }
  for (const left of byKey.values()) for (const gone of left) gone.item.remove();
  n.kidNodes = next;
  order(n.kids, next.map((kid) => kid.item));
}

// Keeps the DOM of `container` in the order of `wanted`, moving a node only when it is out of
// place (moving a node takes the keyboard focus away from it).
function order(container, wanted) {
  // Walks siblings: indexing `children` after each move starts over from the front.
  let at = container.firstElementChild;
  for (const w of wanted) {
    if (at === w) at = at.nextElementSibling;
    else container.insertBefore(w, at);
  }
  while (at) {
    const next = at.nextElementSibling;
    at.remove();
    at = next;
  }
}

export class BoardView {
  constructor(root, announcer) {
    this.root = root;
    this.announcer = announcer;
    this.cards = new Map(); // post id -> { item, node, status }
    this.sections = new Map(); // channel id -> { section, heading, summary, list }
    this.empty = el("p", "empty", "No sessions yet. A session appears here as soon as an agent opens one.");
  }

  // A new limit redraws every session from scratch; it comes once, as the page starts.
  setLineLimit(n) {
    const v = statusLineLimit(n);
    if (v === lineLimit) return false;
    lineLimit = v;
    for (const c of this.cards.values()) c.item.remove();
    this.cards.clear();
    return true;
  }

  section(channel) {
    let sec = this.sections.get(channel.id);
    if (!sec) {
      const section = el("section", "channel");
      const heading = el("h2", "channel-name");
      heading.id = uid("channel");
      section.setAttribute("aria-labelledby", heading.id);
      const summary = el("p", "channel-summary");
      const list = el("ol", "cards");
      section.append(heading, summary, list);
      sec = { section, heading, summary, list };
      this.sections.set(channel.id, sec);
    }
    setText(sec.heading, channel.name);
    const active = channel.sessions.filter((s) => statusInfo(s.status).tone === "running").length;
    const n = channel.sessions.length;
    setText(sec.summary, `${n} ${n === 1 ? "session" : "sessions"}, ${active} active`);
    return sec;
  }

  card(s, toEnd) {
    let c = this.cards.get(s.post_id);
    if (!c) {
      const node = buildNode(0);
      node.root.dataset.postId = s.post_id;
      const item = el("li", "card-item");
      item.append(node.root);
      c = { item, node, status: s.status };
      this.cards.set(s.post_id, c);
    } else if (c.status !== s.status) {
      // An outcome is worth saying; a running session's every new word is not.
      if (["success", "failure", "warning"].includes(statusInfo(s.status).tone))
        this.announce(`Session ${s.session_key} is ${statusInfo(s.status).word}`);
      c.status = s.status;
    }
    updateNode(c.node, s, 0, toEnd);
    return c;
  }

  announce(message) {
    if (!this.announcer) return;
    this.announcer.textContent = "";
    // A fresh text node is what makes screen readers speak the same message twice.
    setTimeout(() => {
      this.announcer.textContent = message;
    }, 50);
  }

  render(groups) {
    const toEnd = [];
    const seenCards = new Set();
    const seenSections = new Set();
    const sectionNodes = [];
    for (const g of groups) {
      const sec = this.section(g);
      seenSections.add(g.id);
      sectionNodes.push(sec.section);
      const items = g.sessions.map((s) => {
        seenCards.add(s.post_id);
        return this.card(s, toEnd).item;
      });
      order(sec.list, items);
    }
    for (const [id, c] of this.cards) {
      if (!seenCards.has(id)) {
        c.item.remove();
        this.cards.delete(id);
      }
    }
    for (const [id, sec] of this.sections) {
      if (!seenSections.has(id)) {
        sec.section.remove();
        this.sections.delete(id);
      }
    }
    if (sectionNodes.length === 0) sectionNodes.push(this.empty);
    order(this.root, sectionNodes);
    // All writes are done, so the page is laid out once here, not once per list.
    for (const ol of toEnd) ol.scrollTop = ol.scrollHeight;
  }
}
