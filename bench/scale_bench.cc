// SPDX-License-Identifier: Apache-2.0
// Scale: 1, 100, 1 000 and 10 000 handles in this process, each registered with the one
// notifier service in another process. For each count: the time to register them all, one
// after another; resident memory, threads and kernel stacks per registered handle; and the
// time one state change, sent to every listener, takes to reach every callback. Each handle has
// a framework client of its own (a socket, a wake-up descriptor and a reader thread), so the
// descriptor limit is raised first, as far as this process may; a count that does not fit in it
// is measured at the largest count that does, and the table says why. Each step starts once the
// handles of the step before have gone (their deregistrations run on the library's threads).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "bench_common.h"
#include "peer.h"
#include "vesk.h"

namespace {

struct Seen {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> last_ns{0};  // the latest callback of all
};

void on_state(void* data, uint32_t) {
  Seen* s = static_cast<Seen*>(data);
  const int64_t now = bench::now_ns();
  int64_t prev = s->last_ns.load(std::memory_order_relaxed);
  while (prev < now && !s->last_ns.compare_exchange_weak(prev, now)) {
  }
  s->count.fetch_add(1, std::memory_order_release);
}

long open_fds() {
  long n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

long fd_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

// Descriptors kept free beyond the handles: what /proc reads, the service's control socket and
// the library's own (the directory watch) need while the handles are registered.
constexpr long kReserve = 64;

// The descriptor limit, raised as far as this process may towards want, and why it stays below.
struct Limit {
  long soft = -1;
  long hard = -1;
  std::string why;  // empty when want fits
};

Limit raise_limit(long want) {
  Limit l;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(want)) {
    rlimit more = lim;
    more.rlim_cur = static_cast<rlim_t>(want);
    if (more.rlim_max < more.rlim_cur) more.rlim_max = more.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
      const int err = errno;
      l.why = "raising the hard limit (" + std::to_string(lim.rlim_max) + ") to " +
              std::to_string(want) + " failed: " + strerror(err) +
              (err == EPERM ? " (it needs CAP_SYS_RESOURCE)" : "");
      more.rlim_cur = more.rlim_max = lim.rlim_max;  // as far as the hard limit lets
      setrlimit(RLIMIT_NOFILE, &more);
    }
  }
  getrlimit(RLIMIT_NOFILE, &lim);
  l.soft = static_cast<long>(lim.rlim_cur);
  l.hard = static_cast<long>(lim.rlim_max);
  return l;
}

// A step starts once the handles of the step before have gone, so that what it measures is its
// own: the service has no listener left and this process no thread beyond those it had before
// the first step (a handle's library thread ends after it has released its client, whose
// descriptors go with it; the framework keeps a descriptor of its own from the first connect).
bool settle(bench::Peer* peer, long threads) {
  const int64_t deadline = bench::now_ns() + 30 * int64_t{1000000000};
  for (;;) {
    bench::Request req;
    bench::Reply r;
    if (peer->call(req, &r) && r.value == 0 && bench::thread_count() <= threads) return true;
    if (bench::now_ns() > deadline) return false;
    usleep(2000);
  }
}

struct Step {
  bool ok = false;
  std::string why;        // what stopped the step
  std::string broke;      // the registration that failed, if one did
  size_t registered = 0;  // the handles measured
  size_t most = 0;        // the most that were registered at once
  double fds_per_handle = 0;
  double register_us_per_handle = 0;
  double rss_kib_per_handle = 0;
  double client_cpu_us_per_handle = 0;   // this process, while registering
  double service_cpu_us_per_handle = 0;  // the service's process, meanwhile
  double threads_per_handle = 0;
  double kstack_kib_per_handle = 0;  // machine-wide: other processes move it too
  double fanout_ms = 0;              // median time from the first send to the last callback
  double free_us_per_handle = 0;
};

// Allocates and registers one handle; null (and *rc) on failure.
vesk_handle* add_handle(Seen* seen, vesk_status* rc) {
  vesk_handle* h = vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, seen);
  uint32_t state = 0;
  *rc = h == nullptr ? VESK_FAILURE : vesk_register(h, &state);
  if (*rc == VESK_SUCCESS) return h;
  if (h != nullptr) vesk_free(h);
  return nullptr;
}

// Registers handles beyond the count that fits, until one fails or n are there, and says what
// broke. A descriptor is kept in reserve so that the count can be read.
std::string probe_limit(Seen* seen, std::vector<vesk_handle*>* handles, size_t n) {
  const int reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string broke;
  while (handles->size() < n && broke.empty()) {
    vesk_status rc = VESK_SUCCESS;
    vesk_handle* h = add_handle(seen, &rc);
    if (h != nullptr) {
      handles->push_back(h);
      continue;
    }
    if (reserve >= 0) close(reserve);
    broke = "vesk_register of handle " + std::to_string(handles->size() + 1) + " gave " +
            std::to_string(rc) + " with " + std::to_string(open_fds()) +
            " descriptors open, limit " + std::to_string(fd_limit());
  }
  if (broke.empty() && reserve >= 0) close(reserve);
  return broke;
}

// A figure per handle from the readings before and after; the reading that failed, if one did,
// goes to *why.
double per_handle(long before, long after, size_t n, const char* what, std::string* why) {
  if (before < 0 || after < 0) {
    if (why->empty()) *why = std::string("cannot read ") + what;
    return 0;
  }
  return static_cast<double>(after - before) / static_cast<double>(n);
}

// Registers n handles, measures them, then (probe_to > n) registers more until one fails.
Step run_step(bench::Peer* peer, Seen* seen, size_t n, size_t probe_to, int fanouts) {
  Step s;
  const long rss0 = bench::rss_kib();
  const long threads0 = bench::thread_count();
  const long kstack0 = bench::kernel_stack_kib();
  const long fds0 = open_fds();
  std::vector<vesk_handle*> handles;
  handles.reserve(std::max(n, probe_to));
  const int64_t client0 = bench::cpu_ns(0);
  const int64_t service0 = bench::cpu_ns(peer->pid());
  const int64_t t0 = bench::now_ns();
  for (size_t i = 0; i < n; ++i) {
    vesk_status rc = VESK_SUCCESS;
    vesk_handle* h = add_handle(seen, &rc);
    if (h == nullptr) {
      s.broke = "vesk_register of handle " + std::to_string(i + 1) + " gave " + std::to_string(rc) +
                " with " + std::to_string(open_fds()) + " descriptors open, limit " +
                std::to_string(fd_limit());
      break;
    }
    handles.push_back(h);
  }
  const int64_t t1 = bench::now_ns();
  const int64_t client1 = bench::cpu_ns(0);
  const int64_t service1 = bench::cpu_ns(peer->pid());
  n = handles.size();
  s.registered = n;
  bench::Request req;
  bench::Reply r;
  if (n == 0) s.why = s.broke;
  if (s.why.empty() && (!peer->call(req, &r) || r.value != n)) {
    s.why = "the service has " + std::to_string(r.value) + " listeners";
  }
  if (s.why.empty()) {
    s.register_us_per_handle = static_cast<double>(t1 - t0) / 1000 / static_cast<double>(n);
    s.fds_per_handle = per_handle(fds0, open_fds(), n, "descriptors", &s.why);
    s.rss_kib_per_handle = per_handle(rss0, bench::rss_kib(), n, "/proc/self/status", &s.why);
    // Threads that ended meanwhile take their CPU time with them; none do while registering.
    s.client_cpu_us_per_handle =
        per_handle(client0, client1, n, "this process's CPU", &s.why) / 1000;
    s.service_cpu_us_per_handle =
        per_handle(service0, service1, n, "the service's CPU", &s.why) / 1000;
    s.threads_per_handle = per_handle(threads0, bench::thread_count(), n, "threads", &s.why);
    s.kstack_kib_per_handle =
        per_handle(kstack0, bench::kernel_stack_kib(), n, "/proc/meminfo", &s.why);
    std::vector<double> ms;
    for (int f = 0; f < fanouts && s.why.empty(); ++f) {
      const uint64_t before = seen->count.load(std::memory_order_acquire);
      req.cmd = bench::Cmd::kFanout;
      req.seq = SERVREG_STATE_UP;
      if (!peer->call(req, &r) || r.status != 0 || r.value != n ||
          seen->count.load(std::memory_order_acquire) - before != n) {
        s.why = "a state change did not reach every callback";
        break;
      }
      ms.push_back(static_cast<double>(seen->last_ns.load() - r.t0_ns) / 1e6);
    }
    s.fanout_ms = bench::median(ms);
  }
  if (s.why.empty() && s.broke.empty() && probe_to > n) {
    s.broke = probe_limit(seen, &handles, probe_to);
  }
  s.most = handles.size();
  const int64_t t2 = bench::now_ns();
  for (vesk_handle* h : handles) vesk_free(h);
  if (!handles.empty()) {
    s.free_us_per_handle =
        static_cast<double>(bench::now_ns() - t2) / 1000 / static_cast<double>(handles.size());
  }
  s.ok = s.why.empty();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_options(&argc, argv);
  bench::Table table("scale_bench");
  unsetenv("VESK_PROPERTY_FILE");  // debug off
  const std::vector<size_t> counts =
      opt.quick ? std::vector<size_t>{1, 100} : std::vector<size_t>{1, 100, 1000, 10000};
  // Two descriptors a handle here, one a connection in the service, which inherits the limit.
  const long want = static_cast<long>(2 * counts.back()) + 1024;
  const Limit limit = raise_limit(want);
  bench::RuntimeDir dir;
  bench::Peer peer;
  if (!dir.ok() || !peer.start(bench::PeerKind::kNotifier)) {
    fprintf(stderr, "scale_bench: cannot start the notifier service\n");
    return 1;
  }
  if (!limit.why.empty()) fprintf(stderr, "scale_bench: %s\n", limit.why.c_str());
  const long threads = bench::thread_count();
  if (threads < 0) {
    fprintf(stderr, "scale_bench: cannot read this process's threads\n");
    return 1;
  }

  Seen seen;
  Step at100;
  // Measured at 100 handles: the first connect of the process also makes the framework's
  // directory watch, which the one handle of the first step would count as its own.
  long fds_per_handle = 0;
  bool ok = true;
  for (size_t asked : counts) {
    const bool last = asked == counts.back() && asked > 100;
    if (!settle(&peer, threads)) {
      table.failed("register " + std::to_string(asked) + " handles",
                   "the handles of the step before had not gone after 30 s", last);
      ok = false;
      break;
    }
    size_t n = asked;
    if (fds_per_handle > 0) {
      const long room = (limit.soft - open_fds() - kReserve) / fds_per_handle;
      n = std::min(asked, static_cast<size_t>(std::max(1L, room)));
    }
    const int64_t started = bench::now_ns();
    const Step s = run_step(&peer, &seen, n, n < asked ? asked : 0, asked >= 10000 ? 3 : 5);
    fprintf(stderr, "scale_bench: %zu handles asked, %zu fit, %zu registered, %.1f s\n", asked, n,
            s.registered, static_cast<double>(bench::now_ns() - started) / 1e9);
    if (asked == 100 && s.ok) fds_per_handle = static_cast<long>(std::ceil(s.fds_per_handle));
    if (n < asked) {
      table.note("handles measured instead of " + std::to_string(asked),
                 std::to_string(n) + ", the most that fit: descriptor limit " +
                     std::to_string(limit.soft) + " at " + std::to_string(fds_per_handle) +
                     " a handle, " + std::to_string(kReserve) + " kept free; " +
                     (limit.why.empty() ? "the limit was not raised further" : limit.why));
    }
    if (last) {
      table.absolute("handles registered, of " + std::to_string(n) + " measured",
                     static_cast<double>(s.registered), "handles", bench::Op::kAtLeast,
                     static_cast<double>(n));
    }
    if (!s.broke.empty()) {
      table.note(s.registered < n ? "what broke at " + std::to_string(n)
                                  : "what broke past " + std::to_string(n),
                 s.broke);
    }
    if (!s.ok) {
      table.failed("register " + std::to_string(n) + " handles", s.why, last);
      ok = false;
      break;
    }
    const std::string at = std::to_string(n) + " handles";
    if (asked == 100) at100 = s;
    if (last && at100.ok) {
      table.ratio("register time per handle, " + at, s.register_us_per_handle, "us",
                  "the same at 100 handles", at100.register_us_per_handle, bench::Op::kAtMost, 2);
      table.absolute("resident memory per registered handle, " + at, s.rss_kib_per_handle, "KiB",
                     bench::Op::kAtMost, 64);
      table.ratio("resident memory per handle, " + at, s.rss_kib_per_handle, "KiB",
                  "the same at 100 handles", at100.rss_kib_per_handle, bench::Op::kAtMost, 2);
      table.ratio("one state change to every callback, per handle, " + at,
                  s.fanout_ms * 1000 / static_cast<double>(n), "us", "the same at 100 handles",
                  at100.fanout_ms * 1000 / 100, bench::Op::kAtMost, 2);
    } else {
      table.info("register time per handle, " + at, s.register_us_per_handle, "us");
      table.info("resident memory per registered handle, " + at, s.rss_kib_per_handle, "KiB");
    }
    table.info("CPU per registration in this process, " + at, s.client_cpu_us_per_handle, "us");
    table.info("CPU per registration in the service's process, " + at, s.service_cpu_us_per_handle,
               "us");
    table.info("one state change to every callback, " + at, s.fanout_ms, "ms");
    table.info("threads per registered handle, " + at, s.threads_per_handle, "threads");
    if (asked == 100)
      table.info("descriptors per registered handle, " + at, s.fds_per_handle, "fds");
    if (s.kstack_kib_per_handle >= 0) {
      table.info("kernel stack per registered handle, " + at, s.kstack_kib_per_handle, "KiB");
    } else {
      table.failed("kernel stack per registered handle, " + at,
                   "the machine's kernel stacks shrank meanwhile (other processes' threads ended)",
                   false);
    }
    table.info("free (deregister, release) per handle, " + at, s.free_us_per_handle, "us");
  }
  peer.stop();
  return table.write(opt.out) && ok ? 0 : 1;
}
