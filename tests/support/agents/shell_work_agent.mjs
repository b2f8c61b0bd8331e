#!/usr/bin/env node
// A scripted working agent that does its work with a shell script: at every
// prompt it runs `sh SHELL_WORK_SCRIPT` in its session's working directory
// (the script's output is dropped) and answers with a one-line summary, or
// fails the prompt with the script's standard error when the script fails.
import * as acp from "./sdk.mjs";
import { spawnSync } from "node:child_process";
import { say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const cwds = new Map();

acp
  .agent({ name: "shell-work-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async (ctx) => {
    const sessionId = `s-${process.pid}-${cwds.size}`;
    cwds.set(sessionId, ctx.params.cwd);
    return { sessionId };
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const run = spawnSync("sh", [process.env.SHELL_WORK_SCRIPT], {
      cwd: cwds.get(sessionId),
      stdio: ["ignore", "ignore", "pipe"],
      encoding: "utf8",
    });
    if (run.status !== 0) throw new Error(`work script failed: ${run.stderr}`);
    await say(ctx.client, sessionId, "Done.\nSUMMARY: the work script ran");
    return { stopReason: "end_turn" };
  })
  .connect(stream);
