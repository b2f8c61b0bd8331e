#!/usr/bin/env node
// A scripted agent that stands in for a particular agent program (started
// under that program's name) and records what its client sends it: one JSON
// line per message in the file PROVIDER_AGENT_LOG, the first line holding
// its pid, arguments, working directory and ANTHROPIC_MODEL.
//
// Its `initialize` answer offers an authentication method. With
// PROVIDER_AGENT_REQUIRE_AUTH=1 it refuses `session/new` with the
// protocol's auth-required error until `authenticate` has been called.
// Every prompt streams a message chunk "reply to <prompt text>" and
// announces a tool call before it ends its turn; the prompt "fail" then
// fails.
import * as acp from "./sdk.mjs";
import { appendFileSync } from "node:fs";
import { stdioStream } from "./agent_io.mjs";

const log = (entry) => appendFileSync(process.env.PROVIDER_AGENT_LOG, JSON.stringify(entry) + "\n");
log({ start: { pid: process.pid, args: process.argv.slice(2), cwd: process.cwd(), model: process.env.ANTHROPIC_MODEL ?? null } });

const stream = stdioStream();
let authenticated = false;

const recorded = (method, answer) => async (ctx) => {
  log({ method, params: ctx.params });
  return answer(ctx);
};

acp
  .agent({ name: "provider-agent" })
  .onRequest("initialize", recorded("initialize", () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    authMethods: [{ id: "agent-login", name: "Log in", description: "Sign in with the agent's own account" }],
  })))
  .onRequest("authenticate", recorded("authenticate", () => {
    authenticated = true;
    return {};
  }))
  .onRequest("session/new", recorded("session/new", () => {
    if (process.env.PROVIDER_AGENT_REQUIRE_AUTH === "1" && !authenticated) {
      throw acp.RequestError.authRequired();
    }
    return { sessionId: "provider-1" };
  }))
  .onRequest("session/set_model", (p) => p, recorded("session/set_model", () => ({})))
  .onRequest("session/set_config_option", recorded("session/set_config_option", () => ({ configOptions: [] })))
  .onRequest("session/prompt", recorded("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const up = (update) => ctx.client.notify("session/update", { sessionId, update });
    await up({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: "reply to " + text } });
    await up({ sessionUpdate: "tool_call", toolCallId: "tool-" + text.length, title: "Read", kind: "read", status: "completed" });
    if (text === "fail") throw new Error("prompt refused");
    return { stopReason: "end_turn" };
  }))
  .connect(stream);
