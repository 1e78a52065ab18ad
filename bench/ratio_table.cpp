/*
 * Turns the repetitions Google Benchmark delivers into one table of medians, spreads, ratios and
 * verdicts. The registering functions fill a process-wide registry of names and relations; during
 * the run the library hands its context and finished repetitions to the reporter, which groups
 * them by benchmark name and thread count. `Finalize` then joins the two by name, so the name
 * given to `compare`, `scaling`, `gainAgainst` or `measure` has to match the one given to `add`
 * exactly. The registry has no lock and must be complete before the table is printed.
 */
#include "ratio_table.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

namespace vorn_bench {

namespace {

// What a row is divided by, and the bound it should meet.
struct Relation {
  std::string reference;                 // compare: the reference row
  double at_most = 0.0;                  // compare, measure: upper bound of the ratio, 0 for none
  std::function<double(int)> at_least;   // scaling: lower bound of the gain per thread count
  std::function<int(int)> cores_needed;  // scaling: the cores a run at that thread count needs
  std::string gain_reference;            // gainAgainst: the scaling benchmark compared with
  double gain_fraction = 0.0;            // gainAgainst: lower bound of the fraction of its gain
  bool bytes = false;                    // measure: the row reports bytes
  bool self_ratio = false;               // measure: the row reports its own ratio
};

// `order` keeps the sequence of `add` calls, which the map would lose since it sorts by name. A
// name in `relations` that is missing from `order` gets no row; a name in `order` without a
// relation gets a row with its time and no ratio.
struct Registry {
  std::vector<std::string> order;
  std::map<std::string, Relation> relations;
};

// Built on the first call, so registering does not depend on the order in which globals are
// initialized.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Google Benchmark gives a time in the unit the benchmark chose, so values must come back to one
// unit before rows can be divided: 2.5 with kMillisecond gives 2.5e6.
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

// The unit is picked before rounding: 1500 prints as "1.50 us", while 999.96 still prints as
// "1000.0 ns".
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

std::string formatBytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f B", bytes);
  return text;
}

// Takes its argument by value because sorting reorders it. An even count averages the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. An empty list gives 0, which
// stands for "no figure".
double medianOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

std::string rowName(const std::string& name, int threads, bool threaded) {
  return threaded ? name + "/threads:" + std::to_string(threads) : name;
}

}  // namespace

// The returned object belongs to Google Benchmark; the pointer lets the caller chain settings such
// as the time unit. Adding a name twice would print its rows twice.
benchmark::internal::Benchmark* add(const std::string& name, BenchmarkFunction run) {
  registry().order.push_back(name);
  return benchmark::RegisterBenchmark(name.c_str(), std::move(run));
}

void compare(const std::string& name, const std::string& reference, double at_most) {
  // Indexing creates the relation on first mention and finds it again later, so several calls for
  // one name build up a single relation.
  Relation& relation = registry().relations[name];
  relation.reference = reference;
  relation.at_most = at_most;
}

void scaling(const std::string& name, std::function<double(int threads)> at_least,
             std::function<int(int threads)> cores_needed) {
  Relation& relation = registry().relations[name];
  relation.at_least = std::move(at_least);
  relation.cores_needed = std::move(cores_needed);
}

// Takes effect only for a name that also went through `scaling`, because the fraction is worked
// out among the scaling rows above one thread.
void gainAgainst(const std::string& name, const std::string& reference, double at_least) {
  Relation& relation = registry().relations[name];
  relation.gain_reference = reference;
  relation.gain_fraction = at_least;
}

void measure(const std::string& name, Figure figure, double at_most) {
  Relation& relation = registry().relations[name];
  relation.bytes = figure == Figure::kBytes;
  relation.self_ratio = figure == Figure::kSelfRatio;
  // A bound of 0 leaves the one from an earlier `compare` in place. The reverse does not hold:
  // `compare` writes its bound unconditionally, so calling it without one after `measure` clears
  // the bound.
  if (at_most > 0.0) relation.at_most = at_most;
}

bool RatioTable::ReportContext(const Context& context) {
  cores_ = context.cpu_info.num_cpus;
  frequency_scaling_ = context.cpu_info.scaling == benchmark::CPUInfo::ENABLED;
  // Returning false would make Google Benchmark skip the runs.
  return true;
}

void RatioTable::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // With repetitions the library also delivers aggregates such as mean and stddev, which would
    // distort the medians if they were taken as samples.
    if (run.run_type != Run::RT_Iteration) continue;
    // The function name comes without the thread and time suffixes, which is why it matches the
    // registered name. It also lacks benchmark arguments, so runs differing only in those would
    // share a row.
    Row& row = rows_[RowKey(run.run_name.function_name, static_cast<int>(run.threads))];
    if (!run.report_label.empty()) row.label = run.report_label;
    if (run.error_occurred) {
      row.error = run.error_message;
    } else {
      // The time type is empty for a benchmark left on CPU time and set for one that asked for
      // real time.
      const bool real_time = !run.run_name.time_type.empty();
      row.nanoseconds.push_back(toNanoseconds(
          real_time ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime(), run.time_unit));
      const auto bytes = run.counters.find("bytes");
      if (bytes != run.counters.end()) row.bytes.push_back(bytes->second.value);
      const auto ratio = run.counters.find("ratio");
      if (ratio != run.counters.end()) row.ratios.push_back(ratio->second.value);
    }
    GetErrorStream() << '.' << std::flush;
  }
}

// Gives 0 for a row that is absent, for instance because a filter left it out.
double RatioTable::median(const RowKey& key) const {
  const auto found = rows_.find(key);
  return found == rows_.end() ? 0.0 : medianOf(found->second.nanoseconds);
}

double RatioTable::figure(const RowKey& key) const {
  const auto found = rows_.find(key);
  if (found == rows_.end()) return 0.0;
  return medianOf(found->second.bytes.empty() ? found->second.nanoseconds : found->second.bytes);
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
    // What marks a scaling row is that `at_least` holds a function, not what it returns: one
    // returning 0 still gives throughput and gain, without a verdict.
    const bool threaded = relation && relation->at_least;
    // Keys sort by name, then thread count, and counts start at 1, so this begins at the name's
    // first row and walks up through its thread counts.
    for (auto it = rows_.lower_bound(RowKey(name, 0)); it != rows_.end() && it->first.first == name;
         ++it) {
      const int threads = it->first.second;
      const Row& row = it->second;
      Line line{rowName(name, threads, threaded), "", "", "", "", "", row.label};
      // One failed repetition is enough to replace the whole row by its error, even when others
      // succeeded.
      if (!row.error.empty() || row.nanoseconds.empty()) {
        line.median = "error: " + row.error;
        lines.push_back(line);
        continue;
      }
      const bool bytes = relation && relation->bytes && !row.bytes.empty();
      const std::vector<double>& figures = bytes ? row.bytes : row.nanoseconds;
      const double own = figure(it->first);
      const auto [lowest, highest] = std::minmax_element(figures.begin(), figures.end());
      char text[96];
      line.median = bytes ? formatBytes(own) : formatTime(own);
      // Repetitions from 90 to 110 around a median of 100 give 20.0%.
      std::snprintf(text, sizeof(text), "%.1f%%",
                    own > 0.0 ? 100.0 * (*highest - *lowest) / own : 0.0);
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
        // With 100 ns on one thread and 25 ns on four, the gain is 4.00. A missing single-thread
        // row makes it 0, which leaves ratio and verdict blank.
        const double single = median(RowKey(name, 1));
        ratio = single / own;
        bound = relation->at_least(threads);
        upper = false;
        if (!relation->gain_reference.empty()) {
          const double reference_gain = median(RowKey(relation->gain_reference, 1)) /
                                        median(RowKey(relation->gain_reference, threads));
          // A reference without a single-thread median yields 0 or NaN, and both fail this test.
          // Otherwise a gain of 3 against a reference gain of 4 gives 0.75.
          if (reference_gain > 0.0) {
            const double fraction = ratio / reference_gain;
            std::snprintf(text, sizeof(text), "%.2f of the plain gain (>= %.2f %s)", fraction,
                          relation->gain_fraction,
                          fraction >= relation->gain_fraction ? "ok" : "MISSED");
            line.note += std::string(", ") + text;
          }
        }
      } else if (relation && relation->self_ratio) {
        line.reference = "its own median";
        ratio = medianOf(row.ratios);
        bound = relation->at_most;
      } else if (relation && !relation->reference.empty()) {
        line.reference = relation->reference;
        // The reference is looked up at one thread.
        const double reference = figure(RowKey(relation->reference, 1));
        ratio = reference > 0.0 ? own / reference : 0.0;
        bound = relation->at_most;
      }
      if (ratio > 0.0) {
        std::snprintf(text, sizeof(text), "%.2f", ratio);
        line.ratio = text;
      }
      const int needed = threaded && relation->cores_needed ? relation->cores_needed(threads) : 0;
      // The ratio stays visible on such a row; the core count replaces just the verdict.
      if (needed > cores_) {
        std::snprintf(text, sizeof(text), "needs %d cores", needed);
        line.target = text;
      } else if (ratio > 0.0 && bound > 0.0) {
        // The test uses the unrounded ratio, so 1.504 against a bound of 1.5 prints as 1.50 and
        // still counts as missed.
        const bool met = upper ? ratio <= bound : ratio >= bound;
        std::snprintf(text, sizeof(text), "%s %.2f %s", upper ? "<=" : ">=", bound,
                      met ? "ok" : "MISSED");
        line.target = text;
      }
      lines.push_back(line);
    }
  }

  // The heading is the first entry of `lines`, so it takes part in the widths too.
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
    // Padding leaves blanks behind a row without a note.
    printed.erase(printed.find_last_not_of(' ') + 1);
    out << printed << '\n';
  }
  out << std::flush;
}

}  // namespace vorn_bench
