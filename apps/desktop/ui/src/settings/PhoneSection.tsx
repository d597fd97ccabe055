// Settings → Phone: pairing a phone by a code shown as a QR image, the paired
// devices, and the settings that keep this computer reachable for them.
import {useCallback, useEffect, useRef, useState} from "react";
import {actions} from "../host/calls";
import {errorText} from "../host/core";
import type {Settings} from "../host/types";
import {Ask} from "../shell/Ask";
import {copyText} from "../shell/clipboard";
import {relativeTime} from "../shell/relativeTime";
import {useMountedLoad} from "../shell/useMountedLoad";
import {Card, Row, Switch} from "./Card";
import {kCodeLifeMs, kPairPollMs, newcomer, pairedDevices, pairedText, webSaveNeeded, webToSave} from "./pairing";
import type {Device, Invite, SyncStatus} from "./pairing";

export function PhoneSection({work, patch}: {work: Settings; patch: (p: Partial<Settings>) => void}) {
  const web = typeof work.phone_web_url === "string" ? work.phone_web_url : null;
  return (
    <Card title="Phone">
      <Pairing web={web} />
      <WebAddress saved={web} save={(v) => patch({phone_web_url: v})} />
      <Row
        label="Keep this computer awake"
        hint="A sleeping computer can't answer your phone. While a paired device is listed, Tallowreach asks the system not to suspend; the screen still turns off."
      >
        <Switch label="Keep this computer awake" on={work.keep_awake !== false} onChange={(v) => patch({keep_awake: v})} />
      </Row>
      <Row
        label="Open Tallowreach at login"
        hint="While a device is paired, Tallowreach starts at login in the background with no window, so your phone works after a restart. Closing the window keeps it running; quit from the tray."
      >
        <Switch label="Open Tallowreach at login" on={work.open_at_login !== false} onChange={(v) => patch({open_at_login: v})} />
      </Row>
    </Card>
  );
}

function WebAddress({saved, save}: {saved: string | null; save: (v: string | null) => void}) {
  const [input, setInput] = useState(saved ?? "");
  return (
    <Row label="Web app address" hint="Where the phone app is hosted. The pairing code links here; with none set, the code is shown without a link.">
      <input aria-label="Web app address" value={input} placeholder="https://" onChange={(e) => setInput(e.target.value)} />
      {webSaveNeeded(input, saved) && (
        <button
          type="button"
          onClick={() => {
            const v = webToSave(input);
            setInput(v ?? "");
            save(v);
          }}
        >
          Save
        </button>
      )}
    </Row>
  );
}

function Pairing({web}: {web: string | null}) {
  const [paired, setPaired] = useState<Device[]>([]);
  const [invite, setInvite] = useState<Invite | null>(null);
  const [making, setMaking] = useState(false);
  const [copied, setCopied] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const known = useRef(new Set<string>());
  const expiresAt = useRef(Infinity);
  const live = useRef(true);
  const webNow = useRef(web);
  webNow.current = web;

  const load = useCallback(
    () =>
      actions.syncStatus().then(
        (r) => {
          if (!live.current) return;
          const list = pairedDevices(r as SyncStatus);
          for (const d of list) known.current.add(d.id);
          setPaired(list);
        },
        (e) => live.current && setError(errorText(e)),
      ),
    [],
  );

  const makeCode = useCallback(() => {
    setNote(null);
    setError(null);
    setMaking(true);
    actions.syncInvite(webNow.current).then(
      (r) => {
        if (!live.current) return;
        expiresAt.current = Date.now() + kCodeLifeMs;
        setInvite(r as Invite);
        setMaking(false);
      },
      (e) => {
        if (!live.current) return;
        setMaking(false);
        setError(errorText(e));
      },
    );
  }, []);

  useMountedLoad(live, load);

  // While a code is shown: replace it once it has expired, else look for the phone that used it.
  const shown = invite !== null;
  useEffect(() => {
    if (!shown) return;
    const timer = window.setInterval(() => {
      if (Date.now() >= expiresAt.current) {
        expiresAt.current = Infinity;
        makeCode();
        return;
      }
      actions.syncStatus().then(
        (r) => {
          const s = r as SyncStatus;
          const fresh = newcomer(s, known.current);
          if (!fresh || !live.current) return;
          for (const d of pairedDevices(s)) known.current.add(d.id);
          setPaired(pairedDevices(s));
          setInvite(null);
          setNote(`Paired with ${fresh.name}. Your sessions are now on your phone.`);
        },
        () => undefined,
      );
    }, kPairPollMs);
    return () => window.clearInterval(timer);
  }, [shown, makeCode]);

  const [asking, setAsking] = useState<Device | null>(null);
  const remove = (d: Device) => {
    setAsking(null);
    setNote(null);
    setError(null);
    actions.syncRevoke(d.id).then(
      () => {
        known.current.delete(d.id);
        if (live.current) setNote(`Removed ${d.name}.`);
        void load();
      },
      (e) => live.current && setError(errorText(e)),
    );
  };

  return (
    <div className="pairing">
      {invite ? (
        <figure className="pairing-code" aria-label="Pairing code">
          <div className="qr" dangerouslySetInnerHTML={{__html: invite.svg}} />
          <figcaption>
            {invite.link ? (
              <>
                <p>Scan this with your phone's camera</p>
                <ol>
                  <li>
                    <strong>Android:</strong> open the link the camera shows. Tallowreach opens in the browser and pairs; then choose
                    Install app (or Add to Home screen).
                  </li>
                  <li>
                    <strong>iPhone:</strong> open the link and tap Copy code, then Share → Add to Home Screen; open Tallowreach from the
                    home screen and paste the code there.
                  </li>
                </ol>
              </>
            ) : (
              <p>No web app address is set, so this QR image holds the code alone. Enter the code on your phone.</p>
            )}
            <textarea readOnly aria-label="Code" value={invite.code} rows={3} onFocus={(e) => e.target.select()} />
            <div className="dialog-actions">
              <button
                type="button"
                onClick={() =>
                  copyText(invite.code).then(
                    () => {
                      setCopied(true);
                      window.setTimeout(() => live.current && setCopied(false), 2000);
                    },
                    (e) => setError(errorText(e)),
                  )
                }
              >
                {copied ? "Copied" : "Copy pairing code"}
              </button>
            </div>
            <p className="pulse">Waiting for your phone · works once, for 10 minutes</p>
            <p className="setting-hint">Phone says the code was already used or expired? Get a new one.</p>
            <div className="dialog-actions">
              <button type="button" disabled={making} onClick={makeCode}>
                {making ? "Preparing…" : "New code"}
              </button>
              <button type="button" onClick={() => setInvite(null)}>
                Cancel
              </button>
            </div>
          </figcaption>
        </figure>
      ) : (
        <Row
          label="Continue sessions from your phone"
          hint={
            web
              ? "In your phone's browser, on iPhone or Android: no app store. It connects straight to this computer, end-to-end encrypted. No account."
              : "Set the web app address below to pair from your phone's browser; until then the code is shown alone, to be entered by hand."
          }
        >
          <button type="button" className="primary" disabled={making} onClick={makeCode}>
            {making ? "Preparing…" : "Pair a phone"}
          </button>
        </Row>
      )}
      {note && <p role="status">{note}</p>}
      {paired.length > 0 && (
        <ul className="paired" aria-label="Paired devices">
          {paired.map((d) => (
            <li key={d.id} aria-label={d.name}>
              <span className="setting-text">
                <span className="setting-label">{d.name}</span>
                <span className="setting-hint">{pairedText(d.added_at, (s) => relativeTime(s))}</span>
              </span>
              <button type="button" aria-label={`Remove ${d.name}`} title="Remove this device. It can no longer reach your sessions." onClick={() => setAsking(d)}>
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      {error && <p className="error-text">{error}</p>}
      {asking && (
        <Ask
          question={`Remove ${asking.name}? It can no longer reach your sessions.`}
          action="Remove"
          onCancel={() => setAsking(null)}
          onConfirm={() => remove(asking)}
        />
      )}
    </div>
  );
}
