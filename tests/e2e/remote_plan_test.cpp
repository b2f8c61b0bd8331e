// The same plan on a remote host: the page sets the host up with the
// remote set-up commands (host test, key, daemon check and start, clone of
// the bare origin) against a real sshd whose sessions run in a HOME of
// their own standing for the host, puts the window on the remote project,
// and runs the plan there through the real daemon over the real ssh
// tunnel. The host's tasks.json, history and worktrees must come out as
// those of the same plan run in a local window (ids, paths and times aside).
// A terminal opened from the window runs its shell on the host.
#include <signal.h>

#include <memory>
#include <optional>
#include <regex>

#include "e2e/window_stage.h"
#include "support/process_table.h"
#include "support/sshd_fixture.h"
#include "test_build_paths.h"
#include "util/base64.h"

namespace velkor::test::e2e {
namespace {

class PlanOnAHost : public WindowStage {
 protected:
  void SetUp() override {
    if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
    sshd = std::make_unique<Sshd>();
    client = std::make_unique<SshClientOnPath>(sshd->client_options());
    // The app finds the ssh client above on its PATH.
    app.env()["PATH"] = std::getenv("PATH");
    WindowStage::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    host_home = sshd->remote_home();
    daemon_port = free_local_port();
    // The daemon's executable, where the set-up looks for it, on a port of
    // its own.
    fs::create_directories(sshd->remote_bin());
    write_shell_script(sshd->remote_bin() / "velkor-drom-daemon",
                       "VELKOR_DROM_BIND=127.0.0.1:" + std::to_string(daemon_port) + " exec " +
                           shell_quote(VELKOR_DAEMON_BINARY) + " \"$@\"\n");
    // The host reaches the origin over ssh, at this same server.
    std::string ssh = "exec /usr/bin/ssh";
    for (const auto& option : sshd->client_options()) ssh += " " + shell_quote(option);
    write_shell_script(sshd->remote_bin() / "ssh", ssh + " \"$@\"\n");
    origin_url =
        "ssh://" + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + origin.string();
    std::ofstream(host_home / ".gitconfig")
        << "[user]\n\tname = Shop Owner\n\temail = owner@example.invalid\n";
  }

  // The Shop plan of the window's `ui_project`, run in `host_project` and
  // pushed to `origin`; its agents and their hold file are named after
  // `name` in the app's folder.
  Side shop_side(const fs::path& ui_project, const fs::path& host_project, const std::string& name,
                 const fs::path& to_origin) {
    const fs::path hold = app.dir() / ("go-" + name);
    return Side{ui_project,   ui_project / "plans" / "Shop",
                host_project, host_project / "plans" / "Shop",
                hold,         write_agent_scripts(app.dir() / ("agents-" + name), hold),
                to_origin};
  }

  void TearDown() override {
    // The daemon, the shared ssh connection and sshd end before the app's
    // leftovers are counted.
    if (sshd) {
      run_process({(sshd->remote_bin() / "velkor-drom-daemon").string(), "daemon", "stop"},
                  {{"HOME", host_home.string()}});
    }
    if (client) client->end_shared_connections();
    WindowStage::TearDown();
  }

  json host_args() const {
    return {{"host", sshd->host()}, {"user", sshd->user()}, {"port", sshd->port()}};
  }

  // The remote set-up as the UI's wizard does it; returns the project's
  // path on the host.
  fs::path set_up_host(StageLog& log) {
    json env = must("remote_ssh_test", host_args());
    EXPECT_EQ(env["os"], "Linux") << env.dump();
    EXPECT_EQ(env["has_git"], true) << env.dump();
    json key = must("remote_local_public_key");
    EXPECT_EQ(key["generated"], true) << key.dump();
    EXPECT_EQ(key["path"], (app.home() / ".ssh" / "id_ed25519").string());
    log.mark("host tested, key made");
    json verified = must("remote_verify_existing", host_args());
    EXPECT_EQ(verified["restarted_daemon"], true) << verified.dump();
    EXPECT_TRUE(verified["daemon_status"].get<std::string>().starts_with("running"))
        << verified.dump();
    log.mark("daemon started on the host");
    json clone_args = host_args();
    clone_args["githubUrl"] = origin_url;
    clone_args["projectName"] = "shop";
    json cloned = must("remote_clone_project", clone_args);
    EXPECT_EQ(cloned["freshly_cloned"], true) << cloned.dump();
    std::cout << "[e2e] remote_clone_project reports " << cloned["remote_project_path"]
              << std::endl;
    const fs::path host_project = host_home / "repos" / "shop";
    EXPECT_TRUE(fs::exists(host_project / ".git"));
    log.mark("project cloned on the host");
    return host_project;
  }

  void use_remote(const fs::path& host_project) {
    json args = host_args();
    args["localPath"] = project.string();
    args["wsUrl"] = "ws://127.0.0.1:1";
    args["remoteProjectPath"] = host_project.string();
    args["githubUrl"] = origin_url;
    args["tunnel"] = true;
    args["remoteWsPort"] = daemon_port;
    EXPECT_TRUE(must("remote_use_remote", args).is_null());
    EXPECT_TRUE(ui.wait_for_event(
        [](const UiDriver::Event& e) { return e.name == "remote:connected"; }, 60s));
  }

  // A terminal on the host: a shell started in the project's folder there
  // runs a command, and ends when it is killed.
  void run_in_host_terminal(StageLog& log, const fs::path& host_project) {
    const std::string channel = "channel:host-shell";
    const std::string id = must("pty_spawn", {{"shell", "/bin/sh"},
                                              {"cols", 80},
                                              {"rows", 24},
                                              {"cwd", project.string()},
                                              {"channel", UiDriver::channel("host-shell")}});
    must("pty_write", {{"id", id}, {"data", base64_encode("pwd; echo done-$((6*7))\n")}});
    auto output = [&] {
      std::string text;
      for (const auto& e : ui.events()) {
        if (e.name != channel || e.payload.value("type", "") != "Data") continue;
        auto bytes = base64_decode(e.payload.value("data", ""));
        EXPECT_TRUE(bytes) << e.payload.dump();
        if (bytes) text += *bytes;
      }
      return text;
    };
    // The echo of the typed line holds "$((6*7))", not its value.
    const bool ran = ui.wait_for_event(
        [&](const UiDriver::Event& e) {
          return e.name == channel && output().find("done-42") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(ran) << output();
    EXPECT_NE(output().find(host_project.string() + "\r\n"), std::string::npos) << output();
    must("pty_kill", {{"id", id}});
    EXPECT_TRUE(ui.wait_for_event(
        [&](const UiDriver::Event& e) {
          return e.name == channel && e.payload.value("type", "") == "Exit";
        },
        60s));
    log.mark("terminal on the host");
  }

  std::unique_ptr<Sshd> sshd;
  std::unique_ptr<SshClientOnPath> client;
  fs::path host_home;
  std::string origin_url;
  std::uint16_t daemon_port = 0;
};

// tasks.json with ids, session ids and paths put in words.
std::string normalised(std::string text, const fs::path& project) {
  text = std::regex_replace(text, std::regex(project.string()), "<repo>");
  text = std::regex_replace(text, std::regex("exec-[0-9a-f-]{36}"), "<exec>");
  text = std::regex_replace(text, std::regex("\"(coordinator|developer|resolver)\": \"[^\"]+\""),
                            "\"$1\": \"<session>\"");
  return text;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(PlanOnAHost, TheHostRunsThePlanAsALocalWindowDoes) {
  try {
    start_app();
    StageLog log("remote");
    const fs::path host_project = set_up_host(log);
    fs::create_directories(host_project / "plans" / "Shop");
    std::ofstream(host_project / "plans" / "Shop" / "tasks.json") << shop_tasks_json().dump(2);
    const std::int64_t setup_ms = log.total();
    // The same plan in a local window, on a clone of the same origin
    // with its plan folder inside the project, as on the host.
    const fs::path local_project = app.dir() / "local-shop";
    const fs::path local_origin = app.dir() / "local-origin.git";
    git_in(app.dir(), {"clone", "-q", "--bare", origin.string(), local_origin.string()});
    // Reached over ssh as the host reaches its origin, so that both runs
    // push the same way.
    git_in(app.dir(), {"clone", "-q",
                       "ssh://" + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) +
                           local_origin.string(),
                       local_project.string()});
    fs::create_directories(local_project / "plans" / "Shop");
    std::ofstream(local_project / "plans" / "Shop" / "tasks.json") << shop_tasks_json().dump(2);
    const Side local = shop_side(local_project, local_project, "local", local_origin);
    StageLog local_log("local");
    run_whole_plan(local_log, local);
    const std::int64_t local_ms = local_log.total();

    StageLog connect_log("remote");
    use_remote(host_project);
    connect_log.mark("window on the host");

    StageLog remote_log("remote plan");
    const Side remote = shop_side(project, host_project, "remote", origin);
    run_whole_plan(remote_log, remote);
    const std::int64_t remote_ms = remote_log.total();
    StageLog terminal_log("remote");
    run_in_host_terminal(terminal_log, host_project);
    std::cout << "[e2e] plan run: local " << local_ms << " ms, remote " << remote_ms
              << " ms (host set-up " << setup_ms << " ms), remote/local "
              << static_cast<double>(remote_ms) / static_cast<double>(local_ms) << std::endl;

    // The agents were registered on the host, not here.
    EXPECT_TRUE(fs::exists(host_home / ".claude" / "agents" / "developer.md"));
    // Both runs left the same record and the same repository.
    EXPECT_EQ(normalised(file_bytes(local.host_plan_dir / "tasks.json"), local_project),
              normalised(file_bytes(remote.host_plan_dir / "tasks.json"), host_project));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"log", "--graph", "--format=%s", "main"},
          std::vector<std::string>{"branch", "--format=%(refname:short)"}}) {
      EXPECT_EQ(local.host_git(args), remote.host_git(args)) << args[0];
    }
    auto files_but_shared = [](const Side& side) {
      std::vector<std::string> out = lines_of(side.host_git({"ls-tree", "-r", "main"}));
      std::erase_if(out, [](const std::string& line) { return line.ends_with("\tshared.txt"); });
      return out;
    };
    EXPECT_EQ(files_but_shared(local), files_but_shared(remote));
    // The two clashing lines, in the order their merges came.
    EXPECT_EQ(sorted(lines_of(local.host_git({"show", "main:shared.txt"}))),
              sorted(lines_of(remote.host_git({"show", "main:shared.txt"}))));
    EXPECT_EQ(lines_of(local.host_git({"worktree", "list"})).size(),
              lines_of(remote.host_git({"worktree", "list"})).size());
    EXPECT_EQ(sorted(lines_of(local.host_git({"status", "--porcelain"}))),
              sorted(lines_of(remote.host_git({"status", "--porcelain"}))));
  } catch (const StageFailed&) {
  }
}

// The ssh processes this test's app started to forward a local port to the
// daemon's socket in its state folder. Tests running beside this one have
// tunnels of their own.
std::vector<pid_t> tunnel_processes() {
  return processes_below(::getpid(), [](const ProcessRow& row) {
    return !row.argv.empty() && row.argv[0].ends_with("ssh") && argv_holds(row, "/daemon.sock");
  });
}

// The tunnel dies while the plan runs on the host: the client connects
// again, the plan goes on there, and the snapshot of the daemon's plans
// gives the page the plan's state back.
TEST_F(PlanOnAHost, AKilledTunnelComesBackAndThePlanGoesOnOnTheHost) {
  try {
    start_app();
    StageLog log("tunnel-kill");
    const fs::path host_project = set_up_host(log);
    const fs::path plan_dir = host_project / "plans" / "Shop";
    fs::create_directories(plan_dir);
    std::ofstream(plan_dir / "tasks.json") << shop_tasks_json().dump(2);
    use_remote(host_project);
    log.mark("window on the host");

    const fs::path go = app.dir() / "go-tunnel";
    const AgentScripts agents = write_agent_scripts(app.dir() / "agents-tunnel", go);
    for (const json& args : agent_create_args(agents, project.string())) must("agent_create", args);
    const std::string text =
        must("read_file_content", {{"path", (project / "plans/Shop/tasks.json").string()},
                                   {"allowedBase", (project / "plans/Shop").string()}});
    const std::string plan_id =
        must("create_plan_execution",
             {{"planPath", (project / "plans/Shop/plan.md").string()},
              {"tasks", tasks_of(text)},
              {"cwd", project.string()},
              {"limits", {{"max_concurrent_tasks", 10}, {"task_timeout_secs", 600}}},
              {"baseBranch", "main"}});
    must("start_plan_execution", {{"planExecutionId", plan_id}});
    wait_for_file(fs::path(go.string() + ".seen"));
    log.mark("plan running on the host");

    const std::vector<pid_t> tunnels = tunnel_processes();
    ASSERT_EQ(tunnels.size(), 1u);
    auto connects = [this] {
      const auto events = ui.events();
      return static_cast<std::size_t>(
          std::count_if(events.begin(), events.end(),
                        [](const UiDriver::Event& e) { return e.name == "remote:connected"; }));
    };
    const std::size_t connects_before = connects();
    ASSERT_EQ(::kill(tunnels[0], SIGKILL), 0);
    EXPECT_TRUE(ui.wait_for_event(
        [](const UiDriver::Event& e) { return e.name == "remote:disconnected"; }, 60s));
    std::ofstream(go) << "";  // the host's agents go on meanwhile
    const bool back = ui.wait_for_event(
        [&](const UiDriver::Event& e) {
          return e.name == "remote:connected" && connects() > connects_before;
        },
        120s);
    ASSERT_TRUE(back) << "no reconnection\n" << app.output();
    EXPECT_NE(tunnel_processes(), tunnels);
    log.mark("tunnel killed and back");

    // The page learns the plan's state from the snapshot, until it ends.
    json plan;
    for (int i = 0; i < 1200; ++i) {
      json snapshot = must("remote_snapshot_plan_state");
      for (const auto& p : snapshot["plans"]) {
        if (p.value("id", "") == plan_id) plan = p;
      }
      if (plan.is_object() && plan.value("status", "") == "Completed") break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(plan.is_object()) << "the snapshot never held the plan";
    EXPECT_EQ(plan["status"], "Completed") << plan.dump();
    log.mark("plan completed on the host");
    const json file = json::parse(file_bytes(plan_dir / "tasks.json"));
    for (const auto& phase : file["phases"]) {
      for (const auto& task : phase["tasks"]) EXPECT_EQ(task["status"], "completed") << task["id"];
    }
    wait_until_no_agent_is_left();
    log.total();
  } catch (const StageFailed&) {
  }
}

}  // namespace
}  // namespace velkor::test::e2e
