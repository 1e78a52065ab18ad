// vorn: inspect, picture, record and replay the frames of a running system.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"
#include "command_module.h"
#include "log_output.h"

namespace {

// The deepest subcommand the parser reached, for the usage line of an error. Each level takes
// one subcommand at most.
const CLI::App* deepestSubcommand(const CLI::App& app) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // An app with no chosen subcommand returns itself, so the recursion ends at the command the
  // parser had entered and the error points at that command's own help.
  return chosen.empty() ? &app : deepestSubcommand(*chosen.front());
}

int usageError(const CLI::App& app, const std::string& message) {
  std::cerr << "vorn: error: " << vorn_tools::oneLine(message) << " (see '"
            << vorn_cli::commandPath(app) << " --help')\n"
            << vorn_cli::usageLine(app) << "\n";
  return vorn_cli::kUsageError;
}

// strayCommandWord(app): for a command that expects a subcommand, the complaint about the first
// word it could not take for one ("'frmes' is not a vorn command"); else "". A request for help
// after such a word is still a usage error: the help shown would be of another command.
std::string strayCommandWord(const CLI::App& app) {
  if (app.get_subcommands([](const CLI::App*) { return true; }).empty()) return "";
  for (const std::string& word : app.remaining())
    if (!word.empty() && word[0] != '-')
      return "'" + word + "' is not a " + vorn_cli::commandPath(app) + " command";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that it outlives everything that may log.
  vorn_tools::CommandLog log;
  CLI::App vorn("Inspect, picture, record and replay the transforms of a running system.", "vorn");
  vorn.name("vorn");
  // Before the subcommands, which take the formatter of their parent.
  vorn.formatter(std::make_shared<vorn_cli::HelpFormatter>());
  vorn.require_subcommand(1);
  vorn.option_defaults()->always_capture_default();
  vorn.footer(
      "Exit status: 0 done (also when stopped by Ctrl-C), 1 failed, 2 wrong command line.\n"
      "Run 'vorn COMMAND --help' for the options of one command.");
  vorn.set_version_flag("--version", "vorn " VORN_TOOLS_VERSION);

  vorn_cli::Chosen chosen;
  // The commands on recording files are the program's own; the others come from the module,
  // loaded unless the command line names one of the program's own.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first != "import" && first != "export") {
    try {
      vorn_cli::addModuleCommands(vorn, chosen);
    } catch (const std::exception& e) {
      std::cerr << "vorn: error: " << e.what() << "\n";
      return vorn_cli::kFailure;
    }
  }
  vorn_cli::addImportCommand(vorn, chosen);
  vorn_cli::addExportCommand(vorn, chosen);

  try {
    vorn.parse(argc, argv);
  } catch (const CLI::CallForVersion& e) {
    return vorn.exit(e);
  } catch (const CLI::ParseError& e) {
    const CLI::App& reached = *deepestSubcommand(vorn);
    const std::string stray = strayCommandWord(reached);
    if (!stray.empty()) return usageError(reached, stray);
    if (dynamic_cast<const CLI::CallForHelp*>(&e) || dynamic_cast<const CLI::CallForAllHelp*>(&e))
      return vorn.exit(e);
    return usageError(reached, e.what());
  }

  try {
    return chosen.work();
  } catch (const vorn_cli::UsageError& e) {
    return usageError(*chosen.app, e.what());
  } catch (const std::exception& e) {
    const std::string message = vorn_tools::oneLine(e.what());
    std::cerr << "vorn: error: " << (message.empty() ? "failed without saying why" : message)
              << "\n";
    return vorn_cli::kFailure;
  }
}
