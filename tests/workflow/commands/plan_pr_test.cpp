// Pull requests of a plan branch: the push to a bare origin, `gh pr create`
// through a recording `gh` on PATH, the compare-page fallback when `gh` is
// missing (origin's https address rewritten for pushes to the bare
// repository with pushInsteadOf), `gh pr view`, branch names that must not
// reach git or gh, and the commands through the real daemon compared with
// their local answers.
#include "workflow/commands/plan_pr.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler/services.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/scoped_env.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/pr_fixture.h"
#include "workflow/session.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
using namespace git::test_support;
using Calls = std::vector<std::vector<std::string>>;

// Table of remote addresses against the compare page expected from each. A remote that is not
// recognised as a GitHub repository yields no address at all, rather than a guess.
TEST(CompareUrl, FromTheOriginAddress) {
  struct Case {
    std::string remote, base, head;
    std::optional<std::string> want;
  };
  const std::string page = "https://github.com/acme/widgets/compare/main...plan/add-login?expand=1";
  const Case cases[] = {
      {"https://github.com/acme/widgets.git", "main", "plan/add-login", page},
      {"git@github.com:acme/widgets.git", "main", "plan/add-login", page},
      {"  https://github.com/acme/widgets.git.git\n", "main", "plan/add-login", page},
      {"https://github.com/acme/widgets", "main", "plan/add-login", page},
      {"https://gitlab.com/acme/widgets.git", "main", "plan/add-login", std::nullopt},
      {"ssh://git@github.com/acme/widgets.git", "main", "plan/add-login", std::nullopt},
      {"", "main", "plan/add-login", std::nullopt},
      {".git", "main", "plan/add-login", std::nullopt},
      {"https://github.com/", "main", "plan/add-login", std::nullopt},
      // Branch names are percent-encoded, "/" kept.
      {"git@github.com:acme/widgets", "rel#1", "plan/a?b&c=d é",
       "https://github.com/acme/widgets/compare/rel%231...plan/a%3Fb%26c%3Dd%20%C3%A9?expand=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_github_compare_url(c.remote, c.base, c.head), c.want) << c.remote;
  }
}

// The key that carries the address depends on the kind: "url" for created, "compare_url" for
// browser_fallback. Both the writer and the reader hold to this pairing.
TEST(PrRecords, JsonFormsBothWays) {
  EXPECT_EQ(to_json(PrOutcome{PrOutcome::Kind::created, "u"}).dump(),
            R"({"kind":"created","url":"u"})");
  EXPECT_EQ(to_json(PrOutcome{PrOutcome::Kind::browser_fallback, "c"}).dump(),
            R"({"kind":"browser_fallback","compare_url":"c"})");
  // The round trip goes through text, so the reader sees what a receiver of the dumped JSON would
  // see.
  for (const PrOutcome& outcome : {PrOutcome{PrOutcome::Kind::created, "u"},
                                   PrOutcome{PrOutcome::Kind::browser_fallback, "c"}}) {
    auto doc = parse_json(to_json(outcome).dump());
    ASSERT_TRUE(doc);
    EXPECT_EQ(read_pr_outcome(doc->root()), outcome);
  }
  // Refused in turn: the right kind with the other kind's key, no kind, an unknown kind, and a
  // bare string in place of an object.
  for (const char* bad : {R"({"kind":"created","compare_url":"c"})", R"({"url":"u"})",
                          R"({"kind":"other","url":"u"})", R"("created")"}) {
    auto doc = parse_json(bad);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(read_pr_outcome(doc->root())) << bad;
  }
  for (const char* name : {"MERGED", "OPEN", "CLOSED", "UNKNOWN"}) {
    // Dumping the name as a JSON value adds the quotes, so the reader gets the string "MERGED" and
    // not a bare word.
    auto doc = parse_json(json(name).dump());
    auto state = read_pr_state(doc->root());
    ASSERT_TRUE(state) << name;
    EXPECT_EQ(pr_state_name(*state), name);
  }
  // This reader wants the exact upper-case string. Being lenient about what gh prints, such as "
  // merged ", belongs to check_plan_pr_status, tested in StateOfAPullRequest.
  for (const char* bad : {R"("open")", R"({"OPEN":null})", "1"}) {
    EXPECT_FALSE(read_pr_state(parse_json(bad)->root())) << bad;
  }
}

// Fixture for the command tests: a plan repository with its own origin, and a recording gh found
// first on PATH whose log tells which calls were made.
class PlanPr : public OrchestratorWindowTest {
 protected:
  // The body runs once all members exist, so gh_bin and gh_log are already set here. The fake must
  // be on PATH before a command runs, or a gh installed on the machine could be called.
  PlanPr() {
    test_support::write_recording_gh(gh_bin, gh_log);
    env.prepend_path(gh_bin);
    register_plan_pr_commands(h.registry());
  }

  // Arguments for create_plan_pr_by_branches without title and description, so the command falls
  // back to "Plan: Add login" and an empty body unless extra supplies them.
  json by_branches(const std::string& head, const std::string& base, json extra = json::object()) {
    json args = {{"cwd", plan.path().string()},
                 {"planBranch", head},
                 {"baseBranch", base},
                 {"planTitle", "Add login"},
                 {"isDraft", false}};
    // Keys in extra replace the defaults: {"isDraft", true} turns the false above into true, while
    // "title" is simply added.
    args.update(extra);
    return args;
  }

  // A plan execution in the local orchestrator, with its plan branch
  // recorded unless `branch` is false.
  std::string plan_execution(bool branch = true) {
    model::TaskDefinition task;
    task.id = "t1";
    task.title = "Write the login form";
    auto id = h.await(orchestrator->create_plan_execution(
        (dir.path() / "plan" / "plan.md").string(), "Add login", plan.path().string(), {task},
        std::string("main"), std::nullopt));
    // An ASSERT_ macro returns without a value and so cannot be used in a function that returns a
    // string; the error text is reported through EXPECT_TRUE instead.
    EXPECT_TRUE(id) << id.error();
    // With false the execution exists but has no head branch, which is the state behind the "No
    // plan branch" answer.
    if (branch) {
      EXPECT_TRUE(
          h.await(orchestrator->plan_store->set_plan_branch(*id, "plan/add-login", "main")));
    }
    return *id;
  }

  git::test_support::EngineGitEnv git_env;
  // Members are built in the order of declaration: gh_bin, gh_log and the origin of plan all take
  // their paths from dir, so dir has to stay above them. It is also destroyed after them.
  velkor::test::TempDir dir;
  fs::path gh_bin = dir.path() / "bin";
  fs::path gh_log = dir.path() / "gh.log";
  velkor::test::ScopedEnv env;
  PlanRepo plan{dir.path() / "origin.git"};
};

TEST_F(PlanPr, PushesThenOpensThePullRequestWithGh) {
  // The answer is the JSON of a created outcome, with the address the fake gh prints.
  EXPECT_EQ(
      text(h.run_ordered("create_plan_pr_by_branches", by_branches("plan/add-login", "main"))),
      std::string("ok {\"kind\":\"created\",\"url\":\"") + kRecordedPrUrl + "\"}");
  // Pushed to origin, with the upstream set.
  EXPECT_EQ(plan.in_origin({"rev-parse", "refs/heads/plan/add-login"}), plan.rev("plan/add-login"));
  // The push must also record the upstream: "@{upstream}" fails to resolve for a branch that has
  // none.
  EXPECT_EQ(trim_nl(plan.repo.git({"rev-parse", "--abbrev-ref", "plan/add-login@{upstream}"})),
            "origin/plan/add-login");
  const std::string cwd = plan.path().string();
  // Each recorded call starts with the folder gh ran in, followed by its arguments. The list is
  // matched exactly, so an extra call or a changed argument order fails the test.
  EXPECT_THAT(gh_work(gh_log), ElementsAre(std::vector<std::string>{
                                   cwd, "pr", "create", "--base", "main", "--head",
                                   "plan/add-login", "--title", "Plan: Add login", "--body", ""}));

  // The caller's title and body, taken as values even when they look like
  // options, and the draft flag last.
  fs::remove(gh_log);
  // The log was removed first because the fake appends to it; otherwise the first call would still
  // be listed beside this one.
  auto drafted = h.run_ordered(
      "create_plan_pr_by_branches",
      by_branches("plan/add-login", "main",
                  {{"title", "--web"}, {"description", "- [x] form"}, {"isDraft", true}}));
  ASSERT_TRUE(drafted) << drafted.error();
  EXPECT_THAT(gh_work(gh_log),
              ElementsAre(std::vector<std::string>{cwd, "pr", "create", "--base", "main", "--head",
                                                   "plan/add-login", "--title", "--web", "--body",
                                                   "- [x] form", "--draft"}));

  // gh succeeding without an address is no pull request.
  {
    // The inner block limits GH_SILENT to this one call, so the failure below is tested without
    // it.
    velkor::test::ScopedEnv silent("GH_SILENT", "1");
    EXPECT_EQ(
        text(h.run_ordered("create_plan_pr_by_branches", by_branches("plan/add-login", "main"))),
        "error gh pr create printed no pull request address: ");
  }
  // gh failing is the command's error; the push stays.
  velkor::test::ScopedEnv fail("GH_FAIL", "1");
  // The message ends with what gh printed, its newline included. GH_FAIL stays set until the test
  // ends, which does not disturb the last call, since that one never gets as far as gh.
  EXPECT_EQ(
      text(h.run_ordered("create_plan_pr_by_branches", by_branches("plan/add-login", "main"))),
      "error gh pr create failed: boom\n");
  // A push that fails stops the call before gh is asked.
  fs::remove(gh_log);
  auto unpushable =
      h.run_ordered("create_plan_pr_by_branches", by_branches("plan/missing", "main"));
  ASSERT_FALSE(unpushable);
  EXPECT_THAT(unpushable.error(), ::testing::StartsWith("git push plan/missing failed: "));
  // With the log removed above, an absent file has to read as no calls.
  EXPECT_TRUE(gh_calls(gh_log).empty());
}

TEST_F(PlanPr, WithoutGhTheComparePageOfOrigin) {
  // This replaces the whole PATH, including the fixture's entry for the fake gh, with one that
  // still finds git. It is undone before the fixture's own change because locals are destroyed
  // before members.
  velkor::test::ScopedEnv no_gh("PATH", test_support::path_without_gh(dir.path() / "git-only"));
  // Origin reads as the code host's https address; pushes go to the bare
  // repository.
  plan.repo.git({"remote", "set-url", "origin", "https://github.com/owner/repo"});
  // pushInsteadOf rewrites the address for pushes only. Reading origin's address still gives the
  // https form the compare page is built from, while the commits land in the local bare repository
  // and need no network.
  plan.repo.git({"config", "url." + plan.origin.string() + ".pushInsteadOf",
                 "https://github.com/owner/repo"});
  // The new branch points at the same commit as plan/add-login, which is why the pushed ref is
  // compared with that branch below. Its "#" must come out as %23, or a browser would take the
  // rest of the address as a fragment.
  plan.repo.git({"branch", "plan/a#b", "plan/add-login"});
  EXPECT_EQ(text(h.run_ordered("create_plan_pr_by_branches", by_branches("plan/a#b", "main"))),
            "ok {\"kind\":\"browser_fallback\",\"compare_url\":\"https://github.com/owner/repo/"
            "compare/main...plan/a%23b?expand=1\"}");
  EXPECT_EQ(plan.in_origin({"rev-parse", "refs/heads/plan/a#b"}), plan.rev("plan/add-login"));

  // An origin elsewhere: pushed, then no page to offer.
  plan.repo.git({"remote", "set-url", "origin", plan.origin.string()});
  // Setting origin back to a plain path means the rewrite rule no longer matches and no GitHub
  // address can be derived. The error comes after the push, so the branch is in origin all the
  // same.
  EXPECT_EQ(
      text(h.run_ordered("create_plan_pr_by_branches", by_branches("plan/add-login", "main"))),
      "error gh CLI not found and could not build a GitHub compare URL from the remote URL");
  EXPECT_EQ(plan.in_origin({"rev-parse", "refs/heads/plan/add-login"}), plan.rev("plan/add-login"));
  EXPECT_EQ(text(h.run_ordered("check_plan_pr_status",
                               {{"prUrl", kRecordedPrUrl}, {"cwd", plan.path().string()}})),
            "error gh CLI not found — cannot check PR status");
}

TEST_F(PlanPr, StateOfAPullRequest) {
  struct Case {
    std::string printed, want;
  };
  // The printed state is trimmed and compared without regard to case, so " merged \n" becomes
  // MERGED. Empty or unknown words give UNKNOWN as a normal answer, not an error.
  for (const Case& c : {Case{" merged \n", "MERGED"}, Case{"Open", "OPEN"},
                        Case{"CLOSED", "CLOSED"}, Case{"", "UNKNOWN"}, Case{"draft", "UNKNOWN"}}) {
    // Scoped to one turn of the loop, so each case sets its value afresh.
    velkor::test::ScopedEnv view("GH_VIEW_OUTPUT", c.printed);
    EXPECT_EQ(text(h.run_ordered("check_plan_pr_status",
                                 {{"prUrl", kRecordedPrUrl}, {"cwd", plan.path().string()}})),
              "ok \"" + c.want + "\"")
        << c.printed;
  }
  // Flags first; the address after "--", so one that looks like a flag is
  // still an address.
  fs::remove(gh_log);
  (void)h.run_ordered("check_plan_pr_status",
                      {{"prUrl", "--repo=evil/x"}, {"cwd", plan.path().string()}});
  EXPECT_THAT(gh_work(gh_log), ElementsAre(std::vector<std::string>{
                                   plan.path().string(), "pr", "view", "--json", "state", "--jq",
                                   ".state", "--", "--repo=evil/x"}));
  // A gh whose --version prints past the budget of a run's output is
  // there: the answer says what happened to it, not that it is missing.
  {
    // The numbers add up to what the fake prints: 67108864 bytes kept (64 MiB) plus 2891136
    // dropped is 70000000. A change of the budget or of the fake's output changes this text.
    velkor::test::ScopedEnv flood("GH_VERSION_FLOOD", "1");
    EXPECT_EQ(text(h.run_ordered("check_plan_pr_status",
                                 {{"prUrl", kRecordedPrUrl}, {"cwd", plan.path().string()}})),
              "error gh --version: gh printed 2891136 bytes past its budget of 67108864 bytes on "
              "standard output; they were dropped — cannot check PR status");
  }
  velkor::test::ScopedEnv fail("GH_FAIL", "1");
  // The error names pr view, so the check of gh --version before it still passes while GH_FAIL is
  // set.
  EXPECT_EQ(text(h.run_ordered("check_plan_pr_status",
                               {{"prUrl", kRecordedPrUrl}, {"cwd", plan.path().string()}})),
            "error gh pr view failed: boom\n");
}

TEST_F(PlanPr, BranchNamesFromOutsideNeverReachGitOrGh) {
  // State before the calls, to compare with afterwards: origin's main must not move, and the local
  // refs must not change while names are being refused.
  const std::string before_main = plan.in_origin({"rev-parse", "refs/heads/main"});
  const std::string refs_before = plan.repo.git({"for-each-ref"});
  // Refused before git or gh runs, as head and as base.
  for (const std::string& name :
       {std::string("-d"), std::string("--upload-pack=touch pwned"), std::string("--force"),
        std::string("a..b"), std::string(""), std::string("ma\nin"), std::string("ma\0in", 5)}) {
    // Every name is tried as head and as base, each time with a valid partner, so neither position
    // can go unchecked. The name with a NUL byte is built with its length of 5; without it the
    // string would end at "ma", a valid name.
    for (const json& args : {by_branches(name, "main"), by_branches("plan/add-login", name)}) {
      auto reply = h.run_ordered("create_plan_pr_by_branches", args);
      ASSERT_FALSE(reply) << args.dump();
      EXPECT_THAT(reply.error(), ::testing::HasSubstr("branch name")) << args.dump();
    }
  }
  EXPECT_TRUE(gh_calls(gh_log).empty());
  // Half of the calls above had the valid head plan/add-login and a bad base. That origin still
  // has only main shows the base is checked before the push, not after it.
  EXPECT_EQ(plan.in_origin({"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  EXPECT_EQ(plan.repo.git({"for-each-ref"}), refs_before);
  // The refused name is quoted in the message as it was given.
  EXPECT_EQ(text(h.run_ordered("create_plan_pr_by_branches", by_branches("-d", "main"))),
            "error Invalid branch name '-d'");

  // Names git accepts but a shell would act on: plain arguments, nothing
  // runs; "+main" forces nothing.
  for (const std::string& name : {std::string("main;touch${IFS}pwned"),
                                  std::string("plan/x`touch${IFS}pwned`"), std::string("+main")}) {
    (void)h.run_ordered("create_plan_pr_by_branches", by_branches(name, "main"));
    (void)h.run_ordered("create_plan_pr_by_branches", by_branches("plan/add-login", name));
  }
  // The answers of the loop are ignored, since these names may succeed or fail; only side effects
  // count. ${IFS} stands in for the space a branch name cannot hold, and a shell would expand it.
  // Both folders are checked because a shell could have been started in either.
  EXPECT_FALSE(fs::exists(plan.path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // A leading "+" in a push refspec means force, so "+main" must not move origin's main. Only main
  // is compared here, because the valid plan/add-login may have been pushed by now.
  EXPECT_EQ(plan.in_origin({"rev-parse", "refs/heads/main"}), before_main);
}

TEST_F(PlanPr, APlanExecutionsPullRequest) {
  EXPECT_EQ(text(h.run_ordered("create_plan_pr",
                               {{"planExecutionId", "plan-exec-none"}, {"isDraft", false}})),
            "error Plan not found");
  const std::string unbranched = plan_execution(false);
  // A base is given, so the answer can only be about the head branch that was not recorded.
  EXPECT_EQ(text(h.run_ordered("create_plan_pr", {{"planExecutionId", unbranched},
                                                  {"isDraft", false},
                                                  {"baseBranchOverride", "main"}})),
            "error No plan branch");
  // The framework wants isDraft.
  auto no_draft = h.run_ordered("create_plan_pr", {{"planExecutionId", unbranched}});
  ASSERT_FALSE(no_draft);
  EXPECT_EQ(no_draft.error(),
            "invalid args `isDraft` for command `create_plan_pr`: missing field `isDraft`");

  // This execution has its branch recorded, so head and base come from the plan store and the
  // title from the plan's name; the resulting gh call is the same as by branches.
  const std::string id = plan_execution();
  fs::remove(gh_log);
  EXPECT_EQ(text(h.run_ordered("create_plan_pr", {{"planExecutionId", id}, {"isDraft", false}})),
            std::string("ok {\"kind\":\"created\",\"url\":\"") + kRecordedPrUrl + "\"}");
  const std::string cwd = plan.path().string();
  EXPECT_THAT(gh_work(gh_log), ElementsAre(std::vector<std::string>{
                                   cwd, "pr", "create", "--base", "main", "--head",
                                   "plan/add-login", "--title", "Plan: Add login", "--body", ""}));
  // An override of the base branch is checked like any other name.
  EXPECT_EQ(text(h.run_ordered(
                "create_plan_pr",
                {{"planExecutionId", id}, {"isDraft", true}, {"baseBranchOverride", "-x"}})),
            "error Invalid branch name '-x'");
}

// The same commands asked from a remote window: the real daemon executable
// runs them on the same folders (its own recording gh first on its PATH).
TEST_F(PlanPr, ThroughTheDaemonAsLocally) {
  const fs::path daemon_log = dir.path() / "daemon-gh.log";
  // The daemon is a separate process with an environment of its own, so the git settings and the
  // fake's GH_VIEW_OUTPUT are handed to it explicitly.
  velkor::test::DaemonProcess daemon({{},
                                      {{"GIT_CONFIG_NOSYSTEM", "1"},
                                       {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                       {"GH_VIEW_OUTPUT", "MERGED"}}});
  // The script goes into the daemon's own bin folder with a separate log, which keeps its calls
  // apart from the local ones. It has to be in place before the first remote request.
  test_support::write_recording_gh(daemon.bin(), daemon_log);
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  projects->set_remote("remote", {dir.path().string(), dir.path().string()});

  struct Ask {
    std::string command;
    json args;
  };
  // The requests cover a success, a failed push, a refused name, a status query and an unknown
  // plan, so errors are compared word for word as well as results.
  const Ask asks[] = {
      {"create_plan_pr_by_branches", by_branches("plan/add-login", "main", {{"isDraft", true}})},
      {"create_plan_pr_by_branches", by_branches("plan/missing", "main")},
      {"create_plan_pr_by_branches", by_branches("--force", "main")},
      {"check_plan_pr_status", {{"prUrl", kRecordedPrUrl}, {"cwd", plan.path().string()}}},
      {"create_plan_pr", {{"planExecutionId", "plan-exec-none"}, {"isDraft", false}}},
  };
  // Set to the same value the daemon was given; otherwise the two status answers would differ
  // because of the setup.
  velkor::test::ScopedEnv view("GH_VIEW_OUTPUT", "MERGED");
  for (const auto& ask : asks) {
    // Both logs are cleared on each turn, so the lists hold the calls of one request only.
    fs::remove(gh_log);
    fs::remove(daemon_log);
    const std::string local = text(h.run_ordered(ask.command, ask.args, "local"));
    const Calls local_calls = gh_work(gh_log);
    const std::string remote = text(h.run_ordered(ask.command, ask.args, "remote"));
    EXPECT_EQ(local, remote) << ask.command << " " << ask.args.dump();
    // For the status query only the answers are compared. For the others the gh calls must match
    // too, and both lists are empty when the request stops before gh.
    if (ask.command != "check_plan_pr_status") {
      EXPECT_EQ(local_calls, gh_work(daemon_log)) << ask.command << " " << ask.args.dump();
    }
  }
}

// create_plan_pr for a remote window: the daemon's orchestrator holds the
// plan; the caller's title, body, draft flag and base travel with the
// request, and the answer is the pull request's address.
TEST_F(PlanPr, RemotePlanPullRequestKeepsTheCallersChoices) {
  // This daemon lives in the test's process and shares its PATH, so its gh calls end up in the
  // fixture's gh_log.
  velkor::test::InProcessDaemon daemon;
  velkor::test::DaemonLink link{client, h.executor(), daemon.url(), daemon.token()};
  projects->set_remote("remote", {dir.path().string(), dir.path().string()});
  // The plan is created straight in the daemon's orchestrator, not the local one, so the id is
  // found only if the request really travels there.
  auto& remote_orchestrator = *daemon.services().orchestrator;
  model::TaskDefinition a;
  a.id = "a";
  a.title = "Form";
  model::TaskDefinition b;
  b.id = "b";
  b.title = "Tests";
  auto id = h.await(remote_orchestrator.create_plan_execution(
      (dir.path() / "plan" / "plan.md").string(), "Add login", plan.path().string(), {a, b},
      std::string("main"), std::nullopt));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(
      h.await(remote_orchestrator.plan_store->set_plan_branch(*id, "plan/add-login", "main")));
  EXPECT_EQ(text(h.run_ordered("create_plan_pr", {{"planExecutionId", *id}, {"isDraft", false}},
                               "remote")),
            std::string("ok {\"kind\":\"created\",\"url\":\"") + kRecordedPrUrl + "\"}");
  EXPECT_EQ(text(h.run_ordered("create_plan_pr",
                               {{"planExecutionId", *id},
                                {"title", "Login"},
                                {"description", "Body"},
                                {"isDraft", true},
                                {"baseBranchOverride", "main"}},
                               "remote")),
            std::string("ok {\"kind\":\"created\",\"url\":\"") + kRecordedPrUrl + "\"}");
  const std::string cwd = plan.path().string();
  // The log is not cleared between the two requests, so both calls appear, in order. Without a
  // description the body lists the tasks by title, unlike the empty body of the local command;
  // with one, "Body" is passed unchanged and --draft comes last.
  EXPECT_THAT(
      gh_work(gh_log),
      ElementsAre(std::vector<std::string>{cwd, "pr", "create", "--base", "main", "--head",
                                           "plan/add-login", "--title", "Plan: Add login", "--body",
                                           "Auto-generated PR for plan execution.\n\n## "
                                           "Tasks\n- [x] Form\n- [x] Tests"},
                  std::vector<std::string>{cwd, "pr", "create", "--base", "main", "--head",
                                           "plan/add-login", "--title", "Login", "--body", "Body",
                                           "--draft"}));
}

}  // namespace
}  // namespace velkor::workflow
