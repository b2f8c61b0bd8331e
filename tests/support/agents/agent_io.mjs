// What the scripted agents share: the ACP stream over this process's stdin
// and stdout, a text message chunk, a permission question, and a short
// pause.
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
