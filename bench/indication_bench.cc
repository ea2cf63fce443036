// SPDX-License-Identifier: Apache-2.0
// Indication path: the service in another process sends state changes to one registered
// handle, pipelined with at most 64 unacknowledged; the user callback counts; the service
// reads every acknowledgement and answers it. Next to it, a raw stream of frames of the same
// sizes between two processes: a reader thread takes each indication and writes its
// acknowledgement, and the peer answers each. Then one indication at a time: the latency from
// the peer's send to the user's callback, against the same for the raw reader.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "peer.h"
#include "vesk.h"

namespace {

constexpr uint32_t kWindow = 64;

// What a callback, lib or raw, leaves for the benchmark thread.
struct Seen {
  std::atomic<uint64_t> count{0};
  std::atomic<uint32_t> last_state{0};
  std::atomic<int64_t> last_ns{0};
  void note(uint32_t state) {
    last_ns.store(bench::now_ns(), std::memory_order_relaxed);
    last_state.store(state, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
};

void on_state(void* data, uint32_t state) { static_cast<Seen*>(data)->note(state); }

// The raw client: one reader thread, which plays the callback and acknowledges.
class RawClient {
 public:
  bool start(Seen* seen) {
    fd_ = bench::raw_connect();
    if (fd_ < 0) return false;
    // One register exchange first: once it is answered, the peer knows this connection.
    const std::vector<uint8_t>& reg = bench::frames().register_req;
    uint8_t buf[256];
    if (send(fd_, reg.data(), reg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reg.size()) ||
        recv(fd_, buf, sizeof(buf), 0) <= 0) {
      return false;
    }
    reader_ = std::thread([this, seen] { run(seen); });
    return true;
  }
  void stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
    fd_ = -1;
  }

 private:
  void run(Seen* seen) {
    const std::vector<uint8_t>& ack = bench::frames().ack_req;
    uint8_t buf[256];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return;
      if (n < 8 || buf[0] != 2) continue;  // the peer's answers to acknowledgements
      uint32_t state;
      memcpy(&state, buf + 8 + 3, sizeof(state));  // the first TLV: the state
      seen->note(state);
      if (send(fd_, ack.data(), ack.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ack.size())) {
        return;
      }
    }
  }
  int fd_ = -1;
  std::thread reader_;
};

// CPU time of this process and of a peer, summed over the intervals between begin and end.
struct Cpu {
  double client_ns = 0;
  double service_ns = 0;
  int64_t client0 = 0;
  int64_t service0 = 0;
  void begin(int pid) {
    client0 = bench::cpu_ns(0);
    service0 = bench::cpu_ns(pid);
  }
  void end(int pid) {
    client_ns += static_cast<double>(bench::cpu_ns(0) - client0);
    service_ns += static_cast<double>(bench::cpu_ns(pid) - service0);
  }
};

// One pipelined batch: indications per second, measured by the peer from its first send to
// its answer to the last acknowledgement; 0 on failure.
double batch_rate(bench::Peer* peer, Seen* seen, uint32_t count) {
  const uint64_t before = seen->count.load(std::memory_order_acquire);
  bench::Request req;
  req.cmd = bench::Cmd::kPump;
  req.count = count;
  req.window = kWindow;
  bench::Reply r;
  if (!peer->call(req, &r) || r.status != 0 || r.value != count) return 0;
  if (seen->count.load(std::memory_order_acquire) - before != count) return 0;
  return count * 1e9 / static_cast<double>(r.done_ns - r.t0_ns);
}

// One indication alone: microseconds from the peer's send to the callback; -1 on failure.
double one_latency(bench::Peer* peer, Seen* seen, uint32_t seq) {
  bench::Request req;
  req.cmd = bench::Cmd::kOne;
  req.seq = seq;
  bench::Reply r;
  if (!peer->call(req, &r) || r.status != 0) return -1;
  // The answer comes after the acknowledgement, which comes after the callback.
  if (seen->last_state.load(std::memory_order_acquire) != seq) return -1;
  return static_cast<double>(seen->last_ns.load(std::memory_order_relaxed) - r.t0_ns) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_options(&argc, argv);
  bench::Table table("indication_bench");
  unsetenv("VESK_PROPERTY_FILE");  // debug off
  bench::RuntimeDir dir;
  bench::Peer notifier, raw_peer;
  if (!dir.ok() || !notifier.start(bench::PeerKind::kNotifier) ||
      !raw_peer.start(bench::PeerKind::kRaw)) {
    fprintf(stderr, "indication_bench: cannot start the peers\n");
    return 1;
  }
  Seen lib_seen, raw_seen;
  vesk_handle* h = vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, &lib_seen);
  uint32_t state = 0;
  RawClient raw;
  if (h == nullptr || vesk_register(h, &state) != VESK_SUCCESS || !raw.start(&raw_seen)) {
    fprintf(stderr, "indication_bench: cannot connect\n");
    return 1;
  }

  // Throughput, lib and raw batches alternating.
  const uint32_t count = opt.quick ? 200 : 5000;
  const int rounds = opt.quick ? 2 : 12;
  std::vector<double> lib_rate, raw_rate;
  // CPU time of each side over the batches, to tell which side bounds the rate.
  Cpu lib_cpu, raw_cpu;
  bool ok =
      batch_rate(&notifier, &lib_seen, count) > 0 && batch_rate(&raw_peer, &raw_seen, count) > 0;
  for (int r = 0; r < rounds && ok; ++r) {
    lib_cpu.begin(notifier.pid());
    lib_rate.push_back(batch_rate(&notifier, &lib_seen, count));
    lib_cpu.end(notifier.pid());
    raw_cpu.begin(raw_peer.pid());
    raw_rate.push_back(batch_rate(&raw_peer, &raw_seen, count));
    raw_cpu.end(raw_peer.pid());
    ok = lib_rate.back() > 0 && raw_rate.back() > 0;
  }
  const std::string stream = "pipelined, at most " + std::to_string(kWindow) + " unacknowledged";
  const std::string raw_name = "raw stream, " + std::to_string(bench::frames().indication.size()) +
                               "/" + std::to_string(bench::frames().ack_req.size()) + "/" +
                               std::to_string(bench::frames().ack_resp.size()) + "-byte frames";
  if (ok) {
    table.ratio("indications per second to one handle, " + stream, bench::median(lib_rate), "1/s",
                raw_name, bench::median(raw_rate), bench::Op::kAtLeast, 0.8);
    const double n = static_cast<double>(count) * rounds;
    table.info("CPU per indication, client process", lib_cpu.client_ns / n / 1000, "us",
               "raw client", raw_cpu.client_ns / n / 1000);
    table.info("CPU per indication, service process", lib_cpu.service_ns / n / 1000, "us",
               "raw peer", raw_cpu.service_ns / n / 1000);
  } else {
    table.failed("indications per second to one handle, " + stream, "a batch failed", true);
  }

  // Latency, one indication at a time, lib and raw alternating in blocks.
  const int blocks = opt.quick ? 2 : 30;
  const int block = 100;
  std::vector<double> lib_us, raw_us;
  uint32_t seq = 1;
  for (int b = 0; b < blocks && ok; ++b) {
    for (int i = 0; i < block && ok; ++i) {
      const double v = one_latency(&notifier, &lib_seen, seq++);
      ok = v >= 0;
      lib_us.push_back(v);
    }
    for (int i = 0; i < block && ok; ++i) {
      const double v = one_latency(&raw_peer, &raw_seen, seq++);
      ok = v >= 0;
      raw_us.push_back(v);
    }
  }
  if (ok) {
    bench::write_samples(opt.out, "lib-ind", lib_us);
    bench::write_samples(opt.out, "raw-ind", raw_us);
    table.ratio("send-to-callback latency, one at a time, median", bench::median(lib_us), "us",
                "raw reader, median", bench::median(raw_us), bench::Op::kAtMost, 1.15);
    table.info("send-to-callback latency, one at a time, p95", bench::quantile(lib_us, 0.95), "us",
               "raw reader, p95", bench::quantile(raw_us, 0.95));
  } else {
    table.failed("send-to-callback latency, one at a time, median", "an indication was lost", true);
  }

  vesk_free(h);
  raw.stop();
  notifier.stop();
  raw_peer.stop();
  return table.write(opt.out) ? 0 : 1;
}
