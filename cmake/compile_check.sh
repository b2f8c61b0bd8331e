#!/bin/sh
# Runs a compile command that only checks its source (-fsyntax-only), then
# leaves an empty file where the command names its object, so the build
# sees the step done until the source or a header it reads changes.
"$@" || exit
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
[ -n "$out" ] && : > "$out"
