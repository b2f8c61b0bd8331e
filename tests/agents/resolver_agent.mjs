#!/usr/bin/env node
// A scripted agent that resolves merge conflicts with git in its session's
// working directory. At a prompt holding a line "Run: git merge <branch>"
// it runs that merge; then, whatever the prompt, every file git lists as
// unmerged is resolved by keeping the lines of both sides without the
// markers, staged with `git add`, and a merge in progress is committed as
// "chore: integrate plan branch for merge" (only after its own merge).
// Settings from the environment:
//   RESOLVER_MODE   "resolve" (the default); "leave": run the merge but
//                   touch no conflicted file
//   RESOLVER_LOG    a file to which one JSON line is appended per prompt:
//                   {"sessionId", "cwd", "text"}
import * as acp from "@agentclientprotocol/sdk";
import { execFileSync } from "node:child_process";
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Readable, Writable } from "node:stream";

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const mode = process.env.RESOLVER_MODE ?? "resolve";
const cwds = new Map();

const git = (cwd, ...args) =>
  execFileSync("git", ["-c", "user.name=Resolver", "-c", "user.email=resolver@example.invalid", ...args], {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
    encoding: "utf8",
  });
const tryGit = (cwd, ...args) => {
  try {
    git(cwd, ...args);
    return true;
  } catch {
    return false;
  }
};
const unmerged = (cwd) =>
  git(cwd, "diff", "--name-only", "--diff-filter=U")
    .split("\n")
    .filter((line) => line !== "");

// Both sides' lines, ours first, without the marker lines.
const keepBoth = (text) =>
  text
    .split("\n")
    .filter((line) => !/^(<<<<<<< |=======|>>>>>>> )/.test(line))
    .join("\n");

acp
  .agent({ name: "resolver-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async (ctx) => {
    const sessionId = `r-${process.pid}-${cwds.size}`;
    cwds.set(sessionId, ctx.params.cwd);
    return { sessionId };
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const cwd = cwds.get(sessionId);
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    if (process.env.RESOLVER_LOG) {
      appendFileSync(process.env.RESOLVER_LOG, JSON.stringify({ sessionId, cwd, text }) + "\n");
    }
    const branch = /^Run: git merge (.+)$/m.exec(text)?.[1];
    let merging = false;
    if (branch) merging = !tryGit(cwd, "merge", "--no-edit", branch);
    if (mode === "resolve") {
      for (const file of unmerged(cwd)) {
        const path = join(cwd, file);
        writeFileSync(path, keepBoth(readFileSync(path, "utf8")));
        git(cwd, "add", "--", file);
      }
      if (merging) git(cwd, "commit", "-q", "-m", "chore: integrate plan branch for merge");
    }
    await ctx.client.notify("session/update", {
      sessionId,
      update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "done" } },
    });
    return { stopReason: "end_turn" };
  })
  .connect(stream);
