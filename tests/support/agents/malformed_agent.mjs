#!/usr/bin/env node
// A scripted agent whose session answers are malformed on purpose, sent as
// they are (nothing checks them on the way out): session/new answers with
// the JSON text of MALFORMED_NEW (a plain session when unset), session/load
// with the JSON text it is given as the session id.
import * as acp from "./sdk.mjs";
import { stdioStream } from "./agent_io.mjs";

const stream = stdioStream();

acp
  .agent({ name: "malformed-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: { loadSession: true } }))
  .onRequest("session/new", async () =>
    process.env.MALFORMED_NEW ? JSON.parse(process.env.MALFORMED_NEW) : { sessionId: "m-1" },
  )
  .onRequest("session/load", async (ctx) => JSON.parse(ctx.params.sessionId))
  .connect(stream);
