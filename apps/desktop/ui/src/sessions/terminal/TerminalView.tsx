// A terminal session: xterm.js fed from the session's output stream, typing
// sent back as writes, and its grid kept to the size of its element.
import {useEffect, useRef} from "react";
import {FitAddon} from "@xterm/addon-fit";
import {WebLinksAddon} from "@xterm/addon-web-links";
import {Terminal} from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import {session as calls} from "../../host/calls";
import {sessionEventsReady, subscribeSession} from "../../host/events";
import {openLink} from "../../host/links";
import type {Session} from "../../host/types";
import {InputPump, OutputFeed} from "./feed";
import {PromptCard} from "../PromptCard";
import {homeFolderPrompt} from "../prompt";
import {FrameCoalescer, GridReport, exitedText} from "./grid";
import {palettes, shownTheme} from "./palette";
import "./terminal.css";

// Resets in band with the data before it, so output still queued in the
// emulator cannot land on the cleared screen.
const kFullReset = "\x1bc";
// Replayed output is framed by this private sequence: the emulator's answers to
// queries inside it (device attributes, cursor position, colours) were sent when
// the output first came, and sent again they would reach the program as typing.
// The closing mark starts with CAN, which ends any sequence the replay left open.
const kReplayMark = 7707;
const replayStart = `\x1b]${kReplayMark};1\x07`;
const replayEnd = `\x18\x1b]${kReplayMark};0\x07`;

interface Live {
  term: Terminal;
  refit: () => void;
}

// Monospace fonts a Linux desktop has; the symbols Claude Code draws that
// they lack (⎿) come from the system's fallback fonts.
const kTerminalFonts = '"DejaVu Sans Mono", "Noto Sans Mono", "Liberation Mono", monospace';

export function TerminalView({session: s, active}: {session: Session; active: boolean}) {
  const host = useRef<HTMLDivElement>(null);
  const live = useRef<Live | null>(null);
  const id = s.id;

  useEffect(() => {
    const el = host.current!;
    const root = document.documentElement;
    const term = new Terminal({
      fontFamily: kTerminalFonts,
      fontSize: 13,
      lineHeight: 1.25,
      cursorBlink: true,
      scrollback: 10000,
      linkHandler: {activate: (_e, uri) => openLink(uri)},
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((_e, uri) => openLink(uri)));
    // Command-key presses belong to the window (its shortcuts, copy and paste).
    term.attachCustomKeyEventHandler((e) => !e.metaKey);
    term.open(el);

    let replaying = false;
    term.parser.registerOscHandler(kReplayMark, (data) => {
      replaying = data === "1";
      return true;
    });
    const feed = new OutputFeed(
      {
        reset: () => term.write(kFullReset),
        write: (bytes) => term.write(bytes),
        replay: (bytes) => {
          term.write(replayStart);
          term.write(bytes);
          term.write(replayEnd);
        },
      },
      () => calls.ptySnapshot(id),
    );
    const stopEvents = subscribeSession((e) => {
      if (e.type === "pty" && e.id === id) feed.pty(e);
      else if (e.type === "pty_reset" && e.id === id) feed.reset();
    });
    void sessionEventsReady().then(() => feed.load());

    const input = new InputPump((data) => calls.write(id, data));
    // Typing, pastes and mouse reports come from a page event; an answer to a
    // query comes while the emulator reads output, outside any event.
    const typed = term.onData((data) => {
      if (replaying && window.event === undefined) return;
      input.push(data);
    });

    const grid = new GridReport((g) => calls.resize(id, g.cols, g.rows));
    const refit = () => {
      if (el.clientWidth === 0 || el.clientHeight === 0) return;
      fit.fit();
      grid.update({cols: term.cols, rows: term.rows});
    };
    const frames = new FrameCoalescer(
      (fn) => requestAnimationFrame(fn),
      (h) => cancelAnimationFrame(h),
    );
    const sized = new ResizeObserver(() => frames.schedule(refit));
    sized.observe(el);
    // The palette follows the page's theme; the element around the grid takes its background.
    const paint = () => {
      const palette = palettes[shownTheme(root)];
      term.options.theme = palette;
      el.style.backgroundColor = palette.background ?? "";
    };
    paint();
    const themed = new MutationObserver(paint);
    themed.observe(root, {attributes: true, attributeFilter: ["data-theme"]});

    live.current = {term, refit};
    return () => {
      live.current = null;
      feed.close();
      stopEvents();
      typed.dispose();
      sized.disconnect();
      themed.disconnect();
      frames.dispose();
      term.dispose();
    };
  }, [id]);

  // Shown again (or its mode changed): fitted and focused on the next frame.
  useEffect(() => {
    if (!active) return;
    const frame = requestAnimationFrame(() => {
      const l = live.current;
      if (!l) return;
      l.refit();
      l.term.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [active, s.mode]);

  const homePrompt = homeFolderPrompt(s.prompt);
  return (
    <div className="terminal-view">
      {homePrompt && (
        <div className="terminal-prompt">
          <PromptCard sessionId={id} prompt={homePrompt} />
        </div>
      )}
      <div ref={host} className="terminal-host" />
      {s.status === "exited" && (
        <div className="terminal-exited" role="status">
          <span>{exitedText(s)}</span>
          <button type="button" onClick={() => void calls.restart(id).catch(() => undefined)}>
            Restart
          </button>
        </div>
      )}
    </div>
  );
}
