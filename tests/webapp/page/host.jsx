// A page shaped like Mattermost's web app for the plugin's main.js: the libraries as page globals,
// a registry like the web app's, a Redux store, and a channel of posts drawn with the component
// the plugin registered for their type. The test drives it through window.pbHost.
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
  },
  posts: [],
  theme: {},
  postTypes: {},
  // Mattermost's own slice: connected, and when it last connected and dropped.
  websocket: { connected: true, lastConnectAt: 1, lastDisconnectAt: 0 },
  highlighted: {},
};

function reducer(state = initial, action) {
  switch (action.type) {
    case "posts":
      return { ...state, posts: action.posts };
    case "edit":
      return { ...state, posts: state.posts.map((p) => (p.id === action.post.id ? action.post : p)) };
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
  };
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
      <div className="channel-header">Town Square</div>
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
};

window.addEventListener("DOMContentLoaded", () => {
  createRoot(document.getElementById("root")).render(
    <ReactRedux.Provider store={store}>
      <Channel />
    </ReactRedux.Provider>,
  );
});
