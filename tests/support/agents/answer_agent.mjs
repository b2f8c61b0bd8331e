#!/usr/bin/env node
// A scripted agent that answers every prompt with the text of the file named
// by ANSWER_AGENT_FILE, read when the prompt arrives (so a test can change
// the answer between turns), streamed in two message chunks. When
// ANSWER_AGENT_LOG is set, one JSON line {"sessionId", "cwd", "text"} is
// appended to it per prompt.
import { appendFileSync, readFileSync } from "node:fs";
import { say, servePrompts } from "./agent_io.mjs";

servePrompts("answer-agent", (n) => `a-${process.pid}-${n}`, async ({ cx, sessionId, cwd, text }) => {
  if (process.env.ANSWER_AGENT_LOG) {
    appendFileSync(process.env.ANSWER_AGENT_LOG, JSON.stringify({ sessionId, cwd, text }) + "\n");
  }
  const answer = readFileSync(process.env.ANSWER_AGENT_FILE, "utf8");
  const half = Math.ceil(answer.length / 2);
  for (const part of [answer.slice(0, half), answer.slice(half)]) {
    if (part.length === 0) continue;
    await say(cx, sessionId, part);
  }
});
