#!/usr/bin/env node
// The yardstick of the transcript benchmark: what node does for the same
// page reply. It reads the transcript whole, JSON.parse's each line (lines
// that hold no value are left out, a carriage return before the line feed
// dropped) and JSON.stringify's the array of values, the reply's text.
// Prints one JSON line: {"seconds", "maxRssKiB", "values", "replyLength"}:
// the time from the read to the text in hand, this process's peak resident
// set, and the count of lines that held a value.
//
//   node transcript_page_anchor.mjs <transcript.jsonl>
import { readFileSync } from "node:fs";

const [path] = process.argv.slice(2);
const started = process.hrtime.bigint();
const values = [];
for (let line of readFileSync(path, "utf8").split("\n")) {
  if (line.endsWith("\r")) line = line.slice(0, -1);
  if (line.trim() === "") continue;
  try {
    values.push(JSON.parse(line));
  } catch {
    // not one JSON value: left out, as the app leaves it out
  }
}
const reply = JSON.stringify(values);
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
process.stdout.write(
  JSON.stringify({
    seconds,
    maxRssKiB: process.resourceUsage().maxRSS,
    values: values.length,
    replyLength: reply.length,
  }) + "\n",
);
