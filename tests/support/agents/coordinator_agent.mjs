#!/usr/bin/env node
// A scripted agent that plays a coordinator (or any agent of a chat window)
// by replaying canned answers.
//
//   COORDINATOR_ANSWERS   a JSON file holding an array; the n-th prompt of
//                         this process gets the n-th element (the last one
//                         again once the array is used up). The file is read
//                         anew for each prompt, so a test may rewrite it
//                         between turns. An element is the answer text, or an
//                         object {"text", "delayMs", "fail", "hang", "usage"}:
//                         wait delayMs before answering; fail the prompt with
//                         the message `fail`; never answer until cancelled;
//                         report `usage` ({"used", "size"}) before answering.
//                         Without the variable every answer is "ok".
//   COORDINATOR_LOG       a file to which one JSON line is appended per event:
//                         {"event": "new", "cwd", "meta"} for session/new,
//                         {"event": "prompt", "sessionId", "text"} and
//                         {"event": "cancel", "sessionId"}.
//
// An answer is streamed as two message chunks when it is longer than one
// character.
import * as acp from "./sdk.mjs";
import { appendFileSync, readFileSync } from "node:fs";
import { pause, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const hanging = new Map();
let prompts = 0;

const log = (entry) => {
  if (process.env.COORDINATOR_LOG) appendFileSync(process.env.COORDINATOR_LOG, JSON.stringify(entry) + "\n");
};

const nextAnswer = () => {
  const file = process.env.COORDINATOR_ANSWERS;
  const index = prompts++;
  if (!file) return "ok";
  const answers = JSON.parse(readFileSync(file, "utf8"));
  if (!Array.isArray(answers) || answers.length === 0) return "";
  const answer = answers[Math.min(index, answers.length - 1)];
  return answer;
};

acp
  .agent({ name: "coordinator-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: { loadSession: false } }))
  .onRequest("session/new", async (ctx) => {
    log({ event: "new", cwd: ctx.params.cwd, meta: ctx.params._meta ?? null });
    return { sessionId: "c-" + process.pid };
  })
  .onNotification("session/cancel", async (ctx) => {
    log({ event: "cancel", sessionId: ctx.params.sessionId });
    hanging.get(ctx.params.sessionId)?.();
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    log({ event: "prompt", sessionId, text });
    let answer = nextAnswer();
    if (typeof answer === "object" && answer !== null) {
      if (answer.delayMs) await pause(answer.delayMs);
      if (answer.usage) {
        await ctx.client.notify("session/update", {
          sessionId,
          update: { sessionUpdate: "usage_update", ...answer.usage },
        });
      }
      if (answer.fail) throw new Error(answer.fail);
      if (answer.hang) {
        await new Promise((resolve) => hanging.set(sessionId, resolve));
        return { stopReason: "cancelled" };
      }
      answer = answer.text ?? "";
    }
    const chars = Array.from(answer);
    if (chars.length > 1) {
      const half = Math.floor(chars.length / 2);
      await say(ctx.client, sessionId, chars.slice(0, half).join(""));
      await say(ctx.client, sessionId, chars.slice(half).join(""));
    } else if (chars.length === 1) {
      await say(ctx.client, sessionId, answer);
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
