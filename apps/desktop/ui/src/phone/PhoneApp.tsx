// The page on a phone: the phone host holds the pairing with one or more
// computers and forwards the calls to the chosen one. This root shows the
// pairing screen until the phone is paired, then the chosen computer's main screen.
import {useCallback, useEffect, useState} from "react";
import {phone} from "../host/calls";
import {errorText} from "../host/core";
import {read, readJson, sessionStore, writeJson} from "../host/storage";
import {copyText} from "../shell/clipboard";
import {applyTextScale, applyTheme, readTextScale, readTheme} from "../shell/theme";
import {takePairCode} from "./model";
import type {PhoneStatus} from "./model";
import {PhoneMain} from "./PhoneMain";
import {runBusy} from "./runBusy";
import "./phone.css";

const kStatusKey = "tr.phone.status";

// The code the hosting page handed over: taken out of session storage once per page, and kept only in memory.
let handed: string | null | undefined;
const handedCode = (): string | null => (handed === undefined ? (handed = takePairCode(sessionStore())) : handed);

export function PhoneApp() {
  const [status, setStatus] = useState<PhoneStatus | null>(() => readJson<PhoneStatus | null>(kStatusKey, null));
  const [error, setError] = useState<string | null>(null);
  // The pairing screen asked for while paired, with the notice it opens with.
  const [pairing, setPairing] = useState<{notice: string | null} | null>(null);
  const [code, setCode] = useState<string | null>(handedCode);

  useEffect(() => {
    applyTheme(readTheme(read("tr.phone.theme")));
    applyTextScale(readTextScale(read("tr.phone.textScale")));
  }, []);

  const readStatus = useCallback(
    () =>
      phone.status().then(
        (r) => {
          const s = r as PhoneStatus;
          writeJson(kStatusKey, s);
          setStatus(s);
          setError(null);
        },
        (e) => setError(errorText(e)),
      ),
    [],
  );
  useEffect(() => {
    void readStatus();
  }, [readStatus]);

  const switchTo = (id: string): Promise<boolean> =>
    phone.selectMac(id).then(
      () => readStatus().then(() => true),
      (e) => {
        setError(errorText(e));
        return false;
      },
    );

  if (!status) {
    return <div className="phone phone-start">{error ? <p className="error-text">{error}</p> : <p className="muted">Starting…</p>}</div>;
  }
  return (
    <div className="phone">
      {error && (
        <div className="phone-bar error-text" role="alert">
          {error}
        </div>
      )}
      {!status.paired || pairing ? (
        <PairingScreen
          notice={pairing?.notice ?? null}
          code={code}
          paired={status.paired}
          onBack={() => setPairing(null)}
          onPaired={() => {
            handed = null;
            setCode(null);
            setPairing(null);
            void readStatus();
          }}
        />
      ) : (
        <PhoneMain
          key={status.mac?.id ?? ""}
          status={status}
          onPair={(notice) => setPairing({notice})}
          onSwitch={switchTo}
        />
      )}
    </div>
  );
}

function PairingScreen({
  notice,
  code,
  paired,
  onBack,
  onPaired,
}: {
  notice: string | null;
  code: string | null;
  paired: boolean;
  onBack: () => void;
  onPaired: () => void;
}) {
  const [typed, setTyped] = useState("");
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const pair = (c: string) => {
    setError(null);
    runBusy(setRunning, setError, () => phone.pair(c.trim()), onPaired);
  };
  return (
    <section className="phone-pairing" aria-label="Pairing">
      {notice && (
        <p className="phone-notice" role="status">
          {notice}
        </p>
      )}
      <div className="phone-mark" aria-hidden>
        ◆
      </div>
      <h1>Pair with your computer</h1>
      <p>Continue your Claude sessions from your phone. The connection goes straight to your computer, encrypted, from any network.</p>
      {code && (
        <div className="phone-card" role="region" aria-label="Your code">
          <strong>Your code is ready. Add Tallowreach to your Home Screen first</strong>
          <ol>
            <li>Tap Copy code.</li>
            <li>Tap Share → Add to Home Screen.</li>
            <li>Open Tallowreach from your Home Screen and paste the code there.</li>
          </ol>
          <div className="phone-actions">
            <button type="button" onClick={() => copyText(code).then(() => setCopied(true), (e) => setError(errorText(e)))}>
              {copied ? "Copied" : "Copy code"}
            </button>
            <button type="button" disabled={running} onClick={() => pair(code)}>
              Use it in this browser instead
            </button>
          </div>
        </div>
      )}
      <ol className="phone-steps">
        <li>On your computer, open Tallowreach → Settings → Phone and click Pair a phone.</li>
        <li>On this phone, open the Camera app and point it at the code on your computer.</li>
        <li>Tap the link the camera shows. Tallowreach opens here, paired.</li>
      </ol>
      <details>
        <summary>Paste the code instead</summary>
        <textarea aria-label="Pairing code" rows={3} placeholder="tr1.…" value={typed} onChange={(e) => setTyped(e.target.value)} />
        <button type="button" className="primary" disabled={running || typed.trim() === ""} onClick={() => pair(typed)}>
          Pair
        </button>
      </details>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {paired && (
        <button type="button" onClick={onBack}>
          Back to sessions
        </button>
      )}
    </section>
  );
}

export default PhoneApp;
