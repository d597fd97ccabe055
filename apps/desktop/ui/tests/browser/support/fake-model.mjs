// A fake Anthropic Messages API on 127.0.0.1: POST /v1/messages hands each
// request's body to `answer`, whose content blocks ("text", "tool_use") and
// stop reason come back as one message, as server-sent events when the
// request asks for a stream. It stands beside tr_test::FakeModelService
// (tests/support/fake_model.hpp) because these tests run under Node, where
// that library cannot be linked; it speaks the same Messages form.
import {accessSync, constants, writeFileSync} from "node:fs";
import {createServer} from "node:http";
import {homedir} from "node:os";
import {join} from "node:path";

function sse(message, blocks, stop, output) {
  let out = "";
  const event = (type, data) => {
    out += `event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`;
  };
  event("message_start", {message});
  blocks.forEach((b, index) => {
    if (b.type === "text") {
      event("content_block_start", {index, content_block: {type: "text", text: ""}});
      event("content_block_delta", {index, delta: {type: "text_delta", text: b.text}});
    } else {
      event("content_block_start", {index, content_block: {type: "tool_use", id: b.id, name: b.name, input: {}}});
      event("content_block_delta", {index, delta: {type: "input_json_delta", partial_json: JSON.stringify(b.input)}});
    }
    event("content_block_stop", {index});
  });
  event("message_delta", {delta: {stop_reason: stop, stop_sequence: null}, usage: {output_tokens: output}});
  event("message_stop", {});
  return out;
}

// `answer(body)` returns {blocks, stop_reason?, usage?}; it may be async.
export async function fakeModel(answer) {
  const requests = [];
  const server = createServer((req, res) => {
    if (req.method !== "POST" || !req.url.startsWith("/v1/messages")) {
      res.writeHead(404).end();
      return;
    }
    let text = "";
    req.on("data", (d) => (text += d));
    req.on("end", async () => {
      let body = {};
      try {
        body = JSON.parse(text);
      } catch {}
      requests.push(body);
      const reply = await answer(body);
      const stop = reply.stop_reason ?? "end_turn";
      const usage = reply.usage ?? {input_tokens: 1, output_tokens: 5};
      const message = {
        id: reply.id ?? "msg_fake",
        type: "message",
        role: "assistant",
        model: body.model ?? "claude-test",
        stop_reason: null,
        stop_sequence: null,
        content: [],
        usage,
      };
      if (!body.stream) {
        res.writeHead(200, {"content-type": "application/json"});
        res.end(JSON.stringify({...message, content: reply.blocks, stop_reason: stop}));
        return;
      }
      res.writeHead(200, {"content-type": "text/event-stream"});
      res.end(sse(message, reply.blocks, stop, usage.output_tokens ?? 0));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const {port} = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

// The native Claude Code program that the bootstrap keeps in the user's cache
// folder (the run script passes it on as TR_AGENT_CACHE), or null when it is
// not installed.
export function claudeCodeProgram() {
  const cache = process.env.TR_AGENT_CACHE ?? (process.env.XDG_CACHE_HOME || join(homedir(), ".cache"));
  const path = join(cache, "tallowreach-agents", "claude-code", "node_modules", "@anthropic-ai", "claude-code-linux-x64", "claude");
  try {
    accessSync(path, constants.X_OK);
    return path;
  } catch {
    return null;
  }
}

// A user in `home` who has been through Claude Code's first start, approved
// `key` and trusts the folder `work`.
export function claudeUser(home, key, work) {
  writeFileSync(
    join(home, ".claude.json"),
    JSON.stringify({
      hasCompletedOnboarding: true,
      customApiKeyResponses: {approved: [key.slice(-20)], rejected: []},
      projects: {[work]: {hasTrustDialogAccepted: true}},
    }),
  );
}
