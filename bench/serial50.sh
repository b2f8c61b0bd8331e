#!/bin/sh
# The git work of a plan of independent tasks, done by hand one task after
# another: what a plan run through the window is set against.
#
# On a fresh repository (one commit on main, the plan branch checked out in
# its own checkout), for each task: its worktree and branch
# (`worktree add -B`), an edit committed in the worktree as an agent does
# it (`add -A`, `commit`), a look at the worktree (`status`), the task's
# merge into the plan branch (`merge --no-ff`), git's checked removal of
# the worktree (`worktree remove` without --force, which refuses a
# worktree with changes) and of the branch (`branch -d`, which refuses one
# not merged). Then the plan branch squashed into main as one commit, and
# the plan branch deleted.
#
# Usage: serial50.sh [DIR [TASKS]]
#   DIR    where to make the repository (DIR/serial50, which must not exist
#          yet); a temporary folder, removed at the end, by default
#   TASKS  the number of tasks, 50 by default
# Prints one line, "serial50: <tasks> tasks in <seconds> s": the wall time
# of the tasks and the squash, the repository's making aside.
set -eu

tasks=${2:-50}
case $tasks in
'' | *[!0-9]*)
  echo "serial50.sh: TASKS must be a number, not '$tasks'" >&2
  exit 2
  ;;
esac

made=
if [ -n "${1:-}" ]; then
  dir=$1
  mkdir -p -- "$dir"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/serial50.XXXXXX")
  made=$dir
  trap 'rm -rf -- "$made"' EXIT
  trap 'exit 130' INT TERM HUP
fi
repo=$dir/serial50
if [ -e "$repo" ]; then
  echo "serial50.sh: $repo already exists" >&2
  exit 2
fi

# git as nobody's own: none of the user's or the system's settings.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=Serial GIT_AUTHOR_EMAIL=serial@velkor.invalid
export GIT_COMMITTER_NAME=Serial GIT_COMMITTER_EMAIL=serial@velkor.invalid

mkdir -- "$repo"
cd -- "$repo"
git init -q -b main
echo serial50 >README.md
echo "worktrees/" >.gitignore
git add -A
git commit -q -m initial
git checkout -q -b plan/Serial50

now_ns() { date +%s%N; }
start=$(now_ns)
i=0
while [ "$i" -lt "$tasks" ]; do
  w=worktrees/Serial50/task_t$i
  b=worktree/Serial50/task_t$i
  git worktree add -q "$w" -B "$b"
  echo "Developer was here" >>"$w/task_t$i.txt"
  git -C "$w" add -A
  git -C "$w" commit -q -m "Developer: edit task_t$i.txt"
  git -C "$w" status --porcelain >/dev/null
  git merge -q --no-ff "$b" -m "merge $b"
  git worktree remove "$w"
  git branch -q -d "$b"
  i=$((i + 1))
done
git checkout -q main
git merge -q --squash --ff plan/Serial50 >/dev/null
git commit -q -m "feat: implement Serial50 (squashed from plan branch)"
git branch -q -D plan/Serial50
end=$(now_ns)

# Every task's file is on main.
count=$(git ls-tree --name-only main | grep -c '^task_t' || true)
if [ "$count" -ne "$tasks" ]; then
  echo "serial50.sh: main holds $count task files, not $tasks" >&2
  exit 1
fi
awk -v t="$tasks" -v ns="$((end - start))" 'BEGIN { printf "serial50: %d tasks in %.3f s\n", t, ns / 1e9 }'
