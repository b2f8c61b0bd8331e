#!/usr/bin/env node
// A scripted agent whose standard output is not clean: a banner before the
// protocol starts, and while answering `initialize` a log line, a line that
// starts with "{" but is not JSON, an indented JSON object and a line of
// invalid UTF-8. Prompts stream the text given in the prompt word by word.
// Environment: NOISY_EXIT_BEFORE_INIT=1 makes it exit on `initialize`
// without answering; NOISY_EXIT_IN_TURN=1 makes it exit in the middle of a
// prompt turn.
import * as acp from "./sdk.mjs";
import { Readable, Writable } from "node:stream";

process.stdout.write("Welcome to the noisy agent v1.0\n\n");
process.stderr.write("noisy agent starting\n   \n");
process.stderr.write(Buffer.from([0x62, 0x61, 0x64, 0xff, 0x0a]));

const raw = (bytes) => process.stdout.write(Buffer.from(bytes));

const input = Writable.toWeb(process.stdout);
const output = Readable.toWeb(process.stdin);
const stream = acp.ndJsonStream(input, output);

acp
  .agent({ name: "noisy-agent" })
  .onRequest("initialize", async () => {
    if (process.env.NOISY_EXIT_BEFORE_INIT === "1") {
      process.stderr.write("dying before initialize\n");
      process.exit(3);
    }
    process.stdout.write("INFO: initializing\n");
    process.stdout.write("{not json at all\n");
    process.stdout.write('  {"jsonrpc":"2.0","method":"session/update","params":{}}\n');
    raw([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d, 0x0a]);
    return { protocolVersion: 1, agentCapabilities: { loadSession: true } };
  })
  .onRequest("session/new", async () => ({ sessionId: "noisy-1" }))
  .onRequest("session/prompt", async (ctx) => {
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    for (const word of text.split(" ")) {
      if (process.env.NOISY_EXIT_IN_TURN === "1") process.exit(4);
      await ctx.client.notify("session/update", {
        sessionId: ctx.params.sessionId,
        update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: word } },
      });
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
