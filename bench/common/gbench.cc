// SPDX-License-Identifier: Apache-2.0
#include "gbench.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {
namespace {

// Prints as the console reporter does and keeps each case's median.
class Capture : public benchmark::ConsoleReporter {
 public:
  explicit Capture(std::map<std::string, double>* out) : ConsoleReporter(OO_Tabular), out_(out) {}
  // Builds the key from the function name and arguments only, such as "BM_codec/case:0", the form
  // codec_bench looks up. A case that failed gets no entry, so callers must check for a missing
  // key.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // A single repetition yields no median, so its one result stands in; with several, only the
      // median aggregate is kept.
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      const bool med = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (!single && !med) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      (*out_)[name] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  // The adjusted time is in the run's own unit; this factor turns it into nanoseconds. The default
  // covers seconds.
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      default:
        return 1e9;
    }
  }
  std::map<std::string, double>* out_;
};

}  // namespace

std::map<std::string, double> run_gbench(int argc, char** argv, bool quick) {
  std::vector<std::string> args = {argc > 0 ? argv[0] : "bench"};
  if (quick) {
    args.push_back("--benchmark_min_time=0.01");
    args.push_back("--benchmark_repetitions=1");
  } else {
    args.push_back("--benchmark_min_time=0.2");
    args.push_back("--benchmark_repetitions=5");
    args.push_back("--benchmark_enable_random_interleaving=true");
    args.push_back("--benchmark_report_aggregates_only=true");
  }
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // the caller's own flags win
  std::vector<char*> cargs;
  // These pointers reach into the strings of args, so args must not change or go away while cargs
  // is in use.
  for (std::string& a : args) cargs.push_back(&a[0]);
  int n = static_cast<int>(cargs.size());
  cargs.push_back(nullptr);
  benchmark::Initialize(&n, cargs.data());
  std::map<std::string, double> out;
  Capture reporter(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return out;
}

}  // namespace bench
