/*
 * Prepares an isolated environment for a graphical program and starts it on a virtual display. The
 * two functions are used in turn: the map built by gui_environment is passed to spawn_under_xvfb,
 * which returns without waiting for the program. The caller owns the returned process and has to
 * end and reap it.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/run_binary.h"

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

// True when bubblewrap can build WebKit's sandbox here.
bool sandbox_works() {
  BinaryRun r = run_process({"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-all", "/bin/true"},
                            {}, {.timeout = std::chrono::seconds(60)});
  return r.status == 0;
}

}  // namespace

std::map<std::string, std::string> gui_environment(const fs::path& root) {
  fs::path xdg = root / "xdg";
  for (auto& d : {root / "home", xdg / "runtime", xdg / "cache", xdg / "data", xdg / "config"}) {
    fs::create_directories(d);
  }
  // The XDG rules require the runtime directory to be accessible to its owner alone, whatever the
  // umask left.
  fs::permissions(xdg / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  std::map<std::string, std::string> env;
  for (const auto& kv : merged_environment({})) {
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Without these the program can't reach the developer's own screen; xvfb-run sets DISPLAY for
  // its child.
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = (root / "home").string();
  env["XDG_RUNTIME_DIR"] = (xdg / "runtime").string();
  env["XDG_CACHE_HOME"] = (xdg / "cache").string();
  env["XDG_DATA_HOME"] = (xdg / "data").string();
  env["XDG_CONFIG_HOME"] = (xdg / "config").string();
  env["GDK_BACKEND"] = "x11";
  // The user check comes first, so the trial run of bwrap happens only as root.
  if (::geteuid() == 0 && !sandbox_works()) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  return env;
}

pid_t spawn_under_xvfb(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const fs::path& log_path,
                       int first_display) {
  std::vector<std::string> args = {"/usr/bin/xvfb-run",           "-a", "-n",
                                   std::to_string(first_display), "-s", "-screen 0 1280x1024x24"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargv = spawn_strings(args);
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp = spawn_strings(env_s);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of the log, so that errors join standard output there.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child, so one signal to -pid reaches xvfb-run and
  // the children that stay in its group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start xvfb-run: ") + std::strerror(rc));
  return pid;
}

}  // namespace velkor::test
