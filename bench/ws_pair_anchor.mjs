#!/usr/bin/env node
// The two-process yardstick of the daemon benchmarks: a `ws` echo server in
// one node process and a `ws` client in another, so that every round trip
// wakes each side once, as it wakes the daemon's I/O thread and its client.
// (The `echo-rtt` pair of tests/support/agents/ws_peer.mjs runs both ends on one
// event loop: a round trip there wakes nothing.)
//
//   node ws_pair_anchor.mjs rtt N          median round trip of N sequential
//                                          40-byte messages, in nanoseconds
//   node ws_pair_anchor.mjs pipelined N K  N messages with K in flight at any
//                                          time: messages per second
//   node ws_pair_anchor.mjs serve          the echo server: prints its port,
//                                          serves until its stdin closes
//
// `ws` is loaded from the test agents' folder, VELKOR_WS_MODULES.
// Gives up after 30 s with exit status 2.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";

const require = createRequire(`${process.env.VELKOR_WS_MODULES ?? "."}/package.json`);
const WebSocket = require("ws");
const { WebSocketServer } = WebSocket;

const [mode, ...args] = process.argv.slice(2);
setTimeout(() => {
  console.log("timed out");
  process.exit(2);
}, 30000).unref();

const frame = (i) => JSON.stringify({ type: "Request", request_id: i, payload: { op: "Ping" } });

// Starts the server process; resolves with a socket connected to it.
const connectToServer = () =>
  new Promise((resolve, reject) => {
    const server = spawn(process.execPath, [process.argv[1], "serve"], {
      stdio: ["pipe", "pipe", "inherit"],
      env: process.env,
    });
    server.stdout.setEncoding("utf8");
    server.stdout.once("data", (line) => {
      const socket = new WebSocket(`ws://127.0.0.1:${line.trim()}`);
      socket.on("open", () => resolve({ socket, server }));
      socket.on("error", reject);
    });
    server.on("error", reject);
  });

const finish = (server, text) => {
  console.log(text);
  server.stdin.end();
  server.kill();
  process.exit(0);
};

if (mode === "serve") {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  server.on("connection", (peer) => peer.on("message", (data) => peer.send(data)));
  server.on("listening", () => console.log(String(server.address().port)));
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
} else if (mode === "rtt") {
  const count = Number(args[0]);
  const { socket, server } = await connectToServer();
  const times = [];
  let started = 0n;
  const next = () => {
    if (times.length === count) {
      times.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
      return finish(server, String(times[Math.floor(times.length / 2)]));
    }
    started = process.hrtime.bigint();
    socket.send(frame(times.length));
  };
  socket.on("message", () => {
    times.push(process.hrtime.bigint() - started);
    next();
  });
  next();
} else if (mode === "pipelined") {
  const count = Number(args[0]);
  const inFlight = Number(args[1]);
  const { socket, server } = await connectToServer();
  let sent = 0;
  let received = 0;
  const started = process.hrtime.bigint();
  socket.on("message", () => {
    if (++received === count) {
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      return finish(server, String(Math.round(count / seconds)));
    }
    if (sent < count) socket.send(frame(++sent));
  });
  while (sent < Math.min(inFlight, count)) socket.send(frame(++sent));
} else {
  console.log(`unknown mode ${mode}`);
  process.exit(1);
}
