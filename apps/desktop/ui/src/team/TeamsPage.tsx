// The teams page: a card per team (members, invites, sync, backup), the team
// library, and the card that creates, joins or restores a team. The phone's
// Team screen is the same page without the backup block, the restore and the
// library's add form and remove buttons.
import {useEffect, useRef, useState} from "react";
import type {ReactNode} from "react";
import {errorText} from "../host/core";
import {library, teams as teamCalls} from "../host/calls";
import {Card, Row} from "../settings/Card";
import {Ask} from "../shell/Ask";
import {copyText} from "../shell/clipboard";
import {
  Refresher,
  addedLine,
  backupFolderOf,
  backupStatus,
  capitalised,
  collectionLine,
  hasTeammates,
  hitLines,
  hitPlace,
  joinedSince,
  kBackupPlaceholder,
  kComputer,
  libraryLine,
  librarySyncNotice,
  memberStatus,
  membersLine,
  openingLine,
  ownName,
  readPlace,
  restoredNotice,
  svgDataUrl,
  teamSyncNotice,
} from "./model";
import type {
  Added,
  Arrival,
  Collection,
  Hit,
  Invite,
  Listing,
  Notice,
  ReadFile,
  Restored,
  Role,
  SyncResult,
  Team,
} from "./model";
import "./team.css";

const kPollMs = 10000;
const kCopiedMs = 2000;

// The name this computer last went by in a team, kept while the page lives: leaving a team drops this device from
// its members, and another team still starts from that name.
let knownName = "";

// One call at a time: a second start while one runs (a double click) is dropped. `busy` names the running one.
function useRun() {
  const running = useRef(false);
  const live = useRef(true);
  const [busy, setBusy] = useState<string | null>(null);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const run = async (what: string, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(what);
    try {
      await work();
    } finally {
      running.current = false;
      if (live.current) setBusy(null);
    }
  };
  return {busy, run, live};
}

export function TeamsPage({phone = false}: {phone?: boolean}) {
  const [list, setList] = useState<Team[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [arrival, setArrival] = useState<Arrival | null>(null);
  const live = useRef(true);
  const refresher = useRef<Refresher<{teams: Team[]}> | null>(null);
  refresher.current ??= new Refresher(
    () => teamCalls.list() as Promise<{teams: Team[]}>,
    (r) => {
      if (!live.current) return;
      knownName = ownName(r.teams) || knownName;
      setList(r.teams);
      setLoadError(null);
    },
    // A failing later read keeps the list shown.
    (e) => live.current && setLoadError(errorText(e)),
  );

  useEffect(() => {
    live.current = true;
    void refresher.current?.now();
    const timer = window.setInterval(() => void refresher.current?.tick(), kPollMs);
    return () => {
      live.current = false;
      window.clearInterval(timer);
    };
  }, []);

  const reload = () => refresher.current?.now() ?? Promise.resolve();
  return (
    <div className="teams-page">
      {phone && (
        <header className="teams-phone-head">
          <h1>Team</h1>
          <p className="muted">Your teams, members and shared library</p>
        </header>
      )}
      <TeamsView
        teams={list}
        loadError={loadError}
        phone={phone}
        adding={adding}
        onAdding={setAdding}
        onChanged={reload}
        arrival={arrival}
        onArrival={setArrival}
      />
    </div>
  );
}

// What the page shows for a list of teams (null while the first read has not answered).
export function TeamsView({
  teams,
  loadError,
  phone,
  adding,
  onAdding,
  onChanged,
  arrival = null,
  onArrival = () => undefined,
}: {
  teams: Team[] | null;
  loadError: string | null;
  phone: boolean;
  adding: boolean;
  onAdding: (on: boolean) => void;
  onChanged: () => Promise<void>;
  arrival?: Arrival | null;
  onArrival?: (a: Arrival | null) => void;
}) {
  if (teams === null)
    return (
      <Card title="Team">
        {loadError ? <p className="team-error">{loadError}</p> : <p className="muted">Loading…</p>}
      </Card>
    );
  const current = teams.filter((t) => t.role !== null);
  return (
    <>
      {teams.map((t) =>
        t.role !== null ? (
          <TeamCard key={t.id} team={t} phone={phone} onChanged={onChanged} arrival={arrival?.team === t.id ? arrival : null} />
        ) : (
          <FormerTeamCard key={t.id} team={t} phone={phone} onChanged={onChanged} />
        ),
      )}
      {current.length > 0 && <LibraryCard teams={current} phone={phone} />}
      {teams.length === 0 || adding ? (
        <CreateOrJoin
          first={teams.length === 0}
          initialName={ownName(teams) || knownName}
          phone={phone}
          onDone={async (a) => {
            onArrival(a);
            onAdding(false);
            await onChanged();
          }}
          onCancel={() => onAdding(false)}
        />
      ) : (
        <button type="button" className="teams-another" onClick={() => onAdding(true)}>
          Create or join another team
        </button>
      )}
    </>
  );
}

function CopyButton({text}: {text: string}) {
  const [copied, setCopied] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), kCopiedMs);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <>
      <button
        type="button"
        onClick={() => {
          setFailed(null);
          copyText(text).then(
            () => setCopied(true),
            (e) => setFailed(capitalised(errorText(e))),
          );
        }}
      >
        {copied ? "Copied" : "Copy"}
      </button>
      {failed && <span className="team-error">{failed}</span>}
    </>
  );
}

// A read-only field whose whole text is selected when it gets the focus.
function Shown({label, value}: {label: string; value: string}) {
  return <input readOnly aria-label={label} className="team-secret" value={value} spellCheck={false} onFocus={(e) => e.currentTarget.select()} />;
}

// A field for a pasted link or key: no spelling marks, nothing offered from earlier entries.
function Typed({label, placeholder, value, onChange}: {label: string; placeholder: string; value: string; onChange: (v: string) => void}) {
  return (
    <input
      aria-label={label}
      className="team-secret"
      placeholder={placeholder}
      value={value}
      spellCheck={false}
      autoComplete="off"
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

interface Question {
  question: string;
  action: string;
  go: () => void;
}

// Calls that each leave a notice (null for none) or their error, in the words `shown` gives it; then `after` runs.
function useNoticed(after: () => Promise<void>, shown: (error: string) => string = (text) => text) {
  const {busy, run, live} = useRun();
  const [notice, setNotice] = useState<Notice | null>(null);
  const fail = (e: unknown) => live.current && setNotice({text: shown(errorText(e)), error: true});
  const act = (what: string, work: () => Promise<Notice | null>) =>
    run(what, async () => {
      setNotice(null);
      try {
        const n = await work();
        if (live.current) setNotice(n);
      } catch (e) {
        fail(e);
      }
      await after();
    });
  return {busy, act, notice, setNotice, fail, live};
}

// A team action's errors begin with a capital; after each the list is read again.
const useTeamAction = (onChanged: () => Promise<void>) => useNoticed(onChanged, capitalised);

function TeamCard({
  team,
  phone,
  onChanged,
  arrival,
}: {
  team: Team;
  phone: boolean;
  onChanged: () => Promise<void>;
  arrival: Arrival | null;
}) {
  const {busy, act, notice, setNotice, live} = useTeamAction(onChanged);
  const [inviteRole, setInviteRole] = useState<Role>("member");
  // The invite shown, with the members there were when it was made.
  const [invite, setInvite] = useState<{shown: Invite; known: Set<string>} | null>(null);
  const [asking, setAsking] = useState<Question | null>(null);
  const admin = team.role === "admin";
  const now = Date.now();

  useEffect(() => {
    if (arrival) setNotice(arrival.notice);
  }, [arrival, setNotice]);

  // An invite works once: when someone joins while it is shown, it goes, and the card says who came in with it.
  const joined = invite ? joinedSince(invite.known, team.members) : undefined;
  useEffect(() => {
    if (!joined) return;
    setInvite(null);
    setNotice({text: `${joined.name} joined with your invite. It can't be used again.`, error: false});
  }, [joined, setNotice]);

  const ask = (question: string, action: string, go: () => void) =>
    setAsking({
      question,
      action,
      go: () => {
        setAsking(null);
        go();
      },
    });

  return (
    <Card title={team.name} className="team-card">
      <div className="team-line">
        <span>{membersLine(team)}</span>
        <span className="spacer" />
        <button
          type="button"
          disabled={busy !== null || !hasTeammates(team)}
          onClick={() =>
            void act("sync", async () => teamSyncNotice(((await teamCalls.sync(team.id)) as {results: SyncResult[]}).results))
          }
        >
          {busy === "sync" ? "Syncing…" : "Sync now"}
        </button>
      </div>
      {admin && !invite && (
        <Row
          label="Invite a teammate"
          hint="Admins can invite and remove people. What is learned on projects syncs with the team by itself; personal tasks (in your home folder or an agent task's own folder) stay on this device."
        >
          <select aria-label="Invite as" value={inviteRole} disabled={busy !== null} onChange={(e) => setInviteRole(e.target.value as Role)}>
            <option value="member">Member</option>
            <option value="admin">Admin</option>
          </select>
          <button
            type="button"
            disabled={busy !== null}
            onClick={() =>
              void act("invite", async () => {
                const shown = (await teamCalls.invite(team.id, inviteRole)) as Invite;
                if (live.current) setInvite({shown, known: new Set(team.members.map((m) => m.id))});
                return null;
              })
            }
          >
            {busy === "invite" ? "Creating…" : "Invite link"}
          </button>
        </Row>
      )}
      {invite && (
        <div className="team-invite" role="group" aria-label="Invite">
          <img className="team-qr" alt="The invite link as a QR code" src={svgDataUrl(invite.shown.svg)} />
          <div className="team-invite-text">
            <p>
              Send this link to your teammate
              {invite.shown.role === "admin" ? " (they'll join as an admin)" : ""}
            </p>
            <div className="team-field">
              <Shown label="Invite link" value={invite.shown.link} />
              <CopyButton text={invite.shown.link} />
            </div>
            <p className="setting-hint">They paste it in Settings → Team. It works once, for 7 days, while you or a teammate is online.</p>
            <button type="button" onClick={() => setInvite(null)}>
              Done
            </button>
          </div>
        </div>
      )}
      <ul className="team-members" aria-label="Members">
        {team.members.map((m) => {
          const status = memberStatus(m, now, phone);
          return (
            <li key={m.id} className="setting-row" aria-label={m.name}>
              <div className="setting-text">
                <span className="setting-label">
                  {m.name}
                  {m.this_device ? " (you)" : ""}
                </span>
                <span className="setting-hint" title={status.title}>
                  {status.text}
                </span>
              </div>
              {admin && !m.this_device ? (
                <div className="setting-control">
                  <select
                    aria-label={`Role of ${m.name}`}
                    value={m.role}
                    disabled={busy !== null}
                    onChange={(e) => {
                      const role = e.target.value;
                      void act("role", async () => {
                        await teamCalls.role(team.id, m.id, role);
                        return null;
                      });
                    }}
                  >
                    <option value="member">Member</option>
                    <option value="admin">Admin</option>
                  </select>
                  <button
                    type="button"
                    aria-label={`Remove ${m.name}`}
                    title={`Remove ${m.name}`}
                    disabled={busy !== null}
                    onClick={() =>
                      ask(`Remove ${m.name} from ${team.name}? They keep the learnings they already have.`, "Remove", () =>
                        void act("remove", async () => {
                          await teamCalls.remove(team.id, m.id);
                          return {text: `Removed ${m.name}.`, error: false};
                        }),
                      )
                    }
                  >
                    Remove
                  </button>
                </div>
              ) : (
                <span className="badge">{m.role === "admin" ? "Admin" : "Member"}</span>
              )}
            </li>
          );
        })}
      </ul>
      {!phone && <BackupBlock team={team} busy={busy !== null} act={act} offered={arrival?.backupDir} />}
      <footer className="team-foot">
        <span role="status" className={notice?.error ? "team-error" : "muted"}>
          {notice?.text}
        </span>
        <span className="spacer" />
        <button
          type="button"
          disabled={busy !== null}
          onClick={() =>
            ask(`Leave ${team.name}? You keep the learnings you already have.`, "Leave", () =>
              void act("leave", async () => {
                await teamCalls.leave(team.id);
                return null;
              }),
            )
          }
        >
          Leave team
        </button>
      </footer>
      {asking && <Ask question={asking.question} action={asking.action} onCancel={() => setAsking(null)} onConfirm={asking.go} />}
    </Card>
  );
}

function BackupBlock({
  team,
  busy,
  act,
  offered,
}: {
  team: Team;
  busy: boolean;
  act: (what: string, work: () => Promise<Notice | null>) => Promise<void>;
  // The folder to fill in, as a restore found the team's backups there.
  offered?: string;
}) {
  const [dir, setDir] = useState("");
  useEffect(() => {
    if (offered) setDir(offered);
  }, [offered]);
  const [key, setKey] = useState<string | null>(null);
  const b = team.backup;
  return (
    <div className="team-backup" role="group" aria-label="Backup">
      <h3>Backup</h3>
      <p className={b?.last_error ? "team-error" : "setting-hint"}>{backupStatus(b)}</p>
      <div className="team-field">
        {b ? (
          <>
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void act("backup", async () => {
                  await teamCalls.backupNow(team.id);
                  return {text: "Backed up.", error: false};
                })
              }
            >
              Back up now
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void act("backup", async () => {
                  await teamCalls.backupSet(team.id, null);
                  return {text: `Backup is off on this ${kComputer}.`, error: false};
                })
              }
            >
              Turn off
            </button>
          </>
        ) : (
          <>
            <input aria-label="Backup folder" placeholder={kBackupPlaceholder} value={dir} onChange={(e) => setDir(e.target.value)} />
            <button
              type="button"
              disabled={busy || dir.trim() === ""}
              onClick={() =>
                void act("backup", async () => {
                  await teamCalls.backupSet(team.id, dir.trim());
                  setDir("");
                  return {text: "Backup is on.", error: false};
                })
              }
            >
              Turn on
            </button>
          </>
        )}
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void act("key", async () => {
              setKey(((await teamCalls.recoveryKey(team.id)) as {key: string}).key);
              return null;
            })
          }
        >
          Show recovery key
        </button>
      </div>
      {key !== null && (
        <div className="team-key">
          <p className="setting-hint">
            Recovery key. Keep it somewhere safe, apart from the backup: with both, anyone can read the team's learnings. It changes when
            someone leaves or is removed.
          </p>
          <div className="team-field">
            <Shown label="Recovery key" value={key} />
            <CopyButton text={key} />
          </div>
        </div>
      )}
    </div>
  );
}

function FormerTeamCard({team, phone, onChanged}: {team: Team; phone: boolean; onChanged: () => Promise<void>}) {
  const {busy, act, notice} = useTeamAction(onChanged);
  return (
    <Card title={team.name} className="team-card">
      <p>You're no longer in this team. You keep the learnings you already had.</p>
      <footer className="team-foot">
        <span role="status" className={notice?.error ? "team-error" : "muted"}>
          {notice?.text}
        </span>
        <span className="spacer" />
        {/* The desktop takes no forget from a phone. */}
        {!phone && (
          <button
            type="button"
            disabled={busy !== null}
            onClick={() =>
              void act("forget", async () => {
                await teamCalls.forget(team.id);
                return null;
              })
            }
          >
            {`Remove from this ${kComputer}`}
          </button>
        )}
      </footer>
    </Card>
  );
}

function Part({title, hint, children}: {title: string; hint: string; children: ReactNode}) {
  return (
    <div className="team-part">
      <h3>{title}</h3>
      <p className="setting-hint">{hint}</p>
      <div className="team-field">{children}</div>
    </div>
  );
}

export function CreateOrJoin({
  first,
  initialName,
  phone,
  onDone,
  onCancel,
}: {
  first: boolean;
  initialName: string;
  phone: boolean;
  // With what the card of the team it made, joined or restored should say first.
  onDone: (arrival: Arrival | null) => Promise<void>;
  onCancel: () => void;
}) {
  const [name, setName] = useState(initialName);
  const [teamName, setTeamName] = useState("");
  const [link, setLink] = useState("");
  const [dir, setDir] = useState("");
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const {busy, run, live} = useRun();

  const go = (what: string, call: (member: string) => Promise<Arrival | null>) => {
    const member = name.trim();
    if (member === "") {
      setError("Add your name first: it's how your teammates see you.");
      return;
    }
    void run(what, async () => {
      setError(null);
      let arrival: Arrival | null;
      try {
        arrival = await call(member);
      } catch (e) {
        if (live.current) setError(capitalised(errorText(e)));
        return;
      }
      knownName = member;
      await onDone(arrival);
    });
  };
  const restore = async (member: string): Promise<Arrival> => {
    const r = (await teamCalls.restore(dir.trim(), key.trim(), member)) as {report: Restored; team: Team};
    return {team: r.team.id, notice: restoredNotice(r.report, r.team), backupDir: backupFolderOf(r.report.file)};
  };

  return (
    <Card title={first ? "Team" : "Another team"} className="team-card">
      <p>Share what Claude learns with your teammates. Learnings go straight between your {kComputer}s, end-to-end encrypted, with no account or server.</p>
      <Row label="Your name" hint="How your teammates see you.">
        <input aria-label="Your name" placeholder="Sam" value={name} onChange={(e) => setName(e.target.value)} />
      </Row>
      <Part title="Create a team" hint="You'll be its admin, and can invite people.">
        <input aria-label="Team name" placeholder="Team name" value={teamName} onChange={(e) => setTeamName(e.target.value)} />
        <button
          type="button"
          className="primary"
          disabled={busy !== null || teamName.trim() === ""}
          onClick={() => go("create", async (member) => (await teamCalls.create(teamName.trim(), member), null))}
        >
          {busy === "create" ? "Creating…" : "Create"}
        </button>
      </Part>
      <Part title="Join a team" hint="Paste the invite link a team admin sent you.">
        <Typed label="Invite link" placeholder="tr://team/…" value={link} onChange={setLink} />
        <button type="button" disabled={busy !== null} onClick={() => go("join", async (member) => (await teamCalls.join(link.trim(), member), null))}>
          {busy === "join" ? "Joining…" : "Join"}
        </button>
      </Part>
      {!phone && (
        <details className="team-restore">
          <summary>Restore from a backup</summary>
          <p className="setting-hint">Lost every computer in the team? Point at the backup folder and paste the recovery key.</p>
          <div className="team-field">
            <input
              aria-label="Backup folder"
              placeholder={`Backup folder, e.g. ${kBackupPlaceholder}`}
              value={dir}
              onChange={(e) => setDir(e.target.value)}
            />
            <Typed label="Recovery key" placeholder="trkey1.…" value={key} onChange={setKey} />
            <button
              type="button"
              disabled={busy !== null || dir.trim() === "" || key.trim() === ""}
              onClick={() => go("restore", restore)}
            >
              {busy === "restore" ? "Restoring…" : "Restore"}
            </button>
          </div>
        </details>
      )}
      {(error || !first) && (
        <footer className="team-foot">
          <span className="team-error" role="alert">
            {error}
          </span>
          <span className="spacer" />
          {!first && (
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
          )}
        </footer>
      )}
    </Card>
  );
}

export function LibraryCard({teams, phone}: {teams: Team[]; phone: boolean}) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [opened, setOpened] = useState<ReadFile | null>(null);
  const openedRef = useRef<HTMLElement>(null);
  const [query, setQuery] = useState("");
  const [path, setPath] = useState("");
  const [id, setId] = useState("");
  const [teamId, setTeamId] = useState(teams[0].id);
  const [asking, setAsking] = useState<Collection | null>(null);
  // Each library call leaves its status line (or its error), then the list is read again.
  const {busy, act: step, notice: status, fail, live} = useNoticed(() => read());
  const shareWith = teams.some((t) => t.id === teamId) ? teamId : teams[0].id;

  const read = async () => {
    try {
      const l = (await library.list()) as Listing;
      if (live.current) setListing(l);
    } catch (e) {
      fail(e);
    }
  };
  useEffect(() => {
    void read();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const search = async (q: string) => {
    if (q.trim() === "") {
      setHits(null);
      return;
    }
    try {
      const r = (await library.search(q.trim(), 8)) as {hits: Hit[]};
      if (live.current) setHits(r.hits);
    } catch (e) {
      fail(e);
    }
  };

  // An opened file comes into view.
  useEffect(() => {
    openedRef.current?.scrollIntoView?.({block: "nearest"});
  }, [opened]);

  const open = async (h: Hit) => {
    try {
      const r = (await library.read(h.collection, h.path, openingLine(h))) as ReadFile;
      if (live.current) setOpened(r);
    } catch (e) {
      fail(e);
    }
  };

  return (
    <Card title="Team library" className="team-card">
      <div className="team-line">
        <span>{listing ? libraryLine(listing) : ""}</span>
        <span className="spacer" />
        <button
          type="button"
          disabled={busy !== null}
          onClick={() => void step("sync", async () => librarySyncNotice(((await teamCalls.sync()) as {results: SyncResult[]}).results))}
        >
          {busy === "sync" ? "Syncing…" : "Sync"}
        </button>
      </div>
      {!phone && (
        <form
          className="team-field team-add"
          aria-label="Add to the team library"
          onSubmit={(e) => {
            e.preventDefault();
            void step("add", async () => {
              const r = (await library.add(path.trim(), id.trim(), null, shareWith)) as {added: Added};
              if (live.current) {
                setPath("");
                setId("");
              }
              return {text: addedLine(r.added), error: false};
            });
          }}
        >
          <input aria-label="Folder or file to add" placeholder="~/code/my-project" value={path} onChange={(e) => setPath(e.target.value)} />
          {teams.length > 1 && (
            <select aria-label="Team to share with" value={shareWith} onChange={(e) => setTeamId(e.target.value)}>
              {teams.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
          )}
          <input aria-label="Collection id" placeholder="id (optional)" value={id} onChange={(e) => setId(e.target.value)} />
          <button type="submit" disabled={busy !== null || path.trim() === ""}>
            {busy === "add" ? "Indexing…" : "Add"}
          </button>
        </form>
      )}
      <p role="status" className={status?.error ? "team-error" : "muted"}>
        {status?.text}
      </p>
      <input
        type="search"
        aria-label="Search the team library"
        placeholder="Search the team library"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && void search(query)}
      />
      {hits && hits.length === 0 && <p className="muted">No matches.</p>}
      {hits && hits.length > 0 && (
        <ul className="team-hits" aria-label="Matches">
          {hits.map((h, i) => (
            <li key={`${hitPlace(h)}#${i}`}>
              <button type="button" className="team-hit-open" title="Open the file" onClick={() => void open(h)}>
                <code>{hitPlace(h)}</code>
              </button>
              <pre>{hitLines(h)}</pre>
            </li>
          ))}
        </ul>
      )}
      {opened && (
        <section ref={openedRef} className="team-file" aria-label={`${opened.collection}/${opened.path}`}>
          <div className="team-line">
            <code>{readPlace(opened)}</code>
            <span className="spacer" />
            <button type="button" onClick={() => setOpened(null)}>
              Close
            </button>
          </div>
          <pre>{opened.text}</pre>
        </section>
      )}
      <ul className="team-collections" aria-label="Collections">
        {listing?.collections.map((c) => (
          <CollectionRow key={c.id} collection={c} phone={phone} busy={busy !== null} onRemove={() => setAsking(c)} />
        ))}
      </ul>
      {asking && (
        <Ask
          question={`Remove ${asking.title} from the team library?`}
          action="Remove"
          onCancel={() => setAsking(null)}
          onConfirm={() => {
            const c = asking;
            setAsking(null);
            void step("remove", async () => {
              await library.remove(c.id);
              if (live.current) {
                setHits((h) => h && h.filter((x) => x.collection !== c.id));
                setOpened((f) => (f && f.collection === c.id ? null : f));
              }
              return null;
            });
          }}
        />
      )}
    </Card>
  );
}

export function CollectionRow({
  collection: c,
  phone,
  busy,
  onRemove,
}: {
  collection: Collection;
  phone: boolean;
  busy: boolean;
  onRemove: () => void;
}) {
  return (
    <li className="setting-row" aria-label={c.title}>
      <div className="setting-text">
        <span className="setting-label">
          {c.title} <code className="muted">{c.id}</code>
        </span>
        <span className="setting-hint">{collectionLine(c)}</span>
      </div>
      {!phone && (
        <button type="button" aria-label={`Remove ${c.title}`} title={`Remove ${c.title}`} disabled={busy} onClick={onRemove}>
          Remove
        </button>
      )}
    </li>
  );
}
