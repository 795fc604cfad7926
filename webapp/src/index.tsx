// The web app part of the plugin: every session post renders as a live card, the channel
// header's button opens an overview of the channel's sessions beside it, and the System Console
// gets a page for agent tokens.

import * as React from "react";

import { SessionPost } from "./card";
import { AgentTokens } from "./console";
import { EVENT_NAME, PLUGIN_ID, POST_TYPE } from "./model.js";
import { ChannelPanel, HeaderIcon, HeaderText, setClosePanel } from "./panel";
import { sessions } from "./store";
import { installStyle, removeStyle } from "./style";

type Action = unknown;
type Registry = {
  registerPostTypeComponent(type: string, component: unknown): unknown;
  registerWebSocketEventHandler(event: string, handler: (msg: unknown) => void): unknown;
  registerReconnectHandler(handler: () => void): unknown;
  registerRightHandSidebarComponent?(
    component: unknown,
    title: unknown,
  ): { id?: string; showRHSPlugin?: Action; hideRHSPlugin?: Action; toggleRHSPlugin?: Action };
  registerChannelHeaderButtonAction?(icon: unknown, action: () => void, dropdownText: unknown, tooltipText: unknown): unknown;
  registerAdminConsoleCustomSetting?(key: string, component: unknown, options?: { showTitle?: boolean }): unknown;
};
type Store = {
  getState(): unknown;
  subscribe?(listener: () => void): () => void;
  dispatch?(action: Action): unknown;
};

class Plugin {
  initialize(registry: Registry, store: Store) {
    sessions.attach(store);
    installStyle();
    registry.registerPostTypeComponent(POST_TYPE, SessionPost);
    registry.registerWebSocketEventHandler(EVENT_NAME, (msg) => sessions.onEvent(msg));
    registry.registerReconnectHandler(() => sessions.reconnect());
    // The page draws its own title and help, so it takes the settings page's full width.
    registry.registerAdminConsoleCustomSetting?.("AgentTokens", AgentTokens, { showTitle: false });
    // An older web app without these still shows the cards.
    if (registry.registerRightHandSidebarComponent && registry.registerChannelHeaderButtonAction && store.dispatch) {
      const panel = registry.registerRightHandSidebarComponent(ChannelPanel, "Agent sessions");
      const dispatch = (a: Action | undefined) => a !== undefined && store.dispatch?.(a);
      setClosePanel(() => dispatch(panel.hideRHSPlugin ?? panel.toggleRHSPlugin));
      registry.registerChannelHeaderButtonAction(
        <HeaderIcon />,
        () => dispatch(panel.toggleRHSPlugin),
        <HeaderText />,
        <HeaderText />,
      );
    }
  }

  uninitialize() {
    setClosePanel(null);
    sessions.reset();
    sessions.attach(null);
    removeStyle();
  }
}

(window as unknown as { registerPlugin(id: string, plugin: Plugin): void }).registerPlugin(
  PLUGIN_ID,
  new Plugin(),
);
