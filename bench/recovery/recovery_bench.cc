// SPDX-License-Identifier: Apache-2.0
// Recovery after a crash of the remote side: the notifier service (vesk_sim_core) runs in a
// child process that is killed with SIGKILL and started again, cycle after cycle, while one
// registered handle follows the service. Each cycle measures the time from the moment the new
// instance listens (the child reads CLOCK_MONOTONIC, which all processes share, right after
// its socket is bound and listening, and reports it through a pipe) to the user's up report.
// A handle registers at most once a second, so each kill comes a second after the last up.
//
// Two cases:
//  - back within the connect time-out: the service is started again 0 to a few hundred
//    milliseconds after the down report, while the library's first attempt is still waiting
//    to connect;
//  - back after it: the service stays down longer than the 5-second connect time-out, so the
//    first attempt fails and the next comes after the one-second pause. The restart moments
//    are spread over that pause, so the samples show what the pause costs.
//
// Then an outage of many handles at once (1 000; 100 in a quick run): the CPU that this
// process spends while every handle waits for the service, per handle and second, and the time
// from the new instance listening to the first, the middle and the last handle's up report.
// `--outage` runs only that part.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "child.h"
#include "notifier_service.h"
#include "vesk.h"

namespace {

constexpr char kProgram[] = "recovery_bench";
constexpr uint32_t kInstance = 11;
const char kService[] = "bench/root_pd/recovery";
constexpr auto kReportWait = std::chrono::seconds(30);  // reached only when something is broken
constexpr int kConnectTimeoutMs = 5000;                 // the library's connect time-out
constexpr int kRetryPauseMs = 1000;                     // its pause between attempts
constexpr double kUpP95TargetMs = 2;   // the up report, back within the time-out, p95
constexpr double kCpuTargetMs = 1;     // per handle and second of an outage
constexpr double kAllUpTargetMs = 50;  // every handle of the outage back up

// --- The service process -------------------------------------------------------------------

// Serves the instance with the service up, reports when it listens, and lives until it is
// killed or its parent goes.
int serve() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto service = vesk_sim::NotifierService::create(kInstance);
  if (service == nullptr) return 1;
  service->set_state(kService, vesk_sim::kStateUp);
  if (service->reopen() != 0) return 1;
  const int64_t listening = bench::now_ns();
  if (write(STDOUT_FILENO, &listening, sizeof(listening)) != sizeof(listening)) return 1;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// The parent's view of the service process.
class Remote {
 public:
  ~Remote() { kill_now(); }

  // Starts the service and returns the moment it listens, or -1.
  int64_t start() {
    test_child::Child child;
    if (!test_child::spawn({"/proc/self/exe", "--serve"}, {}, &child)) return -1;
    pid_ = child.pid;
    to_ = child.in;
    int64_t listening = -1;
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 ||
        read(child.out, &listening, sizeof(listening)) != sizeof(listening)) {
      listening = -1;
    }
    close(child.out);
    return listening;
  }

  // The remote side is lost: no chance to close anything.
  void kill_now() {
    if (pid_ <= 0) return;
    test_child::kill_now(&pid_);
    close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;  // its standard input; it ends when this closes
};

// --- The user's side -----------------------------------------------------------------------

// Every state report with the moment it came.
class Reports {
 public:
  static void callback(void* data, uint32_t state) { static_cast<Reports*>(data)->add(state); }

  // Waits until there are more than n reports; false when the wait gives up.
  bool wait_past(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kReportWait, [&] { return states_.size() > n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.size();
  }
  uint32_t state(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.at(i);
  }
  int64_t time(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.at(i);
  }

 private:
  void add(uint32_t state) {
    const int64_t now = bench::now_ns();
    std::lock_guard<std::mutex> lock(mu_);
    states_.push_back(state);
    times_.push_back(now);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> states_;
  std::vector<int64_t> times_;
};

// One cycle: kill the service, wait for the down report, keep the service down for hold_ms
// after it, start it again, wait for the up report. The sample is the time from the new
// instance listening to the up report, in microseconds; an empty string or the reason it
// failed.
std::string cycle(Remote& remote, Reports& reports, int hold_ms, double* sample_us) {
  const size_t before = reports.count();
  // A handle registers at most once a second: the kill comes a second after the last up
  // report (and so after the attempt that made it), for the first attempt to come at once.
  if (before > 0) {
    const int64_t next = reports.time(before - 1) + 1000000000;
    const timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  remote.kill_now();
  if (!reports.wait_past(before)) return "no down report after the kill";
  if (reports.state(before) != SERVREG_STATE_DOWN) return "the first report was not down";
  // Holding the service down is what is measured, not a wait for anything.
  const int64_t until = reports.time(before) + int64_t{hold_ms} * 1000000;
  const timespec ts{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  const int64_t listening = remote.start();
  if (listening < 0) return "the service did not start again";
  if (!reports.wait_past(before + 1)) return "no up report after the restart";
  if (reports.state(before + 1) != SERVREG_STATE_UP) return "the second report was not up";
  *sample_us = static_cast<double>(reports.time(before + 1) - listening) / 1000.0;
  return {};
}

struct Case {
  const char* series;  // the samples file
  std::string what;    // the figure's name
  std::vector<int> holds_ms;
};

void add_figures(bench::Table& table, const Case& c, const std::vector<double>& us,
                 double p95_target_ms) {
  std::vector<double> ms;
  for (double v : us) ms.push_back(v / 1000.0);
  const std::string& what = c.what;
  table.info(what + ", median", bench::median(ms), "ms");
  if (p95_target_ms > 0) {
    table.absolute(what + ", p95", bench::quantile(ms, 0.95), "ms", bench::Op::kAtMost,
                   p95_target_ms);
  } else {
    table.info(what + ", p95", bench::quantile(ms, 0.95), "ms");
  }
  table.info(what + ", max", bench::quantile(ms, 1.0), "ms");
  table.info(what + ", cycles", static_cast<double>(ms.size()), "cycles");
}

// The reports of many handles: how many downs and ups, and when each up came. The waiter is
// woken only once the counts it waits for are reached, so that a thousand reports do not each
// wake it while the others still recover.
class Tally {
 public:
  static void callback(void* data, uint32_t state) { static_cast<Tally*>(data)->add(state); }
  bool wait_for(size_t downs, size_t ups) {
    std::unique_lock<std::mutex> lock(mu_);
    want_downs_ = downs;
    want_ups_ = ups;
    return cv_.wait_for(lock, kReportWait, [&] { return reached(); });
  }
  // When the up reports came, in their order.
  std::vector<int64_t> ups_at() {
    std::lock_guard<std::mutex> lock(mu_);
    return ups_at_;
  }

 private:
  bool reached() const { return downs_ >= want_downs_ && ups_at_.size() >= want_ups_; }
  void add(uint32_t state) {
    const int64_t now = bench::now_ns();
    std::lock_guard<std::mutex> lock(mu_);
    if (state == SERVREG_STATE_DOWN) ++downs_;
    if (state == SERVREG_STATE_UP) ups_at_.push_back(now);
    if (reached()) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t downs_ = 0;
  size_t want_downs_ = 0;
  size_t want_ups_ = 0;
  std::vector<int64_t> ups_at_;
};

// This process's CPU time so far, threads that have ended included.
int64_t process_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Many handles lose the service at once and wait for it for outage_ms; then it comes back.
// The figures: this process's CPU per handle and second while they wait, and the time from the
// new instance listening to the last up report. An empty string, or why it failed.
std::string outage(Remote& remote, size_t handles, int outage_ms, bench::Table& table) {
  Tally tally;
  std::vector<vesk_handle*> hs;
  std::string failure;
  for (size_t i = 0; i < handles && failure.empty(); ++i) {
    vesk_handle* h = vesk_alloc(kService, "bench", kInstance, Tally::callback, &tally);
    uint32_t state = 0;
    if (h == nullptr || vesk_register(h, &state) != VESK_SUCCESS) {
      failure = "handle " + std::to_string(i) + " could not register";
    }
    if (h != nullptr) hs.push_back(h);
  }
  const std::string what = std::to_string(handles) + " handles waiting for " +
                           std::to_string(outage_ms / 1000.0).substr(0, 3) + " s";
  if (failure.empty()) {
    remote.kill_now();
    if (!tally.wait_for(handles, 0)) failure = "not every handle heard of the loss";
  }
  if (failure.empty()) {
    const int64_t cpu0 = process_cpu_ns();
    const int64_t t0 = bench::now_ns();
    const int64_t until = t0 + int64_t{outage_ms} * 1000000;
    const timespec ts{static_cast<time_t>(until / 1000000000),
                      static_cast<long>(until % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    const int64_t cpu1 = process_cpu_ns();
    const double seconds = static_cast<double>(bench::now_ns() - t0) / 1e9;
    const int64_t listening = remote.start();
    if (listening < 0) {
      failure = "the service did not start again";
    } else if (!tally.wait_for(handles, handles)) {
      failure = "not every handle came back up";
    } else if (cpu0 < 0 || cpu1 < 0) {
      failure = "the CPU time could not be read";
    } else {
      table.absolute(
          "CPU of this process while " + what + ", per handle and second",
          static_cast<double>(cpu1 - cpu0) / 1e6 / static_cast<double>(handles) / seconds, "ms",
          bench::Op::kAtMost, kCpuTargetMs);
      const std::vector<int64_t> ups = tally.ups_at();
      const auto after_ms = [&](size_t i) { return static_cast<double>(ups[i] - listening) / 1e6; };
      table.info("recovery of " + what + ": the first up report after the service listens",
                 after_ms(0), "ms");
      table.info("recovery of " + what + ": half of the up reports after the service listens",
                 after_ms(ups.size() / 2), "ms");
      table.absolute("recovery of " + what + ": the last up report after the service listens",
                     after_ms(ups.size() - 1), "ms", bench::Op::kAtMost, kAllUpTargetMs);
    }
  }
  for (vesk_handle* h : hs) vesk_free(h);
  if (!failure.empty()) table.failed("recovery of " + what, failure, true);
  return failure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--serve") == 0) return serve();
  const bench::Options opts = bench::parse_options(&argc, argv);
  // --outage: only the outage of many handles, for a quicker look at its figures.
  const bool outage_only = argc == 2 && strcmp(argv[1], "--outage") == 0;
  unsetenv("VESK_PROPERTY_FILE");  // debug lines off

  bench::RuntimeDir runtime;
  Remote remote;
  Reports reports;
  if (!runtime.ok() || remote.start() < 0) {
    fprintf(stderr, "%s: cannot start the notifier service\n", kProgram);
    return 1;
  }
  vesk_handle* h = vesk_alloc(kService, "bench", kInstance, Reports::callback, &reports);
  uint32_t state = 0;
  if (h == nullptr || vesk_register(h, &state) != VESK_SUCCESS || state != SERVREG_STATE_UP) {
    fprintf(stderr, "%s: cannot register with the notifier service\n", kProgram);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the first kill: a second after it

  // Back within the time-out: 0, 10, 20, ... ms after the down report, which moves the
  // restart across the library's connect polling. Back after it: spread evenly over the
  // one-second pause that follows the failed attempt.
  const int within_cycles = opts.quick ? 3 : 25;
  const int after_cycles = opts.quick ? 1 : 6;
  Case within{"recovery-within", "", {}};
  Case after{"recovery-after", "", {}};
  for (int i = 0; i < within_cycles; ++i) within.holds_ms.push_back(10 * i);
  for (int i = 0; i < after_cycles; ++i) {
    after.holds_ms.push_back(kConnectTimeoutMs + kRetryPauseMs * (2 * i + 1) / (2 * after_cycles));
  }
  within.what = "recovery, back " + std::to_string(within.holds_ms.front()) + "-" +
                std::to_string(within.holds_ms.back()) +
                " ms after down (within the 5 s connect time-out)";
  after.what = "recovery, back " + std::to_string(after.holds_ms.front()) + "-" +
               std::to_string(after.holds_ms.back()) +
               " ms after down (after the 5 s connect time-out)";

  bench::Table table(kProgram);
  bool ok = true;
  for (const Case* c : {&within, &after}) {
    if (outage_only) break;
    std::vector<double> samples;
    std::string failure;
    for (int hold : c->holds_ms) {
      double us = 0;
      failure = cycle(remote, reports, hold, &us);
      if (!failure.empty()) break;
      samples.push_back(us);
    }
    if (!failure.empty()) {
      fprintf(stderr, "%s: %s: %s\n", kProgram, c->what.c_str(), failure.c_str());
      table.failed(c->what + ", median", failure, false);
      ok = false;
      break;
    }
    add_figures(table, *c, samples, c == &within ? kUpP95TargetMs : 0);
    ok = bench::write_samples(opts.out, c->series, samples) && ok;
  }

  vesk_free(h);
  if (ok) {
    const size_t handles = opts.quick ? 100 : 1000;
    bench::raise_fd_limit(static_cast<long>(4 * handles + 256));
    const std::string failure = outage(remote, handles, opts.quick ? 1000 : 8000, table);
    if (!failure.empty()) {
      fprintf(stderr, "%s: the outage of many handles: %s\n", kProgram, failure.c_str());
      ok = false;
    }
  }
  remote.kill_now();
  return table.write(opts.out) && ok ? 0 : 1;
}
