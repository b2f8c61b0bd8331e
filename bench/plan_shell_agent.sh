#!/bin/sh
# A light agent for the window plan benchmark, so that what it times is the
# app's own work and the git work rather than the start of a hundred node
# programs: just enough of the agent protocol for a client to get a
# session, in shell builtins (and git). Reads one compact JSON-RPC message
# per line and recognises messages by plain pattern matching, as
# fast_reply_agent.sh does.
#   PLAN_AGENT_EDIT     "1": at each prompt append "Developer was here" to
#                       <last component of the session's folder>.txt there
#                       and commit it, as the scripted developer does
#   PLAN_AGENT_ANSWERS  otherwise: the answers, separated by "|"; the n-th
#                       prompt gets the n-th (the last one again once they
#                       are used up)
# Other requests get an empty result; notifications are ignored. Ends at
# the end of its input. It may be read by the agent's own shell (`.`) with
# the settings above set there.
answers=${PLAN_AGENT_ANSWERS:-ok}
cwd=.
session="plan-$$"
while IFS= read -r line; do
  id=${line#*\"id\":}
  [ "$id" = "$line" ] && continue
  id=${id%%[,\}]*}
  case $line in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{}}}\n' "$id" ;;
    *'"method":"session/new"'*)
      case $line in
        *'"cwd":"'*)
          cwd=${line#*\"cwd\":\"}
          cwd=${cwd%%\"*} ;;
      esac
      printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":"%s"}}\n' "$id" "$session" ;;
    *'"method":"session/prompt"'*)
      if [ "${PLAN_AGENT_EDIT:-}" = 1 ]; then
        file=${cwd##*/}.txt
        echo "Developer was here" >>"$cwd/$file"
        git -C "$cwd" add -A >/dev/null 2>&1
        git -C "$cwd" -c user.name=Developer -c user.email=agent@example.invalid \
          commit -q -m "Developer: edit $file" >/dev/null 2>&1
        text="Edited $file."
      else
        text=${answers%%|*}
        case $answers in *'|'*) answers=${answers#*|} ;; esac
      fi
      printf '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"%s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%s"}}}}\n' "$session" "$text"
      printf '{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn"}}\n' "$id" ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"result":{}}\n' "$id" ;;
  esac
done
