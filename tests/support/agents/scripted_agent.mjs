#!/usr/bin/env node
// A scripted agent for what the SDK's example does not do. The prompt text
// picks the behaviour:
//   "flood N"          N one-letter message chunks as fast as possible
//   "ask"              a permission request (allow_once, reject_once); the
//                      chosen outcome comes back as message text
//   "ask-allow-only"   the same with only an allow option
//   "files PATH"       writes PATH through the client, reads it back, tries
//                      a terminal; reports what happened as message text
//   "read PATH"        reads PATH through the client; reports the content
//                      or the error's code and data as message text
//   "write PATH"       writes "written" to PATH through the client; reports
//                      {} or the error's code and data as message text
//   "updates"          one update of every other kind
//   "fail"             the prompt fails with an error
//   "hang"             never answers (until cancelled)
// A prompt that names none of these does nothing, or floods the number of
// chunks in SCRIPTED_AGENT_FLOOD when that is set (for clients whose prompt
// text is fixed).
// It also answers session/list (two pages), session/load (replays one
// chunk), session/set_model, session/set_config_option and session/set_mode
// (which rejects the mode "bogus").
import * as acp from "@agentclientprotocol/sdk";
import { defaultAndPlanModes, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const hanging = new Map();

const modes = defaultAndPlanModes();

acp
  .agent({ name: "scripted-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: { loadSession: true } }))
  .onRequest("session/new", async () => ({ sessionId: "s-" + process.pid, modes }))
  .onRequest("session/set_mode", async (ctx) => {
    if (ctx.params.modeId === "bogus") throw new Error("no such mode");
    return {};
  })
  .onRequest("session/set_model", (p) => p, async (ctx) => {
    if (ctx.params.modelId === "bogus") throw new Error("unknown model");
    return {};
  })
  .onRequest("session/set_config_option", async (ctx) => ({
    configOptions: [{ id: ctx.params.configId, name: "Provider", type: "select", currentValue: ctx.params.value, options: [] }],
  }))
  .onRequest("session/list", async (ctx) => ctx.params.cursor
      ? { sessions: [{ sessionId: "old-2", cwd: ctx.params.cwd }] }
      : { sessions: [{ sessionId: "old-1", cwd: ctx.params.cwd }], nextCursor: "page-2" })
  .onRequest("session/load", async (ctx) => {
    await say(ctx.client, ctx.params.sessionId, "replayed");
    return { modes };
  })
  .onNotification("session/cancel", async (ctx) => {
    hanging.get(ctx.params.sessionId)?.();
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const cx = ctx.client;
    let [cmd, arg] = text.split(" ");
    const known = ["flood", "ask", "ask-allow-only", "files", "updates", "fail", "hang"];
    if (!known.includes(cmd) && process.env.SCRIPTED_AGENT_FLOOD) [cmd, arg] = ["flood", process.env.SCRIPTED_AGENT_FLOOD];
    if (cmd === "flood") {
      for (let i = 0; i < Number(arg); i++) await say(cx, sessionId, "x");
    } else if (cmd === "ask" || cmd === "ask-allow-only") {
      const options = [{ kind: "allow_once", name: "Allow", optionId: "yes" }];
      if (cmd === "ask") options.push({ kind: "reject_once", name: "Reject", optionId: "no" });
      await say(cx, sessionId, "before");
      const answer = await cx.request("session/request_permission", {
        sessionId,
        toolCall: { toolCallId: "t1", title: "Write", kind: "edit", status: "pending" },
        options,
      });
      await say(cx, sessionId, answer.outcome.outcome === "selected" ? "chose " + answer.outcome.optionId : "cancelled");
    } else if (cmd === "files") {
      await cx.request("fs/write_text_file", { sessionId, path: arg, content: "one\ntwo\nthree\n" });
      const read = await cx.request("fs/read_text_file", { sessionId, path: arg, line: 2, limit: 5 });
      let terminal;
      try {
        await cx.request("terminal/create", { sessionId, command: "ls" });
        terminal = "ran";
      } catch (e) {
        terminal = "refused " + e.code;
      }
      let missing;
      try {
        await cx.request("fs/read_text_file", { sessionId, path: arg + ".missing" });
        missing = "read";
      } catch (e) {
        missing = "error " + e.code;
      }
      await say(cx, sessionId, JSON.stringify({ read: read.content, terminal, missing }));
    } else if (cmd === "read") {
      let outcome;
      try {
        outcome = { content: (await cx.request("fs/read_text_file", { sessionId, path: arg })).content };
      } catch (e) {
        outcome = { code: e.code, data: e.data };
      }
      await say(cx, sessionId, JSON.stringify(outcome));
    } else if (cmd === "write") {
      let outcome;
      try {
        outcome = await cx.request("fs/write_text_file", { sessionId, path: arg, content: "written" });
      } catch (e) {
        outcome = { code: e.code, data: e.data };
      }
      await say(cx, sessionId, JSON.stringify(outcome));
    } else if (cmd === "updates") {
      const up = (update) => cx.notify("session/update", { sessionId, update });
      await up({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "thinking" } });
      await up({ sessionUpdate: "user_message_chunk", content: { type: "image", data: "", mimeType: "image/png" } });
      await up({ sessionUpdate: "plan", entries: [{ content: "step", priority: "high", status: "in_progress" }] });
      await up({ sessionUpdate: "current_mode_update", currentModeId: "plan" });
      await up({ sessionUpdate: "session_info_update", title: "A title" });
      await up({ sessionUpdate: "usage_update", used: 1200, size: 200000 });
      await up({ sessionUpdate: "tool_call_update", toolCallId: "t9", status: "failed" });
    } else if (cmd === "fail") {
      throw new Error("Model overloaded");
    } else if (cmd === "hang") {
      await new Promise((resolve) => hanging.set(sessionId, resolve));
      return { stopReason: "cancelled" };
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
