#!/usr/bin/env node
// The yardstick of the stream benchmark: a plain line reader in node. It
// starts the agent given on its command line, gets a session, prompts
// "flood N" and reads the agent's output by splitting lines and calling
// JSON.parse on each, counting the message chunks until the prompt's
// answer. Prints one JSON line: {"chunks", "seconds", "cpuMicros"}, the
// time and this process's CPU from the prompt to its answer.
//
//   node acp_stream_anchor.mjs N agent [args...]
import { spawn } from "node:child_process";

const [count, command, ...args] = process.argv.slice(2);
const agent = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
const send = (id, method, params) =>
  agent.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");

let rest = "";
let chunks = 0;
let text = 0;
let started;
let cpuStart;
const waiting = new Map();
const request = (id, method, params) =>
  new Promise((resolve) => {
    waiting.set(id, resolve);
    send(id, method, params);
  });

agent.stdout.setEncoding("utf8");
agent.stdout.on("data", (data) => {
  const lines = (rest + data).split("\n");
  rest = lines.pop();
  for (const line of lines) {
    if (!line.startsWith("{")) continue;
    const message = JSON.parse(line);
    if (message.method === "session/update") {
      const update = message.params.update;
      if (update.sessionUpdate === "agent_message_chunk") {
        chunks++;
        text += update.content.text.length;
      }
    } else if (message.id !== undefined && waiting.has(message.id)) {
      waiting.get(message.id)(message.result);
      waiting.delete(message.id);
    }
  }
});

await request(0, "initialize", {
  protocolVersion: 1,
  clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
});
const session = await request(1, "session/new", { cwd: process.cwd(), mcpServers: [] });
started = process.hrtime.bigint();
cpuStart = process.cpuUsage();
await request(2, "session/prompt", {
  sessionId: session.sessionId,
  prompt: [{ type: "text", text: "flood " + count }],
});
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
const cpu = process.cpuUsage(cpuStart);
process.stdout.write(
  JSON.stringify({ chunks, textLength: text, seconds, cpuMicros: cpu.user + cpu.system }) + "\n",
);
agent.stdin.end();
agent.kill();
