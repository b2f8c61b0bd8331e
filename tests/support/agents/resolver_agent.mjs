#!/usr/bin/env node
// A scripted agent that resolves merge conflicts with git in its session's
// working directory. At a prompt holding a line "Run: git merge <branch>"
// it runs that merge; then, whatever the prompt, every file git lists as
// unmerged is resolved by keeping the lines of both sides without the
// markers, staged with `git add`, and a merge in progress is committed as
// "chore: integrate plan branch for merge" (only after its own merge).
// Settings from the environment:
//   RESOLVER_MODE   "resolve" (the default); "leave": run the merge but
//                   touch no conflicted file; "checkout": leave at a
//                   prompt to merge, resolve at one that lists the
//                   conflicted files; "hang": answer no prompt (after
//                   logging it)
//   RESOLVER_WAIT   a path: at a prompt that lists the conflicted files of
//                   a merge already in progress ("Conflicted files:"),
//                   create PATH.seen and wait until PATH exists
//   RESOLVER_LOG    a file to which one JSON line is appended per prompt:
//                   {"sessionId", "cwd", "text"}
import * as acp from "./sdk.mjs";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { gitAs, resolvePrompt } from "./git_resolve.mjs";
import { pause, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const mode = process.env.RESOLVER_MODE ?? "resolve";
const cwds = new Map();
const git = gitAs("Resolver");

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
    if (mode === "hang") await new Promise(() => {});
    const wait = process.env.RESOLVER_WAIT;
    if (wait && /^Conflicted files:$/m.test(text)) {
      writeFileSync(wait + ".seen", String(process.pid));
      while (!existsSync(wait)) await pause(10);
    }
    const askedToMerge = /^Run: git merge .+$/m.test(text);
    resolvePrompt(git, cwd, text, { leave: mode === "leave" || (mode === "checkout" && askedToMerge) });
    await say(ctx.client, sessionId, "done");
    return { stopReason: "end_turn" };
  })
  .connect(stream);
