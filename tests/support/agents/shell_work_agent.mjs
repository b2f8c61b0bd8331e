#!/usr/bin/env node
// A scripted working agent that does its work with a shell script: at every
// prompt it runs `sh SHELL_WORK_SCRIPT` in its session's working directory
// (the script's output is dropped) and answers with a one-line summary, or
// fails the prompt with the script's standard error when the script fails.
import { spawnSync } from "node:child_process";
import { say, servePrompts } from "./agent_io.mjs";

servePrompts("shell-work-agent", (n) => `s-${process.pid}-${n}`, async ({ cx, sessionId, cwd }) => {
  const run = spawnSync("sh", [process.env.SHELL_WORK_SCRIPT], {
    cwd,
    stdio: ["ignore", "ignore", "pipe"],
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`work script failed: ${run.stderr}`);
  await say(cx, sessionId, "Done.\nSUMMARY: the work script ran");
});
