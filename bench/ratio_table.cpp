#include "ratio_table.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace vorn_bench {

namespace {

// What a row is divided by, and the bound it should meet.
struct Relation {
  std::string reference;                // compare: the reference row
  double at_most = 0.0;                 // compare: upper bound of the ratio, 0 for none
  std::function<double(int)> at_least;  // scaling: lower bound of the gain per thread count
};

struct Registry {
  std::vector<std::string> order;
  std::map<std::string, Relation> relations;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

double toNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond:
      return value * 1e9;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kNanosecond:
      break;
  }
  return value;
}

std::string formatTime(double nanoseconds) {
  char text[32];
  if (nanoseconds < 1e3) {
    std::snprintf(text, sizeof(text), "%.1f ns", nanoseconds);
  } else if (nanoseconds < 1e6) {
    std::snprintf(text, sizeof(text), "%.2f us", nanoseconds / 1e3);
  } else if (nanoseconds < 1e9) {
    std::snprintf(text, sizeof(text), "%.2f ms", nanoseconds / 1e6);
  } else {
    std::snprintf(text, sizeof(text), "%.2f s", nanoseconds / 1e9);
  }
  return text;
}

std::string rowName(const std::string& name, int threads, bool threaded) {
  return threaded ? name + "/threads:" + std::to_string(threads) : name;
}

}  // namespace

benchmark::internal::Benchmark* add(const std::string& name, BenchmarkFunction run) {
  registry().order.push_back(name);
  return benchmark::RegisterBenchmark(name.c_str(), std::move(run));
}

void compare(const std::string& name, const std::string& reference, double at_most) {
  Relation& relation = registry().relations[name];
  relation.reference = reference;
  relation.at_most = at_most;
}

void scaling(const std::string& name, std::function<double(int threads)> at_least) {
  registry().relations[name].at_least = std::move(at_least);
}

bool RatioTable::ReportContext(const Context& context) {
  cores_ = context.cpu_info.num_cpus;
  frequency_scaling_ = context.cpu_info.scaling == benchmark::CPUInfo::ENABLED;
  return true;
}

void RatioTable::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration) continue;
    Row& row = rows_[RowKey(run.run_name.function_name, static_cast<int>(run.threads))];
    if (!run.report_label.empty()) row.label = run.report_label;
    if (run.error_occurred) {
      row.error = run.error_message;
    } else {
      const bool real_time = !run.run_name.time_type.empty();
      row.nanoseconds.push_back(toNanoseconds(
          real_time ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime(), run.time_unit));
    }
    GetErrorStream() << '.' << std::flush;
  }
}

double RatioTable::median(const RowKey& key) const {
  const auto found = rows_.find(key);
  if (found == rows_.end() || found->second.nanoseconds.empty()) return 0.0;
  std::vector<double> times = found->second.nanoseconds;
  std::sort(times.begin(), times.end());
  const size_t middle = times.size() / 2;
  return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2.0;
}

void RatioTable::Finalize() {
  GetErrorStream() << '\n';
  const Registry& known = registry();

  // Rows in registration order, each benchmark at every thread count it ran with.
  struct Line {
    std::string name, median, spread, reference, ratio, target, note;
  };
  std::vector<Line> lines;
  lines.push_back({"benchmark", "median", "spread", "reference", "ratio", "target", "note"});
  for (const std::string& name : known.order) {
    const auto relation_found = known.relations.find(name);
    const Relation* relation =
        relation_found == known.relations.end() ? nullptr : &relation_found->second;
    const bool threaded = relation && relation->at_least;
    for (auto it = rows_.lower_bound(RowKey(name, 0)); it != rows_.end() && it->first.first == name;
         ++it) {
      const int threads = it->first.second;
      const Row& row = it->second;
      Line line{rowName(name, threads, threaded), "", "", "", "", "", row.label};
      if (!row.error.empty() || row.nanoseconds.empty()) {
        line.median = "error: " + row.error;
        lines.push_back(line);
        continue;
      }
      const double own = median(it->first);
      const auto [lowest, highest] =
          std::minmax_element(row.nanoseconds.begin(), row.nanoseconds.end());
      char text[64];
      line.median = formatTime(own);
      std::snprintf(text, sizeof(text), "%.1f%%", 100.0 * (*highest - *lowest) / own);
      line.spread = text;
      if (threaded) {
        // The time per operation of all threads together is the inverse of their throughput.
        std::snprintf(text, sizeof(text), "%.2f M/s in all", 1e3 / own);
        line.note = line.note.empty() ? text : std::string(text) + ", " + line.note;
      }

      double ratio = 0.0;
      double bound = 0.0;
      bool upper = true;
      if (threaded && threads > 1) {
        line.reference = "threads:1 (throughput gain)";
        const double single = median(RowKey(name, 1));
        ratio = single / own;
        bound = relation->at_least(threads);
        upper = false;
      } else if (relation && !relation->reference.empty()) {
        line.reference = relation->reference;
        const double reference = median(RowKey(relation->reference, 1));
        ratio = reference > 0.0 ? own / reference : 0.0;
        bound = relation->at_most;
      }
      if (ratio > 0.0) {
        std::snprintf(text, sizeof(text), "%.2f", ratio);
        line.ratio = text;
      }
      if (ratio > 0.0 && bound > 0.0) {
        const bool met = upper ? ratio <= bound : ratio >= bound;
        std::snprintf(text, sizeof(text), "%s %.2f %s", upper ? "<=" : ">=", bound,
                      met ? "ok" : "MISSED");
        line.target = text;
      }
      lines.push_back(line);
    }
  }

  size_t name_width = 0, reference_width = 0, target_width = 0;
  for (const Line& line : lines) {
    name_width = std::max(name_width, line.name.size());
    reference_width = std::max(reference_width, line.reference.size());
    target_width = std::max(target_width, line.target.size());
  }
  std::ostream& out = GetOutputStream();
  out << "vorn benchmarks on " << cores_ << " cores"
      << (frequency_scaling_ ? " (CPU frequency scaling is on: expect noise)" : "")
      << "; median time per operation over the repetitions (CPU time of the thread, real time for "
         "threaded rows), spread = (max - min) / median\n";
#ifndef NDEBUG
  out << "warning: assertions are on, this is not a Release build\n";
#endif
  for (const Line& line : lines) {
    char text[512];
    std::snprintf(text, sizeof(text), "%-*s %11s %7s  %-*s %6s  %-*s  %s",
                  static_cast<int>(name_width), line.name.c_str(), line.median.c_str(),
                  line.spread.c_str(), static_cast<int>(reference_width), line.reference.c_str(),
                  line.ratio.c_str(), static_cast<int>(target_width), line.target.c_str(),
                  line.note.c_str());
    std::string printed = text;
    printed.erase(printed.find_last_not_of(' ') + 1);
    out << printed << '\n';
  }
  out << std::flush;
}

}  // namespace vorn_bench
