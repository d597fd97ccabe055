import {useEffect, useState} from "react";
import type {RefObject} from "react";
import {session} from "../host/calls";
import type {AgentDef, Engine} from "../host/types";
import {StarIcon} from "./icons";
import {Menu, MenuItem, MenuSection} from "./Menu";
import {defaultKindText, parseDefaultKind, shortcutText} from "./model";
import type {DefaultKind} from "./model";
import type {ShellApi} from "./shared";

function Star({on, label, onClick}: {on: boolean; label: string; onClick: () => void}) {
  return (
    <button
      type="button"
      className="star"
      aria-pressed={on}
      aria-label={on ? `${label} opens with New` : `Make New open ${label}`}
      title={on ? "New opens this" : "Make New open this"}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      <StarIcon on={on} />
    </button>
  );
}

export function NewSessionMenu({
  api,
  anchor,
  onClose,
  onCustomCommands,
  onSchedule,
}: {
  api: ShellApi;
  anchor: RefObject<HTMLElement | null>;
  onClose: () => void;
  onCustomCommands: () => void;
  onSchedule: () => void;
}) {
  const [engines, setEngines] = useState<Engine[] | null>(null);
  const [agents, setAgents] = useState<AgentDef[]>([]);
  const {setEngines: shareEngines} = api;
  useEffect(() => {
    let live = true;
    session.engines().then(
      (r) => {
        if (!live) return;
        setEngines(r.engines ?? []);
        shareEngines(r.engines ?? []);
      },
      () => live && setEngines([]),
    );
    session.agents().then(
      (r) => live && setAgents(r.agents ?? []),
      () => live && setAgents([]),
    );
    return () => {
      live = false;
    };
  }, [shareEngines]);

  const k = api.defaultKind;
  const isDefault = (d: DefaultKind) => defaultKindText(d) === defaultKindText(k);
  const agentDefault = k.kind === "agent";
  const antigravity = engines?.find((e) => e.id === "antigravity" && e.installed);
  const others = (engines ?? []).filter((e) => e.id !== "antigravity" || !antigravity);
  const commands = api.settings?.custom_commands ?? [];
  const go = (f: () => void) => () => {
    onClose();
    f();
  };
  const activeCwd = api.sessions.find((s) => s.id === api.active)?.cwd ?? null;

  // The choices of "New and ⌘T open".
  const choices: Array<{value: string; label: string}> = [
    {value: "agent", label: "Tallowreach agent"},
    {value: "shell", label: "Shell"},
  ];
  for (const e of engines ?? []) if (e.installed && e.id !== "claude") choices.push({value: `engine:${e.id}`, label: e.label});
  if (k.kind === "engine" && !choices.some((c) => c.value === `engine:${k.id}`))
    choices.push({value: `engine:${k.id}`, label: k.id});
  for (const c of commands) choices.push({value: `command:${c.id}`, label: c.label});
  if (k.kind === "command" && !commands.some((c) => c.id === k.id)) choices.push({value: `command:${k.id}`, label: k.id});

  return (
    <Menu anchor={anchor} align="right" label="Start a session" onClose={onClose}>
      <MenuSection>
        <div className="menu-row">
          <MenuItem onClick={go(() => api.newSession({kind: "agent", agent: null}))}>
            <span>Tallowreach agent</span>
            <span className="hint">Claude that remembers this project</span>
          </MenuItem>
          <Star
            on={agentDefault && !api.settings?.agent}
            label="Tallowreach agent"
            onClick={() => {
              api.setDefaultKind({kind: "agent"});
              if (api.settings?.agent) api.patchSettings({agent: null});
            }}
          />
        </div>
        {antigravity && (
          <div className="menu-row">
            <MenuItem onClick={go(() => api.newSession({kind: "engine", engine: "antigravity"}))}>
              <span>Tallowreach agent · Antigravity</span>
              <span className="hint">Antigravity that remembers this project</span>
            </MenuItem>
            <Star
              on={isDefault({kind: "engine", id: "antigravity"})}
              label="Tallowreach agent · Antigravity"
              onClick={() => api.setDefaultKind({kind: "engine", id: "antigravity"})}
            />
          </div>
        )}
      </MenuSection>
      {agents.length > 0 && (
        <MenuSection title="Your agents">
          {agents.map((a) => (
            <div key={a.name} className="menu-row">
              <MenuItem title={a.description} onClick={go(() => api.newSession({kind: "agent", agent: a.name}))}>
                <span>{a.name}</span>
                {a.source !== "user" && <span className="hint">{a.source}</span>}
              </MenuItem>
              <Star
                on={agentDefault && api.settings?.agent === a.name}
                label={a.name}
                onClick={() => {
                  api.setDefaultKind({kind: "agent"});
                  api.patchSettings({agent: a.name});
                }}
              />
            </div>
          ))}
        </MenuSection>
      )}
      <MenuSection>
        <MenuItem onClick={go(() => api.newSession({kind: "shell"}))}>
          <span>New shell</span>
          <span className="hint">{shortcutText("⌥⌘T", api.apple)}</span>
        </MenuItem>
        <MenuItem onClick={go(() => api.newSession({kind: "worktree", cwd: activeCwd}))}>
          <span>New session in its own worktree</span>
          <span className="hint">Its own branch and folder, so agents on one repo don't collide</span>
        </MenuItem>
        <MenuItem onClick={go(onSchedule)}>
          <span>Scheduled session…</span>
        </MenuItem>
      </MenuSection>
      <MenuSection title="Other agents">
        {engines === null && <div className="menu-note">Looking…</div>}
        {others.map((e) => (
          <div key={e.id} className="menu-row">
            <MenuItem
              disabled={!e.installed}
              onClick={go(() =>
                e.id === "claude"
                  ? api.newSession({kind: "agent", agent: null})
                  : api.newSession({kind: "engine", engine: e.id}),
              )}
            >
              <span>{e.label}</span>
              {!e.installed && <span className="hint">not installed</span>}
            </MenuItem>
            {e.installed && e.id !== "claude" && (
              <Star
                on={isDefault({kind: "engine", id: e.id})}
                label={e.label}
                onClick={() => api.setDefaultKind({kind: "engine", id: e.id})}
              />
            )}
          </div>
        ))}
      </MenuSection>
      <MenuSection title="Custom commands">
        {commands.map((c) => (
          <div key={c.id} className="menu-row">
            <MenuItem title={c.command} onClick={go(() => api.newSession({kind: "command", command: c.id, cwd: null}))}>
              <span>{c.label}</span>
              <code className="hint">{c.command}</code>
            </MenuItem>
            <Star
              on={isDefault({kind: "command", id: c.id})}
              label={c.label}
              onClick={() => api.setDefaultKind({kind: "command", id: c.id})}
            />
          </div>
        ))}
        <MenuItem onClick={go(onCustomCommands)}>
          <span>Configure custom commands…</span>
        </MenuItem>
      </MenuSection>
      <MenuSection>
        <label className="menu-select">
          <span>New and {shortcutText("⌘T", api.apple)} open</span>
          <select
            value={defaultKindText(k)}
            onChange={(e) => {
              api.setDefaultKind(parseDefaultKind(e.target.value));
              onClose();
            }}
          >
            {choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      </MenuSection>
    </Menu>
  );
}
