#!/usr/bin/env node
// A scripted agent for the session commands. The prompt text picks the
// behaviour:
//   "sleep MS"   answers after MS milliseconds
//   "hang"       says "waiting", then answers only when cancelled
//   "ask"        a permission request (allow_once "yes", reject_once "no");
//                the chosen option comes back as message text; a
//                "cancelled" outcome ends the turn with stopReason
//                "cancelled"
//   "where"      the session's folder, as "in: <cwd>"
//   anything     echoed back as "echo: <text>"
// session/set_mode announces the new mode (and refuses "bogus");
// session/set_model refuses "bogus"; session/set_config_option refuses the
// option "bogus"; session/load refuses ids beginning "gone" and answers
// "Resource not found" for ids beginning "missing"; session/list
// serves the pages of SESSION_AGENT_PAGES (a JSON array of arrays of session
// entries), one per request, linked by nextCursor; the sessions this process
// created lead the first page.
import * as acp from "./sdk.mjs";
import { askToWrite, defaultAndPlanModes, say, stdioStream } from "./agent_io.mjs";

const stream = stdioStream();
const hanging = new Map();
const pages = JSON.parse(process.env.SESSION_AGENT_PAGES ?? "[[]]");
const made = [];
const folders = new Map();

const modes = defaultAndPlanModes();

acp
  .agent({ name: "session-agent" })
  .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: { loadSession: true } }))
  .onRequest("session/new", async (ctx) => {
    made.push(`s-${process.pid}-${made.length + 1}`);
    folders.set(made[made.length - 1], ctx.params.cwd);
    return { sessionId: made[made.length - 1], modes };
  })
  .onRequest("session/set_mode", async (ctx) => {
    if (ctx.params.modeId === "bogus") throw new Error("no such mode");
    await ctx.client.notify("session/update", {
      sessionId: ctx.params.sessionId,
      update: { sessionUpdate: "current_mode_update", currentModeId: ctx.params.modeId },
    });
    return {};
  })
  .onRequest("session/set_model", (p) => p, async (ctx) => {
    if (ctx.params.modelId === "bogus") throw new Error("unknown model");
    return {};
  })
  .onRequest("session/set_config_option", async (ctx) => {
    if (ctx.params.configId === "bogus") throw new Error("no such option");
    return {
      configOptions: [{ id: ctx.params.configId, name: "Model", type: "select", currentValue: ctx.params.value, options: [] }],
    };
  })
  .onRequest("session/list", async (ctx) => {
    const index = ctx.params.cursor ? Number(ctx.params.cursor) : 0;
    // The sessions made by this process lead the first page, newest of all.
    const own = index === 0 ? made.map((id) => ({ sessionId: id, cwd: ctx.params.cwd, updatedAt: "2099-01-01T00:00:00Z" })) : [];
    const reply = { sessions: [...own, ...(pages[index] ?? [])] };
    if (index + 1 < pages.length) reply.nextCursor = String(index + 1);
    return reply;
  })
  .onRequest("session/load", async (ctx) => {
    if (ctx.params.sessionId.startsWith("gone")) throw new Error("Session not found");
    if (ctx.params.sessionId.startsWith("missing")) throw acp.RequestError.resourceNotFound(ctx.params.sessionId);
    return { modes: { ...modes, currentModeId: "plan" } };
  })
  .onNotification("session/cancel", async (ctx) => {
    hanging.get(ctx.params.sessionId)?.();
  })
  .onRequest("session/prompt", async (ctx) => {
    const sessionId = ctx.params.sessionId;
    const text = ctx.params.prompt.map((b) => b.text ?? "").join("");
    const cx = ctx.client;
    const [cmd, arg] = text.split(" ");
    if (cmd === "sleep") {
      await new Promise((resolve) => setTimeout(resolve, Number(arg)));
    } else if (cmd === "hang") {
      const cancelled = new Promise((resolve) => hanging.set(sessionId, resolve));
      await say(cx, sessionId, "waiting");
      await cancelled;
      return { stopReason: "cancelled" };
    } else if (cmd === "ask") {
      const answer = await askToWrite(cx, sessionId, "t1");
      if (answer.outcome.outcome !== "selected") {
        await say(cx, sessionId, "cancelled");
        return { stopReason: "cancelled" };
      }
      await say(cx, sessionId, "chose " + answer.outcome.optionId);
    } else if (cmd === "where") {
      await say(cx, sessionId, "in: " + folders.get(sessionId));
    } else {
      await say(cx, sessionId, "echo: " + text);
    }
    return { stopReason: "end_turn" };
  })
  .connect(stream);
