// SPDX-License-Identifier: Apache-2.0
#include "bench_common.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace bench {
namespace {

// Picks the format by magnitude so a tiny figure isn't flattened and a large one keeps its whole
// digits: 0.001234 gives "0.00123", 12.3456 gives "12.35" and 12345.6 gives "12346". Zero takes
// the last branch and prints "0".
std::string number(double v) {
  char buf[64];
  if (v != 0 && std::fabs(v) < 0.01) {
    snprintf(buf, sizeof(buf), "%.3g", v);
  } else if (std::fabs(v) >= 1e4) {
    snprintf(buf, sizeof(buf), "%.0f", v);
  } else {
    snprintf(buf, sizeof(buf), "%.4g", v);
  }
  return buf;
}

// The suffix follows the limit directly, so a caller that wants a space passes one: ratio() hands
// over "x" for "<= 2x", absolute() " allocs" for "<= 0 allocs".
std::string target_text(Op op, double limit, const char* suffix) {
  if (op == Op::kNone) return "-";
  return std::string(op == Op::kAtMost ? "<= " : ">= ") + number(limit) + suffix;
}

const char* met_text(Op op, double v, double limit) {
  if (op == Op::kNone) return "-";
  // An infinite or NaN value misses its target whichever way the target points; otherwise infinity
  // would pass an at-least target.
  if (!std::isfinite(v)) return "no";
  return (op == Op::kAtMost ? v <= limit : v >= limit) ? "yes" : "no";
}

// Reads the number after "key:" in a /proc file of "key: value" lines; -1 when absent.
long proc_field(const char* path, const char* key) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const size_t key_len = strlen(key);
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The colon must follow the key at once, so a longer field name that merely starts with the
    // key doesn't match. For "VmRSS:  1234 kB", strtol skips the blanks and stops at the unit,
    // giving 1234.
    if (strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
      value = strtol(line + key_len + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return value;
}

void remove_tree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string child = path + "/" + e->d_name;
      struct stat st {};
      // lstat rather than stat, so a symbolic link to a directory is unlinked itself and the tree
      // it points to is left alone.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(d);
  }
  // Succeeds only once the loop has emptied the directory; errors here and above are ignored, so
  // removal is best effort.
  rmdir(path.c_str());
}

}  // namespace

// Compacts argv in place: kept starts at 1 to preserve the program name and never passes i, so no
// unread argument is overwritten. A trailing "--out" without a value is kept like any unknown
// argument.
Options parse_options(int* argc, char** argv) {
  Options o;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--quick") == 0) {
      o.quick = true;
    } else if (strcmp(a, "--out") == 0 && i + 1 < *argc) {
      o.out = argv[++i];
    } else if (strncmp(a, "--out=", 6) == 0) {
      o.out = a + 6;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  // Creates only the last path component. The result is ignored because the directory may already
  // exist; if it is unusable, Table::write reports that later.
  mkdir(o.out.c_str(), 0755);
  return o;
}

bool Table::impossible(const std::string& figure, double value, const std::string& unit,
                       bool had_target) {
  // Written as >= 0 so that NaN, for which every comparison is false, falls through to the error
  // row.
  if (value >= 0) return false;  // a NaN is no figure either
  rows_.push_back(Row{figure, "error: impossible figure " + number(value) + " " + unit, "-", "-",
                      "-", "-", had_target ? "see text" : "-", "error"});
  return true;
}

void Table::ratio(const std::string& figure, double value, const std::string& unit,
                  const std::string& baseline, double baseline_value, Op op, double limit) {
  // The || stops at the first impossible number, so a bad pair adds a single error row.
  if (impossible(figure, value, unit, op != Op::kNone) ||
      impossible(figure + " (its baseline)", baseline_value, unit, op != Op::kNone)) {
    return;
  }
  // A zero baseline gives NaN instead of a division by zero: the ratio column shows "-", and
  // met_text answers "no" if there is a target.
  const double r = baseline_value != 0 ? value / baseline_value : NAN;
  rows_.push_back(Row{figure, number(value), unit, baseline, number(baseline_value),
                      std::isfinite(r) ? number(r) : "-", target_text(op, limit, "x"),
                      met_text(op, r, limit)});
}

void Table::absolute(const std::string& figure, double value, const std::string& unit, Op op,
                     double limit) {
  if (impossible(figure, value, unit, op != Op::kNone)) return;
  rows_.push_back(Row{figure, number(value), unit, "-", "-", "-",
                      target_text(op, limit, (" " + unit).c_str()), met_text(op, value, limit)});
}

void Table::info(const std::string& figure, double value, const std::string& unit,
                 const std::string& baseline, double baseline_value) {
  if (impossible(figure, value, unit, false)) return;
  const bool has_base = baseline != "-" && baseline_value != 0;
  rows_.push_back(Row{figure, number(value), unit, baseline,
                      has_base ? number(baseline_value) : "-",
                      has_base ? number(value / baseline_value) : "-", "-", "-"});
}

void Table::note(const std::string& figure, const std::string& text) {
  rows_.push_back(Row{figure, text, "-", "-", "-", "-", "-", "-"});
}

void Table::failed(const std::string& figure, const std::string& why, bool had_target) {
  rows_.push_back(Row{figure, "failed: " + why, "-", "-", "-", "-", had_target ? "see text" : "-",
                      had_target ? "no" : "-"});
}

int Table::missed() const {
  int n = 0;
  // Counts rows from failed() that had a target too, since those also carry "no"; error rows are
  // counted apart by errors().
  for (const Row& r : rows_) n += r.met == "no";
  return n;
}

int Table::errors() const {
  int n = 0;
  for (const Row& r : rows_) n += r.met == "error";
  return n;
}

bool Table::write(const std::string& dir) const {
  const std::string path = dir + "/" + program_ + ".tsv";
  std::ofstream f(path);
  f << "figure\tvalue\tunit\tbaseline\tbaseline_value\tratio\ttarget\tmet\n";
  for (const Row& r : rows_) {
    f << r.figure << '\t' << r.value << '\t' << r.unit << '\t' << r.baseline << '\t'
      << r.baseline_value << '\t' << r.ratio << '\t' << r.target << '\t' << r.met << '\n';
  }
  // Closing before the check flushes the buffer, so a late write error such as a full disk is also
  // caught.
  f.close();
  if (!f) {
    fprintf(stderr, "%s: cannot write %s\n", program_.c_str(), path.c_str());
    return false;
  }
  for (const Row& r : rows_) {
    printf("%-58s %12s %-6s ratio %-7s target %-10s %s\n", r.figure.c_str(), r.value.c_str(),
           r.unit.c_str(), r.ratio.c_str(), r.target.c_str(), r.met.c_str());
    if (r.met == "error")
      fprintf(stderr, "%s: %s: %s\n", program_.c_str(), r.figure.c_str(), r.value.c_str());
  }
  // Missed targets don't affect the result; they are only visible in the met column.
  return errors() == 0;
}

bool write_samples(const std::string& dir, const std::string& series,
                   const std::vector<double>& micros) {
  FILE* f = fopen((dir + "/" + series + ".samples").c_str(), "w");
  if (f == nullptr) return false;
  for (double v : micros) fprintf(f, "%.3f\n", v);
  // fclose flushes what is still buffered, so its result tells whether the samples reached the
  // file.
  return fclose(f) == 0;
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: for four values and q = 0.5 the rank is 2, so the median is the
  // lower middle value, not an average. The clamps below keep q = 0 on the first value and a rank
  // beyond the end on the last.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank == 0) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

double median(const std::vector<double>& values) { return quantile(values, 0.5); }

long rss_kib() { return proc_field("/proc/self/status", "VmRSS"); }
long thread_count() { return proc_field("/proc/self/status", "Threads"); }
long kernel_stack_kib() { return proc_field("/proc/meminfo", "KernelStack"); }

// Sums the first schedstat field, time on the CPU, over the threads listed at this moment. A
// thread that has exited no longer contributes, so a difference between two readings leaves out
// its time.
int64_t cpu_ns(int pid) {
  const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;  // a thread that has just gone
    long long on_cpu = 0;
    if (fscanf(f, "%lld", &on_cpu) == 1) total += on_cpu;
    fclose(f);
  }
  closedir(d);
  return total;
}

RuntimeDir::RuntimeDir() {
  char tmpl[] = "/tmp/vesk-bench-XXXXXX";
  // On failure path_ stays empty, which makes ok() false and leaves the destructor nothing to
  // remove.
  if (mkdtemp(tmpl) == nullptr) return;
  chmod(tmpl, 0700);
  path_ = tmpl;
  setenv("ZARN_RUNTIME_DIR", tmpl, 1);
}

RuntimeDir::~RuntimeDir() {
  if (!path_.empty()) remove_tree(path_);
}

long raise_fd_limit(long want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur >= static_cast<rlim_t>(want)) return static_cast<long>(lim.rlim_cur);
  rlimit more = lim;
  more.rlim_cur = static_cast<rlim_t>(want);
  // The soft limit may not exceed the hard one, so both are raised together, and only when the
  // hard limit is too low.
  if (more.rlim_max < more.rlim_cur) more.rlim_max = more.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
    // Without the right to raise the hard limit, go as far as it allows.
    more.rlim_max = lim.rlim_max;
    // With soft 1024, hard 4096 and want 65536, a refused first attempt changes nothing, and this
    // one settles for 4096.
    more.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &more);
  }
  // Read back so that the caller gets the limit in force, which may be below want.
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace bench
