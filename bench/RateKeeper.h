// A console reporter that also keeps each benchmark's items per second, so
// that a bench can print its ratios after the runs.
//
//   RateKeeper reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   if (auto a = reporter.rate("BM_A"), b = reporter.rate("BM_B"); a && b) std::printf("%.1f\n", *b / *a);
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

class RateKeeper : public benchmark::ConsoleReporter {
 public:
  RateKeeper() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the family (the mean where
      // no median is reported).
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Aggregate && !median && !mean) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      const std::string key = run.run_name.function_name + "\n" + run.run_name.args;
      if (median) {
        fromMedian_.insert(key);
      } else if (fromMedian_.count(key) != 0 ||
                 (!mean && rates_[run.run_name.function_name].count(run.run_name.args) != 0)) {
        continue;
      }
      rates_[run.run_name.function_name][run.run_name.args] = rate->second.value;
    }
  }

  // Items per second of the benchmark (with those arguments, as "name:value"
  // parts joined by "/"); none when it did not run or measured nothing.
  std::optional<double> rate(const std::string& function, const std::string& args = "") const {
    const auto byArgs = rates_.find(function);
    if (byArgs == rates_.end()) return std::nullopt;
    const auto found = byArgs->second.find(args);
    if (found == byArgs->second.end() || found->second <= 0) return std::nullopt;
    return found->second;
  }

  // The argument texts the benchmark ran with.
  std::vector<std::string> argsOf(const std::string& function) const {
    std::vector<std::string> args;
    const auto byArgs = rates_.find(function);
    if (byArgs != rates_.end())
      for (const auto& [text, rate] : byArgs->second) args.push_back(text);
    return args;
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates_;  // function -> args -> items per second
  std::set<std::string> fromMedian_;                            // "function\nargs" taken from a median
};

// A bench's main: runs the benchmarks that the command line selects through
// the reporter, then hands it to the printing of the ratios. Non-zero on an
// unknown argument.
//
//   int main(int argc, char** argv) { return runAndReport(argc, argv, printRatios); }
template <typename Report>
int runAndReport(int argc, char** argv, Report report) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}
