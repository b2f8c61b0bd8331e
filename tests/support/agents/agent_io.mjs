// What the scripted agents share: the ACP stream over this process's stdin
// and stdout, a text message chunk, a permission question, a short pause,
// and the frame of an agent that only works at prompts.
import * as acp from "./sdk.mjs";
import { Readable, Writable } from "node:stream";

export const stdioStream = () =>
  acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A session/update notification carrying `update`.
export const update = (cx, sessionId, update) =>
  cx.notify("session/update", { sessionId, update });

// One agent message chunk of `text`.
export const say = (cx, sessionId, text) =>
  update(cx, sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });

// The two session modes an agent with modes offers.
export const defaultAndPlanModes = () => ({
  currentModeId: "default",
  availableModes: [
    { id: "default", name: "Default" },
    { id: "plan", name: "Plan", description: "Plan first" },
  ],
});

// Asks the client whether a write (tool call `toolCallId`) may go ahead,
// offering `options` (allow once and reject once unless given): the answer.
export const askToWrite = (cx, sessionId, toolCallId, options = [
  { kind: "allow_once", name: "Allow", optionId: "yes" },
  { kind: "reject_once", name: "Reject", optionId: "no" },
]) =>
  cx.request("session/request_permission", {
    sessionId,
    toolCall: { toolCallId, title: "Write", kind: "edit", status: "pending" },
    options,
  });

// The text of a prompt's blocks, joined.
export const promptText = (params) => params.prompt.map((b) => b.text ?? "").join("");

// Runs an agent `name` that only works at prompts, over stdin and stdout: it
// starts with no capabilities, names each new session `sessionIdFor(n)` (n:
// the sessions made so far) and keeps its working folder, and hands each
// prompt to `onPrompt({ cx, sessionId, cwd, text })`; the turn ends
// "end_turn" once that returns, or fails with what it throws.
export const servePrompts = (name, sessionIdFor, onPrompt) => {
  const cwds = new Map();
  acp
    .agent({ name })
    .onRequest("initialize", async () => ({ protocolVersion: 1, agentCapabilities: {} }))
    .onRequest("session/new", async (ctx) => {
      const sessionId = sessionIdFor(cwds.size);
      cwds.set(sessionId, ctx.params.cwd);
      return { sessionId };
    })
    .onRequest("session/prompt", async (ctx) => {
      const sessionId = ctx.params.sessionId;
      const cwd = cwds.get(sessionId);
      await onPrompt({ cx: ctx.client, sessionId, cwd, text: promptText(ctx.params) });
      return { stopReason: "end_turn" };
    })
    .connect(stdioStream());
};
