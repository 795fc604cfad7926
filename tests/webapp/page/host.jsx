// A page shaped like Mattermost's web app for the plugin's main.js: the libraries as page globals,
// a registry like the web app's, a Redux store, a channel of posts drawn with the component the
// plugin registered for their type, a header button in a focusable box with no keys of its own
// (as Mattermost's app bar draws one) and a right-hand panel. The test drives it through
// window.pbHost.
import React from "react";
import ReactDOM from "react-dom";
import { createRoot } from "react-dom/client";
import * as Redux from "redux";
import * as ReactRedux from "react-redux";

window.React = React;
window.ReactDOM = ReactDOM;
window.Redux = Redux;
window.ReactRedux = ReactRedux;
window.basename = new URL(document.baseURI).pathname.replace(/\/$/, "");

const plugins = new Map();
window.registerPlugin = (id, plugin) => plugins.set(id, plugin);

const initial = {
  entities: {
    general: { config: { SiteURL: new URL(document.baseURI).href.replace(/\/$/, "") } },
    users: {
      currentUserId: "u1",
      profiles: {
        u1: { id: "u1", locale: "en", timezone: { useAutomaticTimezone: "false", manualTimezone: "UTC" } },
      },
    },
    // Mattermost's slices the channel overview reads.
    posts: { posts: {} },
    // No channel open until the test sets the posts of one.
    channels: { currentChannelId: "" },
    teams: { currentTeamId: "t1", teams: { t1: { name: "pulse-team" } } },
  },
  posts: [],
  theme: {},
  postTypes: {},
  // Mattermost's own slice: connected, and when it last connected and dropped.
  websocket: { connected: true, lastConnectAt: 1, lastDisconnectAt: 0 },
  highlighted: {},
  headerButtons: [],
  rhs: null,
  rhsOpen: false,
};

const byId = (posts) => ({ posts: Object.fromEntries(posts.map((p) => [p.id, p])) });

function reducer(state = initial, action) {
  switch (action.type) {
    case "posts": {
      const channels = { currentChannelId: "town-square" };
      return { ...state, posts: action.posts, entities: { ...state.entities, posts: byId(action.posts), channels } };
    }
    case "edit": {
      const posts = state.posts.map((p) => (p.id === action.post.id ? action.post : p));
      return { ...state, posts, entities: { ...state.entities, posts: byId(posts) } };
    }
    case "headerButton":
      return { ...state, headerButtons: [...state.headerButtons, action.button] };
    case "rhs":
      return { ...state, rhs: action.component };
    case "rhs-toggle":
      return { ...state, rhsOpen: !state.rhsOpen };
    case "rhs-hide":
      return { ...state, rhsOpen: false };
    case "unregister":
      return { ...state, rhs: null, rhsOpen: false, headerButtons: [] };
    case "theme":
      return { ...state, theme: action.theme };
    case "postTypes":
      return { ...state, postTypes: action.postTypes };
    case "websocket":
      return { ...state, websocket: action.websocket };
    case "highlight":
      return { ...state, highlighted: { ...state.highlighted, [action.id]: action.kind } };
    default:
      return state;
  }
}
const store = Redux.createStore(reducer);

const wsHandlers = new Map();
const reconnectHandlers = [];
function registryFor() {
  let n = 0;
  return {
    registerPostTypeComponent(type, component) {
      store.dispatch({ type: "postTypes", postTypes: { ...store.getState().postTypes, [type]: component } });
      return `post-type-${++n}`;
    },
    registerWebSocketEventHandler(event, handler) {
      wsHandlers.set(event, handler);
    },
    registerReconnectHandler(handler) {
      reconnectHandlers.push(handler);
    },
    registerReducer() {},
    registerRightHandSidebarComponent(component, title) {
      store.dispatch({ type: "rhs", component: { component, title } });
      return { id: "rhs", showRHSPlugin: { type: "rhs-show" }, hideRHSPlugin: { type: "rhs-hide" }, toggleRHSPlugin: { type: "rhs-toggle" } };
    },
    registerChannelHeaderButtonAction(icon, action, dropdownText, tooltipText) {
      store.dispatch({ type: "headerButton", button: { icon, action, dropdownText, tooltipText } });
    },
  };
}

// The way the jump to a post goes: Mattermost's router, as the web app lends it to plugins.
const pushed = [];
window.WebappUtils = { browserHistory: { push: (path) => pushed.push(path) } };

function HeaderButtons() {
  const buttons = ReactRedux.useSelector((s) => s.headerButtons);
  return buttons.map((b, i) => (
    <div key={i} className="app-bar__icon" onClick={() => b.action()}>
      <div role="button" tabIndex={0} className="app-bar__icon-inner">
        {b.icon}
      </div>
      <div className="tooltip">{b.tooltipText}</div>
    </div>
  ));
}

function RightHandSidebar() {
  const rhs = ReactRedux.useSelector((s) => s.rhs);
  const open = ReactRedux.useSelector((s) => s.rhsOpen);
  const theme = ReactRedux.useSelector((s) => s.theme);
  if (!rhs || !open) return null;
  const Component = rhs.component;
  return (
    <aside className="sidebar-right" style={{ background: theme.centerChannelBg, color: theme.centerChannelColor }}>
      <div className="sidebar-right-title">{rhs.title}</div>
      <Component theme={theme} />
    </aside>
  );
}

function Post({ post }) {
  const Component = ReactRedux.useSelector((s) => s.postTypes[post.type]);
  const theme = ReactRedux.useSelector((s) => s.theme);
  const highlight = ReactRedux.useSelector((s) => s.highlighted[post.id]);
  return (
    <div className={`post${highlight ? ` post--${highlight}` : ""}`} id={`post_${post.id}`}>
      <div className="post-avatar" aria-hidden="true" />
      <div className="post-body">
        <div className="post-author">{post.type ? "pulseboard-bot" : "alice"}</div>
        {Component ? <Component post={post} theme={theme} /> : <p>{post.message}</p>}
      </div>
    </div>
  );
}

function Channel() {
  const posts = ReactRedux.useSelector((s) => s.posts);
  const theme = ReactRedux.useSelector((s) => s.theme);
  return (
    <main className="channel" style={{ background: theme.centerChannelBg, color: theme.centerChannelColor }}>
      <div className="channel-header">
        Town Square
        <HeaderButtons />
      </div>
      {posts.map((p) => (
        <Post key={p.id} post={p} />
      ))}
    </main>
  );
}

window.pbHost = {
  start() {
    for (const p of plugins.values()) p.initialize(registryFor(), store);
  },
  stop() {
    for (const p of plugins.values()) p.uninitialize?.();
    store.dispatch({ type: "postTypes", postTypes: {} });
    store.dispatch({ type: "unregister" });
    wsHandlers.clear();
    reconnectHandlers.length = 0;
  },
  setTheme(theme) {
    store.dispatch({ type: "theme", theme });
    document.body.style.background = theme.centerChannelBg;
    // Mattermost's tints: a permalinked post gets the highlight colour at half, a pinned one the
    // channel's colour with a quarter of it mixed in.
    const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.replace("#", "").slice(i, i + 2), 16));
    const bg = rgb(theme.centerChannelBg);
    const hl = rgb(theme.mentionHighlightBg || "#ffd470");
    const root = document.documentElement.style;
    root.setProperty("--test-highlight-bg", `rgba(${hl.join(", ")}, 0.5)`);
    root.setProperty("--test-pinned-bg", `rgb(${bg.map((v, i) => Math.round(v * 0.76 + hl[i] * 0.24)).join(", ")})`);
  },
  // A permalinked post ("highlight") or a pinned one ("pinned"), tinted as Mattermost tints them.
  highlight(id, kind) {
    store.dispatch({ type: "highlight", id, kind });
  },
  // The websocket dropping and coming back, as Mattermost's reducer records it.
  setConnected(connected) {
    const ws = store.getState().websocket;
    const now = Date.now();
    store.dispatch({
      type: "websocket",
      websocket: connected
        ? { ...ws, connected: true, lastConnectAt: now }
        : { ...ws, connected: false, lastDisconnectAt: now },
    });
  },
  // Opens the channel with these posts.
  setPosts(posts) {
    store.dispatch({ type: "posts", posts });
  },
  editPost(post) {
    store.dispatch({ type: "edit", post });
  },
  emit(msg) {
    wsHandlers.get(msg.event)?.(msg);
  },
  reconnect() {
    for (const h of reconnectHandlers) h();
  },
  plugins: () => [...plugins.keys()],
  pushed: () => [...pushed],
};

window.addEventListener("DOMContentLoaded", () => {
  createRoot(document.getElementById("root")).render(
    <ReactRedux.Provider store={store}>
      <div className="layout">
        <Channel />
        <RightHandSidebar />
      </div>
    </ReactRedux.Provider>,
  );
});
