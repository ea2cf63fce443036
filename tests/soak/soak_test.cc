// SPDX-License-Identifier: Apache-2.0
// The remote side killed with SIGKILL and started again, again and again, while handles are
// registered, state changes stream and callers register, deregister and free handles.
//
// Handles. kSteadyHandles handles each follow a service of their own and stay registered
// from start to end. Churn threads allocate handles under names of their own and register,
// deregister, restart, listen and free them at random; every churned handle has a name of its
// own, so each indication names the one handle it is for.
//
// A cycle is one kill. A life is one remote process that serves (--serve); between lives the
// remote side is sometimes a doomed one (--doomed) that takes the recovering handles'
// requests and is killed before it answers any, so recovery attempts fail and are retried a
// second later. A serving life: wait until every steady handle has reported up, stream,
// check at a checkpoint, stream again, kill after a random number of deliveries.
//
// What is checked, and when:
//  - Steady handles hear, over the whole run, exactly down then up for every kill of a life
//    that served them, and nothing for a doomed life: down arrives before the next remote
//    side starts, up once it serves. Their indications come in order, with no gap and no
//    repeat, and at each checkpoint every one the remote side sent in that life has been
//    delivered and acknowledged.
//  - Acknowledgements. The remote side reports each matched acknowledgement as it arrives.
//    One for an indication that no callback heard is a failure (unless its handle has been
//    deregistered or freed since: such an indication is acknowledged unheard), so is a stray
//    one. An
//    indication counts as "delivered while registered" once its callback has run on a handle
//    that no caller is deregistering or freeing; at a checkpoint (churn threads parked,
//    streaming paused, the remote side alive) every such indication of the current life must
//    have been acknowledged. Not counted: an indication heard while its handle is being
//    deregistered or freed, whose acknowledgement can go with the released client, and one
//    heard after the last checkpoint of a life, whose acknowledgement can die with the
//    killed process; both are only counted for the summary.
//  - Churned handles never hear anything after vesk_free or a successful vesk_deregister
//    returned (until registered again), or before their first registration; some
//    deregistered handles are kept aside for two kills to make sure. Every result is one that
//    the operation can give.
//  - The remote side never fails to send an indication: that would be a listener whose
//    connection closed without a deregistration.
//  - At the end, with every handle freed, the last remote side has no listener, and this
//    process is back to the file descriptors and threads it had before (recovery threads are
//    detached, so the count is awaited). LeakSanitizer checks the bytes in the ASan build.
//
// VESK_SOAK_CYCLES sets the number of kills and VESK_SOAK_SEED the seed; both are printed.
// Waits end on events; their deadlines are reached only by failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote.h"
#include "vesk.h"

#ifndef VESK_SOAK_DEFAULT_CYCLES
#define VESK_SOAK_DEFAULT_CYCLES 12
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGuard = std::chrono::seconds(30);  // reached only when something is wrong
constexpr int kChurnThreads = 3;
constexpr int kMaxDeliveriesBetween = 60;  // steady deliveries before a checkpoint or a kill
constexpr size_t kMaxErrors = 40;

std::string g_self;

// What a caller has last done with a handle, as far as its callback cares.
enum class Phase {
  kFresh,         // allocated, never registered: nothing may be heard
  kRegistering,   // vesk_register in progress
  kRegistered,    // vesk_register succeeded
  kLeaving,       // vesk_deregister or vesk_free in progress
  kDeregistered,  // vesk_deregister succeeded: nothing may be heard
  kUncertain,     // an operation failed: recovery may or may not register it again
  kFreed,         // nothing may be heard
};

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::kFresh:
      return "before its first registration";
    case Phase::kDeregistered:
      return "after vesk_deregister returned";
    case Phase::kFreed:
      return "after vesk_free returned";
    default:
      return "while allowed";
  }
}

// One handle's view, guarded by Soak::mu_.
struct Track {
  std::string name;
  bool steady = false;
  Phase phase = Phase::kFresh;
  std::vector<uint32_t> reports;  // down and up, in order
  bool have_value = false;
  uint32_t life = 0;  // of the last streamed value heard
  uint32_t seq = 0;
  bool down_since_value = false;
  uint64_t delivered = 0;      // streamed values heard
  std::set<uint32_t> pending;  // heard, not yet acknowledged, counted
  std::set<uint32_t> excused;  // heard while leaving, or pending when the caller left
  bool has_left = false;       // once leaving, an indication may be acknowledged without a report
  std::deque<std::string> history;  // the latest operations and reports, for error messages
};

constexpr size_t kHistory = 24;

void note(Track* t, std::string what) {
  if (t->history.size() == kHistory) t->history.pop_front();
  t->history.push_back(std::move(what));
}

std::string history_of(const Track* t) {
  std::string out = "; history of " + t->name + ":";
  for (const std::string& h : t->history) out += " " + h;
  return out;
}

struct Totals {
  uint64_t kills_served = 0, kills_doomed = 0, checkpoints = 0;
  uint64_t downs = 0, ups = 0;  // steady handles' reports
  uint64_t delivered = 0, acked = 0, checked = 0;
  uint64_t lost_at_kill = 0, lost_after_leave = 0;
  uint64_t allocs = 0, registers = 0, register_failed = 0, deregisters = 0, deregister_failed = 0,
           restarts = 0, restart_failed = 0, frees = 0;
};

class Soak {
 public:
  Soak(uint64_t seed, int cycles) : seed_(seed), cycles_(cycles), rng_(seed) {}

  void run();
  const Totals& totals() const { return totals_; }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  static void callback(void* data, uint32_t state);
  void on_state(Track* t, uint32_t state);
  void on_line(const std::string& line);
  void error(const std::string& what);  // with mu_ held
  void error(const std::string& what, const Track* t);
  bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return !errors_.empty();
  }
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex>& lock, const std::string& what, Pred pred) {
    if (cv_.wait_until(lock, Clock::now() + kGuard, pred)) return true;
    error("timed out waiting for " + what);
    return false;
  }

  Track* add_track(const std::string& name, bool steady);
  void set_phase(Track* t, Phase p);
  void count(uint64_t Totals::*field) {
    std::lock_guard<std::mutex> lock(mu_);
    ++(totals_.*field);
  }
  // The caller has left: what it heard and was not acknowledged no longer counts.
  void left(Track* t, Phase p) {
    std::lock_guard<std::mutex> lock(mu_);
    t->excused.insert(t->pending.begin(), t->pending.end());
    t->pending.clear();
    t->phase = p;
    if (p == Phase::kFreed) live_.erase(t);
  }

  bool start_remote(bool doomed);
  void kill_remote();
  bool wait_steady_reports(size_t n, const char* what);
  bool wait_deliveries(int n);
  bool checkpoint();
  void resume();
  bool served_life(int* kills_served);
  bool doomed_life();

  void churn(int index);
  bool park_point();
  void listen(Track* t, int n);

  const uint64_t seed_;
  const int cycles_;
  std::mt19937_64 rng_;  // the main thread's

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Track>> tracks_;
  std::map<std::string, Track*> by_name_;
  std::set<Track*> live_;  // not freed
  std::vector<Track*> steady_;
  std::vector<std::string> errors_;
  size_t error_count_ = 0;
  Totals totals_;
  uint32_t life_ = 0;  // of the newest serving remote side
  uint64_t kills_ = 0;
  uint64_t steady_delivered_ = 0;
  std::map<std::string, uint32_t> sent_;  // from the "p" lines of the last pause
  bool paused_ = false;
  long listeners_ = -1;
  std::set<std::string> doomed_registers_;
  bool park_ = false;
  int parked_ = 0;
  bool stop_ = false;

  std::unique_ptr<soak::Remote> remote_;  // touched by the main thread only
};

void Soak::error(const std::string& what, const Track* t) { error(what + history_of(t)); }

void Soak::error(const std::string& what) {
  ++error_count_;
  if (errors_.size() < kMaxErrors) errors_.push_back(what);
  cv_.notify_all();
}

Track* Soak::add_track(const std::string& name, bool steady) {
  std::lock_guard<std::mutex> lock(mu_);
  tracks_.push_back(std::make_unique<Track>());
  Track* t = tracks_.back().get();
  t->name = name;
  t->steady = steady;
  by_name_[name] = t;
  live_.insert(t);
  return t;
}

void Soak::set_phase(Track* t, Phase p) {
  std::lock_guard<std::mutex> lock(mu_);
  t->phase = p;
  if (p == Phase::kLeaving) t->has_left = true;
}

// The callback of every handle; cb_data is its Track, and the soak is reached through it.
Soak* g_soak = nullptr;

void Soak::callback(void* data, uint32_t state) {
  g_soak->on_state(static_cast<Track*>(data), state);
}

void Soak::on_state(Track* t, uint32_t state) {
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
  const std::string who = t->name + ": ";
  if (t->phase == Phase::kFresh || t->phase == Phase::kDeregistered || t->phase == Phase::kFreed) {
    error(who + "heard state " + std::to_string(state) + " " + phase_name(t->phase), t);
    return;
  }
  if (state == SERVREG_STATE_DOWN || state == SERVREG_STATE_UP) {
    note(t, state == SERVREG_STATE_DOWN ? "down" : "up");
    t->reports.push_back(state);
    if (state == SERVREG_STATE_DOWN) t->down_since_value = true;
    if (!t->steady) return;
    const bool down = state == SERVREG_STATE_DOWN;
    if (down != (t->reports.size() % 2 == 1)) {
      error(who + "report " + std::to_string(t->reports.size()) + " is " + (down ? "down" : "up") +
                ": down and up must alternate, starting with down",
            t);
    }
    ++(down ? totals_.downs : totals_.ups);
    return;
  }
  if (state == SERVREG_STATE_UNINIT && !t->steady) {
    // A churn name the remote side knows no state of: a recovery ends its down with that.
    note(t, "unknown");
    return;
  }
  uint32_t life = 0, seq = 0;
  if (!soak::decode_value(state, &life, &seq)) {
    error(who + "heard unexpected state " + std::to_string(state));
    return;
  }
  if (t->steady) {
    const bool next = t->have_value && life == t->life && seq == t->seq + 1;
    const bool first = (!t->have_value || (life > t->life && t->down_since_value)) && seq == 1;
    if (!next && !first) {
      error(who + "heard life " + std::to_string(life) + " #" + std::to_string(seq) +
                " after life " + std::to_string(t->life) + " #" + std::to_string(t->seq) +
                (t->down_since_value ? " and down" : ""),
            t);
    }
    ++steady_delivered_;
  } else if (t->have_value && (life < t->life || (life == t->life && seq <= t->seq))) {
    error(who + "heard life " + std::to_string(life) + " #" + std::to_string(seq) + " after life " +
              std::to_string(t->life) + " #" + std::to_string(t->seq),
          t);
  }
  if (!t->have_value || life != t->life)
    note(t, "life " + std::to_string(life) + " #" + std::to_string(seq));
  t->have_value = true;
  t->life = life;
  t->seq = seq;
  t->down_since_value = false;
  ++t->delivered;
  ++totals_.delivered;
  if (!(t->phase == Phase::kLeaving ? t->excused : t->pending).insert(state).second) {
    error(who + "heard value " + std::to_string(state) + " twice", t);
  }
}

void Soak::on_line(const std::string& line) {
  std::istringstream in(line);
  std::string kind, name;
  in >> kind >> name;
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
  if (kind == "a") {
    uint64_t value = 0;
    in >> value;
    uint32_t life = 0, seq = 0;
    if (!soak::decode_value(static_cast<uint32_t>(value), &life, &seq)) return;  // a restart's
    const auto it = by_name_.find(name);
    Track* t = it == by_name_.end() ? nullptr : it->second;
    // An indication that arrives while its handle is being deregistered or freed reaches no
    // callback, and is acknowledged all the same: the service may be waiting for it.
    if (t == nullptr || (t->pending.erase(static_cast<uint32_t>(value)) == 0 &&
                         t->excused.erase(static_cast<uint32_t>(value)) == 0 && !t->has_left)) {
      error("acknowledgement of " + std::to_string(value) + " for " + name +
            " that no callback heard");
      return;
    }
    ++totals_.acked;
  } else if (kind == "p") {
    uint32_t count = 0;
    in >> count;
    sent_[name] = count;
  } else if (kind == "paused") {
    paused_ = true;
  } else if (kind == "listeners") {
    listeners_ = std::stol(name);
  } else if (kind == "r") {
    doomed_registers_.insert(name);
  } else {
    // "s" (stray acknowledgement), "x" (send failed), anything else.
    const auto it = by_name_.find(name);
    if (it != by_name_.end()) {
      error("remote side: " + line, it->second);
    } else {
      error("remote side: " + line);
    }
  }
}

bool Soak::start_remote(bool doomed) {
  std::string arg = "--doomed";
  {
    std::lock_guard<std::mutex> lock(mu_);
    doomed_registers_.clear();
    if (!doomed) {
      if (life_ == soak::kMaxLife) {
        error("more lives than the streamed values can number");
        return false;
      }
      arg = "--serve=" + std::to_string(++life_);
    }
  }
  remote_ = soak::Remote::start(g_self, arg, [this](const std::string& l) { on_line(l); });
  if (remote_ != nullptr) return true;
  std::lock_guard<std::mutex> lock(mu_);
  error("the remote side (" + arg + ") did not start");
  return false;
}

void Soak::kill_remote() {
  remote_->kill();  // every line it wrote has been handled when this returns
  remote_.reset();
  std::lock_guard<std::mutex> lock(mu_);
  ++kills_;
  for (Track* t : live_) {
    totals_.lost_at_kill += t->pending.size();
    totals_.lost_after_leave += t->excused.size();
    t->pending.clear();
    t->excused.clear();
  }
  cv_.notify_all();
}

bool Soak::wait_steady_reports(size_t n, const char* what) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool reached = wait(lock, what, [&] {
    if (!errors_.empty()) return true;
    for (Track* t : steady_) {
      if (t->reports.size() < n) return false;
    }
    return true;
  });
  if (!reached || !errors_.empty()) return false;
  for (Track* t : steady_) {
    if (t->reports.size() != n) {
      error(t->name + ": " + std::to_string(t->reports.size()) + " down and up reports, " +
                std::to_string(n) + " expected " + what,
            t);
    }
  }
  return errors_.empty();
}

bool Soak::wait_deliveries(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = steady_delivered_ + static_cast<uint64_t>(n);
  return wait(lock, std::to_string(n) + " deliveries to the steady handles",
              [&] { return steady_delivered_ >= target || !errors_.empty(); }) &&
         errors_.empty();
}

bool Soak::checkpoint() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    park_ = true;
    cv_.notify_all();
    if (!wait(lock, "the churn threads to park", [&] { return parked_ == kChurnThreads; })) {
      return false;
    }
    paused_ = false;
    sent_.clear();
  }
  remote_->send("pause");
  std::unique_lock<std::mutex> lock(mu_);
  if (!wait(lock, "the remote side to pause", [&] { return paused_; })) return false;
  // An indication of a killed life can still reach its callback after the kill was handled.
  for (Track* t : live_) {
    for (auto it = t->pending.begin(); it != t->pending.end();) {
      uint32_t life = 0, seq = 0;
      if (soak::decode_value(*it, &life, &seq) && life != life_) {
        ++totals_.lost_at_kill;
        it = t->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto settled = [&] {
    for (Track* t : steady_) {
      const uint32_t sent = sent_.count(t->name) != 0 ? sent_[t->name] : 0;
      const uint32_t heard = t->have_value && t->life == life_ ? t->seq : 0;
      if (heard != sent) return false;
    }
    for (Track* t : live_) {
      if (!t->pending.empty()) return false;
    }
    return true;
  };
  if (!cv_.wait_until(lock, Clock::now() + kGuard, [&] { return settled() || !errors_.empty(); })) {
    for (Track* t : steady_) {
      if (t->have_value && t->life == life_ && t->seq == sent_[t->name]) continue;
      error(t->name + ": " + std::to_string(sent_[t->name]) + " sent in life " +
                std::to_string(life_) + ", last heard life " + std::to_string(t->life) + " #" +
                std::to_string(t->seq),
            t);
    }
    for (Track* t : live_) {
      if (!t->pending.empty()) {
        error(t->name + ": " + std::to_string(t->pending.size()) +
                  " heard and never acknowledged, first " + std::to_string(*t->pending.begin()),
              t);
      }
    }
    return false;
  }
  ++totals_.checkpoints;
  for (Track* t : steady_) totals_.checked += sent_[t->name];
  return errors_.empty();
}

void Soak::resume() {
  remote_->send("go");
  std::lock_guard<std::mutex> lock(mu_);
  park_ = false;
  cv_.notify_all();
}

// One serving life, from its start to its kill (or, when no kills are left, its checkpoint).
bool Soak::served_life(int* kills_served) {
  const size_t reports = 2 * static_cast<size_t>(*kills_served);
  if (!wait_steady_reports(reports, "once the remote side serves")) return false;
  resume();
  if (!wait_deliveries(static_cast<int>(rng_() % kMaxDeliveriesBetween)) || !checkpoint()) {
    return false;
  }
  if (kills_ == static_cast<uint64_t>(cycles_)) return true;  // the last life lives on
  resume();
  if (!wait_deliveries(static_cast<int>(rng_() % kMaxDeliveriesBetween))) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Track* t : steady_) {
      if (t->reports.size() != reports) error(t->name + ": a report while the service was up", t);
    }
    if (!errors_.empty()) return false;
  }
  kill_remote();
  ++*kills_served;
  ++totals_.kills_served;
  return wait_steady_reports(reports + 1, "after the kill");
}

// A doomed remote side, killed once a random number of steady handles have sent it their
// register request: none, some, or all.
bool Soak::doomed_life() {
  const size_t want = rng_() % (soak::kSteadyHandles + 1);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!wait(lock, "register requests at the doomed remote side", [&] {
          size_t seen = 0;
          for (Track* t : steady_) seen += doomed_registers_.count(t->name);
          return seen >= want || !errors_.empty();
        })) {
      return false;
    }
  }
  kill_remote();
  ++totals_.kills_doomed;
  return true;
}

void Soak::run() {
  g_soak = this;
  if (!start_remote(false)) return;
  std::vector<vesk_handle*> steady;
  for (int i = 0; i < soak::kSteadyHandles; ++i) {
    Track* t = add_track(soak::steady_name(i), true);
    steady_.push_back(t);
    vesk_handle* h = vesk_alloc(t->name.c_str(), "soak", soak::kInstance, callback, t);
    uint32_t state = 0;
    set_phase(t, Phase::kRegistering);
    const vesk_status rc = h == nullptr ? VESK_INVALID_HANDLE : vesk_register(h, &state);
    set_phase(t, Phase::kRegistered);
    if (rc != VESK_SUCCESS || state != SERVREG_STATE_UP) {
      std::lock_guard<std::mutex> lock(mu_);
      error(t->name + ": register gave " + std::to_string(rc) + ", state " + std::to_string(state));
    }
    steady.push_back(h);
  }
  std::vector<std::thread> churners;
  for (int i = 0; i < kChurnThreads; ++i) churners.emplace_back([this, i] { churn(i); });

  // The remote side after the first kill is a doomed one, later ones at random; the one after
  // the last kill serves, is checked, and is the one that everything is freed against.
  int kills_served = 0;
  bool doomed = false;
  while (!failed()) {
    const bool ok = doomed ? doomed_life() : served_life(&kills_served);
    if (!ok || remote_ != nullptr) break;
    const uint64_t kills = kills_;  // written by this thread only
    doomed = kills < static_cast<uint64_t>(cycles_) && (kills == 1 || rng_() % 4 == 0);
    if (!start_remote(doomed)) break;
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    park_ = false;
    cv_.notify_all();
  }
  for (std::thread& c : churners) c.join();
  for (size_t i = 0; i < steady.size(); ++i) {
    if (steady[i] == nullptr) continue;
    set_phase(steady_[i], Phase::kLeaving);
    const vesk_status rc = vesk_free(steady[i]);
    left(steady_[i], Phase::kFreed);
    if (rc != VESK_SUCCESS) {
      std::lock_guard<std::mutex> lock(mu_);
      error(steady_[i]->name + ": vesk_free gave " + std::to_string(rc));
    }
  }
  if (remote_ != nullptr && !failed()) {
    // vesk_free leaves a registered handle's deregistration to the library's thread, which
    // ends it within its connect and exchange time-outs: the count is asked until it is 0.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        listeners_ = -1;
      }
      remote_->send("count");
      std::unique_lock<std::mutex> lock(mu_);
      if (!wait(lock, "the listener count", [&] { return listeners_ >= 0; })) break;
      if (listeners_ == 0) break;
      if (Clock::now() >= deadline) {
        error(std::to_string(listeners_) + " listeners left after every handle was freed");
        break;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
    }
  }
  if (remote_ != nullptr) kill_remote();
  g_soak = nullptr;
}

// Parks while a checkpoint is on; false once the soak stops.
bool Soak::park_point() {
  std::unique_lock<std::mutex> lock(mu_);
  if (park_ && !stop_) {
    ++parked_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !park_ || stop_; });
    --parked_;
  }
  return !stop_;
}

// Waits until the handle has heard n more values, or the steady handles many, or a kill,
// checkpoint or stop comes; whichever is first.
void Soak::listen(Track* t, int n) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t heard = t->delivered + static_cast<uint64_t>(n);
  const uint64_t steady = steady_delivered_ + 8 * kMaxDeliveriesBetween;
  const uint64_t kills = kills_;
  cv_.wait_until(lock, Clock::now() + kGuard, [&] {
    return t->delivered >= heard || steady_delivered_ >= steady || kills_ != kills || park_ ||
           stop_;
  });
}

void Soak::churn(int index) {
  std::mt19937_64 rng(seed_ ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1)));
  vesk_handle* h = nullptr;
  Track* t = nullptr;
  int serial = 0;
  auto expect = [&](Track* of, const char* what, vesk_status rc,
                    std::initializer_list<vesk_status> ok) {
    for (vesk_status s : ok) {
      if (rc == s) return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    error(of->name + ": " + what + " gave " + std::to_string(rc), of);
  };
  // Notes an operation's result in the history, with the kills before and after it.
  uint64_t kills_before = 0;
  auto begin = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    kills_before = kills_;
  };
  auto done = [&](Track* of, const char* op, vesk_status rc) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string when = " k" + std::to_string(kills_before);
    if (kills_ != kills_before) when += "-" + std::to_string(kills_);
    note(of, std::string(op) + "=" + std::to_string(rc) + when);
  };
  auto release = [&](vesk_handle* handle, Track* of) {
    begin();
    set_phase(of, Phase::kLeaving);
    const vesk_status rc = vesk_free(handle);
    done(of, "free", rc);
    left(of, Phase::kFreed);
    expect(of, "vesk_free", rc, {VESK_SUCCESS});
    count(&Totals::frees);
  };
  // Deregistered handles put aside for two kills, where nothing may reach them, not even a
  // recovery that was under way when they were deregistered.
  struct Retired {
    vesk_handle* h;
    Track* t;
    uint64_t kills;
  };
  std::vector<Retired> retired;
  auto free_retired = [&](bool all) {
    uint64_t kills;
    {
      std::lock_guard<std::mutex> lock(mu_);
      kills = kills_;
    }
    for (auto it = retired.begin(); it != retired.end();) {
      if (!all && kills < it->kills + 2) {
        ++it;
        continue;
      }
      release(it->h, it->t);
      it = retired.erase(it);
    }
  };
  while (park_point()) {
    free_retired(false);
    if (h == nullptr) {
      t = add_track("soak/churn/" + std::to_string(index) + "/" + std::to_string(serial++), false);
      h = vesk_alloc(t->name.c_str(), "soak", soak::kInstance, callback, t);
      count(&Totals::allocs);
      if (h == nullptr) {
        std::lock_guard<std::mutex> lock(mu_);
        error(t->name + ": vesk_alloc failed");
        break;
      }
      continue;
    }
    Phase phase;
    {
      std::lock_guard<std::mutex> lock(mu_);
      phase = t->phase;
    }
    const int roll = static_cast<int>(rng() % 100);
    // A registered handle mostly listens; any other mostly registers, and also lingers, so
    // that whatever it must not hear has time to come.
    const bool registered = phase == Phase::kRegistered;
    enum { kListen, kRegister, kDeregister, kRestart, kFree } action;
    if (registered) {
      action = roll < 40   ? kListen
               : roll < 60 ? kDeregister
               : roll < 80 ? kFree
               : roll < 92 ? kRegister
                           : kRestart;
    } else {
      action = roll < 20   ? kListen
               : roll < 65 ? kRegister
               : roll < 85 ? kFree
               : roll < 95 ? kDeregister
                           : kRestart;
    }
    switch (action) {
      case kListen:
        listen(t, 1 + static_cast<int>(rng() % 3));
        break;
      case kRegister: {
        begin();
        set_phase(t, Phase::kRegistering);
        uint32_t state = 0;
        const vesk_status rc = vesk_register(h, &state);
        done(t, "register", rc);
        set_phase(t, rc == VESK_SUCCESS ? Phase::kRegistered : Phase::kUncertain);
        expect(t, "vesk_register", rc, {VESK_SUCCESS, VESK_FRAMEWORK_ERROR});
        count(rc == VESK_SUCCESS ? &Totals::registers : &Totals::register_failed);
        break;
      }
      case kDeregister: {
        begin();
        set_phase(t, Phase::kLeaving);
        const vesk_status rc = vesk_deregister(h);
        done(t, "deregister", rc);
        left(t, rc == VESK_SUCCESS ? Phase::kDeregistered : Phase::kUncertain);
        expect(t, "vesk_deregister", rc, {VESK_SUCCESS, VESK_FRAMEWORK_ERROR});
        count(rc == VESK_SUCCESS ? &Totals::deregisters : &Totals::deregister_failed);
        if (rc == VESK_SUCCESS && rng() % 4 == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          retired.push_back({h, t, kills_});
          h = nullptr;
        }
        break;
      }
      case kRestart: {
        begin();
        const vesk_status rc = vesk_restart_pd(h);
        done(t, "restart", rc);
        expect(t, "vesk_restart_pd", rc, {VESK_SUCCESS, VESK_FAILURE, VESK_FRAMEWORK_ERROR});
        count(rc == VESK_SUCCESS ? &Totals::restarts : &Totals::restart_failed);
        break;
      }
      case kFree:
        release(h, t);
        h = nullptr;
        break;
    }
  }
  if (h != nullptr) release(h, t);
  free_retired(true);
}

size_t count_entries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// This process's descriptors, less the framework's inotify instance: the framework makes one
// when a connect first waits for the service and keeps it for the process.
size_t count_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[32] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::strcmp(target, "anon_inode:inotify") == 0) {
      continue;
    }
    ++n;
  }
  closedir(d);
  return n;
}

// Waits until this process has no more descriptors and threads than it had; the recovery
// threads and deferred client teardowns are detached and end on their own.
bool wait_for_baseline(size_t fds, size_t threads, size_t* fds_out, size_t* threads_out) {
  const auto deadline = Clock::now() + kGuard;
  for (;;) {
    *fds_out = count_descriptors();
    *threads_out = count_entries("/proc/self/task");
    if (*fds_out <= fds && *threads_out <= threads) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
  }
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

TEST(Soak, KillAndRestartWhileHandlesWork) {
  const int cycles = static_cast<int>(env_number("VESK_SOAK_CYCLES", VESK_SOAK_DEFAULT_CYCLES));
  const uint64_t seed = env_number("VESK_SOAK_SEED", std::random_device{}());
  std::printf("soak: %d kills, seed %llu (VESK_SOAK_CYCLES, VESK_SOAK_SEED)\n", cycles,
              static_cast<unsigned long long>(seed));
  ASSERT_GE(cycles, 1);
  // ThreadSanitizer starts a thread of its own with the first thread of the program.
  std::thread([] {}).join();
  const size_t fds = count_descriptors();
  const size_t threads = count_entries("/proc/self/task");
  const auto start = Clock::now();
  Totals totals;
  {
    Soak soak(seed, cycles);
    soak.run();
    totals = soak.totals();
    for (const std::string& e : soak.errors()) ADD_FAILURE() << e << " (seed " << seed << ")";
  }
  size_t fds_after = 0, threads_after = 0;
  const bool settled = wait_for_baseline(fds, threads, &fds_after, &threads_after);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "soak: %.1f s; kills %llu (%llu serving, %llu doomed), %llu checkpoints\n"
      "soak: steady handles: %llu down, %llu up; %llu indications checked at checkpoints\n"
      "soak: delivered %llu, acknowledged %llu; unacknowledged when killed %llu, "
      "after the caller left %llu\n"
      "soak: churn: %llu allocs, register %llu ok %llu failed, deregister %llu ok %llu failed, "
      "restart %llu ok %llu not, %llu frees\n"
      "soak: fds %zu -> %zu, threads %zu -> %zu\n",
      seconds, static_cast<unsigned long long>(totals.kills_served + totals.kills_doomed),
      static_cast<unsigned long long>(totals.kills_served),
      static_cast<unsigned long long>(totals.kills_doomed),
      static_cast<unsigned long long>(totals.checkpoints),
      static_cast<unsigned long long>(totals.downs), static_cast<unsigned long long>(totals.ups),
      static_cast<unsigned long long>(totals.checked),
      static_cast<unsigned long long>(totals.delivered),
      static_cast<unsigned long long>(totals.acked),
      static_cast<unsigned long long>(totals.lost_at_kill),
      static_cast<unsigned long long>(totals.lost_after_leave),
      static_cast<unsigned long long>(totals.allocs),
      static_cast<unsigned long long>(totals.registers),
      static_cast<unsigned long long>(totals.register_failed),
      static_cast<unsigned long long>(totals.deregisters),
      static_cast<unsigned long long>(totals.deregister_failed),
      static_cast<unsigned long long>(totals.restarts),
      static_cast<unsigned long long>(totals.restart_failed),
      static_cast<unsigned long long>(totals.frees), fds, fds_after, threads, threads_after);
  EXPECT_EQ(totals.kills_served + totals.kills_doomed, static_cast<uint64_t>(cycles));
  EXPECT_TRUE(settled) << "descriptors " << fds << " -> " << fds_after << ", threads " << threads
                       << " -> " << threads_after;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a remote process left behind";
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 2) soak::run_remote_if_asked(argv[1]);
  signal(SIGPIPE, SIG_IGN);  // a write to a remote side that was just killed fails instead
  // The soak and its remote sides share a private runtime directory, removed at the end with
  // the socket that the last killed remote side left in it.
  char dir[] = "/tmp/vesk-soak-XXXXXX";
  const bool own_dir = std::getenv("ZARN_RUNTIME_DIR") == nullptr;
  if (own_dir) {
    if (mkdtemp(dir) == nullptr) return 2;
    setenv("ZARN_RUNTIME_DIR", dir, 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (own_dir) {
    if (DIR* d = opendir(dir)) {
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') unlink((std::string(dir) + "/" + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(dir);
  }
  return status;
}
