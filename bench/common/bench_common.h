/* SPDX-License-Identifier: Apache-2.0 */
// What every benchmark program shares: its command line, the table of figures it writes, the
// latency samples for the chart, clocks, statistics and what /proc says about this process.
//
// Each program is run as `<program> --out DIR [--quick]` and writes DIR/<program>.tsv, one
// figure a row:
//   figure  value  unit  baseline  baseline_value  ratio  target  met
// The ratio is value / baseline_value, measured in the same run; "-" where there is none.
// Every figure measured is at least 0: a negative one (or one that is not a number) is a fault of
// the measurement, written as an error row (met "error") instead of being judged, and fails the
// program.
#ifndef VESK_BENCH_COMMON_H
#define VESK_BENCH_COMMON_H

#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string out = ".";  // the directory for the table and the samples
  bool quick = false;     // a smoke run: a few iterations of everything
};

// Takes --out DIR and --quick out of argv (the rest stays for Google Benchmark).
Options parse_options(int* argc, char** argv);

// How a figure is judged against its target.
enum class Op { kNone, kAtMost, kAtLeast };

class Table {
 public:
  explicit Table(std::string program) : program_(std::move(program)) {}
  // A figure compared with a baseline: the ratio value / baseline_value must satisfy op limit.
  void ratio(const std::string& figure, double value, const std::string& unit,
             const std::string& baseline, double baseline_value, Op op, double limit);
  // A figure with an absolute target (op limit, in the figure's unit).
  void absolute(const std::string& figure, double value, const std::string& unit, Op op,
                double limit);
  // A figure without a target, shown for the reader.
  void info(const std::string& figure, double value, const std::string& unit,
            const std::string& baseline = "-", double baseline_value = 0);
  // A fact in words rather than a number, shown for the reader.
  void note(const std::string& figure, const std::string& text);
  // A figure that could not be measured; met is "no" when it had a target.
  void failed(const std::string& figure, const std::string& why, bool had_target);
  // Writes DIR/<program>.tsv; false (with a message on stderr) when it cannot or when a
  // figure was impossible.
  bool write(const std::string& dir) const;
  // How many figures missed their target, and how many were impossible.
  int missed() const;
  int errors() const;

 private:
  struct Row {
    std::string figure, value, unit, baseline, baseline_value, ratio, target, met;
  };
  // Adds an error row for a value below 0 (or NaN) and says so; false for a true figure.
  bool impossible(const std::string& figure, double value, const std::string& unit,
                  bool had_target);
  std::string program_;
  std::vector<Row> rows_;
};

// Writes DIR/<series>.samples: one latency in microseconds a line.
bool write_samples(const std::string& dir, const std::string& series,
                   const std::vector<double>& micros);

// Monotonic nanoseconds, comparable between processes of this machine.
int64_t now_ns();

// The q-quantile (0..1) of the values, by nearest rank; 0 for none. Sorts a copy.
double quantile(std::vector<double> values, double q);
double median(const std::vector<double>& values);

// This process: resident memory in KiB and the number of threads, from /proc/self/status.
long rss_kib();
long thread_count();
// KernelStack of /proc/meminfo in KiB (system-wide), or -1.
long kernel_stack_kib();
// CPU time of every thread of a process (0: this one) so far, in nanoseconds, from the
// threads' schedstat; -1 when it cannot be read.
int64_t cpu_ns(int pid);

// A private zarn runtime directory, made and exported as ZARN_RUNTIME_DIR for this process and
// the processes it starts; removed with its contents by the destructor.
class RuntimeDir {
 public:
  RuntimeDir();
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  const std::string& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Raises RLIMIT_NOFILE (soft and, where allowed, hard) towards want; returns the soft limit
// now in force.
long raise_fd_limit(long want);

}  // namespace bench

#endif  // VESK_BENCH_COMMON_H
