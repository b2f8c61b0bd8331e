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
//   "race DIR OUTSIDE N"  swaps the folder DIR (inside the working folder,
//                      holding "secret.txt") for a link to OUTSIDE and back,
//                      over and over on a thread of its own, while asking N
//                      writes of DIR/w-<i>.txt and N reads of DIR/secret.txt,
//                      many at once; reports as message text what each got
//                      ({writes: [i written…], writeErrors, reads: {content:
//                      count}, readErrors, swaps})
//   "updates"          one update of every other kind
//   "fail"             the prompt fails with an error
//   "hang"             never answers (until cancelled)
// A prompt that names none of these does nothing, or floods the number of
// chunks in SCRIPTED_AGENT_FLOOD when that is set (for clients whose prompt
// text is fixed).
// It also answers session/list (two pages), session/load (replays one
// chunk), session/set_model, session/set_config_option and session/set_mode
// (which rejects the mode "bogus").
import * as acp from "./sdk.mjs";
import { Worker } from "node:worker_threads";
import { askToWrite, defaultAndPlanModes, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const hanging = new Map();

const modes = defaultAndPlanModes();

// Swaps `dir` for a link to `outside` and back until `stop[0]` is set; its
// message is the number of swaps. A write that makes `dir` again while it is
// away leaves a folder in the way: that one is moved aside (still inside).
const swapperSource = `
const { workerData, parentPort } = require("node:worker_threads");
const fs = require("node:fs");
const { dir, outside, stop } = workerData;
const held = dir + ".held";
const link = dir + ".link";
fs.symlinkSync(outside, link);
let swaps = 0;
let aside = 0;
const put = (from, to) => {
  for (;;) {
    try {
      fs.renameSync(from, to);
      return;
    } catch (e) {
      if (e.code !== "EISDIR" && e.code !== "ENOTDIR" && e.code !== "ENOTEMPTY" && e.code !== "EEXIST") throw e;
      fs.renameSync(to, dir + ".made-" + aside++);
    }
  }
};
while (Atomics.load(stop, 0) === 0) {
  fs.renameSync(dir, held);
  put(link, dir);
  fs.renameSync(dir, link);
  put(held, dir);
  swaps++;
}
fs.unlinkSync(link);
parentPort.postMessage(swaps);
`;

const race = async (cx, sessionId, dir, outside, count) => {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const swapper = new Worker(swapperSource, { eval: true, workerData: { dir, outside, stop } });
  const swapped = new Promise((resolve, reject) => {
    swapper.on("message", resolve);
    swapper.on("error", reject);
  });
  const outcome = { writes: [], writeErrors: 0, reads: {}, readErrors: 0 };
  const ask = async (i) => {
    try {
      await cx.request("fs/write_text_file", { sessionId, path: `${dir}/w-${i}.txt`, content: `w-${i}` });
      outcome.writes.push(i);
    } catch {
      outcome.writeErrors++;
    }
    try {
      const read = await cx.request("fs/read_text_file", { sessionId, path: `${dir}/secret.txt` });
      outcome.reads[read.content] = (outcome.reads[read.content] ?? 0) + 1;
    } catch {
      outcome.readErrors++;
    }
  };
  const batch = 64;
  for (let start = 0; start < count; start += batch) {
    const asks = [];
    for (let i = start; i < Math.min(count, start + batch); i++) asks.push(ask(i));
    await Promise.all(asks);
  }
  Atomics.store(stop, 0, 1);
  outcome.swaps = await swapped;
  return outcome;
};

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
    const known = ["flood", "ask", "ask-allow-only", "files", "race", "updates", "fail", "hang"];
    if (!known.includes(cmd) && process.env.SCRIPTED_AGENT_FLOOD) [cmd, arg] = ["flood", process.env.SCRIPTED_AGENT_FLOOD];
    if (cmd === "flood") {
      for (let i = 0; i < Number(arg); i++) await say(cx, sessionId, "x");
    } else if (cmd === "ask" || cmd === "ask-allow-only") {
      const options = [{ kind: "allow_once", name: "Allow", optionId: "yes" }];
      if (cmd === "ask") options.push({ kind: "reject_once", name: "Reject", optionId: "no" });
      await say(cx, sessionId, "before");
      const answer = await askToWrite(cx, sessionId, "t1", options);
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
    } else if (cmd === "race") {
      const [, dir, outside, count] = text.split(" ");
      await say(cx, sessionId, JSON.stringify(await race(cx, sessionId, dir, outside, Number(count))));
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
