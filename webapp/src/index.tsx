// The web app part of the plugin: every session post renders as a live card.

import { SessionPost } from "./card";
import { EVENT_NAME, PLUGIN_ID, POST_TYPE } from "./model.js";
import { sessions } from "./store";
import { installStyle, removeStyle } from "./style";

type Registry = {
  registerPostTypeComponent(type: string, component: unknown): unknown;
  registerWebSocketEventHandler(event: string, handler: (msg: unknown) => void): unknown;
  registerReconnectHandler(handler: () => void): unknown;
};
type Store = { getState(): unknown; subscribe?(listener: () => void): () => void };

class Plugin {
  initialize(registry: Registry, store: Store) {
    sessions.attach(store);
    installStyle();
    registry.registerPostTypeComponent(POST_TYPE, SessionPost);
    registry.registerWebSocketEventHandler(EVENT_NAME, (msg) => sessions.onEvent(msg));
    registry.registerReconnectHandler(() => sessions.reconnect());
  }

  uninitialize() {
    sessions.reset();
    sessions.attach(null);
    removeStyle();
  }
}

(window as unknown as { registerPlugin(id: string, plugin: Plugin): void }).registerPlugin(
  PLUGIN_ID,
  new Plugin(),
);
