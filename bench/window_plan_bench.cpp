// A plan of 50 independent tasks run through the window, against the same
// git work done by hand one task after another (bench/serial50.sh), in the
// same iteration.
//
// The real app under Xvfb, driven through its bridge as the user interface
// drives it: agents are registered once (the co-ordinator names the
// developer, then ends the task; the developer appends its line to
// task_<id>.txt in its worktree and commits it), and each iteration makes a
// fresh repository, creates the plan from its folder's tasks, starts it,
// waits for `PlanExecutionCompleted` and squashes the plan branch into main
// (`window_s`, from the creation to the squash's answer; `first_task_s`, from
// the creation to the first PlanTaskCompleted). serial50.sh runs
// on a repository of its own (`serial50_s`); the order of the two
// alternates from one iteration to the next. The counters are the medians,
// and `window_over_serial50` the ratio of the two.
//
// Two sets of agents: the scripted node agents of the tests (`node_agents`;
// each starts in about 0.8 s of CPU, and a task starts two), and light
// agents in shell builtins that do the same (`shell_agents`), which leave
// the app's own cost and the git work.
//
// VELKOR_WINDOW_PLAN_APP names the desktop binary to time (this build's by
// default), so that one bench times two builds; VELKOR_WINDOW_PLAN_LOG, when
// set, is where the app's log is copied at the end.
//
// Run it where nothing else listens on the UI's port 5000 (inside
// `unshare -rn`, for one), and on the cores it is to be timed on (`taskset`):
// the app, its agents and the script inherit them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "e2e/plan_stage.h"
#include "support/desktop_run.h"
#include "support/run_binary.h"
#include "support/ui_driver.h"
#include "test_build_paths.h"

namespace {
namespace window_plan_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace velkor::test;
using namespace velkor::test::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 50;
constexpr const char* kPlanName = "Bench50";

// The agents that do the tasks: the scripted node agents of the tests, or
// light ones in shell builtins (bench/plan_shell_agent.sh) that do the same
// work, so that the app's own cost shows apart from the start of a hundred
// node programs.
enum class Agents { node, shell };

struct Failed {
  std::string what;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string app_binary() {
  const char* chosen = std::getenv("VELKOR_WINDOW_PLAN_APP");
  return chosen && *chosen ? chosen : VELKOR_BINARY;
}

// git in `dir` with an identity of its own and none of the user's settings.
void bench_git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const BinaryRun r = run_process(argv, {{"GIT_CONFIG_NOSYSTEM", "1"},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"GIT_AUTHOR_NAME", "Bench"},
                                         {"GIT_AUTHOR_EMAIL", "bench@velkor.invalid"},
                                         {"GIT_COMMITTER_NAME", "Bench"},
                                         {"GIT_COMMITTER_EMAIL", "bench@velkor.invalid"}});
  if (r.status != 0) throw Failed{"git " + args.front() + " failed: " + r.err + r.out};
}

// The plan's tasks, each on its own, as the user interface passes them.
json plan_tasks() {
  json tasks = json::array();
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    tasks.push_back({{"id", id},
                     {"title", "Task " + id},
                     {"description", "Write task_" + id + ".txt"},
                     {"agents", {"developer"}},
                     {"depends_on", json::array()}});
  }
  return tasks;
}

// A repository with one commit on main, and the plan's folder with its
// plan.md and tasks.json, both under `dir`.
struct PlanStage {
  fs::path project, plan_dir;
};

PlanStage make_stage(const fs::path& dir) {
  PlanStage s{dir / "project", dir / "plans" / kPlanName};
  fs::create_directories(s.project);
  fs::create_directories(s.plan_dir);
  bench_git(s.project, {"init", "-q", "-b", "main"});
  std::ofstream(s.project / "README.md") << "bench\n";
  bench_git(s.project, {"add", "-A"});
  bench_git(s.project, {"commit", "-q", "-m", "initial"});
  const json file = {{"title", kPlanName},
                     {"phases", json::array({{{"name", "one"}, {"tasks", plan_tasks()}}})}};
  std::ofstream(s.plan_dir / "tasks.json") << file.dump(2);
  std::ofstream(s.plan_dir / "plan.md") << "# " << kPlanName << "\n\nFifty independent tasks.\n";
  return s;
}

// serial50.sh on a repository of its own under `dir`; its own time.
double serial50_seconds(const fs::path& dir) {
  const fs::path script = fs::path(VELKOR_BENCH_DIR) / "serial50.sh";
  const BinaryRun r =
      run_process({"/bin/sh", script.string(), dir.string(), std::to_string(kTasks)}, {},
                  RunOptions{.timeout = 600s});
  const std::string mark = "tasks in ";
  const auto at = r.out.find(mark);
  if (r.status != 0 || at == std::string::npos)
    throw Failed{"serial50.sh failed: " + r.err + r.out};
  return std::stod(r.out.substr(at + mark.size()));
}

class Window {
 public:
  Window() {
    std::ofstream(app_.home() / ".gitconfig")
        << "[user]\n\tname = Bench Owner\n\temail = owner@velkor.invalid\n";
    ui_.give_up_when([this] { return app_.exited(); });
  }
  ~Window() {
    if (!started_) return;
    if (!app_.exited()) ui_.send("plugin:window|close");
    app_.finish(true);
    if (const char* keep = std::getenv("VELKOR_WINDOW_PLAN_LOG"); keep && *keep)
      std::ofstream(keep) << app_.output();
  }

  const fs::path& dir() const { return app_.dir(); }
  const std::string& error() const { return ui_.error(); }

  void start() {
    app_.start(app_binary());
    started_ = true;
    for (int i = 0; i < 1800 && !ui_.page_connected() && !app_.exited(); ++i)
      std::this_thread::sleep_for(100ms);
    if (!ui_.page_connected()) throw Failed{"the window did not come up:\n" + app_.output()};
  }

  json must(const std::string& command, json args) {
    auto reply = ui_.invoke(command, std::move(args), 600s);
    if (!reply.ok) throw Failed{command + " failed: " + reply.error};
    return reply.value;
  }

  // The agents, in the user's global agents folder: the scripted node
  // agents, or the light shell ones.
  void register_agents(const fs::path& project, Agents kind) {
    const std::vector<std::string> answers = {"NEXT_AGENT: Developer", "NEXT_AGENT: done"};
    AgentScripts scripts;
    if (kind == Agents::node) {
      scripts = write_agent_scripts(dir() / "agents", {}, {}, answers);
    } else {
      const fs::path agents = dir() / "shell-agents";
      fs::create_directories(agents);
      // The agent's shell reads the script itself: no program of its own
      // starts in between (a wrapper's `env` and second shell cost more to
      // start than the agent's whole turn).
      auto script = [&](const std::string& name, const std::string& setting) {
        const fs::path path = agents / (name + ".sh");
        const std::size_t is = setting.find('=');
        std::ofstream(path) << "#!/bin/sh\n"
                            << setting.substr(0, is) << "='" << setting.substr(is + 1) << "'\n. '"
                            << (fs::path(VELKOR_BENCH_DIR) / "plan_shell_agent.sh").string()
                            << "'\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
      };
      scripts.developer = script("developer", "PLAN_AGENT_EDIT=1");
      scripts.coordinator =
          script("coordinator", "PLAN_AGENT_ANSWERS=" + answers[0] + "|" + answers[1]);
      scripts.resolver = script("resolver", "PLAN_AGENT_ANSWERS=Resolved.");
    }
    for (const json& args : agent_create_args(scripts, project.string()))
      must("agent_create", args);
  }

  // The whole plan: made, started, run to its end and squashed into main.
  // Seconds from the creation to the squash's answer, and to the first
  // task's end.
  struct Timings {
    double plan = 0;
    double first_task = 0;
  };
  Timings run_plan(const PlanStage& s) {
    const auto t0 = Clock::now();
    const std::string id =
        must("create_plan_execution",
             {{"planPath", (s.plan_dir / "plan.md").string()},
              {"tasks", plan_tasks()},
              {"cwd", s.project.string()},
              {"limits", {{"max_concurrent_tasks", kTasks}, {"task_timeout_secs", 600}}},
              {"baseBranch", "main"}});
    must("start_plan_execution", {{"planExecutionId", id}});
    std::string final_status;
    double first_task = 0;
    const bool ended = ui_.wait_for_event(
        [&](const UiDriver::Event& e) {
          if (e.name != "workflow-events" || !e.payload.is_array()) return false;
          for (const auto& item : e.payload) {
            if (first_task == 0 && item.value("type", "") == "PlanTaskCompleted" &&
                item["data"].value("plan_execution_id", "") == id) {
              first_task = seconds_since(t0);
            }
            if (item.value("type", "") == "PlanExecutionCompleted" &&
                item["data"].value("plan_execution_id", "") == id) {
              final_status = item["data"].value("final_status", "");
              return true;
            }
          }
          return false;
        },
        900s);
    if (!ended) throw Failed{"no PlanExecutionCompleted for " + id + "\n" + app_.output()};
    if (final_status != "Completed") throw Failed{"the plan ended " + final_status};
    const json merged = must("merge_plan_to_base_cmd", {{"planExecutionId", id}});
    const double took = seconds_since(t0);
    if (merged != "Merged successfully") throw Failed{"the squash answered " + merged.dump()};
    return {took, first_task};
  }

  // Session clean-up ends the agents right after a plan ends; the next
  // round starts once they are gone.
  void wait_for_agents_to_end() {
    for (int i = 0; i < 600 && !agent_processes().empty(); ++i) std::this_thread::sleep_for(100ms);
  }

 private:
  DesktopRun app_;
  UiDriver ui_{{"workflow-events"}};
  bool started_ = false;
};

// Every task's file reached main.
void check_main(const fs::path& project) {
  const BinaryRun r =
      run_process({"git", "-C", project.string(), "ls-tree", "--name-only", "main"});
  int files = 0;
  for (const auto& name : lines_of(r.out)) files += name.rfind("task_t", 0) == 0;
  if (files != kTasks) {
    throw Failed{"main holds " + std::to_string(files) + " task files, not " +
                 std::to_string(kTasks)};
  }
}

void BM_FiftyTaskPlanThroughTheWindow(benchmark::State& state, Agents agents) {
  if (agents == Agents::node && (!node_path() || !fs::exists(example_agent()))) {
    state.SkipWithError("node or the scripted agents' packages are missing");
    return;
  }
  std::vector<double> window_s, first_task_s, serial_s;
  std::string rounds;
  try {
    Window window;
    if (!window.error().empty()) throw Failed{window.error()};
    window.start();
    int round = 0;
    for (auto _ : state) {
      const fs::path dir = window.dir() / ("round" + std::to_string(round));
      const PlanStage stage = make_stage(dir / "window");
      if (round == 0) window.register_agents(stage.project, agents);
      double w = 0, s = 0, first = 0;
      auto through_the_window = [&] {
        const Window::Timings took = window.run_plan(stage);
        w = took.plan;
        first = took.first_task;
        check_main(stage.project);
        window.wait_for_agents_to_end();
      };
      if (round % 2 == 0) {
        through_the_window();
        s = serial50_seconds(dir / "serial");
      } else {
        s = serial50_seconds(dir / "serial");
        through_the_window();
      }
      window_s.push_back(w);
      first_task_s.push_back(first);
      serial_s.push_back(s);
      char line[128];
      std::snprintf(line, sizeof line,
                    "window %.2f s (first task %.2f s), serial50 %.2f s (%.2fx); ", w, first, s,
                    w / s);
      rounds += line;
      ++round;
    }
  } catch (const Failed& failed) {
    state.SkipWithError(failed.what.c_str());
    return;
  }
  using benchmark::Counter;
  const double w = median(window_s), s = median(serial_s);
  state.counters["window_s"] = Counter(w);
  state.counters["first_task_s"] = Counter(median(first_task_s));
  state.counters["serial50_s"] = Counter(s);
  state.counters["window_over_serial50"] = Counter(s > 0 ? w / s : 0);
  state.SetLabel(rounds);
}
BENCHMARK_CAPTURE(BM_FiftyTaskPlanThroughTheWindow, node_agents, Agents::node)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FiftyTaskPlanThroughTheWindow, shell_agents, Agents::shell)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace window_plan_bench
}  // namespace
