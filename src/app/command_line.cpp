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

}  // namespace

int run_command_line(int argc, char** argv, const DesktopRoles* desktop) {
  CLI::App app{desktop ? "WebKitGTK desktop app + remote process supervisor over WebSocket"
                       : "Remote process supervisor over WebSocket",
               desktop ? "velkor-drom" : "velkor-drom-daemon"};
  app.set_version_flag();  // no version option
  app.require_subcommand(0, 1);

  CLI::App* app_cmd = nullptr;
  if (desktop) {
    app_cmd = app.add_subcommand("app", "Launch the desktop UI (default when no subcommand)");
  }

  auto* daemon_cmd = app.add_subcommand("daemon", "Manage the supervisor daemon");
  daemon_cmd->require_subcommand(0, 1);
  auto* d_start = daemon_cmd->add_subcommand(
      "start", "Fork a detached daemon process (nohup-equivalent) and record its PID");
  auto* d_stop =
      daemon_cmd->add_subcommand("stop", "Terminate the running daemon and remove the PID file");
  auto* d_status =
      daemon_cmd->add_subcommand("status", "Print whether the daemon is running, with its PID");
  auto* d_logs = daemon_cmd->add_subcommand("logs", "Print the daemon log file to stdout");
  auto* d_run = daemon_cmd->add_subcommand(
      "run", "Run the WebSocket server in the foreground (normally called by `start`)");

  CLI::App* worker_cmd = nullptr;
  std::string worker_id_text;
  if (desktop) {
    worker_cmd =
        app.add_subcommand("worker", "Run a single worker \u2014 normally spawned by the daemon");
    worker_cmd->add_option("--id", worker_id_text, "Worker id")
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

  // The parser's usual `help` subcommand: `help` alone, or `help <command>`.
  auto* help_cmd =
      app.add_subcommand("help", "Print this message or the help of the given subcommand");
  std::vector<std::string> help_path;
  help_cmd->add_option("command", help_path, "Subcommand to describe");

  // Leaf subcommands take no further positional arguments.
  for (auto* leaf : {app_cmd, d_start, d_stop, d_status, d_logs, d_run, worker_cmd}) {
    if (leaf) leaf->allow_extras(false);
  }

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

  if (help_cmd->parsed()) {
    const CLI::App* target = &app;
    for (const auto& name : help_path) {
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

  if (daemon_cmd->parsed()) {
    if (d_run->parsed()) return velkor::daemon::run_server();
    velkor::VoidResult result;
    if (d_start->parsed()) {
      result = velkor::daemon::start();
    } else if (d_stop->parsed()) {
      result = velkor::daemon::stop();
    } else if (d_status->parsed()) {
      result = velkor::daemon::status();
    } else if (d_logs->parsed()) {
      result = velkor::daemon::logs();
    } else {
      std::cerr << cli_help_of(*daemon_cmd);
      return kUsageError;
    }
    std::fflush(stdout);
    if (!result) {
      std::cerr << "error: " << result.error() << "\n";
      return 1;
    }
    return 0;
  }

  if (worker_cmd && worker_cmd->parsed()) {
    desktop->worker(*parse_cli_u64(worker_id_text));
    return 0;
  }

  if (!desktop) {
    // The daemon executable has no default role.
    std::cerr << cli_help_of(app);
    return kUsageError;
  }
  // No subcommand, or `app`.
  return desktop->desktop();
}

}  // namespace velkor::app
