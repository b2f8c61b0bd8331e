#!/usr/bin/env node
// A scripted agent for unattended turns. It offers the session modes named
// in TURN_AGENT_MODES (a JSON array of ids; by default "default",
// "acceptEdits", "bypassPermissions", "plan", in that order) and starts in
// the first. session/set_mode switches the mode, or, with
// TURN_AGENT_SET_MODE=hang, is counted but never answered. The prompt text
// picks the behaviour:
//   "say W1 W2 ..."        each word as a message chunk of its own, with a
//                          short pause before each
//   "mode"                 "mode=<current mode> sets=<set_mode requests so far>"
//   "wait PATH W1 W2 ..."  creates PATH.seen, waits until PATH exists, then
//                          says the words as "say" does
//   "hang"                 says "waiting", then never answers
import * as acp from "./sdk.mjs";
import { existsSync, writeFileSync } from "node:fs";
import { pause, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const ids = JSON.parse(process.env.TURN_AGENT_MODES ?? '["default","acceptEdits","bypassPermissions","plan"]');
const current = new Map();
let sets = 0;

const sayWords = async (cx, sessionId, words) => {
  for (const word of words) {
    await pause(10);
    await say(cx, sessionId, word);
  }
};

acp
  .agent({ name: "turn-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async () => {
    const sessionId = "t-" + process.pid;
    current.set(sessionId, ids[0]);
    return {
      sessionId,
      modes: { currentModeId: ids[0], availableModes: ids.map((id) => ({ id, name: id })) },
    };
  })
  .onRequest("session/set_mode", async (ctx) => {
    sets += 1;
    if (process.env.TURN_AGENT_SET_MODE === "hang") await new Promise(() => {});
    current.set(ctx.params.sessionId, ctx.params.modeId);
    return {};
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const cx = ctx.client;
    const [cmd, ...args] = text.split(" ");
    if (cmd === "say") {
      await sayWords(cx, sessionId, args);
    } else if (cmd === "mode") {
      await say(cx, sessionId, `mode=${current.get(sessionId)} sets=${sets}`);
    } else if (cmd === "wait") {
      const [path, ...words] = args;
      writeFileSync(path + ".seen", "");
      while (!existsSync(path)) await pause(10);
      await sayWords(cx, sessionId, words);
    } else if (cmd === "hang") {
      await say(cx, sessionId, "waiting");
      await new Promise(() => {});
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
