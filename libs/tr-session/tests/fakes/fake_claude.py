#!/usr/bin/env python3
"""A stand-in for Claude Code in streamed-JSON chat mode, for tests.

It plays the script named by FAKE_CLAUDE_SCRIPT: one JSON object per line, run in order.
It logs to the file named by FAKE_CLAUDE_LOG (when set) first one JSON line
{"argv": [arguments after the program name], "cwd": folder} and then every line it reads
on standard input, byte for byte, each followed by a line feed, as soon as it arrives.

Steps:
  {"emit": VALUE}             print VALUE as one compact JSON line on standard output
  {"raw": "TEXT"}             print TEXT and a line feed as they are (for broken lines)
  {"bytes": "HEX"}            write these bytes to standard output, nothing added
  {"stderr": "TEXT"}          print TEXT and a line feed on standard error
  {"wait": {MATCH}}           read standard input until a line matches; every key of MATCH
                              is optional: "type" is the line's "type", "subtype" is the
                              "subtype" of its "request" or "response" object (or its own).
                              {"wait": {}} takes the next line whatever it holds.
                              At the end of the input the fake exits with code 0.
  {"sleep_ms": N}             pause
  {"exit": CODE}              exit with this code
  {"signal": "KILL"}          end by this signal (a name without "SIG", or a number)
  {"init": {FIELDS}}          the system init line, with FIELDS added
  {"reply": "TEXT"}           an assistant line with one text block and then a result line
                              (usage, duration, no denials); {"reply": "TEXT", "result":
                              {FIELDS}} adds FIELDS to the result line
  {"ask": {FIELDS}}           a can_use_tool control_request; FIELDS "request_id",
                              "tool_name", "input", "tool_use_id", "description" and
                              "permission_suggestions" override the defaults ("description":
                              null leaves it out)
  {"tool": {FIELDS}}          an assistant line calling a tool and the user line with its
                              result: FIELDS "id", "name", "input", "output", "is_error"

Claude Code prints the init line again at the start of every turn (after each message it
reads), and answers an interrupt request with
  {"type":"control_response","response":{"subtype":"success","request_id":ID,
   "response":{"still_queued":[]}}}
which a script writes as
  {"wait": {"subtype": "interrupt"}}
  {"emit": {"type": "control_response", "response": {"subtype": "success",
            "request_id": "$last.request_id", "response": {"still_queued": []}}}}

Inside emitted values a string "$last.a.b" stands for that member of the last line read
(for example "$last.request_id" to answer an interrupt request), "$arg.--flag" for the
argument after --flag, and "$session" for the id of --session-id or --resume.
When the script ends the fake goes on reading (and logging) standard input until it ends,
like Claude Code does, then exits with code 0.

Started with "-p --model haiku" first (a one-shot question, as for a tab's title) it plays no script: it
appends {"argv": [...]} to the file named by FAKE_CLAUDE_TITLE_LOG (when set), then prints
FAKE_CLAUDE_TITLE and exits with code 0, or exits with code 1 when that is not set.
"""

import json
import os
import queue
import signal
import sys
import threading
import time
import traceback

ARGS = sys.argv[1:]
LOG = os.environ.get("FAKE_CLAUDE_LOG")
log_lock = threading.Lock()
lines = queue.Queue()
last = {}


def log_bytes(data):
    if not LOG:
        return
    with log_lock, open(LOG, "ab") as f:
        f.write(data)


def arg(flag):
    for i, a in enumerate(ARGS[:-1]):
        if a == flag:
            return ARGS[i + 1]
    return None


def session_id():
    return arg("--session-id") or arg("--resume") or "00000000-0000-4000-8000-000000000000"


def member(value, path):
    for key in path:
        if isinstance(value, dict):
            value = value.get(key)
        elif isinstance(value, list) and key.isdigit() and int(key) < len(value):
            value = value[int(key)]
        else:
            return None
    return value


def fill(value):
    if isinstance(value, str):
        if value.startswith("$last."):
            return member(last, value[len("$last."):].split("."))
        if value.startswith("$arg."):
            return arg(value[len("$arg."):])
        if value == "$session":
            return session_id()
        return value
    if isinstance(value, list):
        return [fill(v) for v in value]
    if isinstance(value, dict):
        return {k: fill(v) for k, v in value.items()}
    return value


def out(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def emit(value):
    out(json.dumps(fill(value), separators=(",", ":"), ensure_ascii=False).encode() + b"\n")


def read_input():
    # Reads on its own thread so every line is logged when it arrives, also while the
    # script sleeps or has ended.
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            lines.put(None)
            return
        log_bytes(line if line.endswith(b"\n") else line + b"\n")
        lines.put(line.rstrip(b"\n"))


def matches(value, match):
    if not isinstance(value, dict):
        return not match
    if "type" in match and value.get("type") != match["type"]:
        return False
    if "subtype" in match:
        inner = value.get("request") or value.get("response") or value
        if not isinstance(inner, dict) or inner.get("subtype") != match["subtype"]:
            return False
    return True


def wait(match):
    global last
    while True:
        line = lines.get()
        if line is None:
            os._exit(0)
        try:
            value = json.loads(line)
        except ValueError:
            value = None
        if matches(value, match):
            last = value if isinstance(value, dict) else {}
            return


def init_line(fields):
    value = {
        "type": "system",
        "subtype": "init",
        "cwd": os.getcwd(),
        "session_id": session_id(),
        "tools": ["Bash", "Edit", "Read", "Write"],
        "mcp_servers": [],
        "model": arg("--model") or "claude-sonnet-4-5",
        "permissionMode": arg("--permission-mode") or "default",
        "slash_commands": [],
        "apiKeySource": "ANTHROPIC_API_KEY",
        "claude_code_version": "2.1.328",
        "output_style": "default",
        "agents": [],
        "skills": [],
        "plugins": [],
        "uuid": "6a1f0c51-8a38-4c3c-9e0e-000000000001",
    }
    value.update(fields)
    return value


def reply_lines(text, result_fields):
    assistant = {
        "type": "assistant",
        "message": {
            "id": "msg_fake",
            "type": "message",
            "role": "assistant",
            "model": "claude-sonnet-4-5",
            "content": [{"type": "text", "text": text}],
            "stop_reason": None,
            "stop_sequence": None,
            "usage": {"input_tokens": 12, "output_tokens": 5},
        },
        "parent_tool_use_id": None,
        "session_id": session_id(),
        "uuid": "6a1f0c51-8a38-4c3c-9e0e-000000000002",
    }
    result = {
        "type": "result",
        "subtype": "success",
        "is_error": False,
        "duration_ms": 1234,
        "duration_api_ms": 1000,
        "num_turns": 1,
        "result": text,
        "stop_reason": "end_turn",
        "session_id": session_id(),
        "total_cost_usd": 0.001,
        "usage": {
            "input_tokens": 12,
            "cache_creation_input_tokens": 100,
            "cache_read_input_tokens": 3000,
            "output_tokens": 5,
        },
        "modelUsage": {},
        "permission_denials": [],
        "uuid": "6a1f0c51-8a38-4c3c-9e0e-000000000003",
    }
    result.update(result_fields)
    return [assistant, result]


def ask_line(fields):
    tool = fields.get("tool_name", "Bash")
    request = {
        "subtype": "can_use_tool",
        "tool_name": tool,
        "display_name": tool,
        "input": fields.get("input", {"command": "ls", "description": "List files"}),
        "description": fields.get("description", "List files"),
        "permission_suggestions": fields.get(
            "permission_suggestions",
            [{"type": "addRules", "rules": [{"toolName": tool, "ruleContent": "ls"}], "behavior": "allow",
              "destination": "localSettings"}]),
        "tool_use_id": fields.get("tool_use_id", "toolu_fake_1"),
    }
    if fields.get("description", "") is None:
        del request["description"]
    return {"type": "control_request", "request_id": fields.get("request_id", "req_fake_1"), "request": request}


def tool_lines(fields):
    tool_id = fields.get("id", "toolu_fake_1")
    use = {
        "type": "assistant",
        "message": {
            "id": "msg_fake",
            "type": "message",
            "role": "assistant",
            "model": "claude-sonnet-4-5",
            "content": [{"type": "tool_use", "id": tool_id, "name": fields.get("name", "Bash"),
                         "input": fields.get("input", {"command": "ls"})}],
            "stop_reason": None,
            "stop_sequence": None,
            "usage": {"input_tokens": 12, "output_tokens": 5},
        },
        "parent_tool_use_id": None,
        "session_id": session_id(),
        "uuid": "6a1f0c51-8a38-4c3c-9e0e-000000000004",
    }
    result = {
        "type": "user",
        "message": {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                 "content": fields.get("output", ""),
                                                 "is_error": fields.get("is_error", False)}]},
        "parent_tool_use_id": None,
        "session_id": session_id(),
        "uuid": "6a1f0c51-8a38-4c3c-9e0e-000000000005",
    }
    return [use, result]


def run(step):
    if "emit" in step:
        emit(step["emit"])
    elif "raw" in step:
        out(step["raw"].encode() + b"\n")
    elif "bytes" in step:
        out(bytes.fromhex(step["bytes"]))
    elif "stderr" in step:
        sys.stderr.buffer.write(step["stderr"].encode() + b"\n")
        sys.stderr.buffer.flush()
    elif "wait" in step:
        wait(step["wait"])
    elif "sleep_ms" in step:
        time.sleep(step["sleep_ms"] / 1000)
    elif "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    elif "signal" in step:
        sig = step["signal"]
        number = sig if isinstance(sig, int) else getattr(signal, "SIG" + sig)
        sys.stdout.flush()
        if number not in (signal.SIGKILL, signal.SIGSTOP):
            signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
        time.sleep(10)
    elif "init" in step:
        emit(init_line(step["init"]))
    elif "reply" in step:
        for line in reply_lines(step["reply"], step.get("result", {})):
            emit(line)
    elif "ask" in step:
        emit(ask_line(step["ask"]))
    elif "tool" in step:
        for line in tool_lines(step["tool"]):
            emit(line)
    else:
        raise ValueError("fake claude: unknown step " + json.dumps(step))


def title_run():
    title_log = os.environ.get("FAKE_CLAUDE_TITLE_LOG")
    if title_log:
        with open(title_log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": ARGS}, separators=(",", ":")) + "\n")
    title = os.environ.get("FAKE_CLAUDE_TITLE")
    if title is None:
        os._exit(1)
    sys.stdout.write(title + "\n")
    sys.stdout.flush()
    os._exit(0)


def main():
    if ARGS[:3] == ["-p", "--model", "haiku"]:
        title_run()
    log_bytes(json.dumps({"argv": ARGS, "cwd": os.getcwd()}, separators=(",", ":")).encode() + b"\n")
    threading.Thread(target=read_input, daemon=True).start()
    script = os.environ.get("FAKE_CLAUDE_SCRIPT")
    if script:
        with open(script, encoding="utf-8") as f:
            for text in f:
                if text.strip():
                    run(json.loads(text))
    while lines.get() is not None:
        pass
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    # Ends with os._exit: the reader thread may hold standard input, which a normal
    # interpreter shutdown would wait for.
    try:
        main()
    except BrokenPipeError:
        os._exit(1)
    except Exception:  # a broken script: say why on standard error
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(2)
