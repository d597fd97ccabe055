// The main screen for the chosen computer: its sessions (from the phone's own
// copy first), the link state with its banner, the session picker with the
// computer switcher, the chosen session's chat, terminal or files, and the
// computer's shared browser with the test run it shows.
import {useCallback, useEffect, useMemo, useRef, useState} from "react";
import {phone, session as calls, shell} from "../host/calls";
import {errorText} from "../host/core";
import {subscribeSession, onHostEvent} from "../host/events";
import {read, write} from "../host/storage";
import type {Session} from "../host/types";
import {ErrorBoundary} from "../shell/ErrorBoundary";
import {applyEvent} from "../shell/model";
import {ChatView} from "../sessions/chat/ChatView";
import {FilesPanel} from "../files/FilesPanel";
import {ActionsSheet, NewSessionSheet, SessionsSheet} from "./PhoneSheets";
import {
  ListReads,
  afterRead,
  banner,
  closeOne,
  cachedActive,
  cachedList,
  computerName,
  hold,
  keepActive,
  keepList,
  linkTexts,
  mainContent,
  readLink,
  restoreTabs,
  runningCount,
  runningTest,
  sessionViews,
  testBanner,
} from "./model";
import type {AppId, Computer, Held, Link, PhoneStatus, SessionView, Tab} from "./model";
import {PhoneTerminal} from "./PhoneTerminal";
import {AppScreen, AppsHome} from "./PhoneApps";
import {ProjectsPanel} from "../projects/ProjectsPanel";
import {MicrobrowserView, useRuns} from "../microbrowser/MicrobrowserView";
import {phoneSource} from "../microbrowser/source";
import {recordUsage} from "../host/usage";
import {remove} from "../host/storage";

const kViewKey = "tr.phone.view";
const kTabKey = "tr.phone.tab";
const kAppKey = "tr.phone.app";
const kNotifyAskedKey = "tr.phone.notify-asked";
const kTabLabels: [Tab, string][] = [
  ["session", "Sessions"],
  ["projects", "Projects"],
  ["browser", "Browser"],
  ["apps", "Apps"],
];
const kViews: SessionView[] = ["chat", "terminal", "files"];
const kViewLabels: Record<SessionView, string> = {chat: "Chat", terminal: "Terminal", files: "Files"};

export const kNotices = {
  another: "Pair another computer. You can switch between your computers from the Sessions list.",
  removed: (mac: string) => `This phone was removed from ${mac}. Pair again to continue.`,
  again: "If you reinstalled Tallowreach, changed computers, or paired with a different copy of Tallowreach, pair again here.",
  closed: "That session was closed on your computer.",
};

export function PhoneMain({
  status,
  onPair,
  onSwitch,
}: {
  status: PhoneStatus;
  onPair: (notice: string | null) => void;
  // Resolves whether the host took the other computer.
  onSwitch: (id: string) => Promise<boolean>;
}) {
  const mac = status.mac?.id ?? null;
  const [list, setList] = useState<Session[] | null>(() => cachedList(mac));
  const [active, setActive] = useState<string | null>(() => cachedActive(mac));
  const [held, setHeld] = useState<Held | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [refreshes, setRefreshes] = useState(0);
  const [stored, setStored] = useState<SessionView>(() => {
    const v = read(kViewKey);
    return kViews.includes(v as SessionView) ? (v as SessionView) : "chat";
  });
  const [restored] = useState(() => restoreTabs(read(kTabKey), read(kAppKey)));
  const [tab, setTab] = useState<Tab>(restored.tab);
  const [app, setApp] = useState<AppId | null>(restored.app);
  const [sheet, setSheet] = useState<"sessions" | "actions" | "new" | null>(null);
  const [acting, setActing] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // The computer's test runs, followed on every tab for the banner and the Browser tab's dot.
  const runs = useRuns(phoneSource, refreshes);

  const live = useRef({held, active});
  live.current = {held, active};
  const onPairRef = useRef(onPair);
  onPairRef.current = onPair;

  const name = computerName(held?.link ?? null, status);
  const report = useCallback((link: Link) => setHeld((h) => hold(h, link, Date.now())), []);
  // Anything heard from the computer shows that the link works, unless the phone was removed from it.
  const heard = useCallback(() => {
    if (live.current.held?.link.state !== "unpaired") report({state: "connected"});
  }, [report]);

  const reads = useMemo(
    () =>
      new ListReads(() => calls.list(), {
        answer: (r) => {
          const sessions = r.sessions ?? [];
          heard();
          keepList(mac, sessions);
          setList(sessions);
          setListError(null);
          const next = afterRead(sessions, live.current.active);
          if (next.closed) setNotice(kNotices.closed);
          setActive(next.active);
        },
        failed: (e) => {
          if (live.current.held?.link.state === "connected") setListError(errorText(e));
        },
        refreshed: () => setRefreshes((n) => n + 1),
      }),
    [mac, heard],
  );
  useEffect(() => {
    reads.start();
    return () => reads.stop();
  }, [reads]);

  // The link: the host's reports, then its current state, then the first read.
  useEffect(() => {
    const stopLink = onHostEvent<unknown>("phone", (payload) => {
      const link = readLink(payload);
      if (!link) return;
      report(link);
      if (link.state === "connected") reads.refresh();
      if (link.state === "unpaired") onPairRef.current(kNotices.removed(computerName(link, status)));
    });
    const stopResync = onHostEvent<unknown>("phone-resync", () => reads.resync());
    phone
      .link()
      .then(
        (r) => {
          const link = readLink(r);
          if (link) report(link);
        },
        () => undefined,
      )
      .finally(() => reads.read());
    return () => {
      stopLink();
      stopResync();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reads, report]);

  // Coming to the front (or back online) asks the host to reconnect, then reads again.
  useEffect(() => {
    const tell = () => {
      const on = document.visibilityState === "visible";
      void phone.visible(on).catch(() => undefined);
      if (on)
        void phone
          .resume()
          .catch(() => undefined)
          .finally(() => reads.refresh());
    };
    document.addEventListener("visibilitychange", tell);
    window.addEventListener("online", tell);
    return () => {
      document.removeEventListener("visibilitychange", tell);
      window.removeEventListener("online", tell);
    };
  }, [reads]);

  // Session events from the computer.
  useEffect(
    () =>
      subscribeSession((e) => {
        heard();
        if (e.type === "sessions_changed") reads.read();
        else if (e.type === "status" || e.type === "title" || e.type === "prompt")
          setList((l) => (l ? applyEvent(l, new Set(), e, null).sessions : l));
      }),
    [reads, heard],
  );

  // Once per phone: the shell's permission to notify is asked for when it is not given yet.
  useEffect(() => {
    if (read(kNotifyAskedKey) !== null) return;
    void shell
      .notificationsAllowed()
      .then((allowed) => (allowed ? undefined : shell.requestNotifications()))
      .catch(() => undefined)
      .finally(() => write(kNotifyAskedKey, "1"));
  }, []);

  // The tab and the open app are kept; an app restored at start counts as opened.
  useEffect(() => write(kTabKey, tab), [tab]);
  useEffect(() => (app ? write(kAppKey, app) : remove(kAppKey)), [app]);
  useEffect(() => {
    if (restored.app && restored.tab === "apps") recordUsage("tab_viewed", {tab: restored.app});
  }, [restored]);
  const press = (t: Tab) => {
    recordUsage("tab_viewed", {tab: t});
    if (t === "apps" && tab === "apps") setApp(null);
    setTab(t);
  };
  const openApp = (id: AppId) => {
    recordUsage("tab_viewed", {tab: id});
    setApp(id);
  };

  // The active session is kept per computer and opened on it.
  useEffect(() => {
    keepActive(mac, active);
    if (active) void calls.ensure(active).catch(() => undefined);
  }, [mac, active]);

  // The banner of a connecting or waking link appears once it has lasted long enough.
  const shownBanner = banner(held, list !== null, now);
  useEffect(() => {
    if (shownBanner.at === null) return;
    const t = window.setTimeout(() => setNow(Date.now()), Math.max(0, shownBanner.at - Date.now()));
    return () => window.clearTimeout(t);
  }, [shownBanner.at]);

  const connect = () => {
    report({state: "connecting"});
    void phone.connect().catch(() => undefined);
  };

  const state = held?.link.state ?? "connecting";
  const texts = linkTexts(state, name);
  const current = list?.find((s) => s.id === active) ?? null;
  const views = current ? sessionViews(current) : [];
  const view = views.includes(stored) ? stored : (views[0] ?? "chat");
  const pickView = (v: SessionView) => {
    setStored(v);
    write(kViewKey, v);
  };
  // A shell tab whose agent program changes engine goes back to its chat.
  const engine = current?.shell ? ((current as Session & {cli_agent?: {engine?: string | null} | null}).cli_agent?.engine ?? null) : null;
  const lastEngine = useRef<{id: string | null; engine: string | null}>({id: null, engine: null});
  useEffect(() => {
    const before = lastEngine.current;
    lastEngine.current = {id: current?.id ?? null, engine};
    if (before.id === current?.id && before.engine !== engine && engine !== null) pickView("chat");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [current?.id, engine]);
  // Nothing more is read for this computer once another one is asked for, unless the host refuses the switch.
  const switchTo = (id: string) => {
    reads.stop();
    void onSwitch(id).then((ok) => !ok && reads.start());
  };
  const dot = state !== "connected" ? "stopped" : (current?.status ?? "stopped");
  const many = status.macs.length > 1;

  const failed = (e: unknown) => {
    setActionError(errorText(e));
    reads.read();
  };
  const started = (s: Session) => {
    setSheet(null);
    setList((l) => [...(l ?? []).filter((x) => x.id !== s.id), s]);
    setActive(s.id);
    setTab("session");
    pickView(s.shell ? "terminal" : "chat");
  };
  // A page's request for a new tab (an on-screen question's "open in a new tab") starts an agent session there.
  const startedNow = useRef(started);
  startedNow.current = started;
  useEffect(() => {
    const newTab = (e: Event) => {
      const cwd = (e as CustomEvent<{cwd?: string}>).detail?.cwd ?? null;
      calls.createAgent(cwd, null).then(
        (r) => startedNow.current(r.session),
        (err) => setActionError(errorText(err)),
      );
    };
    window.addEventListener("tr:new-tab", newTab);
    return () => window.removeEventListener("tr:new-tab", newTab);
  }, []);
  const reopen = (id: string) => {
    setSheet(null);
    calls.reopen(id).then((r) => started(r.session), failed);
  };
  const rename = (id: string, title: string) => {
    setSheet(null);
    setList((l) => l && l.map((x) => (x.id === id ? {...x, title, title_source: "manual"} : x)));
    calls.rename(id, title).catch(failed);
  };
  const close = (id: string) => {
    setSheet(null);
    const next = closeOne(list ?? [], active, id);
    setList(next.list);
    setActive(next.active);
    calls.close(id).catch(failed);
  };
  const acted = list?.find((x) => x.id === acting) ?? null;

  const shows = mainContent(list, active, state);
  let content;
  if (current && view === "files") {
    content = <FilesPanel session={current} layout="phone" maximized onClose={() => pickView("chat")} />;
  } else if (current && view === "terminal") {
    content = <PhoneTerminal id={current.id} />;
  } else if (current) {
    content = <ChatView key={current.id} session={current} refresh={refreshes} caching />;
  } else if (shows === "opening") {
    content = <p className="phone-center pulse">Opening this session on your computer…</p>;
  } else if (shows === "empty") {
    content = (
      <div className="phone-center">
        <p>No sessions on {name} yet.</p>
        <button type="button" className="primary" onClick={() => setSheet("new")}>
          Start a session
        </button>
      </div>
    );
  } else if (shows === "loading") {
    content = <p className="phone-center muted">Loading sessions…</p>;
  } else {
    content = (
      <div className="phone-link" role="region" aria-label="Link">
        <div className="phone-link-icon" aria-hidden>
          {state === "app_closed" ? "▢" : state === "waking" ? "☾" : "⌧"}
        </div>
        <h2>{texts.title}</h2>
        {texts.detail && <p>{texts.detail}</p>}
        {state !== "waking" && (
          <>
            <button type="button" className="primary" onClick={connect}>
              Try now
            </button>
            <p className="muted">Checking again every few seconds</p>
          </>
        )}
        {(state === "offline" || state === "app_closed") && (
          <button type="button" className="link" onClick={() => onPair(kNotices.again)}>
            Tallowreach is open but this won't connect? Pair again
          </button>
        )}
        {many && <Switcher status={status} onSwitch={switchTo} />}
      </div>
    );
  }

  if (tab === "projects") content = <ProjectsPanel />;
  else if (tab === "browser") content = <MicrobrowserView mode="phone" runs={runs} refresh={refreshes} />;
  else if (tab === "apps")
    content = app ? (
      <AppScreen app={app} computer={name} current={current} onOpen={openApp} onBack={() => setApp(null)} />
    ) : (
      <AppsHome onOpen={openApp} />
    );
  const onSessions = tab === "session";
  const running = runningCount(list ?? []);
  const testing = runningTest(runs.runs) !== null;
  const watch = testBanner(runs.runs, tab);

  return (
    <section className="phone-main" aria-label="Phone">
      {(onSessions || tab === "browser") && (
      <header className="phone-head">
        <button type="button" className="phone-picker" aria-label="Choose a session" onClick={() => setSheet("sessions")}>
          <span className={`status-mark status-${dot}`} aria-hidden />
          <span className="phone-picker-text">
            <strong>{current?.title || "Sessions"}</strong>
            <span className="muted" aria-label="Link">
              {texts.short}
            </span>
          </span>
        </button>
        {current && (
          <button
            type="button"
            aria-label="Session actions"
            onClick={() => {
              setActing(current.id);
              setSheet("actions");
            }}
          >
            ⋯
          </button>
        )}
        <button type="button" aria-label="New session" onClick={() => setSheet("new")}>
          +
        </button>
      </header>
      )}
      {shownBanner.shown && (
        <div className="phone-banner" role="status" aria-label="Link banner">
          {state === "connecting" || state === "waking" ? (
            <span className="phone-dot pulse" aria-hidden />
          ) : (
            <span className="phone-banner-icon" aria-hidden>
              {state === "app_closed" ? "▢" : "⌧"}
            </span>
          )}
          <span>{texts.title}</span>
          {(state === "app_closed" || state === "offline") && (
            <button type="button" onClick={connect}>
              Retry
            </button>
          )}
        </div>
      )}
      {watch && (
        <div className="phone-banner" role="status" aria-label="Running test">
          <span className="phone-dot phone-dot-test pulse" aria-hidden />
          <span>{watch}</span>
          <button type="button" onClick={() => setTab("browser")}>
            Watch
          </button>
        </div>
      )}
      {notice && (
        <div className="phone-notice" role="status">
          <span>{notice}</span>
          <button type="button" aria-label="Dismiss" onClick={() => setNotice(null)}>
            ✕
          </button>
        </div>
      )}
      {listError && <p className="error-text">{listError}</p>}
      {actionError && (
        <p className="error-text" role="alert">
          {actionError}
        </p>
      )}
      {onSessions && current && views.length > 1 && (
        <div className="phone-views" role="tablist" aria-label="Session view">
          {views.map((v) => (
            <button key={v} type="button" role="tab" aria-selected={view === v} onClick={() => pickView(v)}>
              {kViewLabels[v]}
            </button>
          ))}
        </div>
      )}
      <div className="phone-content">
        <ErrorBoundary key={tab + (app ?? "")} label={onSessions ? "Session" : tab === "projects" ? "Projects" : tab === "browser" ? "Browser" : "Apps"}>
          {content}
        </ErrorBoundary>
      </div>
      <nav className="phone-tabs" role="tablist" aria-label="Tabs">
        {kTabLabels.map(([t, label]) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => press(t)}>
            {label}
            {t === "session" && running > 0 && <span className="badge">{running}</span>}
            {t === "browser" && testing && <span className="phone-dot phone-dot-test pulse" role="img" aria-label="A test is running" />}
          </button>
        ))}
      </nav>
      {sheet === "sessions" && (
        <SessionsSheet
          mac={mac}
          list={list ?? []}
          active={active}
          switcher={<Switcher status={status} onSwitch={switchTo} onPairAnother={() => onPair(kNotices.another)} />}
          onOpen={(id) => {
            setSheet(null);
            setTab("session");
            setActive(id);
          }}
          onReopen={reopen}
          onMore={(id) => {
            setActing(id);
            setSheet("actions");
          }}
          onNew={() => setSheet("new")}
          onClose={() => setSheet(null)}
        />
      )}
      {sheet === "actions" && acted && (
        <ActionsSheet session={acted} onRename={(t) => rename(acted.id, t)} onCloseSession={() => close(acted.id)} onDone={() => setSheet(null)} />
      )}
      {sheet === "new" && (
        <NewSessionSheet
          mac={mac}
          list={list ?? []}
          onStarted={started}
          onSchedule={() => {
            setSheet(null);
            setTab("apps");
            openApp("schedule");
          }}
          onClose={() => setSheet(null)}
        />
      )}
    </section>
  );
}

// The paired computers when there are several, the chosen one marked; in the sessions sheet also pairing another.
function Switcher({status, onSwitch, onPairAnother}: {status: PhoneStatus; onSwitch: (id: string) => void; onPairAnother?: () => void}) {
  return (
    <div className="phone-switcher" role="group" aria-label="Computer">
      {status.macs.length > 1 && (
        <>
          <h3>Computer</h3>
          {status.macs.map((m: Computer) => (
            <button key={m.id} type="button" aria-pressed={m.id === status.mac?.id} onClick={() => m.id !== status.mac?.id && onSwitch(m.id)}>
              {m.name}
            </button>
          ))}
        </>
      )}
      {onPairAnother && (
        <button type="button" className="link" onClick={onPairAnother}>
          Pair another computer
        </button>
      )}
    </div>
  );
}
