// SPDX-License-Identifier: Apache-2.0
// The follower (libvesk_follow) against libvesk's own callbacks, in one run:
//
//  - latency, one indication at a time, from the service's send to the consumer's read through
//    the follower's descriptor, beside the direct callback's latency and one raw eventfd
//    hand-off between two threads (the follower adds that hand-off to the callback);
//  - 1 000 services in one follower lose the service at once and get it back after the same
//    outage as 1 000 plain handles measured just before: the last up read by the consumer after
//    the service listens again, against the last up callback of the plain handles, with every
//    service's down and up read exactly once;
//  - a consumer that reads nothing while 100 000 changes go to 10 services: this process's
//    resident memory growth, and what it reads afterwards (one event a service, the last
//    state, every down);
//  - ten services nobody serves and one that appears: the time from the service listening to
//    the consumer reading its up.
//
// The notifier services are the benchmarks' lean peer (bench/common/peer.h) for the latency,
// and the simulator's service core (vesk_sim_core) in a child process for the rest, killed and
// started again for the outages. Everything measured is the shipped libvesk and
// libvesk_follow over the framework stand-in.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "child.h"
#include "notifier_service.h"
#include "peer.h"
#include "vesk.h"
#include "vesk/follow.h"

namespace {

constexpr char kProgram[] = "follow_bench";
constexpr uint32_t kInstance = 21;         // the child's service; the peer serves bench::kInstance
constexpr uint32_t kAbsentInstance = 200;  // and the ten after it: served by nobody
constexpr int kMaxOutageServices = 1000;
const char kLateService[] = "bench/follow/late";
constexpr int kStallServices = 10;
constexpr int kPumpWindow = 128;      // changes in flight at most: the service never holds one back
constexpr int kReportWaitMs = 60000;  // reached only when something is broken

std::string outage_name(int i) { return "bench/follow/outage_" + std::to_string(i); }
std::string stall_name(int i) { return "bench/follow/stall_" + std::to_string(i); }

// The state of change i of a pump: each service cycles through down, up, uninit and 5.
uint32_t pump_state(uint64_t i) {
  static const uint32_t cycle[] = {vesk_sim::kStateDown, vesk_sim::kStateUp, vesk_sim::kStateUninit,
                                   5};
  return cycle[(i / kStallServices + i % kStallServices) % 4];
}

// --- The service process -------------------------------------------------------------------

// Serves kInstance with every service up, reports when it listens, then pumps changes on
// command: a uint64_t count on standard input, answered with the count sent once every one of
// them has been acknowledged (0 when that did not happen). Lives until killed or its input
// closes.
int serve() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto svc = vesk_sim::NotifierService::create(kInstance);
  if (svc == nullptr) return 1;
  for (int i = 0; i < kMaxOutageServices; ++i) svc->set_state(outage_name(i), vesk_sim::kStateUp);
  svc->set_state(kLateService, vesk_sim::kStateUp);
  for (int i = 0; i < kStallServices; ++i) svc->set_state(stall_name(i), vesk_sim::kStateUp);
  if (svc->reopen() != 0) return 1;
  const int64_t listening = bench::now_ns();
  if (write(STDOUT_FILENO, &listening, sizeof(listening)) != sizeof(listening)) return 1;
  uint64_t pumped = 0;
  uint64_t n = 0;
  while (read(STDIN_FILENO, &n, sizeof(n)) == sizeof(n)) {
    uint64_t done = n;
    const uint64_t base = svc->acks();
    for (uint64_t i = 0; i < n && done != 0; ++i) {
      if (i >= kPumpWindow && !svc->wait_for_acks(base + i - kPumpWindow + 1,
                                                  std::chrono::milliseconds(kReportWaitMs))) {
        done = 0;
      }
      svc->set_state(stall_name(static_cast<int>((pumped + i) % kStallServices)),
                     pump_state(pumped + i));
    }
    if (!svc->wait_for_acks(base + n, std::chrono::milliseconds(kReportWaitMs)) ||
        svc->coalesced() != 0) {
      done = 0;
    }
    pumped += n;
    if (write(STDOUT_FILENO, &done, sizeof(done)) != sizeof(done)) return 1;
  }
  return 0;
}

class Remote {
 public:
  ~Remote() { kill_now(); }
  // Starts the service; the moment it listens, or -1.
  int64_t start() {
    test_child::Child child;
    if (!test_child::spawn({"/proc/self/exe", "--serve"}, {}, &child)) return -1;
    pid_ = child.pid;
    to_ = child.in;
    from_ = child.out;
    int64_t listening = -1;
    if (!read_reply(&listening)) listening = -1;
    return listening;
  }
  // n changes across the stall services, all acknowledged; false when not.
  bool pump(uint64_t n) {
    uint64_t done = 0;
    return write(to_, &n, sizeof(n)) == sizeof(n) && read_reply(&done) && done == n;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    test_child::kill_now(&pid_);
    close(to_);
    close(from_);
    to_ = from_ = -1;
  }

 private:
  template <typename T>
  bool read_reply(T* out) {
    pollfd p{from_, POLLIN, 0};
    return poll(&p, 1, kReportWaitMs) == 1 && read(from_, out, sizeof(*out)) == sizeof(*out);
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// --- The consumer ----------------------------------------------------------------------------

// A consumer thread on the follower's descriptor: takes every event as it comes and notes when.
class Consumer {
 public:
  struct Seen {
    vesk_follow_event event;
    int64_t at_ns;
  };
  explicit Consumer(vesk_follower* f) : f_(f), thread_([this] { run(); }) {}
  ~Consumer() {
    const uint64_t one = 1;
    stop_ = true;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    close(stop_fd_);
  }
  // Waits until done(events) holds; false when the wait gives up.
  template <typename Pred>
  bool wait(Pred done) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kReportWaitMs),
                        [&] { return done(seen_); });
  }
  std::vector<Seen> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }

 private:
  void run() {
    pollfd p[2] = {{vesk_follow_fd(f_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (!stop_) {
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      vesk_follow_event ev;
      while (vesk_follow_next(f_, &ev) == VESK_FOLLOW_OK) {
        const int64_t now = bench::now_ns();
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back({ev, now});
        cv_.notify_all();
      }
    }
  }
  vesk_follower* f_;
  int stop_fd_ = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A figure that cannot be negative: a negative one is a broken measurement, not a result.
bool measured(bench::Table& table, const std::string& figure, double value) {
  if (value >= 0) return true;
  table.failed(figure, "negative (" + std::to_string(value) + ")", true);
  return false;
}

// --- Latency ---------------------------------------------------------------------------------

struct Direct {
  std::atomic<uint32_t> last_state{0};
  std::atomic<int64_t> last_ns{0};
  static void callback(void* data, uint32_t state) {
    Direct* d = static_cast<Direct*>(data);
    d->last_ns.store(bench::now_ns(), std::memory_order_relaxed);
    d->last_state.store(state, std::memory_order_release);
  }
};

// One raw eventfd hand-off: a thread blocked in poll() is woken by a write from this one and
// reads the eventfd.
class RawHandOff {
 public:
  RawHandOff() : thread_([this] { run(); }) {}
  ~RawHandOff() {
    stop_ = true;
    one();
    thread_.join();
    close(efd_);
  }
  // Microseconds from the write to the reader's return from read().
  double one() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = false;
    }
    const int64_t t0 = bench::now_ns();
    const uint64_t v = 1;
    (void)!write(efd_, &v, sizeof(v));
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return static_cast<double>(woke_ns_ - t0) / 1000;
  }

 private:
  void run() {
    pollfd p{efd_, POLLIN, 0};
    for (;;) {
      if (poll(&p, 1, -1) < 0) continue;
      uint64_t v;
      (void)!read(efd_, &v, sizeof(v));
      const int64_t now = bench::now_ns();
      std::lock_guard<std::mutex> lock(mu_);
      woke_ns_ = now;
      done_ = true;
      cv_.notify_all();
      if (stop_) return;
    }
  }
  int efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int64_t woke_ns_ = 0;
  std::thread thread_;
};

// One indication with the state seq from the peer to its newest listener, acknowledged.
bool send_one(bench::Peer& peer, uint32_t seq, bench::Reply* r) {
  bench::Request req;
  req.cmd = bench::Cmd::kOne;
  req.seq = seq;
  return peer.call(req, r) && r->status == 0;
}

// Alternating blocks of direct, follower and raw samples. The peer sends to its newest
// listener: the direct handle registers again for its block and deregisters after it, which
// leaves the follower's handle the newest for the follower's block.
bool latency(bench::Peer& peer, bool quick, const std::string& out, bench::Table& table) {
  Direct direct;
  vesk_handle* h =
      vesk_alloc(bench::kHandleName, "bench", bench::kInstance, Direct::callback, &direct);
  vesk_follower* f = nullptr;
  int32_t id = 0;
  if (h == nullptr || vesk_follow_open(&f) != VESK_FOLLOW_OK ||
      vesk_follow_add(f, bench::kHandleName, bench::kInstance, &id) != VESK_FOLLOW_OK) {
    table.failed("send-to-read latency through the follower", "no handle or follower", true);
    return false;
  }
  bool ok = true;
  std::vector<double> direct_us, follow_us, raw_us;
  {
    Consumer consumer(f);
    RawHandOff raw;
    ok = consumer.wait([&](const std::vector<Consumer::Seen>& s) { return !s.empty(); });
    consumer.take();
    const int blocks = quick ? 2 : 30;
    const int block = 100;
    uint32_t seq = 1;
    for (int b = 0; b < blocks && ok; ++b) {
      uint32_t state = 0;
      ok = vesk_register(h, &state) == VESK_SUCCESS;
      for (int i = 0; i < block && ok; ++i, ++seq) {
        bench::Reply r;
        ok = send_one(peer, seq, &r) && direct.last_state.load(std::memory_order_acquire) == seq;
        if (ok) direct_us.push_back(static_cast<double>(direct.last_ns.load() - r.t0_ns) / 1000);
      }
      ok = ok && vesk_deregister(h) == VESK_SUCCESS;
      for (int i = 0; i < block && ok; ++i, ++seq) {
        bench::Reply r;
        ok = send_one(peer, seq, &r) && consumer.wait([&](const std::vector<Consumer::Seen>& s) {
          return !s.empty() && s.back().event.state == seq;
        });
        const std::vector<Consumer::Seen> s = consumer.take();
        if (ok) follow_us.push_back(static_cast<double>(s.back().at_ns - r.t0_ns) / 1000);
      }
      // Each hand-off after a round trip to the peer, so that the woken thread has slept as
      // long as the consumer sleeps between two indications.
      for (int i = 0; i < block && ok; ++i) {
        bench::Request req;
        bench::Reply r;
        ok = peer.call(req, &r);
        raw_us.push_back(raw.one());
      }
    }
  }
  vesk_follow_close(f);
  vesk_free(h);
  const std::string figure = "send-to-read latency through the follower, one at a time, median";
  if (!ok) {
    table.failed(figure, "an indication was lost", true);
    return false;
  }
  bench::write_samples(out, "follow-direct-ind", direct_us);
  bench::write_samples(out, "follow-ind", follow_us);
  const double d = bench::median(direct_us), r = bench::median(raw_us),
               fl = bench::median(follow_us);
  if (!measured(table, figure, std::min({d, r, fl}))) return false;
  table.info("send-to-callback latency, direct handle, median", d, "us");
  table.info("raw eventfd hand-off between two threads, median", r, "us");
  table.ratio(figure, fl, "us", "direct callback + raw eventfd hand-off, medians", d + r,
              bench::Op::kAtMost, 1.2);
  table.info("send-to-read latency through the follower, p95", bench::quantile(follow_us, 0.95),
             "us", "direct callback p95", bench::quantile(direct_us, 0.95));
  table.info("latency samples, each kind", static_cast<double>(follow_us.size()), "samples");
  return true;
}

// --- Many services lose the remote side at once ------------------------------------------------

// Holds for ms milliseconds: the outage is what is measured, not a wait for anything.
void hold_ms(int ms) {
  const int64_t until = bench::now_ns() + int64_t{ms} * 1000000;
  const timespec ts{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The plain handles' reports: downs, ups, and when the last up came.
class Tally {
 public:
  static void callback(void* data, uint32_t state) { static_cast<Tally*>(data)->add(state); }
  bool wait_for(size_t downs, size_t ups) {
    std::unique_lock<std::mutex> lock(mu_);
    want_downs_ = downs;
    want_ups_ = ups;
    return cv_.wait_for(lock, std::chrono::milliseconds(kReportWaitMs),
                        [&] { return downs_ >= want_downs_ && ups_ >= want_ups_; });
  }
  int64_t last_up_ns() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_up_ns_;
  }

 private:
  void add(uint32_t state) {
    const int64_t now = bench::now_ns();
    std::lock_guard<std::mutex> lock(mu_);
    downs_ += state == SERVREG_STATE_DOWN;
    if (state == SERVREG_STATE_UP) {
      ++ups_;
      last_up_ns_ = now;
    }
    if (downs_ >= want_downs_ && ups_ >= want_ups_) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  size_t downs_ = 0, ups_ = 0, want_downs_ = 0, want_ups_ = 0;
  int64_t last_up_ns_ = 0;
};

// n plain handles: milliseconds from the service listening again to the last up callback.
std::string outage_direct(Remote& remote, int n, int outage_ms, double* last_ms) {
  Tally tally;
  std::vector<vesk_handle*> hs;
  std::string failure;
  for (int i = 0; i < n && failure.empty(); ++i) {
    vesk_handle* h =
        vesk_alloc(outage_name(i).c_str(), "bench", kInstance, Tally::callback, &tally);
    uint32_t state = 0;
    if (h == nullptr || vesk_register(h, &state) != VESK_SUCCESS)
      failure = "a handle did not register";
    if (h != nullptr) hs.push_back(h);
  }
  if (failure.empty()) {
    remote.kill_now();
    if (!tally.wait_for(n, 0)) failure = "not every handle heard of the loss";
  }
  if (failure.empty()) {
    hold_ms(outage_ms);
    const int64_t listening = remote.start();
    if (listening < 0) {
      failure = "the service did not start again";
    } else if (!tally.wait_for(n, n)) {
      failure = "not every handle came back up";
    } else {
      *last_ms = static_cast<double>(tally.last_up_ns() - listening) / 1e6;
    }
  }
  for (vesk_handle* h : hs) vesk_free(h);
  return failure;
}

// n services of one follower, the same outage: milliseconds from the service listening again
// to the consumer reading the last up; *exact counts the services whose loss was read as
// exactly one down and one up, with an outage count of 1.
std::string outage_follow(Remote& remote, int n, int outage_ms, double* last_ms, int* exact) {
  vesk_follower* f = nullptr;
  if (vesk_follow_open(&f) != VESK_FOLLOW_OK) return "no follower";
  std::string failure;
  std::map<int32_t, int> index;
  {
    Consumer consumer(f);
    for (int i = 0; i < n && failure.empty(); ++i) {
      int32_t id = 0;
      if (vesk_follow_add(f, outage_name(i).c_str(), kInstance, &id) != VESK_FOLLOW_OK) {
        failure = "a service could not be added";
      }
      index[id] = i;
    }
    // Every service up, read once each.
    std::vector<int> ups(n), downs(n);
    auto count = [&](const std::vector<Consumer::Seen>& seen, size_t* from, uint32_t state,
                     std::vector<int>* per) {
      int reached = 0;
      for (; *from < seen.size(); ++*from) {
        const vesk_follow_event& e = seen[*from].event;
        if (e.kind == VESK_FOLLOW_STATE && e.state == state) ++(*per)[index.at(e.id)];
      }
      for (int v : *per) reached += v > 0;
      return reached;
    };
    size_t at = 0;
    if (failure.empty() && !consumer.wait([&](const std::vector<Consumer::Seen>& s) {
          return count(s, &at, SERVREG_STATE_UP, &ups) == n;
        })) {
      failure = "not every service registered";
    }
    consumer.take();
    std::fill(ups.begin(), ups.end(), 0);
    at = 0;
    if (failure.empty()) {
      remote.kill_now();
      if (!consumer.wait([&](const std::vector<Consumer::Seen>& s) {
            return count(s, &at, SERVREG_STATE_DOWN, &downs) == n;
          })) {
        failure = "not every service was read down";
      }
    }
    if (failure.empty()) {
      hold_ms(outage_ms);
      const int64_t listening = remote.start();
      size_t up_at = 0;
      if (listening < 0) {
        failure = "the service did not start again";
      } else if (!consumer.wait([&](const std::vector<Consumer::Seen>& s) {
                   return count(s, &up_at, SERVREG_STATE_UP, &ups) == n;
                 })) {
        failure = "not every service was read up again";
      } else {
        int64_t last = 0;
        std::vector<int> events(n);
        for (const Consumer::Seen& s : consumer.take()) {
          ++events[index.at(s.event.id)];
          if (s.event.state == SERVREG_STATE_UP && s.event.downs == 1)
            last = std::max(last, s.at_ns);
        }
        *last_ms = static_cast<double>(last - listening) / 1e6;
        *exact = 0;
        for (int i = 0; i < n; ++i) *exact += events[i] == 2 && downs[i] == 1 && ups[i] == 1;
      }
    }
  }
  vesk_follow_close(f);
  return failure;
}

// --- A consumer that reads nothing ---------------------------------------------------------------

bool stall(Remote& remote, bool quick, bench::Table& table) {
  const uint64_t warm = quick ? 1000 : 10000;
  const uint64_t changes = quick ? 10000 : 100000;
  const std::string figure = "resident memory growth while the consumer reads none of " +
                             std::to_string(changes) + " changes to " +
                             std::to_string(kStallServices) + " services";
  vesk_follower* f = nullptr;
  std::vector<int32_t> ids;
  bool ok = vesk_follow_open(&f) == VESK_FOLLOW_OK;
  for (int i = 0; i < kStallServices && ok; ++i) {
    int32_t id = 0;
    ok = vesk_follow_add(f, stall_name(i).c_str(), kInstance, &id) == VESK_FOLLOW_OK;
    ids.push_back(id);
  }
  // Registered: each service's first event read.
  std::map<int32_t, vesk_follow_event> last;
  auto drain = [&] {
    vesk_follow_event ev;
    size_t n = 0;
    while (vesk_follow_next(f, &ev) == VESK_FOLLOW_OK) {
      last[ev.id] = ev;
      ++n;
    }
    return n;
  };
  while (ok && last.size() < static_cast<size_t>(kStallServices)) {
    pollfd p{vesk_follow_fd(f), POLLIN, 0};
    ok = poll(&p, 1, kReportWaitMs) == 1;
    drain();
  }
  ok = ok && remote.pump(warm);
  const long rss0 = bench::rss_kib();
  ok = ok && remote.pump(changes);
  const long rss1 = bench::rss_kib();
  last.clear();
  const size_t events = ok ? drain() : 0;
  if (ok && rss0 > 0 && rss1 > 0 && measured(table, figure, static_cast<double>(rss1 - rss0))) {
    table.absolute(figure, static_cast<double>(rss1 - rss0), "KiB", bench::Op::kAtMost, 64);
  } else if (!ok) {
    table.failed(figure, "the changes were not all acknowledged", true);
  }
  // What the consumer reads afterwards: one event a service, its last state and every down.
  std::vector<uint32_t> want_state(kStallServices);
  std::vector<uint32_t> want_downs(kStallServices);
  for (uint64_t i = 0; i < warm + changes; ++i) {
    want_state[i % kStallServices] = pump_state(i);
    want_downs[i % kStallServices] += pump_state(i) == SERVREG_STATE_DOWN;
  }
  int exact = 0;
  for (int i = 0; i < kStallServices && ok; ++i) {
    auto it = last.find(ids[i]);
    exact +=
        it != last.end() && it->second.state == want_state[i] && it->second.downs == want_downs[i];
  }
  table.absolute("events read after the stall", static_cast<double>(events), "events",
                 bench::Op::kAtMost, kStallServices);
  table.absolute("services read with their last state and every down after the stall", exact,
                 "services", bench::Op::kAtLeast, kStallServices);
  if (f != nullptr) vesk_follow_close(f);
  return ok;
}

// --- Ten absent services and one that appears ------------------------------------------------

bool appear(Remote& remote, bool quick, const std::string& out, bench::Table& table) {
  const std::string figure = "ten services absent, one appears: its up read after it listens";
  remote.kill_now();
  vesk_follower* f = nullptr;
  if (vesk_follow_open(&f) != VESK_FOLLOW_OK) return false;
  for (uint32_t i = 0; i < 10; ++i) {
    int32_t id = 0;
    (void)vesk_follow_add(f, ("bench/follow/absent_" + std::to_string(i)).c_str(),
                          kAbsentInstance + i, &id);
  }
  // The service comes back at moments spread over the pause after a failed attempt and into
  // the next attempt.
  std::vector<int> holds =
      quick ? std::vector<int>{300} : std::vector<int>{0, 350, 700, 1050, 1400};
  std::vector<double> ms;
  std::string failure;
  {
    Consumer consumer(f);
    for (int hold : holds) {
      int32_t late = 0;
      if (vesk_follow_add(f, kLateService, kInstance, &late) != VESK_FOLLOW_OK) {
        failure = "the late service could not be added";
        break;
      }
      if (!consumer.wait([&](const std::vector<Consumer::Seen>& s) {
            for (const Consumer::Seen& e : s) {
              if (e.event.id == late && e.event.kind == VESK_FOLLOW_UNREACHABLE) return true;
            }
            return false;
          })) {
        failure = "the late service was not reported unreachable";
        break;
      }
      hold_ms(hold);
      const int64_t listening = remote.start();
      int64_t read_at = -1;
      if (listening < 0 || !consumer.wait([&](const std::vector<Consumer::Seen>& s) {
            for (const Consumer::Seen& e : s) {
              if (e.event.id == late && e.event.kind == VESK_FOLLOW_STATE) read_at = e.at_ns;
            }
            return read_at >= 0;
          })) {
        failure = "the late service's up was not read";
        break;
      }
      ms.push_back(static_cast<double>(read_at - listening) / 1e6);
      consumer.take();
      remote.kill_now();
      (void)vesk_follow_remove(f, late);
    }
  }
  vesk_follow_close(f);
  if (!failure.empty()) {
    table.failed(figure, failure, true);
    return false;
  }
  if (!measured(table, figure, *std::min_element(ms.begin(), ms.end()))) return false;
  std::vector<double> us;
  for (double v : ms) us.push_back(v * 1000);
  bench::write_samples(out, "recovery-follow-appear", us);
  table.info(figure + ", median", bench::median(ms), "ms");
  table.absolute(figure + ", max", bench::quantile(ms, 1.0), "ms", bench::Op::kAtMost, 1500);
  table.info(figure + ", cycles", static_cast<double>(ms.size()), "cycles");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--serve") == 0) return serve();
  const bench::Options opts = bench::parse_options(&argc, argv);
  unsetenv("VESK_PROPERTY_FILE");  // debug lines off
  bench::RuntimeDir runtime;
  bench::Peer peer;  // forked while this process has one thread
  if (!runtime.ok() || !peer.start(bench::PeerKind::kNotifier)) {
    fprintf(stderr, "%s: cannot start the peer\n", kProgram);
    return 1;
  }
  bench::Table table(kProgram);
  bool ok = latency(peer, opts.quick, opts.out, table);
  peer.stop();
  // --latency: only the latency, for a quicker look at it.
  if (argc == 2 && strcmp(argv[1], "--latency") == 0) return table.write(opts.out) && ok ? 0 : 1;

  Remote remote;
  if (remote.start() < 0) {
    fprintf(stderr, "%s: cannot start the notifier service\n", kProgram);
    return 1;
  }
  const int n = opts.quick ? 100 : kMaxOutageServices;
  const int outage_ms = opts.quick ? 1000 : 8000;
  bench::raise_fd_limit(4L * n + 256);
  const std::string what = std::to_string(n) + " services waiting " +
                           std::to_string(outage_ms / 1000) + " s for the service";
  double direct_ms = -1, follow_ms = -1;
  int exact = 0;
  std::string failure = outage_direct(remote, n, outage_ms, &direct_ms);
  if (failure.empty()) failure = outage_follow(remote, n, outage_ms, &follow_ms, &exact);
  const std::string figure = "recovery of " + what + " in one follower: the last up read";
  if (!failure.empty()) {
    fprintf(stderr, "%s: the outage: %s\n", kProgram, failure.c_str());
    table.failed(figure, failure, true);
    ok = false;
  } else if (measured(table, figure, std::min(direct_ms, follow_ms))) {
    table.ratio(figure, follow_ms, "ms", "the last up callback of as many plain handles", direct_ms,
                bench::Op::kAtMost, 1.2);
    table.absolute("services whose loss was read as exactly one down and one up", exact, "services",
                   bench::Op::kAtLeast, n);
  }

  ok = stall(remote, opts.quick, table) && ok;
  ok = appear(remote, opts.quick, opts.out, table) && ok;
  remote.kill_now();
  return table.write(opts.out) && ok ? 0 : 1;
}
