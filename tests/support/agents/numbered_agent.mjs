#!/usr/bin/env node
// A scripted agent whose turn streams numbered chunks and asks a permission
// question part way. The prompt
//   "count N hold H ask A gate PATH"
// streams "[1]" … "[H]", waits until the file PATH exists, streams up to
// "[A]", asks a permission question (allow_once "yes", reject_once "no"),
// says "(chose <option>)" (or "(cancelled)", which ends the turn as
// cancelled), then streams up to "[N]" and ends the turn. Each chunk is a
// message of its own, 60 ms apart (the client sends what
// came within 50 ms as one event). Without "ask" no question is asked (the
// turn streams up to "[N]" and ends), without "gate" nothing is waited for.
// With NUMBERED_TAG set, each chunk carries it: "[<tag>1]" …
// Any other prompt is echoed.
import * as acp from "./sdk.mjs";
import { existsSync } from "node:fs";
import { askToWrite, pause, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const tag = process.env.NUMBERED_TAG ?? "";

const streamChunks = async (cx, sessionId, from, to) => {
  for (let i = from; i <= to; i++) {
    await say(cx, sessionId, `[${tag}${i}]`);
    await pause(60);
  }
};

acp
  .agent({ name: "numbered-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async () => ({ sessionId: `n-${process.pid}` }))
  .onNotification("session/cancel", async () => {})
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const cx = ctx.client;
    const words = ctx.params.prompt.map((b) => b.text ?? "").join("").split(" ");
    if (words[0] !== "count") {
      await say(cx, sessionId, "echo: " + words.join(" "));
      return { stopReason: "end_turn" };
    }
    const arg = (name) => words[words.indexOf(name) + 1];
    const total = Number(arg("count"));
    const hold = words.includes("hold") ? Number(arg("hold")) : total;
    const gate = words.includes("gate") ? arg("gate") : null;
    await streamChunks(cx, sessionId, 1, hold);
    while (gate && !existsSync(gate)) await pause(20);
    if (!words.includes("ask")) {
      await streamChunks(cx, sessionId, hold + 1, total);
      return { stopReason: "end_turn" };
    }
    const ask = Number(arg("ask"));
    await streamChunks(cx, sessionId, hold + 1, ask);
    const answer = await askToWrite(cx, sessionId, "numbered-1");
    if (answer.outcome.outcome !== "selected") {
      await say(cx, sessionId, "(cancelled)");
      return { stopReason: "cancelled" };
    }
    await say(cx, sessionId, `(chose ${answer.outcome.optionId})`);
    await streamChunks(cx, sessionId, ask + 1, total);
    return { stopReason: "end_turn" };
  })
  .connect(stream);
