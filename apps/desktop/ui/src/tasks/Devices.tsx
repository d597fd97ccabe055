import {useCallback, useEffect, useRef, useState} from "react";
import {actions} from "../host/calls";
import {errorText} from "../host/core";
import {useMountedLoad} from "../shell/useMountedLoad";
import {TasksError} from "./TasksError";

type Device = {
  id: string;
  name: string;
  this_device: boolean;
  added_at: string;
  revoked_at: string | null;
  last_sync_at: string | null;
  last_error: string | null;
};
type Status = {id: string; name: string; devices: Device[]};
type Invite = {code: string; svg: string};
type Result = {peer: string; ok: boolean; error?: string};

const kPollMs = 1500;

function deviceState(d: Device): string {
  if (d.revoked_at) return "revoked";
  if (d.this_device) return "this device";
  if (d.last_sync_at) return `synced ${new Date(d.last_sync_at).toLocaleString()}`;
  return "never synced";
}

// The paired devices, pairing by code (shown here or typed from another device), sync now and revoke.
export function Devices() {
  const [status, setStatus] = useState<Status | null>(null);
  const [invite, setInvite] = useState<Invite | null>(null);
  const [code, setCode] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The device whose revoke waits for a second press.
  const [confirming, setConfirming] = useState<string | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const s = (await actions.syncStatus()) as Status;
      if (live.current) {
        setStatus(s);
        setError(null);
      }
      return s;
    } catch (e) {
      if (live.current) setError(errorText(e) || "Device sync is not available");
      return null;
    }
  }, []);

  useMountedLoad(live, load);

  // While a code is shown, the list is polled until a new device appears.
  useEffect(() => {
    if (!invite || !status) return;
    const known = new Set(status.devices.map((d) => d.id));
    const timer = window.setInterval(() => {
      void load().then((s) => {
        const fresh = s?.devices.find((d) => !known.has(d.id));
        if (fresh && live.current) {
          setInvite(null);
          setNote(`Paired with ${fresh.name}.`);
        }
      });
    }, kPollMs);
    return () => window.clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [invite]);

  const run = async (work: () => Promise<void>) => {
    setError(null);
    setNote(null);
    setBusy(true);
    try {
      await work();
    } catch (e) {
      if (live.current) setError(errorText(e) || "Failed");
    }
    if (live.current) setBusy(false);
    await load();
  };

  const others = status?.devices.filter((d) => !d.this_device) ?? [];
  return (
    <div className="devices">
      {error && <TasksError text={error} />}
      {!status && error && (
        <button type="button" onClick={() => void load()}>
          Retry
        </button>
      )}
      {note && <p role="status">{note}</p>}
      {status && (
        <p className="muted">
          This device: {status.name} <code>{status.id.slice(0, 12)}</code>
        </p>
      )}
      <h2>Devices</h2>
      <ul className="devices-list" aria-label="Devices">
        {status?.devices.map((d) => (
          <li key={d.id} aria-label={d.name}>
            <strong>{d.name}</strong> <span className="muted">{deviceState(d)}</span>
            {!d.revoked_at && d.last_error && <div className="tasks-error">last error: {d.last_error}</div>}
            {!d.this_device && !d.revoked_at && confirming !== d.id && (
              <button type="button" disabled={busy} onClick={() => setConfirming(d.id)}>
                Revoke
              </button>
            )}
            {!d.this_device && !d.revoked_at && confirming === d.id && (
              <div className="devices-confirm" role="group" aria-label={`Revoke ${d.name}`}>
                <span>Revoke {d.name}? It can no longer sync with this device.</span>{" "}
                <button
                  type="button"
                  disabled={busy}
                  onClick={() =>
                    void run(async () => {
                      setConfirming(null);
                      await actions.syncRevoke(d.id);
                    })
                  }
                >
                  Confirm
                </button>{" "}
                <button type="button" disabled={busy} onClick={() => setConfirming(null)}>
                  Cancel
                </button>
              </div>
            )}
          </li>
        ))}
      </ul>
      <div className="devices-actions">
        <button
          type="button"
          disabled={busy}
          onClick={() => void run(async () => setInvite((await actions.syncInvite(null)) as Invite))}
        >
          Pair a device
        </button>
        <button
          type="button"
          disabled={busy || others.length === 0}
          onClick={() =>
            void run(async () => {
              const r = (await actions.syncNow()) as {results: Result[]};
              const failed = r.results.filter((x) => !x.ok);
              setNote(failed.length === 0 ? "Synced." : failed.map((x) => `${x.peer.slice(0, 12)}: ${x.error}`).join("\n"));
            })
          }
        >
          Sync now
        </button>
      </div>
      {invite && (
        <figure className="devices-invite" aria-label="Pairing code">
          <div dangerouslySetInnerHTML={{__html: invite.svg}} />
          <figcaption>
            On the other device run <code>tr sync join</code> with this code, or paste it there:
            <textarea readOnly aria-label="Code" value={invite.code} rows={3} />
          </figcaption>
        </figure>
      )}
      <form
        className="devices-join"
        onSubmit={(e) => {
          e.preventDefault();
          const typed = code;
          void run(async () => {
            await actions.syncJoin(typed);
            setCode("");
            setNote("Paired and synced.");
          });
        }}
      >
        <input aria-label="Pairing code" placeholder="Pairing code" value={code} onChange={(e) => setCode(e.target.value)} />
        <button type="submit" disabled={busy || code.trim() === ""}>
          Join
        </button>
      </form>
    </div>
  );
}
