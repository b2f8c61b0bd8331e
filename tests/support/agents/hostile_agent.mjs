#!/usr/bin/env node
// A scripted agent that misbehaves after its start, for the limits of the
// requests a session sends it later. It offers the modes "default" and
// "plan" (in "default"); "session/set_mode" is never answered, nor is
// "session/set_model". Its pid goes to HOSTILE_PIDS when that is set.
// The prompt text picks the rest:
//   "giant-stderr MB"   writes MB MiB to standard error with no line end,
//                       then answers "said"
//   "giant-update MB"   one message chunk of MB MiB (a notification line past
//                       the line limit), then the chunk "after" and answers
//   anything else       answers at once with "ok"
import * as acp from "./sdk.mjs";
import { appendFileSync } from "node:fs";
import { defaultAndPlanModes, say, stdioStream } from "./agent_io.mjs";

if (process.env.HOSTILE_PIDS) appendFileSync(process.env.HOSTILE_PIDS, `${process.pid}\n`);
const stream = stdioStream();

acp
  .agent({ name: "hostile-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async () => ({ sessionId: "h-" + process.pid, modes: defaultAndPlanModes() }))
  .onRequest("session/set_mode", async () => new Promise(() => {}))
  .onRequest("session/set_model", (p) => p, async () => new Promise(() => {}))
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const [cmd, arg] = text.split(" ");
    if (cmd === "giant-stderr") {
      const piece = "e".repeat(1024 * 1024);
      for (let i = 0; i < Number(arg); i++) {
        await new Promise((resolve) => process.stderr.write(piece, resolve));
      }
      await say(ctx.client, sessionId, "said");
    } else if (cmd === "giant-update") {
      await say(ctx.client, sessionId, "u".repeat(Number(arg) * 1024 * 1024));
      await say(ctx.client, sessionId, "after");
    } else {
      await say(ctx.client, sessionId, "ok");
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
