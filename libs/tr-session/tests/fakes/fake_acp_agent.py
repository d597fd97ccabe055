#!/usr/bin/env python3
"""A fake Agent Client Protocol agent: JSON-RPC 2.0, one message per line on stdin/stdout.

Every line it receives is appended verbatim to the file named by FAKE_ACP_LOG (when set).

Without a script it answers "initialize", "session/new", "session/load" and
"session/prompt" (one agent_message_chunk "fake reply", then stopReason "end_turn"),
answers "session/cancel" by ending the running prompt with stopReason "cancelled", and
answers other requests with -32601.

FAKE_ACP_SCRIPT names a file of JSON lines. A line {"config": {...}} sets
"loadSession" (bool) and "sessionId" (text). The other lines form handlers: a line with
"on" (a method name) starts a handler that takes the next received message of that
method (instead of the default answer); the lines after it, up to the next "on", are its
actions, run in order:

  {"on": M, "reply": R}           answer the message at once with result R
  {"on": M, "error": E}           answer at once with error object E
  {"on": M, "noreply": true}      no default answer: only a "reply" or "error" action answers
  {"update": U}                   session/update notification with update U
  {"send": X}                     write the JSON value X as one line
  {"raw": "text"}                 write the text and a line feed
  {"raw_hex": "ff0a"}             write these bytes
  {"request": M, "params": P, "id": I}
                                  send a request (id I, else a counter from 0) and wait
                                  for its answer
  {"reply": R} / {"error": E}     answer the handler's message now
  {"wait_cancel": true}           read messages until session/cancel arrives
  {"stderr": "text", "repeat": N, "newline": true}
                                  write to standard error
  {"stderr_hex": "ff0a"}          write these bytes to standard error
  {"sleep": seconds}              wait, reading nothing
  {"exit": code}                  end the process at once
  {"hang": true}                  read messages for ever, answering nothing

A handler whose actions end without answering a request answers it the default way.
"sessionId" is added to the params of updates and requests when missing.
"""

import json
import os
import sys
import time

out = sys.stdout.buffer
log = open(os.environ["FAKE_ACP_LOG"], "ab") if os.environ.get("FAKE_ACP_LOG") else None
config = {"loadSession": False, "sessionId": "fake-1"}
handlers = []  # [(trigger step, [actions])]
next_id = 0
replies = {}  # id -> answer message, for requests this agent sent
prompt = {"id": None, "answered": True}  # the running session/prompt


def load_script():
    path = os.environ.get("FAKE_ACP_SCRIPT")
    if not path:
        return
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            step = json.loads(line)
            if "config" in step:
                config.update(step["config"])
            elif "on" in step:
                handlers.append((step, []))
            elif handlers:
                handlers[-1][1].append(step)
            else:
                raise SystemExit("fake_acp_agent: an action before any handler: " + line)


def write(message):
    out.write(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\n")
    out.flush()


def answer(msg_id, result=None, error=None):
    if error is not None:
        write({"jsonrpc": "2.0", "id": msg_id, "error": error})
    else:
        write({"jsonrpc": "2.0", "id": msg_id, "result": result})


def with_session(params):
    if isinstance(params, dict) and "sessionId" not in params:
        params = dict(params, sessionId=config["sessionId"])
    return params


def read_message():
    """The next received JSON message; None at the end of input. Lines that do not read are skipped."""
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        if log:
            log.write(line if line.endswith(b"\n") else line + b"\n")
            log.flush()
        try:
            return json.loads(line.decode("utf-8"))
        except ValueError:
            continue


def default_answer(msg):
    method = msg.get("method")
    msg_id = msg.get("id")
    if method == "initialize":
        answer(msg_id, {"protocolVersion": 1, "agentCapabilities": {"loadSession": bool(config["loadSession"])},
                        "authMethods": []})
    elif method == "session/new":
        answer(msg_id, {"sessionId": config["sessionId"]})
    elif method == "session/load":
        answer(msg_id, {})
    elif method == "session/prompt":
        write({"jsonrpc": "2.0", "method": "session/update",
               "params": {"sessionId": config["sessionId"],
                          "update": {"sessionUpdate": "agent_message_chunk",
                                     "content": {"type": "text", "text": "fake reply"}}}})
        answer(msg_id, {"stopReason": "end_turn"})
    elif method == "session/cancel":
        cancel_prompt()
    elif msg_id is not None:
        answer(msg_id, error={"code": -32601, "message": "Method not found: " + str(method)})


def cancel_prompt():
    if not prompt["answered"]:
        prompt["answered"] = True
        answer(prompt["id"], {"stopReason": "cancelled"})


def handle(msg):
    """Replies go to `replies`; the first handler waiting for this method takes the message."""
    if "method" not in msg:
        if "id" in msg:
            replies[json.dumps(msg["id"])] = msg
        return
    for i, (trigger, actions) in enumerate(handlers):
        if trigger["on"] == msg["method"]:
            del handlers[i]
            run_handler(trigger, actions, msg)
            return
    default_answer(msg)


def pump(until):
    """Handles received messages until `until(msg)` is true for one (that one is not handled)."""
    while True:
        msg = read_message()
        if msg is None:
            sys.exit(0)
        if not isinstance(msg, dict):
            continue
        if until(msg):
            return msg
        handle(msg)


def run_handler(trigger, actions, msg):
    msg_id = msg.get("id")
    state = {"answered": msg_id is None}
    is_prompt = msg.get("method") == "session/prompt"
    if is_prompt:
        prompt["id"], prompt["answered"] = msg_id, False

    def respond(result=None, error=None):
        if is_prompt:
            if prompt["answered"]:
                return
            prompt["answered"] = True
        if not state["answered"]:
            state["answered"] = True
            answer(msg_id, result, error)

    if "reply" in trigger:
        respond(trigger["reply"])
    elif "error" in trigger:
        respond(error=trigger["error"])
    for step in actions:
        run_action(step, respond)
    if is_prompt and prompt["answered"]:
        state["answered"] = True
    if not state["answered"] and not trigger.get("noreply"):
        if is_prompt:
            respond({"stopReason": "end_turn"})
        else:
            state["answered"] = True
            default_answer(msg)


def run_action(step, respond):
    global next_id
    if "update" in step:
        write({"jsonrpc": "2.0", "method": "session/update",
               "params": {"sessionId": config["sessionId"], "update": step["update"]}})
    elif "send" in step:
        write(step["send"])
    elif "raw" in step:
        out.write(step["raw"].encode("utf-8") + b"\n")
        out.flush()
    elif "raw_hex" in step:
        out.write(bytes.fromhex(step["raw_hex"]))
        out.flush()
    elif "request" in step:
        if "id" in step:
            req_id = step["id"]
        else:
            req_id = next_id
            next_id += 1
        write({"jsonrpc": "2.0", "id": req_id, "method": step["request"],
               "params": with_session(step.get("params", {}))})
        key = json.dumps(req_id)
        if key not in replies:
            pump(lambda m: "method" not in m and json.dumps(m.get("id")) == key)
    elif "reply" in step:
        respond(step["reply"])
    elif "error" in step:
        respond(error=step["error"])
    elif "wait_cancel" in step:
        pump(lambda m: m.get("method") == "session/cancel")
        cancel_prompt()
    elif "stderr" in step:
        text = step["stderr"] * int(step.get("repeat", 1))
        if step.get("newline", True):
            text += "\n"
        sys.stderr.buffer.write(text.encode("utf-8"))
        sys.stderr.buffer.flush()
    elif "stderr_hex" in step:
        sys.stderr.buffer.write(bytes.fromhex(step["stderr_hex"]))
        sys.stderr.buffer.flush()
    elif "sleep" in step:
        time.sleep(float(step["sleep"]))
    elif "exit" in step:
        out.flush()
        os._exit(int(step["exit"]))
    elif "hang" in step:
        pump(lambda m: False)
    else:
        raise SystemExit("fake_acp_agent: unknown action: " + json.dumps(step))


def main():
    load_script()
    pump(lambda m: False)


if __name__ == "__main__":
    main()
