#!/usr/bin/env node
// A scripted working agent: at every prompt it appends a line to work.txt
// in its session's working directory and commits it there with git, then
// answers with a one-line summary. Settings from the environment:
//   WORK_AGENT_NAME    the name it signs its line, commit and summary with
//   WORK_AGENT_REPLY   answer with this text instead of the usual summary
//   WORK_AGENT_LOG     a file to which one JSON line is appended per
//                      prompt: {"name", "sessionId", "cwd", "text"}
//   WORK_AGENT_WAIT    a path: before working, create PATH.seen and wait
//                      until PATH exists
//   WORK_AGENT_TOUCH   a path to create once the commit is made
//   WORK_AGENT_CRASH   "1": exit in the middle of the prompt
import * as acp from "@agentclientprotocol/sdk";
import { execFileSync } from "node:child_process";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const name = process.env.WORK_AGENT_NAME ?? "agent";
const cwds = new Map();

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const say = (cx, sessionId, text) =>
  cx.notify("session/update", {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
const git = (cwd, ...args) =>
  execFileSync("git", ["-c", "user.name=Work Agent", "-c", "user.email=agent@example.invalid", ...args], {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
  });

acp
  .agent({ name: "work-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async (ctx) => {
    const sessionId = `w-${name}-${process.pid}`;
    cwds.set(sessionId, ctx.params.cwd);
    return { sessionId };
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const cwd = cwds.get(sessionId);
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    if (process.env.WORK_AGENT_LOG) {
      appendFileSync(process.env.WORK_AGENT_LOG, JSON.stringify({ name, sessionId, cwd, text }) + "\n");
    }
    const wait = process.env.WORK_AGENT_WAIT;
    if (wait) {
      writeFileSync(wait + ".seen", "");
      while (!existsSync(wait)) await pause(10);
    }
    if (process.env.WORK_AGENT_CRASH === "1") {
      await say(ctx.client, sessionId, "about to fall over");
      process.exit(3);
    }
    appendFileSync(join(cwd, "work.txt"), `${name} was here\n`);
    git(cwd, "add", "-A");
    git(cwd, "commit", "-q", "-m", `${name}: edit work.txt`);
    if (process.env.WORK_AGENT_TOUCH) writeFileSync(process.env.WORK_AGENT_TOUCH, "");
    const reply = process.env.WORK_AGENT_REPLY ?? `Edited work.txt.\nSUMMARY: ${name} edited work.txt`;
    await say(ctx.client, sessionId, reply);
    return { stopReason: "end_turn" };
  })
  .connect(stream);
