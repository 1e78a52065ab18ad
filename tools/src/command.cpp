/*
 * Turns command-line text into checked values and usage text for the subcommands, and records
 * which work the parse selected. Number parsing funnels through `finiteNumber`: the validators
 * catch its `UsageError` and return their own text, while other callers let it propagate. The
 * usage line is built from the parent chain of the CLI11 app.
 */
#include "command.h"

#include <cmath>
#include <filesystem>
#include <sstream>

#include "vorn/buffer_core.h"

namespace vorn_cli {

void choose(Chosen& chosen, CLI::App* app, std::function<int()> work) {
  // Parsing only stores the work and runs none of it. `chosen` is captured by reference, so it
  // must outlive the parse.
  app->callback([&chosen, app, work] {
    chosen.app = app;
    chosen.work = work;
  });
}

namespace {

// numberCheck(at_least_zero): a validator of finite numbers, positive or non-negative.
CLI::Validator numberCheck(bool zero_allowed) {
  return CLI::Validator(
      [zero_allowed](const std::string& text) -> std::string {
        double value = 0;
        try {
          value = finiteNumber(text, "the value");
        } catch (const UsageError&) {
          return "'" + text + "' is not a number";
        }
        if (value < 0) return text + " is negative";
        if (!zero_allowed && value == 0) return text + " is not positive";
        // CLI11 takes an empty string as acceptance and any other text as the error.
        return "";
      },
      zero_allowed ? "NUMBER>=0" : "NUMBER>0");
}

}  // namespace

const CLI::Validator kNonNegative = numberCheck(true);
const CLI::Validator kPositive = numberCheck(false);

CLI::Validator numberWithin(double low, double high) {
  const auto shown = [](double bound) {
    std::ostringstream text;
    text << bound;
    return text.str();
  };
  // Captures by copy, because the validator outlives this call and its parameters.
  return CLI::Validator(
      [=](const std::string& text) -> std::string {
        double value = 0;
        try {
          value = finiteNumber(text, "the value");
        } catch (const UsageError&) {
          return "'" + text + "' is not a number";
        }
        if (value < low) return text + (low == 0 ? " is negative" : " is less than " + shown(low));
        if (value > high) return text + " is more than " + shown(high);
        return "";
      },
      "NUMBER in [" + shown(low) + ", " + shown(high) + "]");
}

std::string HelpFormatter::make_option_usage(const CLI::Option* option) const {
  const std::string name = make_option_name(option, true);
  return option->get_expected_max() >= CLI::detail::expected_max_vector_size ? name + "..." : name;
}

std::string commandPath(const CLI::App& app) {
  // CLI11 names a subcommand by its own name only; the usage line names the whole path.
  std::string name;
  // Walks from the leaf up, prepending each name: "tum", "import tum", "vorn import tum".
  for (const CLI::App* level = &app; level; level = level->get_parent())
    name = level->get_name() + (name.empty() ? "" : " " + name);
  return name;
}

std::string usageLine(const CLI::App& app) {
  std::string line = HelpFormatter().make_usage(&app, commandPath(app));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  const std::size_t start = line.find_first_not_of('\n');
  return start == std::string::npos ? line : line.substr(start);
}

std::string frameArgument(const std::string& text, const std::string& what) {
  const std::string name = vorn::stripSlash(text);
  if (name.empty()) throw UsageError(what + " needs a frame name, not '" + text + "'");
  return name;
}

double finiteNumber(const std::string& text, const std::string& what) {
  double value = 0;
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // `stod` throws on text without a number and on overflow such as "1e999"; zero sends both to
    // the one error below.
    used = 0;
  }
  // Comparing `used` with the length refuses trailing text: "12abc" stops at 2 of 5. `stod`
  // accepts "inf" and "nan", hence the `isfinite` test.
  if (used == 0 || used != text.size() || !std::isfinite(value))
    throw UsageError(what + " must be a finite number, not '" + text + "'");
  return value;
}

std::string besideProgram(const std::string& relative) {
  std::error_code error;
  // The link names the running binary whatever the working directory; passing `error` makes
  // failure a return value instead of an exception.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return (program.parent_path() / relative).lexically_normal().string();
}

}  // namespace vorn_cli
