// A session shown as a chat: the log with its replies, tool calls and cards,
// and the message box.
import {memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState} from "react";
import {session as calls} from "../../host/calls";
import {errorText} from "../../host/core";
import {sessionEventsReady, subscribeSession} from "../../host/events";
import type {Session, Status} from "../../host/types";
import {recordUsage} from "../../host/usage";
import {tildePath} from "../../shell/model";
import {PromptCard} from "../PromptCard";
import type {Prompt} from "../PromptCard";
import {resultsById, rows} from "./items";
import type {ChatEvent, ChatItem, Row, ToolResult} from "./items";
import {ChatLoader} from "./loader";
import type {LogState} from "./loader";
import {LinkedText} from "./LinkedText";
import {Reply} from "./Markdown";
import {PermissionCard} from "./PermissionCard";
import {canSend, sendMessage} from "./send";
import {readChat, readDraft, writeChat, writeDraft} from "./store";
import {agentName, doneFooter} from "./text";
import {ToolGroup} from "./ToolGroup";
import {ToolRow} from "./ToolRow";
import "./chat.css";

const kPage = 150;
const kFollowPx = 80;
const kBoxMaxPx = 208;
const kCacheDelayMs = 1000;

type ChatSession = Session & {cli_agent?: {engine?: string | null} | null};

const Item = memo(function Item({item, s, agent}: {item: ChatItem; s: {id: string; cwd: string}; agent: string}) {
  switch (item.kind) {
    case "user":
      return (
        <div className="chat-user">
          <div className="bubble">
            <LinkedText text={item.text} />
          </div>
        </div>
      );
    case "text":
      return <Reply text={item.text} />;
    case "done": {
      const footer = doneFooter(item);
      return footer ? <div className="chat-done">{footer}</div> : null;
    }
    case "permission":
      return <PermissionCard sessionId={s.id} folder={s.cwd} item={item} agent={agent} />;
    case "notice":
      return (
        <div className="chat-notice">
          <LinkedText text={item.text} />
        </div>
      );
    default:
      return null;
  }
});

function RowView({row, results, s, agent, working}: {
  row: Row;
  results: Map<string, ToolResult>;
  s: {id: string; cwd: string};
  agent: string;
  working: boolean;
}) {
  if (row.type === "item") return <Item item={row.item} s={s} agent={agent} />;
  if (row.type === "tool") return <ToolRow use={row.use} result={results.get(row.use.id)} cwd={s.cwd} working={working} />;
  return <ToolGroup uses={row.uses} results={row.uses.map((u) => results.get(u.id))} cwd={s.cwd} working={working} />;
}

function placeholder(status: Status, agent: string): string {
  if (status === "starting") return `Starting ${agent}…`;
  if (status === "waiting") return "Answer above to continue";
  if (status === "busy") return "Say something new…";
  return `Ask ${agent}…`;
}

function Composer({s, agent, onSending, onError}: {
  s: Session;
  agent: string;
  onSending(): void;
  onError(text: string | null): void;
}) {
  const [text, setText] = useState(() => readDraft(s.id));
  const box = useRef<HTMLTextAreaElement>(null);
  const status = s.status;
  const inTurn = status === "busy" || status === "waiting";

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, kBoxMaxPx)}px`;
  }, [text]);

  const change = (t: string) => {
    setText(t);
    writeDraft(s.id, t);
  };

  const submit = () => {
    if (!canSend(text, status)) return;
    const sent = text;
    change("");
    onError(null);
    onSending();
    void sendMessage(sent, status, {
      interrupt: () => calls.interrupt(s.id),
      send: (t) => calls.send(s.id, t),
      wait: (ms) => new Promise((r) => setTimeout(r, ms)),
      record: (name) => recordUsage(name),
    }).then((failure) => {
      if (failure === null) return;
      setText((cur) => {
        const back = cur === "" ? sent : cur;
        writeDraft(s.id, back);
        return back;
      });
      onError(failure);
    });
  };

  const stop = () => {
    onError(null);
    calls.interrupt(s.id).catch((e) => onError(errorText(e)));
  };

  return (
    <form
      className="chat-box"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <textarea
        ref={box}
        rows={1}
        aria-label="Message"
        placeholder={placeholder(status, agent)}
        value={text}
        onChange={(e) => change(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
          e.preventDefault();
          submit();
        }}
      />
      <div className="chat-box-foot">
        <span className="chat-folder muted small" title={s.cwd}>
          {tildePath(s.cwd)}
        </span>
        <span className="spacer" />
        <span className="muted small">
          <kbd>⏎</kbd> to send
        </span>
        {inTurn && text === "" ? (
          <button type="button" onClick={stop}>
            Stop {agent}
          </button>
        ) : (
          <button type="submit" className="primary" disabled={!canSend(text, status)}>
            {inTurn ? "Stop and send" : "Send"}
          </button>
        )}
      </div>
    </form>
  );
}

export function ChatView({session: s, refresh = 0, caching = false, active = true}: {
  session: Session;
  refresh?: number;
  caching?: boolean;
  active?: boolean;
}) {
  const agent = agentName(s as ChatSession);
  const [log, setLog] = useState<LogState>(() => ({
    items: [],
    at: {offset: 0, first: 0},
    truncated: false,
    loaded: false,
    error: null,
  }));
  const [shown, setShown] = useState(kPage);
  const [error, setError] = useState<string | null>(null);
  const [restartError, setRestartError] = useState<string | null>(null);
  const loader = useRef<ChatLoader | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const anchor = useRef<{height: number; top: number} | null>(null);

  // One loader per session: events held back while it loads, a reload on a gap or reset.
  useEffect(() => {
    const l = new ChatLoader((full) => calls.chatLog(s.id, full) as Promise<never>, (st) => setLog(st), {
      caching,
      initial: caching ? readChat(s.id) : null,
    });
    loader.current = l;
    setLog(l.state);
    setShown(kPage);
    const stop = subscribeSession((e) => {
      if (!("id" in e) || e.id !== s.id) return;
      if (e.type === "chat" || e.type === "chat_update" || e.type === "chat_reset") l.handle(e as ChatEvent);
    });
    let live = true;
    void sessionEventsReady().then(() => live && l.load());
    return () => {
      live = false;
      stop();
      l.stop();
      loader.current = null;
    };
  }, [s.id, caching]);

  const firstRefresh = useRef(refresh);
  useEffect(() => {
    if (refresh === firstRefresh.current) return;
    loader.current?.load();
  }, [refresh]);

  // The cache follows the items a second after they last changed, once loaded.
  useEffect(() => {
    if (!caching || !log.loaded) return;
    const t = setTimeout(() => writeChat(s.id, {items: log.items, at: log.at}), kCacheDelayMs);
    return () => clearTimeout(t);
  }, [caching, log, s.id]);

  const items = log.items;
  const from = Math.max(0, items.length - shown);
  const drawn = useMemo(() => rows(items, from), [items, from]);
  const results = useMemo(() => resultsById(items), [items]);
  const place = useMemo(() => ({id: s.id, cwd: s.cwd}), [s.id, s.cwd]);
  const working = s.status === "busy" || s.status === "waiting";

  const toBottom = useCallback(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  // Earlier items drawn above keep what was on screen in place; otherwise the
  // list follows the bottom while the user is near it.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const a = anchor.current;
    if (a) {
      if (el.scrollHeight !== a.height) {
        el.scrollTop = a.top + el.scrollHeight - a.height;
        anchor.current = null;
      }
      return;
    }
    if (follow.current) toBottom();
  }, [drawn, s.status, s.prompt, active, toBottom]);

  // Content that grows later (highlighting, images) keeps a followed list at its bottom.
  useEffect(() => {
    const el = content.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const o = new ResizeObserver(() => {
      if (follow.current && !anchor.current) toBottom();
    });
    o.observe(el);
    return () => o.disconnect();
  }, [toBottom]);

  const onScroll = () => {
    const el = list.current;
    if (!el || el.clientHeight === 0) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= kFollowPx;
  };

  const earlier = () => {
    const el = list.current;
    if (el) anchor.current = {height: el.scrollHeight, top: el.scrollTop};
    follow.current = false;
    if (from > 0) setShown((n) => n + kPage);
    else if (log.truncated) {
      setShown((n) => n + kPage);
      loader.current?.loadFull();
    }
  };

  const restart = () => {
    setRestartError(null);
    calls.restart(s.id).catch((e) => setRestartError(errorText(e)));
  };

  const prompt = s.prompt as Prompt | null | undefined;
  const shownError = error ?? log.error ?? restartError;

  return (
    <div className="chat" aria-label={`Chat with ${agent}`}>
      <div className="chat-list" ref={list} onScroll={onScroll}>
        <div className="chat-column" ref={content}>
          {log.loaded && items.length === 0 && (
            <div className="chat-empty">
              <h2>What should {agent} work on?</h2>
              <p className="muted">{tildePath(s.cwd)}</p>
            </div>
          )}
          {(from > 0 || log.truncated) && (
            <button type="button" className="chat-earlier" onClick={earlier}>
              {from > 0 ? `Show earlier (${from} more)` : "Show earlier"}
            </button>
          )}
          {drawn.map((row) => (
            <div key={row.index} className="chat-row">
              <RowView row={row} results={results} s={place} agent={agent} working={working} />
            </div>
          ))}
          {prompt && prompt.question && <PromptCard sessionId={s.id} prompt={prompt} />}
          {s.status === "busy" && (
            <div className="chat-working" role="status">
              <span className="dots" aria-hidden="true">
                <i />
                <i />
                <i />
              </span>
              {agent} is working
            </div>
          )}
        </div>
      </div>
      <div className="chat-foot">
        <div className="chat-column">
          {shownError && (
            <p className="chat-error" role="alert">
              {shownError}
            </p>
          )}
          {s.status === "exited" ? (
            <div className="chat-exited">
              <span>{agent} stopped in this session.</span>
              <button type="button" onClick={restart}>
                Restart
              </button>
            </div>
          ) : (
            <Composer
              key={s.id}
              s={s}
              agent={agent}
              onError={setError}
              onSending={() => {
                follow.current = true;
                anchor.current = null;
                toBottom();
              }}
            />
          )}
        </div>
      </div>
    </div>
  );
}
