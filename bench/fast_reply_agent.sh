#!/bin/sh
# A fast agent for the coordinator loop benchmark, in shell builtins only:
# just enough of the agent protocol for a client to get a session, and every
# prompt answered at once with one message chunk holding FAST_AGENT_REPLY.
# Reads one compact JSON-RPC message per line; recognises messages by plain
# pattern matching. Other requests get an empty result; notifications are
# ignored. Ends at the end of its input.
reply=${FAST_AGENT_REPLY:-ok}
while IFS= read -r line; do
  id=${line#*\"id\":}
  [ "$id" = "$line" ] && continue
  id=${id%%[,\}]*}
  case $line in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{}}}\n' "$id" ;;
    *'"method":"session/new"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":"fast-%s"}}\n' "$id" "$$" ;;
    *'"method":"session/prompt"'*)
      printf '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"fast-%s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%s"}}}}\n' "$$" "$reply"
      printf '{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn"}}\n' "$id" ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
  esac
done
