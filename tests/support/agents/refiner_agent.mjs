#!/usr/bin/env node
// A scripted agent for the prompt refiner: every prompt is answered with
// the text of REFINER_ANSWER (default: a JSON object inside a markdown
// fence), streamed in a few message chunks. The prompt's text, exactly as
// received, is written to the file named by REFINER_PROMPT_LOG when set, and
// the session's system prompt (from the `_meta` of `session/new`, if any) to
// REFINER_SESSION_LOG. REFINER_USAGE (a JSON object {"used", "size"}) is
// reported as the session's usage before the answer.
import * as acp from "./sdk.mjs";
import { writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";

const answer =
  process.env.REFINER_ANSWER ??
  'Here you go:\n```json\n{"description": "Reviews code", "system_prompt": "You review code."}\n```';

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
const stream = acp.ndJsonStream(input, output);

acp
  .agent({ name: "refiner-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async (ctx) => {
    if (process.env.REFINER_SESSION_LOG) {
      writeFileSync(process.env.REFINER_SESSION_LOG, JSON.stringify(ctx.params));
    }
    return { sessionId: "refiner-1" };
  })
  .onRequest("session/prompt", async (ctx) => {
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    if (process.env.REFINER_PROMPT_LOG) writeFileSync(process.env.REFINER_PROMPT_LOG, text);
    if (process.env.REFINER_USAGE) {
      await ctx.client.notify("session/update", {
        sessionId: ctx.params.sessionId,
        update: { sessionUpdate: "usage_update", ...JSON.parse(process.env.REFINER_USAGE) },
      });
    }
    const third = Math.ceil(answer.length / 3);
    for (let at = 0; at < answer.length; at += third) {
      await ctx.client.notify("session/update", {
        sessionId: ctx.params.sessionId,
        update: {
          sessionUpdate: "agent_message_chunk",
          content: { type: "text", text: answer.slice(at, at + third) },
        },
      });
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
