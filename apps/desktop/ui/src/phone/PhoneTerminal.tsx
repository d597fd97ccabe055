// A session's terminal on the phone: its screen as text, read again 1200 ms
// after each answer while the page is shown, in a font that fits the columns.
import {useEffect, useRef, useState} from "react";
import {session} from "../host/calls";
import {errorText} from "../host/core";
import {kScreenEveryMs, screenFontSize, screenText} from "./model";

export function PhoneTerminal({id}: {id: string}) {
  const [screen, setScreen] = useState<{text: string; cols: number} | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [width, setWidth] = useState<number | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(() => setWidth(el.clientWidth));
    watch.observe(el);
    setWidth(el.clientWidth);
    return () => watch.disconnect();
  }, []);

  useEffect(() => {
    let stopped = false;
    let timer = 0;
    const next = () => {
      if (!stopped) timer = window.setTimeout(tick, kScreenEveryMs);
    };
    const tick = () => {
      if (document.visibilityState === "hidden") return next();
      session.ptyScreen(id).then(
        (r) => {
          if (stopped) return;
          setScreen({text: screenText(r.text ?? ""), cols: r.cols});
          setError(null);
          next();
        },
        (e) => {
          if (stopped) return;
          setError(errorText(e));
          next();
        },
      );
    };
    tick();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [id]);

  return (
    <div className="phone-terminal" ref={box}>
      {screen ? (
        <pre aria-label="Terminal" style={{fontSize: `${screenFontSize(width, screen.cols)}px`}}>
          {screen.text}
        </pre>
      ) : error ? (
        <p className="error-text">{error}</p>
      ) : (
        <p className="muted">Loading the terminal…</p>
      )}
      <p className="phone-terminal-foot muted">Read-only on the phone. Type in this terminal on your computer.</p>
    </div>
  );
}
