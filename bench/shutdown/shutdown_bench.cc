// SPDX-License-Identifier: Apache-2.0
// Shutdown while the remote side is gone: how long vesk_free and vesk_deregister of a
// registered handle take, and
// how long vesk-watch takes to end after SIGTERM, while the library's recovery waits in its
// connect (no service), in its register exchange (a service that never answers) and in its
// one-second pause (a service that drops every connection that asks to register). And how
// long vesk-watch takes to end once the reader of its output has gone, on a quiet service
// (`vesk-watch --json SERVICE | head -1`).
//
// vesk_free: N handles register with a notifier service in this process, which is then closed
// as a crash would close it; once every handle has heard down and the recovery has had time to
// reach the phase, each handle is freed (or deregistered) and timed. vesk-watch: the watcher runs as a second
// process; once it has printed the down report, SIGTERM is sent at a moment spread over the
// phase, and the time until the process has ended is taken.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "child.h"
#include "notifier_service.h"
#include "servreg_notif_v01.h"
#include "vesk.h"
#include "zarn/zarn_service.h"

namespace {

constexpr char kProgram[] = "shutdown_bench";
constexpr uint32_t kInstance = 21;
const char kService[] = "bench/root_pd/shutdown";

enum class Phase { kConnect, kExchange, kPause };
const char* phase_name(Phase p) {
  switch (p) {
    case Phase::kConnect:
      return "its connect";
    case Phase::kExchange:
      return "its exchange";
    case Phase::kPause:
      return "its pause";
  }
  return "";
}

// The remote side while the recovery runs: nothing (connect), a service that takes register
// requests and never answers (exchange), or one that drops the connection that sent one, which
// fails the attempt at once (pause).
class Outage {
 public:
  explicit Outage(Phase phase) : phase_(phase) {
    if (phase == Phase::kConnect) return;
    (void)zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, kInstance, &on_request,
                            nullptr, this, &service_);
  }
  ~Outage() {
    if (service_ != nullptr) (void)zarn_service_close(service_);
  }
  bool ok() const { return phase_ == Phase::kConnect || service_ != nullptr; }

 private:
  static void on_request(zarn_service* s, uint32_t conn, uint16_t, uint32_t, int32_t, const void*,
                         uint32_t, void* data) noexcept {
    if (static_cast<Outage*>(data)->phase_ == Phase::kPause)
      (void)zarn_service_drop_connection(s, conn);
  }
  Phase phase_;
  zarn_service* service_ = nullptr;
};

// Counts the down reports of every handle.
struct Downs {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  static void callback(void* data, uint32_t state) {
    auto* self = static_cast<Downs*>(data);
    if (state != SERVREG_STATE_DOWN) return;
    std::lock_guard<std::mutex> lock(self->mu);
    ++self->n;
    self->cv.notify_all();
  }
  bool wait(int want) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return n >= want; });
  }
};

// Frees (or deregisters) `count` registered handles while the recovery is in the phase;
// returns the samples in microseconds, or an empty vector on failure.
std::vector<double> op_samples(Phase phase, int count, bool free) {
  auto service = vesk_sim::NotifierService::open(kInstance, nullptr);
  if (service == nullptr) return {};
  service->set_state(kService, SERVREG_STATE_UP);
  Downs downs;
  std::vector<vesk_handle*> handles;
  for (int i = 0; i < count; ++i) {
    vesk_handle* h = vesk_alloc(kService, "bench", kInstance, Downs::callback, &downs);
    if (h == nullptr || vesk_register(h, nullptr) != VESK_SUCCESS) return {};
    handles.push_back(h);
  }
  service->crash();
  Outage outage(phase);
  if (!outage.ok() || !downs.wait(count)) return {};
  // The first attempt comes a second after the registration; it reaches its connect, its
  // exchange, or fails and pauses, within a few milliseconds; the connect and the exchange
  // then wait 5 s, the pause one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::vector<double> us;
  for (vesk_handle* h : handles) {
    const int64_t t0 = bench::now_ns();
    if (free) {
      (void)vesk_free(h);
    } else {
      (void)vesk_deregister(h);
    }
    us.push_back(static_cast<double>(bench::now_ns() - t0) / 1000.0);
  }
  if (!free) {
    for (vesk_handle* h : handles) (void)vesk_free(h);
  }
  return us;
}

// vesk-watch as a second process, its output read through a pipe.
class Watcher {
 public:
  bool start(const std::string& program) {
    test_child::Options o;
    o.with_stdin = false;
    test_child::Child child;
    if (!test_child::spawn({program, "--json", "--instance", std::to_string(kInstance), kService},
                           o, &child)) {
      return false;
    }
    pid_ = child.pid;
    fd_ = child.out;
    return true;
  }
  // Waits for an output line that holds `text`.
  bool wait_for(const char* text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const bool hit =
            buf_.compare(0, nl, text) == 0 || buf_.substr(0, nl).find(text) != std::string::npos;
        buf_.erase(0, nl + 1);
        if (hit) return true;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // SIGTERM, then the time until the process has ended, in microseconds (-1: it did not).
  double terminate() {
    const int64_t t0 = bench::now_ns();
    kill(pid_, SIGTERM);
    return reap(t0);
  }
  // Closes the reading end of its output, as head does once it has its line; then the time
  // until the process has ended, in microseconds (-1: it did not).
  double close_output() {
    const int64_t t0 = bench::now_ns();
    close(fd_);
    fd_ = -1;
    return reap(t0);
  }
  ~Watcher() {
    test_child::kill_now(&pid_);
    if (fd_ >= 0) close(fd_);
  }

 private:
  double reap(int64_t t0) {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return static_cast<double>(bench::now_ns() - t0) / 1000.0;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// One watcher's life: up, the remote side lost, SIGTERM `delay_ms` after the down line.
double watcher_sample(const std::string& program, Phase phase, int delay_ms) {
  auto service = vesk_sim::NotifierService::open(kInstance, nullptr);
  if (service == nullptr) return -1;
  service->set_state(kService, SERVREG_STATE_UP);
  Watcher w;
  if (!w.start(program) || !w.wait_for("\"UP\"")) return -1;
  service->crash();
  Outage outage(phase);
  if (!outage.ok() || !w.wait_for("\"DOWN\"")) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  return w.terminate();
}

// One watcher's life on a quiet service: up, then the reader of its output goes.
double closed_output_sample(const std::string& program) {
  auto service = vesk_sim::NotifierService::open(kInstance, nullptr);
  if (service == nullptr) return -1;
  service->set_state(kService, SERVREG_STATE_UP);
  Watcher w;
  if (!w.start(program) || !w.wait_for("\"UP\"")) return -1;
  return w.close_output();
}

std::string watcher_program(const char* self) {
  std::string dir(self);
  const size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  return dir + "/../tools/vesk-watch";
}

void add_latency(bench::Table& table, const std::string& what, const std::vector<double>& us,
                 double target_ms) {
  std::vector<double> ms;
  for (double v : us) ms.push_back(v / 1000.0);
  table.info(what + ", median", bench::median(ms), "ms");
  table.absolute(what + ", p99", bench::quantile(ms, 0.99), "ms", bench::Op::kAtMost, target_ms);
  table.info(what + ", max", bench::quantile(ms, 1.0), "ms");
  table.info(what + ", samples", static_cast<double>(ms.size()), "calls");
}

// The rows of one series of the watcher's lives, and its samples; false when it has none or
// they cannot be written.
bool add_watcher_series(bench::Table& table, const bench::Options& opts, const std::string& what,
                        const std::vector<double>& us, double target_ms, const char* series) {
  if (us.empty()) {
    table.failed(what + ", p99", "vesk-watch did not run", true);
    return false;
  }
  add_latency(table, what, us, target_ms);
  return bench::write_samples(opts.out, series, us);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opts = bench::parse_options(&argc, argv);
  unsetenv("VESK_PROPERTY_FILE");  // debug lines off
  signal(SIGPIPE, SIG_IGN);
  bench::RuntimeDir runtime;
  if (!runtime.ok()) return 1;
  bench::Table table(kProgram);
  bool ok = true;

  // vesk_free and vesk_deregister: 200 handles per phase, 5 in a quick run. In the attempt's
  // exchange, vesk_deregister waits for that exchange and the deregistration of what it
  // registered: its bound is two exchange time-outs (10 s), not 5 ms.
  const int handles = opts.quick ? 5 : 200;
  std::vector<double> all;
  for (const bool free : {true, false}) {
    for (Phase p : {Phase::kConnect, Phase::kExchange, Phase::kPause}) {
      const std::vector<double> us = op_samples(p, handles, free);
      const std::string what = std::string(free ? "vesk_free" : "vesk_deregister") +
                               " of a registered handle, recovery in " + phase_name(p);
      if (us.empty()) {
        table.failed(what + ", p99", "the scene could not be set up", true);
        ok = false;
        continue;
      }
      const bool waits = !free && p == Phase::kExchange;
      add_latency(table, what, us, waits ? 10000.0 : 5.0);
      if (free) all.insert(all.end(), us.begin(), us.end());
    }
  }
  if (!all.empty()) {
    add_latency(table, "vesk_free of a registered handle, remote side gone (all phases)", all, 5.0);
    ok = bench::write_samples(opts.out, "free-outage", all) && ok;
  }

  // vesk-watch: SIGTERM 0 to 900 ms after the down line (the connect and the exchange wait
  // 5 s, the pause one second), 70 lives per phase, 1 in a quick run.
  const std::string program = watcher_program(argv[0]);
  const int lives = opts.quick ? 1 : 70;
  std::vector<double> exits;
  for (Phase p : {Phase::kConnect, Phase::kExchange, Phase::kPause}) {
    for (int i = 0; i < lives; ++i) {
      const double us = watcher_sample(program, p, (i * 900) / std::max(lives, 1));
      if (us < 0) {
        fprintf(stderr, "%s: vesk-watch in %s: no clean end\n", kProgram, phase_name(p));
        ok = false;
        break;
      }
      exits.push_back(us);
    }
  }
  // The promise is 0.1 s; 60 ms here leaves room for a slower device.
  ok = add_watcher_series(table, opts, "vesk-watch exit after SIGTERM, remote side gone", exits,
                          60.0, "watch-exit") &&
       ok;

  // vesk-watch whose output's reader has gone: 70 lives, 1 in a quick run.
  std::vector<double> closed;
  for (int i = 0; i < lives; ++i) {
    const double us = closed_output_sample(program);
    if (us < 0) {
      fprintf(stderr, "%s: vesk-watch with its output closed: no end\n", kProgram);
      ok = false;
      break;
    }
    closed.push_back(us);
  }
  ok = add_watcher_series(table, opts,
                          "vesk-watch exit after its output's reader has gone, quiet service",
                          closed, 100.0, "watch-output-closed") &&
       ok;
  return table.write(opts.out) && ok ? 0 : 1;
}
