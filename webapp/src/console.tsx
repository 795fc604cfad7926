// The plugin's page in the System Console: agent tokens made, shown once, tested and revoked, the
// lines an agent runs, and who is reporting now. It stores nothing in the server's config: every
// change goes through the plugin's admin routes at once.

import * as React from "react";

import {
  agentLines,
  byAgent,
  channelsText,
  checkHealth,
  healthMeaning,
  listActiveSessions,
  listTokens,
  makeToken,
  revokeToken,
  siteUrlOf,
  tokenRequest,
} from "./admin";
import type { AgentGroup, AgentToken, MadeToken } from "./admin";
import { basePath } from "./api";
import { formatTime, statusInfo } from "./model.js";
import { sessions } from "./store";

type Props = { id?: string; config?: unknown; disabled?: boolean };

// Sessions listed per agent before "and N more".
const SESSIONS_PER_AGENT = 5;

type Loaded<T> = { state: "loading" } | { state: "failed"; message: string } | { state: "ready"; value: T };

// Copies the text; where the clipboard API is refused (a page over plain http), the old way.
async function copyText(text: string, fallback: HTMLInputElement | HTMLTextAreaElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the selection
  }
  if (!fallback) return false;
  fallback.focus();
  fallback.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  }
}

function CopyButton({ text, label, target }: { text: string; label: string; target: React.RefObject<HTMLInputElement> }) {
  const [said, setSaid] = React.useState("");
  return (
    <>
      <button
        type="button"
        className="btn btn-tertiary pulseboard-copy"
        aria-label={label}
        onClick={() => {
          void copyText(text, target.current).then((ok) =>
            setSaid(ok ? "Copied." : "Could not copy: select the text and copy it by hand."),
          );
        }}
      >
        Copy
      </button>
      <span className="pulseboard-console-said" role="status">
        {said}
      </span>
    </>
  );
}

// A line to copy: read-only text a keyboard can select, with its own copy button.
function CopyLine({ label, text, secret }: { label: string; text: string; secret?: boolean }) {
  const ref = React.useRef<HTMLInputElement>(null);
  const id = React.useId();
  return (
    <div className="pulseboard-console-line">
      <label htmlFor={id}>{label}</label>
      <div className="pulseboard-console-row">
        <input
          ref={ref}
          id={id}
          className="form-control pulseboard-console-code"
          readOnly
          value={text}
          spellCheck={false}
          autoComplete="off"
          data-secret={secret ? "true" : undefined}
          onFocus={(e) => e.currentTarget.select()}
        />
        <CopyButton text={text} label={`Copy ${label.toLowerCase()}`} target={ref} />
      </div>
    </div>
  );
}

function MakeForm({ base, onMade, focus }: { base: string; onMade: (t: MadeToken) => void; focus: boolean }) {
  const [name, setName] = React.useState("");
  const [scope, setScope] = React.useState<"listed" | "member">("listed");
  const [channels, setChannels] = React.useState("");
  const [allowDirect, setAllowDirect] = React.useState(false);
  const [error, setError] = React.useState("");
  const [busy, setBusy] = React.useState(false);
  const nameId = React.useId();
  const channelsId = React.useId();
  const channelsHelp = React.useId();
  const errorId = React.useId();
  const nameRef = React.useRef<HTMLInputElement>(null);
  // Back from the new token's box: the keyboard lands where the next token starts.
  React.useEffect(() => {
    if (focus) nameRef.current?.focus();
  }, [focus]);

  const submit = async () => {
    if (busy) return;
    const req = tokenRequest({ name, scope, channels, allowDirect });
    if (!req.ok) {
      setError(req.message);
      return;
    }
    setBusy(true);
    setError("");
    const r = await makeToken(base, req.value);
    setBusy(false);
    if (!r.ok) {
      setError(`The token was not made: ${r.message}.`);
      return;
    }
    setName("");
    setChannels("");
    setAllowDirect(false);
    onMade(r.value);
  };

  return (
    // Not a <form>: the console's settings page is one already, and a nested form would submit it.
    <div className="pulseboard-console-form" role="group" aria-labelledby={`${nameId}-head`}>
      <h4 id={`${nameId}-head`}>Make a token</h4>
      <div className="pulseboard-console-field">
        <label htmlFor={nameId}>Name</label>
        <input
          ref={nameRef}
          id={nameId}
          className="form-control"
          value={name}
          maxLength={64}
          placeholder="ci-runner"
          autoComplete="off"
          aria-invalid={error !== "" && name.trim() === "" ? true : undefined}
          aria-describedby={error ? errorId : undefined}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void submit();
            }
          }}
        />
      </div>
      <fieldset className="pulseboard-console-field">
        <legend>Channels it may post in</legend>
        <label className="pulseboard-console-choice">
          <input
            type="radio"
            name={`${nameId}-scope`}
            value="listed"
            checked={scope === "listed"}
            onChange={() => setScope("listed")}
          />
          Only these channels
        </label>
        {scope === "listed" && (
          <div className="pulseboard-console-sub">
            <label htmlFor={channelsId}>Channel ids</label>
            <textarea
              id={channelsId}
              className="form-control"
              rows={2}
              value={channels}
              spellCheck={false}
              aria-describedby={channelsHelp}
              onChange={(e) => setChannels(e.target.value)}
            />
            <p id={channelsHelp} className="help-text">
              One or more, separated by commas or spaces. A channel&apos;s id is under &quot;View Info&quot; in its menu.
            </p>
          </div>
        )}
        <label className="pulseboard-console-choice">
          <input
            type="radio"
            name={`${nameId}-scope`}
            value="member"
            checked={scope === "member"}
            onChange={() => setScope("member")}
          />
          Any channel the bot is a member of
        </label>
        <label className="pulseboard-console-choice">
          <input type="checkbox" checked={allowDirect} onChange={(e) => setAllowDirect(e.target.checked)} />
          Also direct and group messages
        </label>
      </fieldset>
      {error && (
        <p id={errorId} className="pulseboard-console-error" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void submit()}>
        {busy ? "Making the token..." : "Make token"}
      </button>
    </div>
  );
}

// The token just made, shown this once.
function MadeBox({ made, onDone }: { made: MadeToken; onDone: () => void }) {
  const ref = React.useRef<HTMLDivElement>(null);
  // Focus moves to the new token, so a keyboard or screen reader user lands where it is.
  React.useEffect(() => ref.current?.focus(), [made.id]);
  return (
    <div ref={ref} className="pulseboard-console-made" tabIndex={-1} aria-labelledby={`made-${made.id}`}>
      <p id={`made-${made.id}`} className="pulseboard-console-made-head">
        {`Token "${made.name}" is made: copy it now. It is not shown again; a lost token can only be revoked and made anew.`}
      </p>
      <CopyLine label="The new token" text={made.token} secret />
      <button type="button" className="btn btn-tertiary" onClick={onDone}>
        I copied it; hide it
      </button>
    </div>
  );
}

function TestBox({ base, made }: { base: string; made: MadeToken | null }) {
  const [which, setWhich] = React.useState<"made" | "pasted">(made ? "made" : "pasted");
  const [pasted, setPasted] = React.useState("");
  const [answer, setAnswer] = React.useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = React.useState(false);
  const pasteId = React.useId();
  const headId = React.useId();
  React.useEffect(() => setWhich(made ? "made" : "pasted"), [made]);
  const credential = which === "made" && made ? made.token : pasted.trim();

  const test = async () => {
    if (credential === "") {
      setAnswer({ ok: false, text: "Paste a token or the shared secret to test." });
      return;
    }
    setBusy(true);
    setAnswer(null);
    const meaning = healthMeaning(await checkHealth(base, credential));
    setBusy(false);
    setAnswer(meaning);
  };

  return (
    <section className="pulseboard-console-part" aria-labelledby={headId}>
      <h4 id={headId}>Test a credential</h4>
      <p className="help-text">Calls the health check the way an agent would, with this credential alone.</p>
      {made && (
        <fieldset className="pulseboard-console-field">
          <legend className="pulseboard-sr-console">Credential to test</legend>
          <label className="pulseboard-console-choice">
            <input type="radio" name={`${headId}-which`} checked={which === "made"} onChange={() => setWhich("made")} />
            {`The token just made ("${made.name}")`}
          </label>
          <label className="pulseboard-console-choice">
            <input type="radio" name={`${headId}-which`} checked={which === "pasted"} onChange={() => setWhich("pasted")} />
            A token or the shared secret, pasted
          </label>
        </fieldset>
      )}
      {which === "pasted" && (
        <div className="pulseboard-console-field">
          <label htmlFor={pasteId}>Token or shared secret</label>
          <input
            id={pasteId}
            className="form-control"
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={pasted}
            placeholder="pbt_..."
            onChange={(e) => setPasted(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void test();
              }
            }}
          />
        </div>
      )}
      <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void test()}>
        {busy ? "Testing..." : "Test"}
      </button>
      <p
        className={`pulseboard-console-answer${answer ? (answer.ok ? " pulseboard-console-ok" : " pulseboard-console-error") : ""}`}
        role="status"
        aria-live="polite"
      >
        {answer?.text ?? ""}
      </p>
    </section>
  );
}

function TokenList({
  tokens,
  onRevoke,
}: {
  tokens: Loaded<AgentToken[]>;
  onRevoke: (t: AgentToken) => Promise<string>;
}) {
  const [asking, setAsking] = React.useState("");
  const [error, setError] = React.useState("");
  const confirmRef = React.useRef<HTMLButtonElement>(null);
  // The row whose question was answered "keep it": its Revoke button takes the focus back.
  const kept = React.useRef("");
  const keptRef = React.useRef<HTMLButtonElement>(null);
  React.useEffect(() => {
    if (asking) confirmRef.current?.focus();
    else if (kept.current) {
      keptRef.current?.focus();
      kept.current = "";
    }
  }, [asking]);
  if (tokens.state === "loading") return <p className="help-text">Reading the tokens...</p>;
  if (tokens.state === "failed")
    return <p className="pulseboard-console-error" role="alert">{`The tokens could not be read: ${tokens.message}.`}</p>;
  if (tokens.value.length === 0) return <p className="help-text">No tokens yet. Agents can use the shared secret meanwhile.</p>;
  const when = (ms: number) => (ms > 0 ? formatTime(ms) : "never");
  return (
    <>
      {error && (
        <p className="pulseboard-console-error" role="alert">
          {error}
        </p>
      )}
      <table className="pulseboard-console-table">
        <caption className="pulseboard-sr-console">Agent tokens</caption>
        <thead>
          <tr>
            <th scope="col">Name</th>
            <th scope="col">May post in</th>
            <th scope="col">Made</th>
            <th scope="col">Last used</th>
            <th scope="col">
              <span className="pulseboard-sr-console">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {tokens.value.map((t) => (
            <tr key={t.id} data-token-id={t.id}>
              <th scope="row" className="pulseboard-console-name">
                {t.name || "(no name)"}
              </th>
              <td>{channelsText(t)}</td>
              <td>{when(t.created_at)}</td>
              <td>{when(t.last_used_at)}</td>
              <td>
                <div className="pulseboard-console-actions">
                  {asking === t.id ? (
                    <>
                      <span>{`Revoke "${t.name}"? Agents using it are refused at once.`}</span>
                      <button
                        ref={confirmRef}
                        type="button"
                        className="btn btn-danger"
                        onClick={() => {
                          setAsking("");
                          void onRevoke(t).then(setError);
                        }}
                      >
                        Revoke now
                      </button>
                      <button
                        type="button"
                        className="btn btn-tertiary"
                        onClick={() => {
                          kept.current = t.id;
                          setAsking("");
                        }}
                      >
                        Keep it
                      </button>
                    </>
                  ) : (
                    <button
                      ref={kept.current === t.id ? keptRef : undefined}
                      type="button"
                      className="btn btn-tertiary"
                      aria-label={`Revoke ${t.name || "the token without a name"}`}
                      onClick={() => setAsking(t.id)}
                    >
                      Revoke
                    </button>
                  )}
                </div>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function ActiveList({ groups }: { groups: Loaded<AgentGroup[]> }) {
  if (groups.state === "loading") return <p className="help-text">Reading the active sessions...</p>;
  if (groups.state === "failed")
    return (
      <p className="pulseboard-console-error" role="alert">{`The active sessions could not be read: ${groups.message}.`}</p>
    );
  if (groups.value.length === 0) return <p className="help-text">No session is active.</p>;
  return (
    <ul className="pulseboard-console-agents">
      {groups.value.map((g) => {
        const more = g.sessions.length - SESSIONS_PER_AGENT;
        return (
          <li key={g.agent} data-agent={g.agent}>
            <span className="pulseboard-console-name">{g.agent}</span>
            {` \u00b7 ${g.sessions.length === 1 ? "1 session" : `${g.sessions.length} sessions`}`}
            <ul>
              {g.sessions.slice(0, SESSIONS_PER_AGENT).map((s, i) => (
                <li key={`${i}:${s.session_key}`}>
                  <code>{s.session_key}</code>
                  {` \u00b7 ${statusInfo(s.status).word}`}
                  {s.channel_id ? ` \u00b7 channel ${s.channel_id}` : ""}
                </li>
              ))}
              {more > 0 && <li>{`and ${more} more`}</li>}
            </ul>
          </li>
        );
      })}
    </ul>
  );
}

export function AgentTokens({ config }: Props) {
  const base = basePath(sessions.state());
  const site = siteUrlOf(config, base, sessions.state());
  const [tokens, setTokens] = React.useState<Loaded<AgentToken[]>>({ state: "loading" });
  const [active, setActive] = React.useState<Loaded<AgentGroup[]>>({ state: "loading" });
  const [made, setMade] = React.useState<MadeToken | null>(null);
  // The token made last stays testable after its box is hidden, until the page is left.
  const [lastMade, setLastMade] = React.useState<MadeToken | null>(null);
  const [hidden, setHidden] = React.useState(false);
  const headId = React.useId();
  const listHead = React.useId();
  const activeHead = React.useId();
  const linesHead = React.useId();

  const reloadTokens = React.useCallback(async () => {
    const r = await listTokens(base);
    setTokens(r.ok ? { state: "ready", value: r.value } : { state: "failed", message: r.message });
  }, [base]);
  const reloadActive = React.useCallback(async () => {
    const r = await listActiveSessions(base);
    setActive(r.ok ? { state: "ready", value: byAgent(r.value) } : { state: "failed", message: r.message });
  }, [base]);
  React.useEffect(() => {
    void reloadTokens();
    void reloadActive();
  }, [reloadTokens, reloadActive]);

  const onMade = (t: MadeToken) => {
    setMade(t);
    setHidden(false);
    setLastMade(t);
    void reloadTokens();
  };
  const onRevoke = async (t: AgentToken): Promise<string> => {
    const r = await revokeToken(base, t.id);
    if (made?.id === t.id) setMade(null);
    if (lastMade?.id === t.id) setLastMade(null);
    await reloadTokens();
    // A token already gone is what the admin wanted.
    if (!r.ok && !/404/.test(r.message)) return `"${t.name}" was not revoked: ${r.message}.`;
    return "";
  };
  const channel = lastMade?.channel_ids?.[0] ?? "";
  const lines = agentLines(site, channel);

  return (
    <section className="pulseboard-console" aria-labelledby={headId}>
      <h3 id={headId} className="pulseboard-console-head">
        Agent tokens
      </h3>
      <p className="help-text">
        Each agent gets a token of its own, for the channels it may post in; it presents the token in the
        X-Pulseboard-Secret header, like the shared secret. Revoking one cuts off that agent alone.
      </p>
      {made ? (
        <MadeBox
          made={made}
          onDone={() => {
            setMade(null);
            setHidden(true);
          }}
        />
      ) : (
        <MakeForm base={base} onMade={onMade} focus={hidden} />
      )}

      <section className="pulseboard-console-part" aria-labelledby={listHead}>
        <h4 id={listHead}>Tokens</h4>
        <TokenList tokens={tokens} onRevoke={onRevoke} />
      </section>

      <TestBox base={base} made={lastMade} />

      <section className="pulseboard-console-part" aria-labelledby={linesHead}>
        <h4 id={linesHead}>For the agent</h4>
        <p className="help-text">
          {`With PULSEBOARD_SECRET set to the agent's token${channel ? "" : " and CHANNEL_ID replaced by a channel's id"}:`}
        </p>
        <CopyLine label="Check with curl" text={lines.curl} />
        <CopyLine label="Report a job with the pulseboard client" text={lines.client} />
      </section>

      <section className="pulseboard-console-part" aria-labelledby={activeHead}>
        <h4 id={activeHead}>Active sessions per agent</h4>
        <ActiveList groups={active} />
        <button type="button" className="btn btn-tertiary" onClick={() => void reloadActive()}>
          Refresh
        </button>
      </section>
    </section>
  );
}
