// How the subcommands of `vorn` plug into the program.
//
// Each subcommand lives in a file of its own under commands/ and offers one function that adds
// its CLI11 subcommand to the program, with every option and its default, and registers what to
// run when it is chosen. `main` parses, runs the chosen one and turns its outcome into the exit
// status scripts can rely on:
//
//   0  the work was done (a live command stopped by SIGINT or SIGTERM counts as done)
//   1  the work failed: a file that cannot be read or written, a lookup a recording cannot answer
//   2  the command line is wrong: unknown subcommand or option, a missing or malformed value
//
// A usage error prints one line "vorn: error: ..." and the usage line of the subcommand on
// stderr; any other failure prints one line "vorn: error: ..." on stderr.
#ifndef VORN_TOOLS_COMMAND_H
#define VORN_TOOLS_COMMAND_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vorn_cli {

// Exit statuses of the program.
enum ExitStatus { kSuccess = 0, kFailure = 1, kUsageError = 2 };

// A value found wrong after parsing (a quaternion of the wrong length, a bad extension): reported
// as a usage error of the subcommand that was running.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The subcommand the user chose and its work, which returns an exit status or throws.
struct Chosen {
  CLI::App* app = nullptr;
  std::function<int()> work;
};

// choose(chosen, app, work): makes `app`'s parse callback record `work` as the work to run.
void choose(Chosen& chosen, CLI::App* app, std::function<int()> work);

// Adds each subcommand to `vorn`; `chosen` receives the one the user chooses.
void addEchoCommand(CLI::App& vorn, Chosen& chosen);
void addFramesCommand(CLI::App& vorn, Chosen& chosen);
void addImportCommand(CLI::App& vorn, Chosen& chosen);
void addExportCommand(CLI::App& vorn, Chosen& chosen);
void addMonitorCommand(CLI::App& vorn, Chosen& chosen);
void addStaticCommand(CLI::App& vorn, Chosen& chosen);
void addRecordCommand(CLI::App& vorn, Chosen& chosen);
void addPlayCommand(CLI::App& vorn, Chosen& chosen);
void addViewCommand(CLI::App& vorn, Chosen& chosen);

// kNonNegative, kPositive: checks for a number of seconds or a rate, whose message names the
// text given: "'abc' is not a number", "-1 is negative", "0 is not positive".
extern const CLI::Validator kNonNegative;
extern const CLI::Validator kPositive;

// numberWithin(low, high): a check for a finite number from `low` to `high`, whose message names
// the text given and the bound it breaks: "'abc' is not a number", "2000 is more than 1000".
CLI::Validator numberWithin(double low, double high);

// The help and usage lines of every command. A positional that takes several values is shown by
// its name alone, which says what the values are ("X Y Z (QX QY QZ QW | YAW PITCH ROLL)"), where
// CLI11 would add a count such as "(6x)".
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_usage(const CLI::Option* option) const override;
};

// commandPath(app): the words that choose `app`, e.g. "vorn import tum".
std::string commandPath(const CLI::App& app);

// usageLine(app): the one-line usage of `app`, e.g. "Usage: vorn import tum [OPTIONS] FILE".
std::string usageLine(const CLI::App& app);

// frameArgument(text, what): the frame a command-line argument names, without the one leading
// slash the buffer strips from stored names, so that "/odom" finds "odom"; throws `UsageError`
// naming `what` when nothing is left.
std::string frameArgument(const std::string& text, const std::string& what);

// finiteNumber(text, what): the number `text` as a double; throws `UsageError` naming `what`
// when it is not a finite number.
double finiteNumber(const std::string& text, const std::string& what);

// besideProgram(relative): the path `relative` from the directory of the running program, where
// the files installed (and built) with it are; "" when the program's own path cannot be read.
std::string besideProgram(const std::string& relative);

}  // namespace vorn_cli

#endif  // VORN_TOOLS_COMMAND_H
