import {useRef, useState} from "react";
import type {Session} from "../host/types";
import {TokensSavedButton} from "../memory/widgets";
import {UpdateButton} from "../settings/UpdateButton";
import {AgentIcon, BranchIcon, CloseIcon, Mark, PlusIcon, ShellIcon, SidebarIcon, ChevronIcon} from "./icons";
import {Menu, MenuItem, MenuSection} from "./Menu";
import {apps, computerWord, shortcutText, shownState, tabTooltip} from "./model";
import {NewSessionMenu} from "./NewSessionMenu";
import {SessionTitle} from "./SessionTitle";
import {StatusMark} from "./StatusMark";
import type {ShellApi} from "./shared";
import {commandLabel, newOpensText} from "./shared";
import {stateText} from "./model";

export interface ToolbarProps {
  api: ShellApi;
  pins: string[];
  browserPinned: boolean;
  appOn: (id: string) => boolean;
  browserOn: boolean;
  sidebarOpen: boolean;
  onApp: (id: string) => void;
  onBrowser: () => void;
  onPhone: () => void;
  onTogglePin: (id: string) => void;
  onToggleBrowserPin: () => void;
  onToggleSidebar: () => void;
  onCustomCommands: () => void;
  onSchedule: () => void;
}

function showsAgentIcon(s: Session) {
  return !s.shell && s.agent && (!s.engine || s.engine === "antigravity");
}

function Tab({api, s, index}: {api: ShellApi; s: Session; index: number}) {
  const active = api.view === "session" && api.active === s.id;
  const label = commandLabel(api.settings?.custom_commands, s.custom_command);
  return (
    <div
      role="tab"
      aria-selected={active}
      className={"tab" + (active ? " active" : "")}
      title={tabTooltip(s, api.done, index, label, api.apple)}
      onClick={() => api.select(s.id)}
      onAuxClick={(e) => {
        if (e.button === 1) api.close(s.id);
      }}
    >
      <StatusMark state={shownState(s, api.done)} label={stateText(s, api.done)} />
      {s.shell && <ShellIcon />}
      {s.worktree && (
        <span role="img" aria-label={`Branch ${s.worktree.branch}`}>
          <BranchIcon />
        </span>
      )}
      {showsAgentIcon(s) && <AgentIcon />}
      {s.engine && s.engine !== "antigravity" && (
        <span className="badge" aria-label={`Runs ${s.engine}`}>
          {s.engine.toUpperCase()}
        </span>
      )}
      {label && <span className="badge">{label}</span>}
      <SessionTitle title={s.title} onRename={(t) => api.rename(s.id, t)} />
      <button
        type="button"
        className="tab-close"
        aria-label={`Close ${s.title}`}
        title={`Close ${s.title}`}
        onClick={(e) => {
          e.stopPropagation();
          api.close(s.id);
        }}
      >
        <CloseIcon />
      </button>
    </div>
  );
}

export function Toolbar(p: ToolbarProps) {
  const {api} = p;
  const tools = useRef<HTMLButtonElement>(null);
  const more = useRef<HTMLButtonElement>(null);
  const [toolsOpen, setToolsOpen] = useState(false);
  const [newOpen, setNewOpen] = useState(false);
  // A Tools entry closes the menu, then acts.
  const tool = (act: () => void) => () => {
    setToolsOpen(false);
    act();
  };
  const unpinnedOn = apps.some((a) => !p.pins.includes(a.id) && p.appOn(a.id)) || (!p.browserPinned && p.browserOn);
  const word = computerWord(api.apple);
  const sc = (s: string) => shortcutText(s, api.apple);
  return (
    <header className="toolbar">
      <div className={"toolbar-row drag" + (api.apple ? " mac" : "")}>
        <span className="brand">
          <Mark />
          <span className="brand-name">Tallowreach</span>
        </span>
        <span className="spacer" />
        <UpdateButton />
        <TokensSavedButton onOpen={() => api.openSettings("knowledge", "usage")} />
        <button
          ref={tools}
          type="button"
          className={"tool" + (unpinnedOn ? " on" : "")}
          aria-haspopup="menu"
          aria-expanded={toolsOpen}
          title="Tools: every app (pin one to keep it on the toolbar)"
          onClick={() => setToolsOpen((o) => !o)}
        >
          Tools <ChevronIcon />
        </button>
        <span className="separator" />
        {apps
          .filter((a) => a.id !== "settings" && p.pins.includes(a.id))
          .map((a) => {
            const hint = a.id === "files" ? "files this session touched" : a.hint;
            return (
              <button
                key={a.id}
                type="button"
                className="tool"
                aria-pressed={p.appOn(a.id)}
                title={`${a.label} (${hint})`}
                onClick={() => p.onApp(a.id)}
              >
                {a.label}
              </button>
            );
          })}
        {p.browserPinned && (
          <button
            type="button"
            className="tool"
            aria-pressed={p.browserOn}
            title="Browser (watch web tests)"
            onClick={p.onBrowser}
          >
            Browser
          </button>
        )}
        {p.pins.includes("settings") && (
          <button
            type="button"
            className="tool"
            aria-pressed={p.appOn("settings")}
            title={`Settings (${sc("⌘,")})`}
            onClick={() => p.onApp("settings")}
          >
            Settings
          </button>
        )}
        {toolsOpen && (
          <Menu anchor={tools} align="right" label="Tools" onClose={() => setToolsOpen(false)}>
            <MenuSection title="Apps">
              {apps.map((a) => (
                <div key={a.id} className="menu-row">
                  <MenuItem title={a.hint} onClick={tool(() => p.onApp(a.id))}>
                    <span>{a.label}</span>
                    <span className="hint">{a.hint}</span>
                  </MenuItem>
                  <PinButton pinned={p.pins.includes(a.id)} label={a.label} onClick={() => p.onTogglePin(a.id)} />
                </div>
              ))}
            </MenuSection>
            <MenuSection title={`This ${word}`}>
              <div className="menu-row">
                <MenuItem onClick={tool(p.onBrowser)}>
                  <span>Browser</span>
                  <span className="hint">watch web tests</span>
                </MenuItem>
                <PinButton pinned={p.browserPinned} label="Browser" onClick={p.onToggleBrowserPin} />
              </div>
              <MenuItem onClick={tool(p.onPhone)}>
                <span>Phone access</span>
                <span className="hint">pair your phone</span>
              </MenuItem>
            </MenuSection>
          </Menu>
        )}
      </div>
      <div className="toolbar-row">
        <button
          type="button"
          className="icon-button"
          aria-label={p.sidebarOpen ? "Hide the sidebar" : "Show the sidebar"}
          title={`${p.sidebarOpen ? "Hide the sidebar" : "Show the sidebar"} (${sc("⌘B")})`}
          onClick={p.onToggleSidebar}
        >
          <SidebarIcon />
        </button>
        <div className="tabs" role="tablist" aria-label="Open sessions">
          {api.sessions.map((s, i) => (
            <Tab key={s.id} api={api} s={s} index={i} />
          ))}
        </div>
        <div className="new-group">
          <button
            type="button"
            className="new"
            title={`New ${newOpensText(api)} (${sc("⌘T")})`}
            onClick={() => api.newSession()}
          >
            <PlusIcon /> New
          </button>
          <button
            ref={more}
            type="button"
            className="new-more"
            aria-label="More ways to start a session"
            aria-haspopup="menu"
            aria-expanded={newOpen}
            title="Other ways to start"
            onClick={() => setNewOpen((o) => !o)}
          >
            <ChevronIcon />
          </button>
          {newOpen && (
            <NewSessionMenu
              api={api}
              anchor={more}
              onClose={() => setNewOpen(false)}
              onCustomCommands={p.onCustomCommands}
              onSchedule={p.onSchedule}
            />
          )}
        </div>
      </div>
    </header>
  );
}

// Pins a Tools entry to the toolbar, or takes it off.
function PinButton({pinned, label, onClick}: {pinned: boolean; label: string; onClick: () => void}) {
  const action = pinned ? "Unpin from toolbar" : "Pin to toolbar";
  return (
    <button type="button" className="pin" aria-pressed={pinned} aria-label={`${action}: ${label}`} title={action} onClick={onClick}>
      {pinned ? "Unpin" : "Pin"}
    </button>
  );
}
