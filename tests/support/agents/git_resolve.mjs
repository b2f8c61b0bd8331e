// Merge-conflict handling shared by the scripted agents: what an agent does
// when it is asked to bring a branch into its checkout, or to resolve the
// conflicted files of a merge in progress.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const gitAs = (user) => (cwd, ...args) =>
  execFileSync("git", ["-c", `user.name=${user}`, "-c", "user.email=agent@example.invalid", ...args], {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
    encoding: "utf8",
  });

const unmerged = (git, cwd) =>
  git(cwd, "diff", "--name-only", "--diff-filter=U")
    .split("\n")
    .filter((line) => line !== "");

// Both sides' lines, ours first, without the marker lines.
const keepBoth = (text) =>
  text
    .split("\n")
    .filter((line) => !/^(<<<<<<< |=======|>>>>>>> )/.test(line))
    .join("\n");

// Whether `text` asks for a merge or a resolution.
export const isResolvePrompt = (text) => /^Run: git merge .+$/m.test(text) || /^Conflicted files:$/m.test(text);

// At a prompt holding a line "Run: git merge <branch>" runs that merge; then,
// unless `leave` is set, resolves every unmerged file by keeping both sides,
// stages it, and commits a merge it started itself as
// "chore: integrate plan branch for merge".
export function resolvePrompt(git, cwd, text, { leave = false } = {}) {
  const branch = /^Run: git merge (.+)$/m.exec(text)?.[1];
  let merging = false;
  if (branch) {
    try {
      git(cwd, "merge", "--no-edit", branch);
    } catch {
      merging = true;
    }
  }
  if (leave) return;
  for (const file of unmerged(git, cwd)) {
    const path = join(cwd, file);
    writeFileSync(path, keepBoth(readFileSync(path, "utf8")));
    git(cwd, "add", "--", file);
  }
  if (merging) git(cwd, "commit", "-q", "-m", "chore: integrate plan branch for merge");
}
