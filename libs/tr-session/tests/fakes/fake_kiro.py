#!/usr/bin/env python3
"""A stand-in for Kiro's command-line program `kiro-cli`, for tests.

It keeps its sessions where Kiro does: ~/.kiro/sessions/<group>/<session id>/ with
"session.json" ({"sessionId", "cwd", "title", "lastModifiedAt"}) and "messages.jsonl"
(one {"payload": {"type": "user", "content": ...}} line per prompt). The group is the
working folder with "/" written as "_".

  kiro-cli chat [options]       starts a session (or takes up the one of --resume-id) and saves
                                it, or only at its first prompt when FAKE_KIRO_SAVE_ON_PROMPT is
                                set; appends "<session id> <arguments>" to
                                $TR_TEST_RECORD/kiro-chat.log, prints "kiro ready" and saves each
                                line it reads as a prompt
  kiro-cli chat --list-sessions -f json
                                appends a line to $TR_TEST_RECORD/kiro-list.log, waits while the
                                file FAKE_KIRO_GATE names is missing (when set), and prints the
                                working folder's sessions as one group: [{"sessions": [{"sessionId",
                                "updatedAt"}]}]; an empty list for the first FAKE_KIRO_SHOW_AFTER - 1
                                listings (default 1)
"""
import datetime
import json
import os
import sys
import time
import uuid

HOME = os.environ["HOME"]
SESSIONS = os.path.join(HOME, ".kiro", "sessions")
RECORD = os.environ["TR_TEST_RECORD"]


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def folder_of(session_id):
    group = os.getcwd().replace("/", "_")
    return os.path.join(SESSIONS, group, session_id)


def save(session_id, prompt=None):
    folder = folder_of(session_id)
    os.makedirs(folder, exist_ok=True)
    info = {"sessionId": session_id, "cwd": os.getcwd(), "title": "New Session", "lastModifiedAt": now()}
    with open(os.path.join(folder, "session.json"), "w") as f:
        json.dump(info, f)
    with open(os.path.join(folder, "messages.jsonl"), "a") as f:
        if prompt is not None:
            f.write(json.dumps({"payload": {"type": "user", "content": prompt}}) + "\n")


def list_sessions():
    log = os.path.join(RECORD, "kiro-list.log")
    with open(log, "a") as f:
        f.write("list\n")
    with open(log) as f:
        count = len(f.readlines())
    gate = os.environ.get("FAKE_KIRO_GATE")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)
    sessions = []
    if count >= int(os.environ.get("FAKE_KIRO_SHOW_AFTER", "1")) and os.path.isdir(SESSIONS):
        for group in sorted(os.listdir(SESSIONS)):
            for sid in sorted(os.listdir(os.path.join(SESSIONS, group))):
                try:
                    with open(os.path.join(SESSIONS, group, sid, "session.json")) as f:
                        info = json.load(f)
                except (OSError, ValueError):
                    continue
                if info.get("cwd") == os.getcwd():
                    sessions.append({"sessionId": sid, "updatedAt": info["lastModifiedAt"]})
    print(json.dumps([{"sessions": sessions}]))


def chat(args):
    session_id = None
    if "--resume-id" in args:
        session_id = args[args.index("--resume-id") + 1]
    else:
        session_id = str(uuid.uuid4())
    if not os.environ.get("FAKE_KIRO_SAVE_ON_PROMPT"):
        save(session_id)
    with open(os.path.join(RECORD, "kiro-chat.log"), "a") as f:
        f.write(session_id + " " + " ".join(args) + "\n")
    print("kiro ready", flush=True)
    for line in sys.stdin:
        save(session_id, line.strip())


def main():
    args = sys.argv[1:]
    if args[:4] == ["chat", "--list-sessions", "-f", "json"]:
        list_sessions()
    elif args[:1] == ["chat"]:
        chat(args[1:])
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
