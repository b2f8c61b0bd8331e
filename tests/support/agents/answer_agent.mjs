#!/usr/bin/env node
// A scripted agent that answers every prompt with the text of the file named
// by ANSWER_AGENT_FILE, read when the prompt arrives (so a test can change
// the answer between turns), streamed in two message chunks. When
// ANSWER_AGENT_LOG is set, one JSON line {"sessionId", "cwd", "text"} is
// appended to it per prompt.
import * as acp from "./sdk.mjs";
import { appendFileSync, readFileSync } from "node:fs";
import { say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const cwds = new Map();

acp
  .agent({ name: "answer-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async (ctx) => {
    const sessionId = `a-${process.pid}-${cwds.size}`;
    cwds.set(sessionId, ctx.params.cwd);
    return { sessionId };
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    if (process.env.ANSWER_AGENT_LOG) {
      appendFileSync(
        process.env.ANSWER_AGENT_LOG,
        JSON.stringify({ sessionId, cwd: cwds.get(sessionId), text }) + "\n",
      );
    }
    const answer = readFileSync(process.env.ANSWER_AGENT_FILE, "utf8");
    const half = Math.ceil(answer.length / 2);
    for (const part of [answer.slice(0, half), answer.slice(half)]) {
      if (part.length === 0) continue;
      await say(ctx.client, sessionId, part);
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
