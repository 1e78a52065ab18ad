// vorn: inspect, picture, record and replay the frames of a running system.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"

namespace {

// The deepest subcommand the parser reached, for the usage line of an error. Each level takes
// one subcommand at most.
const CLI::App* deepestSubcommand(const CLI::App& app) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  return chosen.empty() ? &app : deepestSubcommand(*chosen.front());
}

int usageError(const CLI::App& app, const std::string& message) {
  std::cerr << "vorn: error: " << message << " (see '" << vorn_cli::commandPath(app)
            << " --help')\n"
            << vorn_cli::usageLine(app) << "\n";
  return vorn_cli::kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App vorn("Inspect, picture, record and replay the transforms of a running system.", "vorn");
  vorn.name("vorn");
  vorn.require_subcommand(1);
  vorn.option_defaults()->always_capture_default();
  vorn.footer(
      "Exit status: 0 done (also when stopped by Ctrl-C), 1 failed, 2 wrong command line.\n"
      "Run 'vorn COMMAND --help' for the options of one command.");
  vorn.set_version_flag("--version", "vorn " VORN_TOOLS_VERSION);

  vorn_cli::Chosen chosen;
  vorn_cli::addEchoCommand(vorn, chosen);
  vorn_cli::addFramesCommand(vorn, chosen);
  vorn_cli::addMonitorCommand(vorn, chosen);
  vorn_cli::addStaticCommand(vorn, chosen);
  vorn_cli::addRecordCommand(vorn, chosen);
  vorn_cli::addPlayCommand(vorn, chosen);
  vorn_cli::addViewCommand(vorn, chosen);
  vorn_cli::addImportCommand(vorn, chosen);
  vorn_cli::addExportCommand(vorn, chosen);

  try {
    vorn.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return vorn.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return vorn.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return vorn.exit(e);
  } catch (const CLI::ParseError& e) {
    if (vorn.get_subcommands().empty() && argc > 1 && argv[1][0] != '-')
      return usageError(vorn, "'" + std::string(argv[1]) + "' is not a vorn command");
    return usageError(*deepestSubcommand(vorn), e.what());
  }

  try {
    return chosen.work();
  } catch (const vorn_cli::UsageError& e) {
    return usageError(*chosen.app, e.what());
  } catch (const std::exception& e) {
    std::cerr << "vorn: error: " << e.what() << "\n";
    return vorn_cli::kFailure;
  }
}
