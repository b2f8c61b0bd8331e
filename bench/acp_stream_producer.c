/* A fast agent for the stream benchmark: speaks just enough of the agent
 * protocol for a client to get a session, then streams message chunks as
 * fast as the pipe takes them.
 *
 * Reads one JSON-RPC message per line on standard input. "initialize" and
 * "session/new" get their answers; a "session/prompt" whose text is
 * "flood N" gets N "agent_message_chunk" updates of LINE_BYTES bytes each
 * (the line feed included), written in large batches, and then its answer.
 * Any other request is answered with an empty result; notifications are
 * ignored. Ends at the end of its input.
 *
 * Messages are recognised by plain substring search: the clients that talk
 * to it write compact JSON. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { LINE_BYTES = 202, BATCH_LINES = 512 };

static int write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The request id as it appears in the message (a number or a string),
 * copied into `out`; empty when there is none. */
static void request_id(const char* line, char* out, size_t room) {
  out[0] = 0;
  const char* at = strstr(line, "\"id\":");
  if (!at) return;
  at += 5;
  size_t n = 0;
  if (*at == '"') {
    out[n++] = *at++;
    while (*at && *at != '"' && n + 2 < room) out[n++] = *at++;
    out[n++] = '"';
  } else {
    while ((*at == '-' || (*at >= '0' && *at <= '9')) && n + 1 < room) out[n++] = *at++;
  }
  out[n] = 0;
}

static int answer(const char* id, const char* result) {
  char line[512];
  int n =
      snprintf(line, sizeof line, "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":%s}\n", id, result);
  if (n < 0 || (size_t)n >= sizeof line) return -1;
  return write_all(line, (size_t)n);
}

/* N chunk lines: each carries its number, padded with text so the line is
 * LINE_BYTES long. */
static int flood(long count) {
  static const char head[] =
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/"
      "update\",\"params\":{\"sessionId\":\"bench-session\","
      "\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\","
      "\"text\":\"";
  static const char tail[] = "\"}}}}\n";
  static const char filler[] =
      "The quick brown fox jumps over the lazy dog while the stream keeps flowing; ";
  const size_t head_len = sizeof head - 1;
  const size_t tail_len = sizeof tail - 1;
  const size_t text_len = LINE_BYTES - head_len - tail_len;
  char line[LINE_BYTES];
  memcpy(line, head, head_len);
  for (size_t i = 0; i < text_len; ++i) line[head_len + i] = filler[i % (sizeof filler - 1)];
  memcpy(line + head_len + text_len, tail, tail_len);

  char* batch = malloc((size_t)LINE_BYTES * BATCH_LINES);
  if (!batch) return -1;
  long sent = 0;
  while (sent < count) {
    size_t lines = 0;
    for (; lines < BATCH_LINES && sent < count; ++lines, ++sent) {
      char* at = batch + lines * LINE_BYTES;
      memcpy(at, line, LINE_BYTES);
      /* The chunk's number in its first six characters of text. */
      long v = sent;
      for (int d = 5; d >= 0; --d, v /= 10) at[head_len + (size_t)d] = (char)('0' + v % 10);
    }
    if (write_all(batch, lines * LINE_BYTES) != 0) {
      free(batch);
      return -1;
    }
  }
  free(batch);
  return 0;
}

int main(void) {
  char* line = NULL;
  size_t cap = 0;
  ssize_t len;
  char id[64];
  while ((len = getline(&line, &cap, stdin)) > 0) {
    request_id(line, id, sizeof id);
    if (!id[0]) continue; /* a notification */
    int failed = 0;
    if (strstr(line, "\"method\":\"initialize\"")) {
      failed = answer(id, "{\"protocolVersion\":1,\"agentCapabilities\":{\"loadSession\":false}}");
    } else if (strstr(line, "\"method\":\"session/new\"")) {
      failed = answer(id, "{\"sessionId\":\"bench-session\"}");
    } else if (strstr(line, "\"method\":\"session/prompt\"")) {
      const char* text = strstr(line, "\"text\":\"flood ");
      long count = text ? strtol(text + 14, NULL, 10) : 0;
      failed = flood(count) || answer(id, "{\"stopReason\":\"end_turn\"}");
    } else {
      failed = answer(id, "{}");
    }
    if (failed) break;
  }
  free(line);
  return 0;
}
