// Goals checked in the run that measured them: a console reporter that keeps each benchmark's
// median (its time, or a counter), and lines that print a figure beside its floor, e.g.
//   floor: release to pasted 41.2 ms <= 1.3 x fernhand alone 36 ms (1.14 x): met
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvero::bench {

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A benchmark run once has no aggregates: its one run stands for its median.
      const bool median =
          run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : run.repetitions <= 1;
      if (!median || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      times_[name] = run.GetAdjustedRealTime();
      for (const auto& [counter, value] : run.counters) counters_[name + ":" + counter] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median time in the benchmark's unit, or a counter's median ("BM_X:counter").
  std::optional<double> median(const std::string& name) const {
    if (auto it = times_.find(name); it != times_.end()) return it->second;
    if (auto it = counters_.find(name); it != counters_.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

// "floor: WHAT VALUE UNIT <= LIMIT UNIT: met" (or "missed", or "not measured").
inline bool print_floor(const std::string& what, std::optional<double> value, double limit,
                        const std::string& unit) {
  if (!value) {
    std::printf("floor: %s <= %g %s: not measured\n", what.c_str(), limit, unit.c_str());
    return false;
  }
  const bool met = *value <= limit;
  std::printf("floor: %s %.3g %s <= %g %s: %s\n", what.c_str(), *value, unit.c_str(), limit,
              unit.c_str(), met ? "met" : "missed");
  return met;
}

// "floor: WHAT VALUE UNIT <= FACTOR x BASE_WHAT BASE UNIT (RATIO x): met".
inline bool print_ratio_floor(const std::string& what, std::optional<double> value, double factor,
                              const std::string& base_what, std::optional<double> base,
                              const std::string& unit) {
  if (!value || !base || *base <= 0) {
    std::printf("floor: %s <= %g x %s: not measured\n", what.c_str(), factor, base_what.c_str());
    return false;
  }
  const bool met = *value <= factor * *base;
  std::printf("floor: %s %.3g %s <= %g x %s %.3g %s (%.2f x): %s\n", what.c_str(), *value,
              unit.c_str(), factor, base_what.c_str(), *base, unit.c_str(), *value / *base,
              met ? "met" : "missed");
  return met;
}

// Runs the benchmarks with the reporter; false when the command line was not understood.
inline bool run_benchmarks(int argc, char** argv, MedianReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace talvero::bench
