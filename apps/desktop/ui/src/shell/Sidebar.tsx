import {useRef} from "react";
import {SessionCounter} from "../memory/widgets";
import {PastSessions} from "../sessions/history/PastSessions";
import {AgentIcon, CloseIcon, ShellIcon, SidebarIcon} from "./icons";
import {shortcutText, shownState, stateText, tildePath} from "./model";
import {SessionTitle} from "./SessionTitle";
import {StatusMark} from "./StatusMark";
import type {ShellApi} from "./shared";

export function Sidebar({
  api,
  width,
  onWidth,
  onStoreWidth,
  onHide,
}: {
  api: ShellApi;
  width: number;
  onWidth: (w: number) => void;
  onStoreWidth: (w: number) => void;
  onHide: () => void;
}) {
  const sc = (s: string) => shortcutText(s, api.apple);
  const drag = useRef<{x: number; w: number; now: number} | null>(null);
  return (
    <aside className="sidebar" style={{width}} aria-label="Sidebar">
      <div className="sidebar-head">
        <span>
          Active <span className="muted">· {api.sessions.length}</span>
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Hide the sidebar"
          title={`Hide the sidebar (${sc("⌘B")})`}
          onClick={onHide}
        >
          <SidebarIcon />
        </button>
      </div>
      <ul className="sidebar-sessions" aria-label="Open sessions">
        {api.sessions.length === 0 && <li className="muted empty">No open sessions. Start one with {sc("⌘T")}.</li>}
        {api.sessions.map((s, i) => {
          let tip = tildePath(s.cwd);
          if (s.worktree) tip += ` · branch ${s.worktree.branch}`;
          tip += ` · ${stateText(s, api.done)}`;
          if (i < 9) tip += ` · ${sc(`⌘${i + 1}`)}`;
          const selected = api.view === "session" && api.active === s.id;
          return (
            <li
              key={s.id}
              className={"sidebar-session" + (selected ? " active" : "")}
              aria-current={selected ? "true" : undefined}
              title={tip}
              onClick={() => api.select(s.id)}
              onAuxClick={(e) => {
                if (e.button === 1) api.close(s.id);
              }}
            >
              <StatusMark state={shownState(s, api.done)} label={stateText(s, api.done)} />
              {s.shell && <ShellIcon />}
              {!s.shell && s.agent && (!s.engine || s.engine === "antigravity") && <AgentIcon />}
              {s.engine && s.engine !== "antigravity" && <span className="badge">{s.engine.toUpperCase()}</span>}
              <span className="sidebar-text">
                <SessionTitle title={s.title} onRename={(t) => api.rename(s.id, t)} />
                <span className="muted small">
                  {s.worktree ? s.worktree.branch + " · " : ""}
                  {tildePath(s.cwd)}
                </span>
              </span>
              <button
                type="button"
                className="tab-close"
                aria-label={`Close session (${sc("⌘W")})`}
                title={`Close session (${sc("⌘W")})`}
                onClick={(e) => {
                  e.stopPropagation();
                  api.close(s.id);
                }}
              >
                <CloseIcon />
              </button>
            </li>
          );
        })}
      </ul>
      <SessionCounter />
      <PastSessions api={api} />
      <div
        className="resize-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize the sidebar"
        onDoubleClick={() => {
          onWidth(260);
          onStoreWidth(260);
        }}
        onPointerDown={(e) => {
          drag.current = {x: e.clientX, w: width, now: width};
          (e.target as HTMLElement).setPointerCapture(e.pointerId);
        }}
        onPointerMove={(e) => {
          if (!drag.current) return;
          const w = Math.max(200, Math.min(440, drag.current.w + e.clientX - drag.current.x));
          drag.current.now = w;
          onWidth(w);
        }}
        onPointerUp={() => {
          if (drag.current) onStoreWidth(drag.current.now);
          drag.current = null;
        }}
      />
    </aside>
  );
}
