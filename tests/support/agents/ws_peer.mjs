#!/usr/bin/env node
// An independent WebSocket peer for the daemon's server, on the `ws` package.
//   ws_peer.mjs probe URL        with the token in VELKOR_DROM_DAEMON_TOKEN:
//                                sends a Ping request (id 1), a frame that
//                                is not JSON, a Request (id 2) whose payload
//                                does not read and a ping frame "abc"; prints
//                                each message received, one per line, and
//                                "pong <payload>" for the pong; then exits
//   ws_peer.mjs refused URL [ORIGIN]
//                                connects without the token (or with it and
//                                an Origin header) and prints
//                                "refused <HTTP status>"
//   ws_peer.mjs echo-rtt N       a `ws` echo server and client in this
//                                process: prints the median round trip of N
//                                sequential 40-byte messages, in nanoseconds
//   ws_peer.mjs ping-rtt URL N   the median round trip of N sequential Ping
//                                requests to URL, in nanoseconds
//   ws_peer.mjs echo-pipelined N K
//                                a `ws` echo server and client in this
//                                process: N messages with K in flight at
//                                any time; prints messages per second
// Every mode gives up after 30 s and then exits with status 2.
import WebSocket, { WebSocketServer } from "ws";

const [mode, ...args] = process.argv.slice(2);
setTimeout(() => {
  console.log("timed out");
  process.exit(2);
}, 30000).unref();

const token = process.env.VELKOR_DROM_DAEMON_TOKEN ?? "";
const authorized = { headers: { Authorization: `Bearer ${token}` } };

const median = (values) => {
  values.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return values[Math.floor(values.length / 2)];
};

// Sends `count` messages one after the other, each after the previous answer,
// and resolves with the median round trip in nanoseconds.
const sequential = (socket, count, message) =>
  new Promise((resolve) => {
    const times = [];
    let started = 0n;
    const next = () => {
      if (times.length === count) return resolve(median(times));
      started = process.hrtime.bigint();
      socket.send(message(times.length));
    };
    socket.on("message", () => {
      times.push(process.hrtime.bigint() - started);
      next();
    });
    next();
  });

if (mode === "probe") {
  const socket = new WebSocket(args[0], authorized);
  let expected = 5; // Pong, Error, Error + Err response, the pong frame
  const done = () => {
    if (--expected === 0) socket.close();
  };
  socket.on("open", () => {
    socket.send(JSON.stringify({ type: "Request", request_id: 1, payload: { op: "Ping" } }));
    socket.send("{oops");
    socket.send(JSON.stringify({ type: "Request", request_id: 2, payload: { op: "NoSuchOp" } }));
    socket.ping("abc");
  });
  socket.on("message", (data) => {
    console.log(data.toString());
    done();
  });
  socket.on("pong", (data) => {
    console.log(`pong ${data.toString()}`);
    done();
  });
  socket.on("close", () => process.exit(0));
  socket.on("error", (e) => {
    console.log(`error ${e.message}`);
    process.exit(1);
  });
} else if (mode === "refused") {
  const options = args[1] ? { ...authorized, origin: args[1] } : {};
  const socket = new WebSocket(args[0], options);
  socket.on("unexpected-response", (request, response) => {
    console.log(`refused ${response.statusCode}`);
    process.exit(0);
  });
  socket.on("open", () => {
    console.log("accepted");
    process.exit(1);
  });
  socket.on("error", (e) => {
    console.log(`error ${e.message}`);
    process.exit(1);
  });
} else if (mode === "echo-rtt") {
  const count = Number(args[0]);
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  server.on("connection", (peer) => peer.on("message", (data) => peer.send(data)));
  server.on("listening", async () => {
    const socket = new WebSocket(`ws://127.0.0.1:${server.address().port}`);
    socket.on("open", async () => {
      const frame = JSON.stringify({ type: "Request", request_id: 1, payload: { op: "Ping" } });
      console.log(String(await sequential(socket, count, () => frame)));
      process.exit(0);
    });
  });
} else if (mode === "echo-pipelined") {
  const count = Number(args[0]);
  const inFlight = Number(args[1]);
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  server.on("connection", (peer) => peer.on("message", (data) => peer.send(data)));
  server.on("listening", () => {
    const socket = new WebSocket(`ws://127.0.0.1:${server.address().port}`);
    socket.on("open", () => {
      const frame = (i) => JSON.stringify({ type: "Request", request_id: i, payload: { op: "Ping" } });
      let sent = 0;
      let received = 0;
      const started = process.hrtime.bigint();
      socket.on("message", () => {
        if (++received === count) {
          const seconds = Number(process.hrtime.bigint() - started) / 1e9;
          console.log(String(Math.round(count / seconds)));
          process.exit(0);
        }
        if (sent < count) socket.send(frame(++sent));
      });
      while (sent < Math.min(inFlight, count)) socket.send(frame(++sent));
    });
  });
} else if (mode === "ping-rtt") {
  const count = Number(args[1]);
  const socket = new WebSocket(args[0], authorized);
  socket.on("open", async () => {
    const frame = (i) => JSON.stringify({ type: "Request", request_id: i, payload: { op: "Ping" } });
    console.log(String(await sequential(socket, count, frame)));
    process.exit(0);
  });
  socket.on("error", (e) => {
    console.log(`error ${e.message}`);
    process.exit(1);
  });
} else {
  console.log(`unknown mode ${mode}`);
  process.exit(1);
}
