// SPDX-License-Identifier: Apache-2.0
// Synchronous exchange: vesk_register on a connected, registered handle (debug off) against
// the notifier service in another process, next to a raw SOCK_SEQPACKET ping-pong of frames
// of the same sizes between two processes. Both are measured in the same run, interleaved.
//
// A third case shows what a reader-thread hand-off costs by itself: the same raw ping-pong, but
// a reader thread receives each answer and wakes the waiting caller through a mutex and a
// condition variable, as a client with one reader thread does when the caller does not read
// its own answer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "gbench.h"
#include "peer.h"
#include "vesk.h"

namespace {

vesk_handle* g_handle = nullptr;
int g_raw = -1;

void on_state(void*, uint32_t) {}

bool lib_round_trip() {
  uint32_t state = 0;
  return vesk_register(g_handle, &state) == VESK_SUCCESS && state == SERVREG_STATE_UP;
}

bool raw_round_trip() {
  const std::vector<uint8_t>& req = bench::frames().register_req;
  uint8_t reply[256];
  if (send(g_raw, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  return recv(g_raw, reply, sizeof(reply), 0) ==
         static_cast<ssize_t>(bench::frames().register_resp.size());
}

// The raw ping-pong with the answer received by a reader thread and handed to the caller.
class HandOff {
 public:
  bool start() {
    fd_ = bench::raw_connect();
    if (fd_ < 0) return false;
    reader_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
  }
  bool round_trip() {
    const std::vector<uint8_t>& req = bench::frames().register_req;
    std::unique_lock<std::mutex> lock(mu_);
    answered_ = false;
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return false;
    }
    cv_.wait(lock, [this] { return answered_ || gone_; });
    return answered_;
  }

 private:
  void run() {
    uint8_t buf[256];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        gone_ = true;
        cv_.notify_all();
        return;
      }
      answered_ = true;
      cv_.notify_all();
    }
  }
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  bool gone_ = false;
};
HandOff g_hand_off;

void BM_raw_hand_off(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_hand_off.round_trip()) {
      state.SkipWithError("hand-off round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_raw_hand_off)->UseRealTime();

void BM_vesk_register(benchmark::State& state) {
  for (auto _ : state) {
    if (!lib_round_trip()) {
      state.SkipWithError("vesk_register failed");
      break;
    }
  }
}
BENCHMARK(BM_vesk_register)->UseRealTime();

void BM_raw_seqpacket(benchmark::State& state) {
  for (auto _ : state) {
    if (!raw_round_trip()) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_raw_seqpacket)->UseRealTime();

// Voluntary context switches of the whole process (every thread) so far.
long switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_options(&argc, argv);
  bench::Table table("exchange_bench");
  unsetenv("VESK_PROPERTY_FILE");  // debug off
  bench::RuntimeDir dir;
  bench::Peer notifier, raw;
  if (!dir.ok() || !notifier.start(bench::PeerKind::kNotifier) ||
      !raw.start(bench::PeerKind::kRaw)) {
    fprintf(stderr, "exchange_bench: cannot start the peers\n");
    return 1;
  }
  g_handle = vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, nullptr);
  uint32_t state = 0;
  g_raw = bench::raw_connect();
  if (g_handle == nullptr || vesk_register(g_handle, &state) != VESK_SUCCESS || g_raw < 0 ||
      !g_hand_off.start()) {
    fprintf(stderr, "exchange_bench: cannot connect\n");
    return 1;
  }

  const std::map<std::string, double> ns = bench::run_gbench(argc, argv, opt.quick);
  const auto lib = ns.find("BM_vesk_register");
  const auto base = ns.find("BM_raw_seqpacket");
  const std::string raw_name =
      "raw SOCK_SEQPACKET ping-pong, " + std::to_string(bench::frames().register_req.size()) + "/" +
      std::to_string(bench::frames().register_resp.size()) + "-byte frames";
  if (lib != ns.end() && base != ns.end()) {
    table.ratio("register round trip (vesk_register), mean", lib->second / 1000, "us", raw_name,
                base->second / 1000, bench::Op::kAtMost, 1.3);
  } else {
    table.failed("register round trip (vesk_register), mean", "a case did not run", true);
  }
  const auto hand_off = ns.find("BM_raw_hand_off");
  if (hand_off != ns.end() && base != ns.end()) {
    table.info("raw ping-pong through a reader-thread hand-off, mean", hand_off->second / 1000,
               "us", raw_name, base->second / 1000);
  }
  if (hand_off != ns.end() && lib != ns.end()) {
    table.info("register round trip (vesk_register), mean, against the hand-off",
               lib->second / 1000, "us", "raw ping-pong through a reader-thread hand-off",
               hand_off->second / 1000);
  }

  // One latency per call, lib and raw alternating in blocks, for the distribution.
  const int rounds = opt.quick ? 5 : 100;
  const int block = 100;
  std::vector<double> lib_us, raw_us;
  long lib_switches = 0, raw_switches = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    long s0 = switches();
    for (int i = 0; i < block && ok; ++i) {
      const int64_t t0 = bench::now_ns();
      ok = lib_round_trip();
      lib_us.push_back(static_cast<double>(bench::now_ns() - t0) / 1000);
    }
    lib_switches += switches() - s0;
    s0 = switches();
    for (int i = 0; i < block && ok; ++i) {
      const int64_t t0 = bench::now_ns();
      ok = raw_round_trip();
      raw_us.push_back(static_cast<double>(bench::now_ns() - t0) / 1000);
    }
    raw_switches += switches() - s0;
  }
  if (!ok) {
    table.failed("register round trip, per-call samples", "an exchange failed", true);
  } else {
    bench::write_samples(opt.out, "lib-rtt", lib_us);
    bench::write_samples(opt.out, "raw-rtt", raw_us);
    table.ratio("register round trip, median of single calls", bench::median(lib_us), "us",
                "raw ping-pong, median", bench::median(raw_us), bench::Op::kAtMost, 1.3);
    table.info("register round trip, p95 of single calls", bench::quantile(lib_us, 0.95), "us",
               "raw ping-pong, p95", bench::quantile(raw_us, 0.95));
    const double calls = static_cast<double>(lib_us.size());
    table.info("context switches in this process per round trip", lib_switches / calls, "",
               "raw ping-pong", raw_switches / calls);
  }

  vesk_free(g_handle);
  close(g_raw);
  g_hand_off.stop();
  notifier.stop();
  raw.stop();
  return table.write(opt.out) ? 0 : 1;
}
