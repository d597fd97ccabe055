import {useCallback, useEffect, useMemo, useRef, useState} from "react";
import {errorText, onBridgePage, pageEnv} from "../host/core";
import {session} from "../host/calls";
import {FilesPanel} from "../files/FilesPanel";
import {ProjectsPanel} from "../projects/ProjectsPanel";
import {SettingsPanel} from "../settings/SettingsPanel";
import type {Section} from "../settings/SettingsPanel";
import {startUpdateChecks} from "../settings/update";
import {onHostEvent, subscribeSession} from "../host/events";
import {read, write} from "../host/storage";
import type {Engine, Session, SessionEvent, Settings} from "../host/types";
import {ChatView} from "../sessions/chat/ChatView";
import {TerminalView} from "../sessions/terminal/TerminalView";
import {CustomCommandsDialog} from "./CustomCommands";
import {ErrorBoundary} from "./ErrorBoundary";
import {
  actsOnRepeat,
  afterClose,
  apps,
  applyEvent,
  replayEvents,
  clampSidebar,
  defaultKindText,
  filesPlace,
  isApple,
  keepActive,
  keyToMenuId,
  parseDefaultKind,
  parsePins,
  selectByMenu,
} from "./model";
import type {DefaultKind} from "./model";
import type {NewSession, SettingsTab, ShellApi, View} from "./shared";
import {SessionsPanel} from "../sessions/history/SessionsPanel";
import {ScheduleDialog} from "../schedule/ScheduleDialog";
import {NoAgentBar} from "../setup/SetupCard";
import {Sidebar} from "./Sidebar";
import {StartPage} from "./StartPage";
import {Toolbar} from "./Toolbar";
import {applyTextScale, applyTheme, readTextScale} from "./theme";
import {PipPanel} from "../microbrowser/PipPanel";

const kSidebarGuardMs = 150;

// The settings section each tab that the shell opens starts on.
const kSettingsSection: Record<SettingsTab, Section> = {general: "general", knowledge: "memory", team: "team", phone: "phone"};

const platform = () => (navigator as Navigator & {userAgentData?: {platform?: string}}).userAgentData?.platform ??
  navigator.platform ?? navigator.userAgent;

export function DesktopApp() {
  const apple = useMemo(() => isApple(platform()), []);
  const [sessions, setSessions] = useState<Session[]>([]);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [active, setActive] = useState<string | null>(null);
  const [view, setView] = useState<View>("session");
  const [settingsRequest, setSettingsRequest] = useState<{tab: SettingsTab; sub?: string; n: number}>({
    tab: "general",
    n: 0,
  });
  const [error, setError] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const [sessionsPanel, setSessionsPanel] = useState(false);
  const [sidebarOpen, setSidebarOpen] = useState(() => read("tr.sidebar.open", "1") !== "0");
  const [sidebarWidth, setSidebarWidth] = useState(() => clampSidebar(read("tr.sidebar.width")));
  const [browser, setBrowser] = useState(() => ({open: false, minimized: read("tr.microbrowser.minimized") === "1"}));
  const [files, setFiles] = useState(() => {
    const w = Number(read("tr.files.width"));
    return {open: false, width: Number.isFinite(w) && w >= 320 ? w : 760, maximized: false};
  });
  const [done, setDone] = useState<Set<string>>(() => new Set());
  const [pins, setPins] = useState(() => parsePins(read("tr.toolbar.pins")));
  const [browserPinned, setBrowserPinned] = useState(() => read("tr.toolbar.browser") === "1");
  const [defaultKind, setDefaultKindState] = useState<DefaultKind>(() => parseDefaultKind(read("tr.new.default")));
  const [engineLabels, setEngineLabels] = useState<Map<string, string>>(() => new Map());
  const [dialog, setDialog] = useState<"commands" | "schedule" | null>(null);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);

  // The latest state for handlers registered once.
  const now = useRef({sessions, active, view, settings, defaultKind});
  now.current = {sessions, active, view, settings, defaultKind};
  const lastSidebarToggle = useRef(0);
  const doneRef = useRef(done);
  doneRef.current = done;

  const fail = useCallback((e: unknown) => setError(errorText(e)), []);
  // The tabs, kept in now.current at once as well: an event that comes before the next drawing
  // builds on them rather than on the tabs last drawn.
  const putSessions = useCallback((next: Session[] | ((all: Session[]) => Session[])) => {
    const value = typeof next === "function" ? next(now.current.sessions) : next;
    now.current = {...now.current, sessions: value};
    setSessions(value);
  }, []);
  // A session closed elsewhere meanwhile (by another page, by the window's keys) is no error of this page's.
  const failUnlessGone = useCallback(
    (id: string) => (e: unknown) => {
      session.list().then(
        (r) => {
          if ((r.sessions ?? []).some((s) => s.id === id)) fail(e);
        },
        () => fail(e),
      );
    },
    [fail],
  );

  // Lists in flight answer in any order: only an answer newer than the one shown is taken.
  // The events that come while a list is in flight are kept and laid on its answer,
  // which the host may have read before them.
  const lists = useRef({sent: 0, shown: 0, open: 0, events: [] as SessionEvent[]});
  const list = useCallback(
    (quiet: boolean) => {
      const l = lists.current;
      const mine = ++l.sent;
      // The events kept grow while any list is in flight: this list's begin here.
      const from = l.events.length;
      l.open += 1;
      return session
        .list()
        .then(
          (r) => {
            if (mine < l.shown) return;
            l.shown = mine;
            const listed = replayEvents(r.sessions ?? [], l.events.slice(from));
            putSessions(listed);
            setSettings(r.settings ?? null);
            setActive((cur) => keepActive(listed, cur ?? r.active ?? null));
          },
          (e) => {
            if (!quiet) fail(e);
          },
        )
        .finally(() => {
          l.open -= 1;
          if (l.open === 0) l.events = [];
        });
    },
    [fail, putSessions],
  );

  const newSession = useCallback(
    (n: NewSession = {}) => {
      setError(null);
      const cwd = n.cwd ?? null;
      let kind = n.kind;
      let engine = n.engine;
      let command = n.command;
      if (!kind) {
        const d = now.current.defaultKind;
        kind = d.kind;
        if (d.kind === "engine") engine = d.id;
        if (d.kind === "command") command = d.id;
      }
      const agent = n.agent !== undefined ? n.agent : (now.current.settings?.agent ?? null);
      const call =
        kind === "command" && command
          ? session.createCommand(command, cwd)
          : kind === "engine" && engine
            ? session.createEngine(engine, cwd)
            : kind === "shell"
              ? session.createShell(cwd)
              : kind === "worktree"
                ? session.createWorktree(cwd)
                : session.createAgent(cwd, agent);
      call.then((r) => {
        const gone = n.replaces;
        putSessions((all) => {
          const added = all.some((s) => s.id === r.session.id) ? all : [...all, r.session];
          return gone ? added.filter((s) => s.id !== gone) : added;
        });
        setActive(r.session.id);
        setView("session");
        if (gone) session.close(gone).catch(fail);
      }, fail);
    },
    [fail, putSessions],
  );

  const closeSessionsPanel = useCallback(() => setSessionsPanel(false), []);

  const select = useCallback((id: string) => {
    setActive(id);
    setView("session");
    setSessionsPanel(false);
  }, []);

  const close = useCallback(
    (id: string) => {
      const next = afterClose(now.current.sessions, now.current.active, id);
      putSessions(next.sessions);
      setActive(next.active);
      session.close(id).catch(fail);
    },
    [fail, putSessions],
  );

  const rename = useCallback(
    (id: string, title: string) => {
      putSessions((all) => all.map((s) => (s.id === id ? {...s, title} : s)));
      session.rename(id, title).catch(fail);
    },
    [fail, putSessions],
  );

  const reopen = useCallback(
    (id: string) => {
      setSessionsPanel(false);
      setError(null);
      session.reopen(id).then((r) => {
        putSessions((all) => (all.some((s) => s.id === r.session.id) ? all : [...all, r.session]));
        setActive(r.session.id);
        setView("session");
      }, fail);
    },
    [fail, putSessions],
  );

  const patchSettings = useCallback(
    (patch: Partial<Settings>): Promise<boolean> => {
      if (patch.theme) applyTheme(patch.theme);
      const cur = now.current.settings;
      if (!cur) return Promise.resolve(false);
      const changesMode = patch.mode !== undefined && patch.mode !== cur.mode;
      if (changesMode) setSwitching(true);
      return session
        .setSettings({...cur, ...patch})
        .then(
          (r) => {
            setSettings(r.settings);
            if (changesMode) putSessions(r.sessions);
            return true;
          },
          (e) => {
            fail(e);
            // The theme shown goes back to the one the host keeps.
            if (patch.theme && now.current.settings) applyTheme(now.current.settings.theme);
            return false;
          },
        )
        .finally(() => changesMode && setSwitching(false));
    },
    [fail, putSessions],
  );

  const saveSettings = useCallback(async (next: Settings) => {
    const r = await session.setSettings(next);
    setSettings(r.settings);
    putSessions(r.sessions);
    setView("session");
  }, [putSessions]);

  const setDefaultKind = useCallback((k: DefaultKind) => {
    setDefaultKindState(k);
    write("tr.new.default", defaultKindText(k));
  }, []);

  const openSettings = useCallback((tab: SettingsTab, sub?: string) => {
    setSettingsRequest((r) => ({tab, sub, n: r.n + 1}));
    setView("settings");
  }, []);

  const toggleView = useCallback((v: View) => setView((cur) => (cur === v ? "session" : v)), []);

  // The menu's accelerator and the page's own key handler may both report one
  // press: those toggles go through a guard, the sidebar's buttons do not.
  const toggleSidebar = useCallback((guarded: boolean) => {
    if (guarded) {
      const t = Date.now();
      if (t - lastSidebarToggle.current < kSidebarGuardMs) return;
      lastSidebarToggle.current = t;
    }
    setSidebarOpen((o) => {
      write("tr.sidebar.open", o ? "0" : "1");
      return !o;
    });
  }, []);

  const setEngines = useCallback((engines: Engine[]) => {
    setEngineLabels(new Map(engines.map((e) => [e.id, e.label])));
  }, []);

  const runMenu = useCallback(
    (id: string) => {
      const {sessions: all, active: cur} = now.current;
      if (id === "session:new") newSession();
      else if (id === "session:shell") newSession({kind: "shell"});
      else if (id === "session:list") setSessionsPanel((o) => !o);
      else if (id === "session:sidebar") toggleSidebar(true);
      else if (id === "session:close") {
        if (cur) close(cur);
      } else if (id === "session:settings") openSettings("general");
      else {
        const target = selectByMenu(id, all, cur);
        if (target) select(target);
      }
    },
    [newSession, toggleSidebar, close, select, openSettings],
  );

  // Start: the text size, the list, session events, the menu and the microbrowser's dock request.
  useEffect(() => {
    applyTextScale(readTextScale(read("tr.desktop.textScale")));
    startUpdateChecks();
    void list(false);
    const stopSession = subscribeSession((e) => {
      if (lists.current.open > 0) lists.current.events.push(e);
      const {sessions: all, active: cur, view: v} = now.current;
      const r = applyEvent(all, doneRef.current, e, v === "session" ? cur : null);
      if (r.reload) void list(true);
      else {
        // Events of one burst arrive before the next render: the next one builds on this one.
        doneRef.current = r.done;
        putSessions(r.sessions);
        setDone(r.done);
      }
    });
    // The window's menu and shortcuts act in the window's own page; a page opened
    // through the test bridge sees their events but leaves them to it.
    const stopMenu = onBridgePage(pageEnv())
      ? () => {}
      : onHostEvent<string>("menu", (id) => {
          if (typeof id === "string") runMenu(id);
        });
    const stopDock = onHostEvent("microbrowser-dock", () => setBrowser((b) => ({...b, open: true})));
    // A test run started while no floating window shows it: the panel opens.
    const stopRuns = onHostEvent<{type?: unknown; popped?: unknown}>("microbrowser", (e) => {
      if (e && e.type === "run_start" && e.popped !== true) setBrowser((b) => ({...b, open: true}));
    });
    // The detail is a folder, or a folder and the agent tab that the new tab replaces, as the same kind of agent.
    const newTab = (e: Event) => {
      const d = (e as CustomEvent<unknown>).detail;
      if (typeof d === "string") return newSession({cwd: d});
      const {cwd, replaces} = (d ?? {}) as {cwd?: unknown; replaces?: unknown};
      const old = now.current.sessions.find((s) => s.id === replaces);
      if (typeof cwd !== "string" || !old) return newSession({cwd: typeof cwd === "string" ? cwd : null});
      newSession(
        old.engine && old.engine !== "claude"
          ? {cwd, kind: "engine", engine: old.engine, replaces: old.id}
          : {cwd, kind: "agent", agent: old.claude_agent ?? null, replaces: old.id},
      );
    };
    const settingsChanged = () => {
      session.list().then((r) => setSettings(r.settings), fail);
    };
    window.addEventListener("tr:new-tab", newTab);
    window.addEventListener("tr:settings-changed", settingsChanged);
    return () => {
      stopSession();
      stopMenu();
      stopDock();
      stopRuns();
      window.removeEventListener("tr:new-tab", newTab);
      window.removeEventListener("tr:settings-changed", settingsChanged);
    };
  }, []);

  // The settings' theme, whenever the settings are loaded or replaced.
  const theme = settings?.theme;
  useEffect(() => {
    if (theme) applyTheme(theme);
  }, [theme]);

  // The keyboard: outside macOS the shell answers the menu's shortcuts itself.
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey && (e.code === "KeyB" || e.key.toLowerCase() === "b")) {
        e.preventDefault();
        e.stopPropagation();
        if (!e.repeat) toggleSidebar(true);
        return;
      }
      if (apple) return;
      const id = keyToMenuId(e);
      if (!id) return;
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat && !actsOnRepeat(id)) return;
      runMenu(id);
    };
    window.addEventListener("keydown", down, true);
    return () => window.removeEventListener("keydown", down, true);
  }, [apple, runMenu, toggleSidebar]);

  useEffect(() => {
    const resized = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);

  // The active session: told to the host; shown, it leaves the done set and is started.
  useEffect(() => {
    if (active) void session.setActive(active);
  }, [active]);
  useEffect(() => {
    if (view !== "session" || !active) return;
    setDone((d) => {
      if (!d.has(active)) return d;
      const n = new Set(d);
      n.delete(active);
      return n;
    });
    session.ensure(active).catch(failUnlessGone(active));
  }, [active, view, failUnlessGone]);

  const api: ShellApi = {
    apple,
    sessions,
    settings,
    active,
    view,
    done,
    defaultKind,
    engineLabels,
    newSession,
    select,
    close,
    rename,
    reopen,
    setDefaultKind,
    patchSettings,
    openSettings,
    setEngines,
  };

  const onApp = (id: string) => {
    if (id === "projects") toggleView("projects");
    else if (id === "schedule") setDialog("schedule");
    else if (id === "memory") openSettings("knowledge");
    else if (id === "team") openSettings("team");
    else if (id === "files") setFiles((f) => ({...f, open: !f.open}));
    else if (id === "usage") openSettings("knowledge", "usage");
    else if (id === "settings") {
      if (view === "settings") setView("session");
      else openSettings("general");
    }
  };
  const appOn = (id: string) =>
    id === "projects"
      ? view === "projects"
      : id === "settings"
        ? view === "settings"
        : id === "files"
          ? files.open
          : false;
  const onBrowser = () =>
    setBrowser((b) => {
      if (b.open && b.minimized) {
        write("tr.microbrowser.minimized", "0");
        return {open: true, minimized: false};
      }
      return {...b, open: !b.open};
    });
  const togglePin = (id: string) =>
    setPins((p) => {
      const next = apps.map((a) => a.id).filter((x) => (x === id ? !p.includes(x) : p.includes(x)));
      write("tr.toolbar.pins", JSON.stringify(next));
      return next;
    });

  const activeSession = sessions.find((s) => s.id === active) ?? null;
  // The files panel in the row beside the sidebar; a window too narrow for it beside the session fills the row.
  const filesRoom = windowWidth - (sidebarOpen ? sidebarWidth : 0);
  const filesShown = files.open ? filesPlace(files.width, filesRoom, files.maximized, !!activeSession) : null;
  const filesForced = filesPlace(files.width, filesRoom, false, !!activeSession).fill;

  return (
    <div className="app">
      <Toolbar
        api={api}
        pins={pins}
        browserPinned={browserPinned}
        appOn={appOn}
        browserOn={browser.open && !browser.minimized}
        sidebarOpen={sidebarOpen}
        onApp={onApp}
        onBrowser={onBrowser}
        onPhone={() => openSettings("phone")}
        onTogglePin={togglePin}
        onToggleBrowserPin={() =>
          setBrowserPinned((b) => {
            write("tr.toolbar.browser", b ? "0" : "1");
            return !b;
          })
        }
        onToggleSidebar={() => toggleSidebar(false)}
        onCustomCommands={() => setDialog("commands")}
        onSchedule={() => setDialog("schedule")}
      />
      {sessionsPanel && <SessionsPanel api={api} onClose={closeSessionsPanel} />}
      {settings && (
        <NoAgentBar
          claudePath={typeof settings.claude_path === "string" ? settings.claude_path : null}
          onSetUp={() => openSettings("general")}
        />
      )}
      {error && (
        <div className="banner error" role="alert">
          <span>{error}</span>
          <button type="button" onClick={() => setError(null)}>
            Dismiss
          </button>
        </div>
      )}
      {switching && (
        <div className="banner" role="status">
          {" Restarting open sessions in the new mode…"}
        </div>
      )}
      <div className="row">
        {sidebarOpen && (
          <Sidebar
            api={api}
            width={sidebarWidth}
            onWidth={setSidebarWidth}
            onStoreWidth={(w) => write("tr.sidebar.width", String(w))}
            onHide={() => toggleSidebar(false)}
          />
        )}
        <main className="main" hidden={filesShown?.fill}>
          {sessions.map((s) => (
            <div key={s.id} className="session-view" hidden={view !== "session" || s.id !== active}>
              <ErrorBoundary label={s.shell ? "The shell" : "This session"} resetKey={s.id}>
                {s.mode === "chat" ? (
                  <ChatView session={s} active={view === "session" && s.id === active} />
                ) : (
                  <TerminalView session={s} active={view === "session" && s.id === active} />
                )}
              </ErrorBoundary>
            </div>
          ))}
          {view === "session" && sessions.length === 0 && <StartPage api={api} />}
          {view === "settings" && settings && (
            <div key={settingsRequest.n} className="panel">
              <ErrorBoundary label="Settings">
                <SettingsPanel
                  settings={settings}
                  initial={kSettingsSection[settingsRequest.tab]}
                  usage={settingsRequest.sub === "usage"}
                  onSave={saveSettings}
                  onPatch={patchSettings}
                  onClose={() => setView("session")}
                />
              </ErrorBoundary>
            </div>
          )}
          {view === "projects" && (
            <ErrorBoundary label="Projects">
              <ProjectsPanel />
            </ErrorBoundary>
          )}
        </main>
        {files.open && (
          <aside
            className="files-panel"
            aria-label="Files"
            style={filesShown?.fill ? {flex: 1} : {width: filesShown?.width}}
          >
            {activeSession ? (
              <ErrorBoundary label="The files panel" resetKey={activeSession.id}>
                <FilesPanel
                  session={activeSession}
                  maximized={!!filesShown?.fill}
                  onMaximize={filesForced ? undefined : () => setFiles((f) => ({...f, maximized: !f.maximized}))}
                  onClose={() => setFiles((f) => ({...f, open: false}))}
                />
              </ErrorBoundary>
            ) : (
              <>
                <p className="muted">Open a session to see and edit the files it touched.</p>
                <button type="button" onClick={() => setFiles((f) => ({...f, open: false}))}>
                  Close
                </button>
              </>
            )}
          </aside>
        )}
        {browser.open && !browser.minimized && (
          <ErrorBoundary label="Microbrowser">
            <PipPanel
              onMinimize={() => {
                write("tr.microbrowser.minimized", "1");
                setBrowser({open: true, minimized: true});
              }}
              onClose={() => setBrowser((b) => ({...b, open: false}))}
            />
          </ErrorBoundary>
        )}
      </div>
      {dialog === "commands" && (
        <CustomCommandsDialog
          commands={settings?.custom_commands ?? []}
          onClose={() => setDialog(null)}
          onSave={(list, removed) => {
            if (removed && defaultKind.kind === "command" && defaultKind.id === removed) setDefaultKind({kind: "agent"});
            patchSettings({custom_commands: list});
          }}
        />
      )}
      {dialog === "schedule" && (
        <ScheduleDialog activeFolder={activeSession?.cwd ?? null} onClose={() => setDialog(null)} />
      )}
    </div>
  );
}
