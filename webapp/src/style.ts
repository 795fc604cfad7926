// The plugin's one stylesheet (cards, the channel overview and the System Console page), put into the page while the plugin runs. Colours come from custom
// properties that each card sets from the user's theme.

const STYLE_ID = "pulseboard-card-style";

const CSS = `
.pulseboard-card{box-sizing:border-box;max-width:720px;margin:4px 0;padding:8px 12px;border:1px solid var(--pb-line);border-left:4px solid var(--pb-tone);border-radius:4px;background:var(--pb-bg);color:var(--pb-fg);font-size:14px;line-height:20px;overflow-wrap:anywhere;transition:opacity .2s}
.pulseboard-card *{box-sizing:border-box}
.pulseboard-card.pulseboard-folded{padding-top:4px;padding-bottom:4px}
.pulseboard-stale{opacity:.7;border-style:dashed}
.pulseboard-head{display:flex;flex-wrap:wrap;align-items:center;gap:4px 8px}
.pulseboard-key,.pulseboard-child-key{font-weight:600}
.pulseboard-badge{display:inline-flex;align-items:center;gap:6px;padding:0 8px;border-radius:10px;background:var(--pb-tone-bg);color:var(--pb-tone-text);font-size:12px;font-weight:600;line-height:20px}
.pulseboard-dot{flex:none;width:8px;height:8px;border-radius:50%;background:var(--pb-tone)}
.pulseboard-glyph{flex:none;color:var(--pb-tone-text);font-size:12px;font-weight:700;line-height:1}
.pulseboard-duration,.pulseboard-child-duration{font-variant-numeric:tabular-nums}
.pulseboard-fresh{color:var(--pb-muted);font-size:12px}
.pulseboard-quiet .pulseboard-fresh,.pulseboard-stale .pulseboard-fresh{font-weight:600}
.pulseboard-toggle,.pulseboard-more{margin:0 0 0 auto;padding:0 8px;border:1px solid var(--pb-line);border-radius:4px;background:transparent;color:var(--pb-link);font:inherit;font-size:12px;line-height:20px;cursor:pointer}
.pulseboard-more{display:block;margin:4px 0 0}
.pulseboard-last{flex:1 1 0;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;color:var(--pb-muted);font-family:SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:12px;line-height:20px}
.pulseboard-folded>.pulseboard-head>.pulseboard-last{flex:1 1 8em}
.pulseboard-facts{display:flex;flex-wrap:wrap;gap:0 16px;margin:4px 0;padding:0}
.pulseboard-fact{display:flex;align-items:baseline;gap:4px;min-width:0;max-width:100%;margin:0}
.pulseboard-fact dt{flex:none;margin:0;color:var(--pb-muted);font-weight:normal;white-space:nowrap;overflow-wrap:normal}
.pulseboard-fact dd{min-width:0;margin:0}
.pulseboard-links{display:flex;flex-wrap:wrap;gap:4px 8px;margin:4px 0}
.pulseboard-link{display:inline-block;max-width:100%;padding:0 10px;border:1px solid var(--pb-link);border-radius:4px;color:var(--pb-link);font-size:12px;font-weight:600;line-height:22px;text-decoration:none}
.pulseboard-link:hover{text-decoration:underline}
.pulseboard-lines,.pulseboard-child-lines{max-height:180px;overflow-y:auto;margin:4px 0;padding:4px 8px 4px 36px;border-radius:4px;background:var(--pb-lines-bg);font-family:SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:12px;line-height:18px}
.pulseboard-lines li,.pulseboard-child-lines li{white-space:pre-wrap}
.pulseboard-none{margin:4px 0;color:var(--pb-muted);font-style:italic}
.pulseboard-error{margin:4px 0;color:var(--pb-error)}
.pulseboard-children-head{margin:8px 0 0;color:var(--pb-muted);font-size:12px;font-weight:600}
.pulseboard-tree{list-style:none;margin:4px 0 0;padding:0 0 0 12px;border-left:2px solid var(--pb-line)}
.pulseboard-child{margin:6px 0;padding-left:8px;border-left:3px solid var(--pb-tone)}
.pulseboard-card :focus-visible{outline:2px solid var(--pb-focus);outline-offset:1px}
.pulseboard-card [hidden]{display:none!important}
.pulseboard-sr{position:absolute;width:1px;height:1px;margin:-1px;padding:0;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap;border:0}
.pulseboard-panel{box-sizing:border-box;height:100%;overflow-y:auto;padding:8px 16px 16px;background:var(--pb-bg);color:var(--pb-fg);font-size:14px;line-height:20px;overflow-wrap:anywhere}
.pulseboard-panel *{box-sizing:border-box}
.pulseboard-summary{margin:0 0 8px;font-weight:600}
.pulseboard-group-head{margin:12px 0 4px;color:var(--pb-muted);font-size:12px;font-weight:600;line-height:16px;text-transform:uppercase}
.pulseboard-list{list-style:none;margin:0;padding:0}
.pulseboard-item{margin:0 0 6px;padding:6px 8px;border:1px solid var(--pb-line);border-left:4px solid var(--pb-tone);border-radius:4px}
.pulseboard-item .pulseboard-last{display:block}
.pulseboard-item-agent{color:var(--pb-muted);font-size:12px}
.pulseboard-jump{min-width:0;color:var(--pb-link);text-decoration:none}
.pulseboard-jump:hover{text-decoration:underline}
.pulseboard-panel :focus-visible{outline:2px solid var(--pb-focus);outline-offset:1px}
.pulseboard-header-icon{display:block;width:24px;height:24px;overflow:visible}
.pulseboard-disc[data-tone=running]{fill:var(--button-bg,#1c58d9)}
.pulseboard-disc[data-tone=failure]{fill:var(--error-text,#d24b4e)}
.pulseboard-disc[data-tone=idle]{fill:currentColor;opacity:.32}
.pulseboard-digits{fill:var(--button-color,#fff);font:700 12px/1 "Open Sans",sans-serif;text-anchor:middle;font-variant-numeric:tabular-nums}
.pulseboard-digits-small{font-size:9px}
.pulseboard-disc[data-tone=idle]+.pulseboard-digits{fill:currentColor}
.pulseboard-console{max-width:920px;color:var(--center-channel-color,inherit);font-size:14px;line-height:20px}
.pulseboard-console *{box-sizing:border-box}
.pulseboard-console h3.pulseboard-console-head{margin:0 0 4px;font-size:18px;font-weight:600}
.pulseboard-console h4{margin:0 0 8px;font-size:16px;font-weight:600}
.pulseboard-console-form,.pulseboard-console-made,.pulseboard-console-part{margin:16px 0;padding:16px;border:1px solid rgba(var(--center-channel-color-rgb,63,67,80),.16);border-radius:4px;background:var(--center-channel-bg,transparent)}
.pulseboard-console fieldset{margin:0 0 12px;padding:0;border:0}
.pulseboard-console-field{margin:0 0 12px}
.pulseboard-console-field>label{display:block;margin:0 0 4px}
.pulseboard-console legend{margin:0 0 4px;padding:0;border:0;font-size:14px;font-weight:600;width:auto}
.pulseboard-console label{font-weight:600}
.pulseboard-console-choice{display:flex!important;align-items:center;margin:4px 0;font-weight:normal!important}
.pulseboard-console-choice input{flex:none;margin:0 8px 0 0!important}
.pulseboard-console-sub{margin:4px 0 8px 24px}
.pulseboard-console-row{display:flex;align-items:center;gap:8px;flex-wrap:wrap}
.pulseboard-console-code{flex:1 1 24em;min-width:0;font-family:SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:12px}
.pulseboard-console-line{margin:8px 0}
.pulseboard-console-made{border-color:var(--online-indicator,#3db887);border-width:2px}
.pulseboard-console-made-head{font-weight:600}
.pulseboard-console-said{color:rgba(var(--center-channel-color-rgb,63,67,80),.72);font-size:12px}
.pulseboard-console-error{color:var(--error-text,#d24b4e);font-weight:600}
.pulseboard-console-ok{color:var(--online-indicator,#3db887);font-weight:600}
.pulseboard-console-answer{min-height:20px;margin:8px 0 0}
.pulseboard-console-table{width:100%;border-collapse:collapse}
.pulseboard-console-table th,.pulseboard-console-table td{padding:6px 8px;border-bottom:1px solid rgba(var(--center-channel-color-rgb,63,67,80),.12);text-align:left;vertical-align:top;overflow-wrap:anywhere}
.pulseboard-console-actions{display:flex;flex-wrap:wrap;align-items:center;gap:8px;justify-content:flex-end}
.pulseboard-console-name{font-weight:600}
.pulseboard-console-table .pulseboard-console-name{min-width:9em;overflow-wrap:normal;word-break:normal}
.pulseboard-console-agents{margin:0 0 8px;padding-left:20px}
.pulseboard-console :focus-visible{outline:2px solid var(--button-bg,#1c58d9);outline-offset:2px}
.pulseboard-sr-console{position:absolute;width:1px;height:1px;margin:-1px;padding:0;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap;border:0}
@media (prefers-reduced-motion:reduce){.pulseboard-card{transition:none}}
`;

export function installStyle(): void {
  if (typeof document === "undefined" || document.getElementById(STYLE_ID)) return;
  const el = document.createElement("style");
  el.id = STYLE_ID;
  el.textContent = CSS;
  document.head.appendChild(el);
}

export function removeStyle(): void {
  if (typeof document === "undefined") return;
  document.getElementById(STYLE_ID)?.remove();
}
