// A temporary stage for the benchmarks that run the workflow engine against
// fast scripted agents: a folder that is HOME for the run, an agents
// directory whose agent files start fast_reply_agent.sh with a fixed reply,
// and the plan and work folders. Removed at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velkor::bench {

struct AgentStage {
  std::filesystem::path dir;
  explicit AgentStage(const std::string& name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("velkor-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    std::filesystem::create_directories(dir / "agents");
    std::filesystem::create_directories(dir / "plan");
    std::filesystem::create_directories(dir / "work");
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~AgentStage() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  AgentStage(const AgentStage&) = delete;
  AgentStage& operator=(const AgentStage&) = delete;

  // The agent file `slug`.md whose program answers every prompt with `reply`.
  void agent(const std::string& slug, const std::string& reply) {
    const std::filesystem::path program = dir / ("run-" + slug + ".sh");
    std::ofstream(program) << "#!/bin/sh\nFAST_AGENT_REPLY='" << reply << "' exec /bin/sh '"
                           << VELKOR_BENCH_DIR << "/fast_reply_agent.sh'\n";
    ::chmod(program.c_str(), 0755);
    std::ofstream(dir / "agents" / (slug + ".md"))
        << "---\nname: " << slug << "\nbin_name: " << program.string() << "\n---\nYou work.\n";
  }
};

}  // namespace velkor::bench
