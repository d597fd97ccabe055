// The microbrowser: a live picture of the shared browser with the pointer, touch,
// wheel and keyboard forwarded to it, its address bar and tabs, screenshots and
// video, the test runs with their steps, and the steps recorded by hand.
import {useCallback, useEffect, useRef, useState} from "react";
import {commands, shell} from "../host/calls";
import {onHostEvent} from "../host/events";
import {readJson, write, writeJson} from "../host/storage";
import {followPointer} from "../shell/followPointer";
import {
  addRecent,
  adoptState,
  type BrowserState,
  capturedText,
  controls,
  elapsed,
  frameWidth,
  type Gesture,
  gestureEnd,
  gestureMove,
  gestureStart,
  hostAndPath,
  kNoZoom,
  type Mode,
  namedKeys,
  pageSizes,
  panZoom,
  pinchZoom,
  type Point,
  readCommands,
  readRecent,
  readSize,
  replayRuns,
  applyRunEvent,
  type Runs,
  type Zoom,
  zoomLabel,
} from "./model";
import {type Action, type BrowserSource, sourceFor} from "./source";

export type {Mode};

// Browse calls, strictly one after another; a background call is dropped while any is pending.
function useQueue(source: BrowserSource) {
  const tail = useRef<Promise<unknown>>(Promise.resolve());
  const pending = useRef(0);
  return useCallback(
    (a: Action, background: boolean): Promise<BrowserState> | null => {
      if (background && pending.current > 0) return null;
      pending.current += 1;
      // The count drops before anyone hears the answer, so a call made on hearing it is not dropped.
      const run = tail.current
        .then(() => source.browse(a))
        .finally(() => {
          pending.current -= 1;
        });
      tail.current = run.catch(() => undefined);
      return run;
    },
    [source],
  );
}

// The test runs: listen to "microbrowser", then replay; a resync event, or a new refresh count, replays again.
// Off, it does nothing (the view then shows the runs its owner keeps).
export function useRuns(source: BrowserSource, refresh = 0, on = true): Runs {
  const [runs, setRuns] = useState<Runs>({runs: [], fresh: true});
  const replay = useCallback(
    () =>
      source.replay().then(
        (events) => setRuns((list) => replayRuns(list, events)),
        () => undefined,
      ),
    [source],
  );
  useEffect(() => {
    if (!on) return;
    const stop = onHostEvent<unknown>("microbrowser", (e) => {
      if (e && typeof e === "object" && (e as {type?: unknown}).type === "resync") void replay();
      else setRuns((list) => applyRunEvent(list, e));
    });
    void replay();
    return stop;
  }, [on, replay]);
  const seen = useRef(refresh);
  useEffect(() => {
    if (!on || seen.current === refresh) return;
    seen.current = refresh;
    void replay();
  }, [on, refresh, replay]);
  return runs;
}

export function MicrobrowserView({
  mode,
  runs: given,
  refresh = 0,
  onMinimize,
  onClose,
  onDragStart,
}: {
  mode: Mode;
  // The runs kept by the owner of the view; without them the view follows the runs itself.
  runs?: Runs;
  // A new count asks the view to read everything again.
  refresh?: number;
  onMinimize?: () => void;
  onClose?: () => void;
  onDragStart?: (e: React.PointerEvent) => void;
}) {
  const offers = controls(mode);
  const source = sourceFor(mode);
  const [state, setState] = useState<BrowserState>({open: false});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [address, setAddress] = useState<string | null>(null);
  const [recent, setRecent] = useState<string[]>(() => readRecent(readJson("tr.microbrowser.recent", [])));
  const own = useRuns(source, refresh, given === undefined);
  const runs = given ?? own;
  const [dismissed, setDismissed] = useState(false);
  const [pane, setPane] = useState(() => readCommands(readJson("tr.microbrowser.commands", null)));
  const [full, setFull] = useState(false);
  const screen = useRef<HTMLDivElement>(null);
  const queue = useQueue(source);
  const picture = useRef<HTMLImageElement>(null);
  const keys = useRef<HTMLTextAreaElement>(null);
  const addressField = useRef<HTMLInputElement>(null);
  const typed = useRef("");
  const typedTimer = useRef<number | null>(null);
  const wheel = useRef<{dx: number; dy: number; x: number; y: number; timer: number | null}>({dx: 0, dy: 0, x: 0, y: 0, timer: null});
  const lastMove = useRef(0);
  const pressed = useRef(false);
  const wasOpen = useRef(false);
  const view = useRef<HTMLElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const fingers = useRef(new Map<number, Point>());
  const gesture = useRef<{g: Gesture; from: {x: number; y: number}; pinch: {zoom: Zoom; mid: Point; dist: number} | null} | null>(null);
  const [zoom, setZoom] = useState<Zoom>(kNoZoom);
  const zoomNow = useRef(zoom);
  zoomNow.current = zoom;
  const [ripple, setRipple] = useState<(Point & {n: number}) | null>(null);
  const [tapType, setTapType] = useState(false);

  const adopt = (s: BrowserState) => {
    if (s && (s.frame || !s.open)) setState((shown) => adoptState(shown, s));
  };

  const send = useCallback(
    (a: Action, background = false): Promise<BrowserState | null> => {
      const call = queue(a, background);
      if (!call) return Promise.resolve(null);
      if (!background) setBusy(true);
      return call.then(
        (s) => {
          adopt(s);
          if (!background) {
            setBusy(false);
            setError(null);
          }
          return s;
        },
        (e: unknown) => {
          if (!background) {
            setBusy(false);
            setError(String(e));
          }
          return null;
        },
      );
    },
    [queue],
  );

  const flushText = useCallback(() => {
    if (typedTimer.current !== null) window.clearTimeout(typedTimer.current);
    typedTimer.current = null;
    const t = typed.current;
    typed.current = "";
    if (t) void send({action: "text", text: t});
  }, [send]);

  // The state at start and every 700 ms (2 s on the phone) while the page is open and visible; every 3 s
  // whether a browser was opened meanwhile (by a test run or an agent).
  useEffect(() => {
    void send({action: "state"}, true);
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible" && wasOpen.current) void send({action: "state"}, true);
    }, offers.pollMs);
    const status = window.setInterval(() => {
      if (wasOpen.current) return;
      const call = queue({action: "status"}, true);
      call?.then(
        (s) => {
          if (s?.open && !wasOpen.current) void send({action: "state"}, true);
        },
        () => undefined,
      );
    }, 3000);
    return () => {
      window.clearInterval(timer);
      window.clearInterval(status);
    };
  }, [send, queue, offers.pollMs]);

  // A new refresh count reads the state again.
  const seenRefresh = useRef(refresh);
  useEffect(() => {
    if (seenRefresh.current === refresh) return;
    seenRefresh.current = refresh;
    void send({action: "state"}, true);
  }, [refresh, send]);

  // Following a run: the first running or failed step of the newest run is kept in sight.
  const newest = runs.runs.length ? runs.runs[runs.runs.length - 1] : null;
  const followed = newest?.steps.find((s) => s.state === "running" || s.state === "fail");
  const followKey = newest && followed ? `${newest.run_id}:${followed.index}:${followed.state}` : "";
  useEffect(() => {
    if (!followKey) return;
    const [run, index] = followKey.split(":");
    list.current?.querySelector(`[data-step="${run}:${index}"]`)?.scrollIntoView?.({block: "nearest"});
  }, [followKey]);

  useEffect(() => {
    if (wasOpen.current && !state.open) setDismissed(true);
    if (!state.open) {
      setZoom(kNoZoom);
      setTapType(false);
    }
    wasOpen.current = state.open;
  }, [state.open]);

  const fraction = (e: {clientX: number; clientY: number}) => {
    const r = picture.current?.getBoundingClientRect();
    if (!r || r.width === 0 || r.height === 0) return {x: 0, y: 0};
    return {x: Math.min(1, Math.max(0, (e.clientX - r.left) / r.width)), y: Math.min(1, Math.max(0, (e.clientY - r.top) / r.height))};
  };
  const scale = () => {
    const w = picture.current?.getBoundingClientRect().width ?? 0;
    return state.viewport && w > 0 ? state.viewport[0] / w : 1;
  };

  const submit = () => {
    const url = (address ?? "").trim();
    addressField.current?.blur();
    setAddress(null);
    if (!url) return;
    void send({action: state.open ? "go" : "open", url}).then((s) => {
      if (s?.url) {
        const next = addRecent(recent, url);
        setRecent(next);
        writeJson("tr.microbrowser.recent", next);
      }
    });
  };

  const lastRun = runs.runs.length ? runs.runs[runs.runs.length - 1] : null;
  const watched = [...runs.runs].reverse().find((r) => r.frame && (!r.done || !dismissed));
  const suggested = lastRun?.base_url || null;
  const shownUrl = address ?? (state.url || suggested || "");
  const aspect = state.viewport ? state.viewport[0] / state.viewport[1] : 1280 / 800;
  const recordedSteps = state.steps ?? [];
  const closeTab = state.tabs?.length === 1 ? "Close tab (closes the browser)" : "Close tab";
  const runSteps = runs.runs.reduce((n, r) => n + r.steps.length, 0);
  const setPaneStored = (next: typeof pane) => {
    setPane(next);
    writeJson("tr.microbrowser.commands", next);
  };
  // Dragging the commands bar: 80 px up to the view's height less 200; below 40 px it hides.
  const paneDrag = (e: React.PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    const bar = e.currentTarget;
    bar.setPointerCapture(e.pointerId);
    const startY = e.clientY;
    const startH = pane.hidden ? 0 : pane.height;
    const total = view.current?.getBoundingClientRect().height ?? 600;
    let next = pane;
    const moved = (m: PointerEvent) => {
      const h = startH + (startY - m.clientY);
      next = h < 40 ? {hidden: true, height: pane.height} : {hidden: false, height: Math.min(Math.max(h, 80), Math.max(80, total - 200))};
      setPane(next);
    };
    followPointer(bar, moved, () => setPaneStored(next));
  };

  // Full screen: the window too (inside the desktop shell); the page takes the screen's
  // size 250 ms after it last changed, and the stored size again when it ends.
  const fullNow = offers.fullScreen && full && state.open;
  const toggleFull = useCallback((on: boolean) => {
    setFull(on);
    void shell.setFullscreen(on).catch(() => undefined);
    if (!on) {
      const size = readSize(readJson("tr.microbrowser.size", null));
      void send({action: "resize", width: size.w, height: size.h});
    }
  }, [send]);
  // The screen area's inner size, which the device frame's width follows.
  const [area, setArea] = useState<{w: number; h: number} | null>(null);
  useEffect(() => {
    const el = screen.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const cs = getComputedStyle(el);
      const w = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const h = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      setArea((a) => (a && a.w === w && a.h === h ? a : {w, h}));
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    measure();
    return () => observer.disconnect();
  }, []);
  // In full screen the area has no padding: its size is the page's.
  useEffect(() => {
    if (!fullNow || !area) return;
    const timer = window.setTimeout(() => void send({action: "resize", width: Math.round(area.w), height: Math.round(area.h)}), 250);
    return () => window.clearTimeout(timer);
  }, [fullNow, area, send]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!offers.fullScreen) return;
      if (e.key === "F11") {
        e.preventDefault();
        toggleFull(!full);
      } else if (e.key === "Escape" && full && document.activeElement !== keys.current) toggleFull(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [full, toggleFull, offers.fullScreen]);

  // Touch on the picture: one finger taps, scrolls the page (at zoom 1) or pans the zoomed picture; two pinch-zoom.
  const framePoint = (e: {clientX: number; clientY: number}): Point => {
    const r = frame.current?.getBoundingClientRect();
    return r ? {x: e.clientX - r.left, y: e.clientY - r.top} : {x: e.clientX, y: e.clientY};
  };
  const frameSize = () => {
    const r = frame.current?.getBoundingClientRect();
    return {w: r?.width ?? 0, h: r?.height ?? 0};
  };
  const pinchOf = (): {mid: Point; dist: number} => {
    const [a, b] = [...fingers.current.values()];
    return {mid: {x: (a.x + b.x) / 2, y: (a.y + b.y) / 2}, dist: Math.hypot(a.x - b.x, a.y - b.y)};
  };
  const touchDown = (e: React.PointerEvent<HTMLImageElement>) => {
    const p = framePoint(e);
    // The first finger of a gesture: a finger whose release never arrived is forgotten.
    if (e.isPrimary) fingers.current.clear();
    fingers.current.set(e.pointerId, p);
    if (fingers.current.size === 1) {
      gesture.current = {g: gestureStart(p), from: fraction(e), pinch: null};
    } else if (gesture.current && fingers.current.size === 2) {
      const {mid, dist} = pinchOf();
      gesture.current = {...gesture.current, g: {...gesture.current.g, pinched: true}, pinch: {zoom: zoomNow.current, mid, dist}};
    }
  };
  const touchMove = (e: React.PointerEvent<HTMLImageElement>) => {
    const now = gesture.current;
    if (!now || !fingers.current.has(e.pointerId)) return;
    const p = framePoint(e);
    fingers.current.set(e.pointerId, p);
    const {w, h} = frameSize();
    if (now.pinch && fingers.current.size === 2) {
      const {mid, dist} = pinchOf();
      setZoom(pinchZoom(now.pinch.zoom, now.pinch.mid, now.pinch.dist, mid, dist, w, h));
      return;
    }
    if (now.g.pinched) return;
    const before = now.g.last;
    now.g = gestureMove(now.g, p);
    if (now.g.dragging && zoomNow.current.zoom > 1) setZoom((z) => panZoom(z, p.x - before.x, p.y - before.y, w, h));
  };
  const touchUp = (e: React.PointerEvent<HTMLImageElement>, cancelled: boolean) => {
    if (!fingers.current.delete(e.pointerId) || fingers.current.size > 0) return;
    const now = gesture.current;
    gesture.current = null;
    if (!now || cancelled) return;
    const end = gestureEnd(now.g, zoomNow.current.zoom, scale());
    // Text typed just before goes first.
    if (end.kind !== "none") flushText();
    if (end.kind === "wheel") {
      void send({action: "wheel", ...now.from, dx: 0, dy: end.dy});
    } else if (end.kind === "tap") {
      const at = framePoint(e);
      setRipple((r) => ({...at, n: (r?.n ?? 0) + 1}));
      const tap = fraction(e);
      void send({action: "tap", ...tap}).then((s) => {
        if (!s) return;
        if (offers.tapToType) setTapType(s.editable === true);
        else if (s.editable) keys.current?.focus();
      });
    }
  };


  return (
    <section ref={view} className={`mb mb-${mode}` + (fullNow ? " mb-full" : "")} aria-label="Microbrowser">
      <header hidden={fullNow} className="mb-title" onPointerDown={onDragStart} onDoubleClick={mode === "pip" ? onMinimize : undefined} title={mode === "pip" ? "Drag to move · double-click to minimize" : undefined}>
        <strong>Microbrowser</strong>
        {lastRun?.done && <span className={lastRun.passed ? "mb-pass" : "mb-fail"}>{lastRun.passed ? "Passed" : "Failed"}</span>}
        <span className="mb-spacer" />
        {offers.minimize && (
          <button type="button" onClick={onMinimize}>
            Minimize
          </button>
        )}
        {offers.popOut && (
          <button type="button" title="Own window (stays on top, even over other apps)" onClick={() => void commands.microbrowserPopout().then(onClose, () => undefined)}>
            Pop out
          </button>
        )}
        {offers.closePanel && (
          <button type="button" aria-label="Close microbrowser" onClick={onClose}>
            ×
          </button>
        )}
        {offers.dock && (
          <button type="button" title="Back into Tallowreach" onClick={() => void commands.microbrowserDock().catch(() => undefined)}>
            Dock
          </button>
        )}
      </header>
      <form
        className="mb-address"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <button type="button" aria-label="Back" onClick={() => void send({action: "back"})}>
          ←
        </button>
        {offers.forward && (
          <button type="button" aria-label="Forward" onClick={() => void send({action: "forward"})}>
            →
          </button>
        )}
        <button type="button" aria-label="Reload" title="Reload (Ctrl+R)" onClick={() => void send({action: "reload"})}>
          ⟳
        </button>
        <input
          ref={addressField}
          aria-label="Address"
          placeholder="Enter a web address"
          value={shownUrl}
          onFocus={(e) => {
            setAddress(shownUrl);
            e.currentTarget.select();
          }}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              setAddress(null);
              e.currentTarget.blur();
            }
          }}
        />
        <button type="submit">{state.open ? "Go" : "Open"}</button>
      </form>
      {error && (
        <p className="mb-error" role="alert">
          {error}
        </p>
      )}
      {state.captured && (
        <p className="mb-captured" role="status">
          <span aria-hidden>{state.captured.kind === "video" ? "🎞" : "🖼"}</span>
          <span title={state.captured.path}>{capturedText(mode, state.captured.path)}</span>
          {offers.reveal && (
            <button type="button" onClick={() => state.captured && void shell.reveal(state.captured.path).catch(() => undefined)}>
              Show in the file manager
            </button>
          )}
          <button type="button" onClick={() => setState((s) => ({...s, captured: null}))}>
            Dismiss
          </button>
        </p>
      )}
      {state.open && (state.tabs?.length ?? 0) > 0 && (
        <div className="mb-tabs" role="tablist">
          {state.tabs!.map((t) => (
            <span key={t.id} className={"mb-tab" + (t.active ? " active" : "")} title={t.url || "New tab"}>
              <button type="button" role="tab" aria-selected={t.active} onClick={() => !t.active && void send({action: "tab_switch", id: t.id})}>
                {t.title || (t.url ? hostAndPath(t.url) : "New tab")}
              </button>
              <button
                type="button"
                aria-label={closeTab}
                title={closeTab}
                onClick={() => void send({action: "tab_close", id: t.id})}>
                ×
              </button>
            </span>
          ))}
          <button
            type="button"
            title="New tab"
            aria-label="New tab"
            onClick={() =>
              void send({action: "tab_new"}).then(() => {
                setAddress("");
                addressField.current?.focus();
              })
            }
          >
            +
          </button>
        </div>
      )}
      {fullNow && recordedSteps.length > 0 && (
        <button
          type="button"
          className="mb-save-full"
          title={state.saved ? `Saved to ${state.saved}` : "Save the recorded steps as a test"}
          onClick={() => void send({action: "save", name: state.title || "recorded"})}
        >
          {state.saved ? "Saved" : `Save ${recordedSteps.length} steps as test`}
        </button>
      )}
      <div className="mb-screen" ref={screen}>
        <div className="mb-device" style={fullNow || !area ? undefined : {width: frameWidth(area.w, area.h, aspect)}}>
          <div className="mb-bar" hidden={fullNow}>
            <span className="mb-dots">●●●</span>
            <span className="mb-host">{hostAndPath(state.url)}</span>
            {busy && <span className="mb-spinner" aria-label="Working" />}
          </div>
          {state.open && state.frame ? (
            <div className="mb-live" ref={frame}>
              <img
                ref={picture}
                src={state.frame}
                alt={state.title || "The page"}
                draggable={false}
                style={zoom.zoom > 1 ? {transform: `translate(${zoom.x}px, ${zoom.y}px) scale(${zoom.zoom})`, transformOrigin: "0 0"} : undefined}
                // Left to the web view, a press on the picture (which takes no focus) would move the
                // focus from the keyboard field to the body, and the typing after a click with it.
                onMouseDown={(e) => e.preventDefault()}
                onPointerDown={(e) => {
                  if (e.pointerType === "touch") return touchDown(e);
                  if (e.button !== 0) return;
                  keys.current?.focus();
                  flushText();
                  e.currentTarget.setPointerCapture(e.pointerId);
                  pressed.current = true;
                  void send({action: "mouse", kind: "down", ...fraction(e)});
                }}
                onPointerMove={(e) => {
                  if (e.pointerType === "touch") return touchMove(e);
                  const now = Date.now();
                  if (now - lastMove.current < (pressed.current ? 50 : 120)) return;
                  lastMove.current = now;
                  void send({action: "mouse", kind: "move", ...fraction(e)}, !pressed.current);
                }}
                onPointerCancel={(e) => e.pointerType === "touch" && touchUp(e, true)}
                onPointerUp={(e) => {
                  if (e.pointerType === "touch") return touchUp(e, false);
                  if (!pressed.current) return;
                  pressed.current = false;
                  void send({action: "mouse", kind: "up", ...fraction(e)});
                }}
                onWheel={(e) => {
                  const w = wheel.current;
                  const k = scale();
                  w.dx += e.deltaX * k;
                  w.dy += e.deltaY * k;
                  ({x: w.x, y: w.y} = fraction(e));
                  if (w.timer === null)
                    w.timer = window.setTimeout(() => {
                      const {dx, dy, x, y} = w;
                      w.dx = w.dy = 0;
                      w.timer = null;
                      void send({action: "wheel", x, y, dx, dy});
                    }, 50);
                }}
              />
              <textarea
                ref={keys}
                className="mb-keys"
                aria-label="Type into the page"
                value=""
                onChange={(e) => {
                  typed.current += e.target.value;
                  if (typedTimer.current !== null) window.clearTimeout(typedTimer.current);
                  typedTimer.current = window.setTimeout(flushText, 40);
                }}
                onBlur={flushText}
                onKeyDown={(e) => {
                  if (e.nativeEvent.isComposing) return;
                  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
                    e.preventDefault();
                    flushText();
                    void send({action: "key", key: "SelectAll"});
                  } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "l") {
                    e.preventDefault();
                    addressField.current?.focus();
                  } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "r") {
                    e.preventDefault();
                    void send({action: "reload"});
                  } else if (namedKeys.has(e.key)) {
                    e.preventDefault();
                    flushText();
                    void send({action: "key", key: e.key});
                  }
                }}
              />
              {ripple && <span key={ripple.n} className="mb-ripple" style={{left: ripple.x, top: ripple.y}} aria-hidden onAnimationEnd={() => setRipple(null)} />}
              {(tapType || zoom.zoom > 1) && (
                <div className="mb-over">
                  {tapType && (
                    <button type="button" onClick={() => keys.current?.focus()}>
                      Tap to type
                    </button>
                  )}
                  {zoom.zoom > 1 && (
                    <button type="button" onClick={() => setZoom(kNoZoom)}>
                      {zoomLabel(zoom.zoom)}
                    </button>
                  )}
                </div>
              )}
            </div>
          ) : watched ? (
            <div className="mb-watch">
              <span className="mb-label">{watched.done ? "Test browser · last page" : "Test browser · watch only"}</span>
              {watched.done && (
                <button type="button" onClick={() => setDismissed(true)}>
                  Dismiss
                </button>
              )}
              <img src={watched.frame ?? ""} alt={`${watched.name}, as it runs`} />
            </div>
          ) : busy ? (
            <div className="mb-empty">
              <span className="mb-spinner" aria-label="Working" />
            </div>
          ) : (
            <div className="mb-empty">
              <p>Open a site and use it like any browser. Claude's tests run here too, and your clicks and typing are recorded as steps.</p>
              {[...(suggested ? [suggested] : []), ...recent.filter((u) => u !== suggested)].slice(0, 4).map((u) => (
                <button key={u} type="button" onClick={() => void send({action: "open", url: u})}>
                  {u}
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      {state.open && (
        <div className="mb-bottom">
          {offers.keyboard && (
            <button type="button" onClick={() => keys.current?.focus()}>
              Keyboard
            </button>
          )}
          <button type="button" onClick={() => void send({action: "screenshot"})}>
            Take a screenshot
          </button>
          {typeof state.recording === "number" ? (
            <button type="button" className="mb-stop" aria-label={`Stop recording ${elapsed(state.recording)}`} onClick={() => void send({action: "record_stop"})}>
              ■ {elapsed(state.recording)}
            </button>
          ) : (
            <button type="button" onClick={() => void send({action: "record_start"})}>
              Record video
            </button>
          )}
          <select
            aria-label="Page size"
            title="The page's size, as a browser window that big would show it"
            value={state.viewport ? `${state.viewport[0]}x${state.viewport[1]}` : ""}
            onChange={(e) => {
              const [w, h] = e.target.value.split("x").map(Number);
              write("tr.microbrowser.size", JSON.stringify({w, h}));
              void send({action: "resize", width: w, height: h});
            }}
          >
            {!pageSizes.some((p) => state.viewport && p.width === state.viewport[0] && p.height === state.viewport[1]) && (
              <option value={state.viewport ? `${state.viewport[0]}x${state.viewport[1]}` : ""}>
                {state.viewport ? `${state.viewport[0]}×${state.viewport[1]}` : "Size"}
              </option>
            )}
            {pageSizes.map((p) => (
              <option key={p.label} value={`${p.width}x${p.height}`}>
                {`${p.label} · ${p.width}×${p.height}`}
              </option>
            ))}
          </select>
          {offers.fullScreen && (
            <button type="button" onClick={() => toggleFull(!full)}>
              {full ? "Exit full screen (F11)" : "Full screen (F11)"}
            </button>
          )}
          <button type="button" onClick={() => void send({action: "close"})}>
            Close browser
          </button>
        </div>
      )}
      <div className="mb-commands" hidden={fullNow} style={pane.hidden ? undefined : {height: pane.height}}>
        <div className="mb-commands-bar" onPointerDown={paneDrag}>
          <strong>Commands</strong>
          {runSteps + recordedSteps.length > 0 && <span className="muted">{runSteps + recordedSteps.length}</span>}
          <span className="mb-spacer" />
          <button type="button" onClick={() => setPaneStored({...pane, hidden: !pane.hidden})}>
            {pane.hidden ? "Show" : "Hide"}
          </button>
        </div>
        {!pane.hidden && (
          <div ref={list} className="mb-commands-list">
            {runs.runs.map((r) => (
              <div key={r.run_id} className="mb-run">
                <div>
                  <strong>{r.name}</strong>{" "}
                  {`${r.steps.filter((s) => s.state === "ok" || s.state === "fail").length}/${r.steps.length}`}{" "}
                  {r.done ? (r.passed ? "Passed" : "Failed") : "Running"}
                </div>
                <ol>
                  {r.steps.map((s) => (
                    <li key={s.index} className={`mb-step ${s.state}`} data-step={`${r.run_id}:${s.index}`}>
                      <span className="mb-icon">{s.state === "ok" ? "✓" : s.state === "fail" ? "✗" : s.state === "running" ? "…" : "○"}</span>
                      <span>{s.command}</span> <span className="muted">{s.target + (s.value ? " · " + s.value : "")}</span>
                      {s.ms !== null && <span className="muted"> {`${s.ms} ms`}</span>}
                      {s.error && <div className="mb-fail">{s.error}</div>}
                    </li>
                  ))}
                </ol>
              </div>
            ))}
            {runs.runs.length === 0 && recordedSteps.length === 0 && (
              <p className="muted">The commands of a test show here as it runs; so do the steps you record by using the page.</p>
            )}
            {recordedSteps.length > 0 && (
              <div className="mb-recorded">
                <div>
                  <strong>Recorded steps</strong> {recordedSteps.length}
                  <button type="button" onClick={() => void send({action: "clear"})}>
                    Clear
                  </button>
                  <button type="button" onClick={() => void send({action: "save", name: state.title || "recorded"})}>
                    Save as test
                  </button>
                </div>
                {state.saved && <p className="muted">{`Saved to ${state.saved}`}</p>}
                <ol>
                  {recordedSteps.map((s, i) => (
                    <li key={i} className="mb-step ok">
                      <span className="mb-icon">✓</span> <span>{s.command}</span>{" "}
                      <span className="muted">{s.target + (s.value ? " · " + s.value : "")}</span>
                    </li>
                  ))}
                </ol>
              </div>
            )}
          </div>
        )}
      </div>
    </section>
  );
}
