// The three usage widgets: the start page's strip, the sessions list's
// counter and the tab bar's tokens-saved button, each with its own feed.
import {useEffect, useState} from "react";
import {commands} from "../host/calls";
import {insideShell} from "../host/core";
import {subscribeSession} from "../host/events";
import {duration, savedText, tokens} from "./format";
import type {UsageRecord} from "./MemoryView";

const kEveryMs = 60000;

// The usage record, read when mounted and every minute; the busy sessions from status events.
export function useUsageFeed(): {data: UsageRecord | null; failed: boolean; active: number; busy: number} {
  const [data, setData] = useState<UsageRecord | null>(null);
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState<Set<string>>(() => new Set());
  const [local, setLocal] = useState(0);
  useEffect(() => {
    let gone = false;
    const read = () =>
      commands.usage().then(
        (r) => {
          if (gone) return;
          setData((old) => {
            const next = r as UsageRecord;
            if (old?.today?.active_secs !== next.today?.active_secs) setLocal(0);
            return next;
          });
        },
        () => !gone && setFailed(true),
      );
    void read();
    const timer = setInterval(read, kEveryMs);
    const stop = insideShell()
      ? subscribeSession((e) => {
          if (e.type !== "status") return;
          setBusy((b) => {
            if ((e.status === "busy") === b.has(e.id)) return b;
            const n = new Set(b);
            if (e.status === "busy") n.add(e.id);
            else n.delete(e.id);
            return n;
          });
        })
      : () => undefined;
    return () => {
      gone = true;
      clearInterval(timer);
      stop();
    };
  }, []);
  useEffect(() => {
    if (busy.size === 0) return;
    const t = setInterval(() => setLocal((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [busy.size]);
  return {data, failed, active: (data?.today?.active_secs ?? 0) + local, busy: busy.size};
}

const kSavedTip =
  "Caches kept warm across a break are measured from Claude's own usage records, in input tokens' worth (a cache read costs a tenth of an input token, a rebuild 1.25). Each web lookup answered from memory counts as one search that didn't run, at about 1,500 tokens.";

export function UsageStrip() {
  const {data, failed, active, busy} = useUsageFeed();
  if (!data) return failed ? null : <div className="usage-strip pulsing" aria-hidden />;
  return (
    <div className="usage-strip" role="group" aria-label="Usage today">
      <div className="tile" title={kSavedTip} role="group" aria-label="Tokens saved today">
        <span className="tile-label">Tokens saved today</span>
        <span className="tile-value">{tokens(data.today.saved_est_tokens)}</span>
        <span className="setting-hint">{`${savedText(data.today)} · ${tokens(data.total.saved_est_tokens)} all time`}</span>
      </div>
      <div className="tile" role="group" aria-label="Active today">
        <span className="tile-label">Active today</span>
        <span className="tile-value">{duration(active)}</span>
        <span className="setting-hint">
          {busy > 0 ? (
            <>
              <span className="pulse-dot" /> {busy === 1 ? "1 session working now" : `${busy} sessions working now`}
            </>
          ) : (
            "time agents worked and you were in a session"
          )}
        </span>
      </div>
    </div>
  );
}

export function SessionCounter() {
  const {data, active} = useUsageFeed();
  if (!data) return null;
  const saved = tokens(data.today.saved_est_tokens);
  return (
    <div className="session-counter muted small" title={`Active today ${duration(active)} · about ${saved} tokens saved today (an estimate)`}>
      {duration(active)} · {saved} saved today
    </div>
  );
}

export function TokensSavedButton({onOpen}: {onOpen: () => void}) {
  const {data} = useUsageFeed();
  const [wide, setWide] = useState(() => window.innerWidth >= 1000);
  useEffect(() => {
    const r = () => setWide(window.innerWidth >= 1000);
    window.addEventListener("resize", r);
    return () => window.removeEventListener("resize", r);
  }, []);
  if (!data || data.total.saved_est_tokens <= 0 || !wide) return null;
  const total = tokens(data.total.saved_est_tokens);
  return (
    <button
      type="button"
      className="tokens-saved"
      title={`About ${total} tokens saved so far, ${tokens(data.today.saved_est_tokens)} today: ${savedText(data.total)}. The total is net: it subtracts days when the longer cache cost more to write than it saved, so it can be lower than today's. Click for the details.`}
      onClick={onOpen}
    >
      {total} saved all time
    </button>
  );
}
