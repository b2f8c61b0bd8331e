#!/usr/bin/env node
// A scripted agent that misbehaves the way real agents do.
// It says "stubborn agent started" on its standard error first.
//   STUBBORN_PIDS      a file to which this process appends its pid at start
//   STUBBORN_INIT      "hang": never answers initialize (as if waiting for a
//                      login)
// The prompt text picks the turn's behaviour:
//   "ignore"           says "waiting", then never answers, cancel or not
//   "tool PIDFILE"     starts a long-running tool (`sleep 1001`) of its own,
//                      writes the tool's pid to PIDFILE, answers
//   "detached-tool PIDFILE"  the same, the tool in a session of its own
//                      (node's `detached`), as agents start tools they
//                      mean to kill with their whole group
//   "scatter FILE"     starts tools that leave its group and outlive their
//                      starters: a tool in a session of its own that
//                      leaves a background job, orphans in sessions of
//                      their own (setsid, a double fork), a detached one,
//                      and a loop that starts one in a session of its own
//                      every 0.2 s for as long as it runs; writes FILE once
//                      they run, answers
//   "exit"             says "bye" and exits in the middle of the turn
//   anything else      answers at once
import * as acp from "./sdk.mjs";
import { spawn } from "node:child_process";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { say, stdioStream } from "./agent_io.mjs";

process.stderr.write("stubborn agent started\n");
if (process.env.STUBBORN_PIDS) appendFileSync(process.env.STUBBORN_PIDS, `${process.pid}\n`);
const stream = stdioStream();

acp
  .agent({ name: "stubborn-agent" })
  .onRequest("initialize", async () => {
    if (process.env.STUBBORN_INIT === "hang") await new Promise(() => {});
    return { protocolVersion: 1, agentCapabilities: {} };
  })
  .onRequest("session/new", async () => ({ sessionId: "b-" + process.pid }))
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const cx = ctx.client;
    const [cmd, arg] = [text.split(" ")[0], text.slice(text.indexOf(" ") + 1)];
    if (cmd === "ignore") {
      await say(cx, sessionId, "waiting");
      await new Promise(() => {});
    } else if (cmd === "tool" || cmd === "detached-tool") {
      const detached = cmd === "detached-tool";
      const tool = spawn("sleep", ["1001"], { stdio: "ignore", detached });
      if (detached) tool.unref();
      writeFileSync(arg, String(tool.pid));
    } else if (cmd === "scatter") {
      const script =
        "setsid sleep 1031 &\n" +
        "(setsid sleep 1032 &)\n" +
        "setsid sh -c 'sleep 1033 & exec sleep 1034' &\n" +
        "while :; do setsid sleep 1036 & sleep 0.2; done &\n" +
        'echo started > "$1"\n' +
        "wait\n";
      spawn("sh", ["-c", script, "scatter", arg], { stdio: "ignore" });
      spawn("sleep", ["1035"], { stdio: "ignore", detached: true }).unref();
      while (!existsSync(arg)) await new Promise((resolve) => setTimeout(resolve, 20));
    } else if (cmd === "exit") {
      await say(cx, sessionId, "bye");
      process.exit(5);
    }
    return { stopReason: "end_turn" };
  })
  .onNotification("session/cancel", async () => {})
  .connect(stream);
