#include "app/command_line.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "daemon/control.h"
#include "daemon/server.h"
#include "util/child_table.h"

namespace velkor::app {

namespace {

constexpr int kUsageError = 2;

// Digits only: the parser's own integer conversion would wrap "-1" around.
std::optional<std::uint64_t> parse_cli_u64(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The help of exactly this (sub)command; App::help() would delegate to a
// selected subcommand.
std::string cli_help_of(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

int report_cli_parse_error(const CLI::App& app, const CLI::ParseError& e) {
  if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
    // A help request: CLI11 signals it with a "success" parse error.
    std::cout << cli_help_of(app);
    return 0;
  }
  std::cerr << "error: " << e.what() << "\n";
  std::cerr << "Run with --help for more information.\n";
  return kUsageError;
}

// The subcommands, and the values the parser writes for them. Stays in
// place once the options are bound to its members.
struct CliCommands {
  CLI::App* app_cmd = nullptr;  // desktop only
  CLI::App* daemon_cmd = nullptr;
  CLI::App* d_start = nullptr;
  CLI::App* d_stop = nullptr;
  CLI::App* d_status = nullptr;
  CLI::App* d_logs = nullptr;
  CLI::App* d_run = nullptr;
  CLI::App* worker_cmd = nullptr;  // desktop only
  std::string worker_id_text;
  CLI::App* help_cmd = nullptr;
  std::vector<std::string> help_path;
};

void add_cli_daemon_commands(CLI::App& app, CliCommands& c) {
  c.daemon_cmd = app.add_subcommand("daemon", "Manage the supervisor daemon");
  c.daemon_cmd->require_subcommand(0, 1);
  c.d_start = c.daemon_cmd->add_subcommand(
      "start", "Fork a detached daemon process (nohup-equivalent) and record its PID");
  c.d_stop =
      c.daemon_cmd->add_subcommand("stop", "Terminate the running daemon and remove the PID file");
  c.d_status =
      c.daemon_cmd->add_subcommand("status", "Print whether the daemon is running, with its PID");
  c.d_logs = c.daemon_cmd->add_subcommand("logs", "Print the daemon log file to stdout");
  c.d_run = c.daemon_cmd->add_subcommand(
      "run", "Run the WebSocket server in the foreground (normally called by `start`)");
}

void add_cli_worker_command(CLI::App& app, CliCommands& c) {
  c.worker_cmd =
      app.add_subcommand("worker", "Run a single worker \u2014 normally spawned by the daemon");
  c.worker_cmd->add_option("--id", c.worker_id_text, "Worker id")
      ->required()
      ->type_name("ID")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return parse_cli_u64(value) ? std::string()
                                        : "invalid value '" + value +
                                              "' for --id: expected an unsigned 64-bit integer";
          },
          "UINT64"));
}

// The whole command tree of one executable.
void add_cli_commands(CLI::App& app, bool desktop, CliCommands& c) {
  app.set_version_flag();  // no version option
  app.require_subcommand(0, 1);
  if (desktop) {
    c.app_cmd = app.add_subcommand("app", "Launch the desktop UI (default when no subcommand)");
  }
  add_cli_daemon_commands(app, c);
  if (desktop) add_cli_worker_command(app, c);

  // The parser's usual `help` subcommand: `help` alone, or `help <command>`.
  c.help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  c.help_cmd->add_option("command", c.help_path, "Subcommand to describe");

  // Leaf subcommands take no further positional arguments.
  for (auto* leaf : {c.app_cmd, c.d_start, c.d_stop, c.d_status, c.d_logs, c.d_run, c.worker_cmd}) {
    if (leaf) leaf->allow_extras(false);
  }
}

// Parses the arguments; on a parse error (or a help request) prints what it
// asks for and returns the exit status.
std::optional<int> parse_cli_arguments(CLI::App& app, int argc, char** argv) {
  CLI::App* failing = &app;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Show the help of the innermost subcommand that was reached.
    for (auto* sub : app.get_subcommands()) {
      failing = sub;
      for (auto* inner : sub->get_subcommands()) failing = inner;
    }
    return report_cli_parse_error(*failing, e);
  }
  return std::nullopt;
}

// `help [command...]`: the help of the named subcommand.
int print_cli_help_of_path(const CLI::App& app, const std::vector<std::string>& path) {
  const CLI::App* target = &app;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    try {
      next = const_cast<CLI::App*>(target)->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "error: unrecognized subcommand '" << name << "'\n";
      return kUsageError;
    }
    target = next;
  }
  std::cout << cli_help_of(*target);
  return 0;
}

// `daemon start|stop|status|logs|run`.
int run_cli_daemon_command(const CliCommands& c) {
  if (c.d_run->parsed()) {
    // The daemon runs below its watcher; the pid file names the daemon.
    run_below_child_watcher();
    return velkor::daemon::run_server();
  }
  velkor::VoidResult result;
  if (c.d_start->parsed()) {
    result = velkor::daemon::start();
  } else if (c.d_stop->parsed()) {
    result = velkor::daemon::stop();
  } else if (c.d_status->parsed()) {
    result = velkor::daemon::status();
  } else if (c.d_logs->parsed()) {
    result = velkor::daemon::logs();
  } else {
    std::cerr << cli_help_of(*c.daemon_cmd);
    return kUsageError;
  }
  std::fflush(stdout);
  if (!result) {
    std::cerr << "error: " << result.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int run_command_line(int argc, char** argv, const DesktopRoles* desktop) {
  CLI::App app{desktop ? "WebKitGTK desktop app + remote process supervisor over WebSocket"
                       : "Remote process supervisor over WebSocket",
               desktop ? "velkor-drom" : "velkor-drom-daemon"};
  CliCommands commands;
  add_cli_commands(app, desktop != nullptr, commands);
  if (auto exit_status = parse_cli_arguments(app, argc, argv)) return *exit_status;

  if (commands.help_cmd->parsed()) return print_cli_help_of_path(app, commands.help_path);
  if (commands.daemon_cmd->parsed()) return run_cli_daemon_command(commands);
  if (commands.worker_cmd && commands.worker_cmd->parsed()) {
    desktop->worker(*parse_cli_u64(commands.worker_id_text));
    return 0;
  }
  if (!desktop) {
    // The daemon executable has no default role.
    std::cerr << cli_help_of(app);
    return kUsageError;
  }
  // No subcommand, or `app`: below its watcher, as the daemon.
  run_below_child_watcher();
  return desktop->desktop();
}

}  // namespace velkor::app
