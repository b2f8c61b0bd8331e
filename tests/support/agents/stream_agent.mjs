#!/usr/bin/env node
// A scripted agent for the bounds of a session's streams and for how its
// turns end. The prompt text picks the behaviour:
//   "stderr N"             writes N lines "line 1" … "line N" to standard
//                          error at once, then answers
//   "burst N SIZE PATH"    creates PATH.seen, waits until PATH exists, then
//                          sends N message chunks of SIZE bytes (chunk i
//                          repeats the letter "a" + i % 26), then answers
//   "big-write PATH"       asks the client to write 65 MiB to PATH and says
//                          "error CODE" for the error it gets, or "written"
//   "foreign"              a chunk "other" for another session id, then
//                          "mine", then answers; 200 ms later says "late"
//   "stop-cancelled"       says "partial" and answers stopReason "cancelled"
//   "fail TEXT"            the prompt fails with an error whose message is
//                          TEXT
// STREAM_NEW=hang: session/new is never answered (the pid goes to
// STREAM_PIDS first, when set).
import * as acp from "./sdk.mjs";
import { appendFileSync, existsSync, writeFileSync } from "node:fs";
import { pause, say, stdioStream } from "./agent_io.mjs";

if (process.env.STREAM_PIDS) appendFileSync(process.env.STREAM_PIDS, `${process.pid}\n`);
const stream = stdioStream();

acp
  .agent({ name: "stream-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
  .onRequest("session/new", async () => {
    if (process.env.STREAM_NEW === "hang") await new Promise(() => {});
    return { sessionId: "st-" + process.pid };
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const cx = ctx.client;
    const [cmd, ...args] = text.split(" ");
    if (cmd === "stderr") {
      const lines = [];
      for (let i = 1; i <= Number(args[0]); i++) lines.push(`line ${i}`);
      await new Promise((resolve) => process.stderr.write(lines.join("\n") + "\n", resolve));
    } else if (cmd === "burst") {
      const [count, size, path] = args;
      writeFileSync(path + ".seen", "");
      while (!existsSync(path)) await pause(10);
      for (let i = 0; i < Number(count); i++) {
        await say(cx, sessionId, String.fromCharCode(97 + (i % 26)).repeat(Number(size)));
      }
    } else if (cmd === "big-write") {
      let outcome;
      try {
        await cx.request("fs/write_text_file", { sessionId, path: args[0], content: "x".repeat(65 * 1024 * 1024) });
        outcome = "written";
      } catch (e) {
        outcome = "error " + e.code;
      }
      await say(cx, sessionId, outcome);
    } else if (cmd === "foreign") {
      await say(cx, "someone-else", "other");
      await say(cx, sessionId, "mine");
      setTimeout(() => say(cx, sessionId, "late"), 200);
    } else if (cmd === "stop-cancelled") {
      await say(cx, sessionId, "partial");
      return { stopReason: "cancelled" };
    } else if (cmd === "fail") {
      throw new Error(args.join(" "));
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
