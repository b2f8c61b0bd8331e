#!/usr/bin/env node
// A scripted working agent: at every prompt it appends a line to work.txt
// in its session's working directory and commits it there with git, then
// answers with a one-line summary. Settings from the environment:
//   WORK_AGENT_NAME    the name it signs its line, commit and summary with
//   WORK_AGENT_REPLY   answer with this text instead of the usual summary
//   WORK_AGENT_LOG     a file to which one JSON line is appended per
//                      prompt: {"name", "sessionId", "cwd", "text"}
//   WORK_AGENT_WAIT    a path: before working, create PATH.seen (holding
//                      this process's id) and wait until PATH exists;
//                      "{dir}" in it as in WORK_AGENT_FILE
//   WORK_AGENT_WAIT_FROM  hold only from this prompt of the process on
//                      (counted from 1, the default)
//   WORK_AGENT_TOUCH   a path to create once the commit is made
//   WORK_AGENT_CRASH   "1": exit in the middle of the prompt
//   WORK_AGENT_FILE    the file it appends to, "work.txt" by default;
//                      "{dir}" in it stands for the last component of the
//                      session's working directory (a plan task's worktree
//                      is named after its task)
//   WORK_AGENT_SHARED  a list of such names, separated by ",": in those
//                      directories it also writes its line alone into
//                      shared.txt, so that two of them conflict
// A prompt that asks for a merge ("Run: git merge <branch>") or for the
// conflicted files of a merge to be resolved is answered as the resolver
// does (git_resolve.mjs): both sides kept, the merge committed.
import * as acp from "./sdk.mjs";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { gitAs, isResolvePrompt, resolvePrompt } from "./git_resolve.mjs";
import { pause, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const name = process.env.WORK_AGENT_NAME ?? "agent";
const cwds = new Map();
let prompts = 0;

const git = gitAs("Work Agent");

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
    prompts += 1;
    const wait = process.env.WORK_AGENT_WAIT?.replaceAll("{dir}", basename(cwd));
    if (wait && prompts >= Number(process.env.WORK_AGENT_WAIT_FROM ?? "1")) {
      writeFileSync(wait + ".seen", String(process.pid));
      while (!existsSync(wait)) await pause(10);
    }
    if (process.env.WORK_AGENT_CRASH === "1") {
      await say(ctx.client, sessionId, "about to fall over");
      process.exit(3);
    }
    if (isResolvePrompt(text)) {
      resolvePrompt(git, cwd, text);
      await say(ctx.client, sessionId, "Resolved.");
      return { stopReason: "end_turn" };
    }
    const dir = basename(cwd);
    const file = (process.env.WORK_AGENT_FILE ?? "work.txt").replaceAll("{dir}", dir);
    appendFileSync(join(cwd, file), `${name} was here\n`);
    if ((process.env.WORK_AGENT_SHARED ?? "").split(",").includes(dir)) {
      writeFileSync(join(cwd, "shared.txt"), `${dir} by ${name}\n`);
    }
    git(cwd, "add", "-A");
    git(cwd, "commit", "-q", "-m", `${name}: edit ${file}`);
    if (process.env.WORK_AGENT_TOUCH) writeFileSync(process.env.WORK_AGENT_TOUCH, "");
    const reply = process.env.WORK_AGENT_REPLY ?? `Edited work.txt.\nSUMMARY: ${name} edited work.txt`;
    await say(ctx.client, sessionId, reply);
    return { stopReason: "end_turn" };
  })
  .connect(stream);
