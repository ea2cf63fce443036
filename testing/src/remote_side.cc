// SPDX-License-Identifier: Apache-2.0
// The verbs of a RemoteSide, over the process side in remote_process.cc.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "remote_side_impl.h"

namespace vesk {
namespace testing {
namespace {

using vesk_testing_internal::status_text;

std::atomic<bool> g_alive{false};  // one RemoteSide per process

// The host stand-in's call that names the runtime directory of this process without touching
// the environment, which the library's threads may be reading meanwhile (a connect of a
// recovery, or of a deregistration after vesk_free, can still be under way). Looked up rather
// than linked, so that a process without the stand-in gets a failure that says so.
using SetRuntimeDir = int32_t (*)(const char*);
SetRuntimeDir set_runtime_dir() {
  // libvesk, and the framework with it, is loaded with the kit even when the test's program
  // calls libvesk only later (or only through the kit): this reference keeps the kit's
  // dependency on it, which a linker that drops unused libraries would otherwise cut.
  static void* volatile const library = reinterpret_cast<void*>(&vesk_alloc);
  (void)library;
  return reinterpret_cast<SetRuntimeDir>(dlsym(RTLD_DEFAULT, "zarn_host_set_runtime_dir"));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A value outside the three named states is shown in hex, so a test's made-up state stays readable
// in a failure: 0x1234 becomes "0x00001234", ten characters that fit the buffer with their
// terminator.
std::string state_text(uint32_t state) {
  switch (state) {
    case SERVREG_STATE_UP:
      return "UP";
    case SERVREG_STATE_DOWN:
      return "DOWN";
    case SERVREG_STATE_UNINIT:
      return "UNINIT";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%08x", static_cast<unsigned>(state));
      return buf;
    }
  }
}

}  // namespace

const char* what_name(What what) noexcept {
  switch (what) {
    case What::kConnected:
      return "connected";
    case What::kDisconnected:
      return "disconnected";
    case What::kRegister:
      return "register";
    case What::kDeregister:
      return "deregister";
    case What::kQueryState:
      return "query-state";
    case What::kAck:
      return "ack";
    case What::kRestart:
      return "restart";
    case What::kMalformed:
      return "malformed";
    case What::kIndication:
      return "indication";
    case What::kOther:
      break;
  }
  // Reached by kOther and by a number outside the enumeration. The switch has no default, so a
  // compiler that checks switches over enumerations can point out an enumerator added later.
  return "other";
}

RemoteSide::RemoteSide(Options options, Where where)
    : impl_(std::make_unique<Impl>(std::move(options), where)) {
  Impl& m = *impl_;
  // The exchange sets the flag and reads its old value in one step, so of two constructors running
  // at once just one goes on. The loser leaves usable false, and its destructor then returns
  // before it could clear the winner's flag.
  if (g_alive.exchange(true)) {
    m.fail(where, "another RemoteSide is alive in this process; this one does nothing");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp needs the six trailing X and overwrites them in place, hence the writable string. With
  // TMPDIR=/var/t the template is /var/t/vesk-testing-XXXXXX; an unset or empty TMPDIR gives /tmp.
  std::string templ =
      (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/vesk-testing-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    m.fail(where, "cannot make a runtime directory " + templ + ": " + std::strerror(errno));
    g_alive = false;
    return;
  }
  m.dir = templ;
  const SetRuntimeDir point_at = set_runtime_dir();
  // A missing function counts as rc 0 here, so the test below looks at the pointer as well and the
  // message can tell a missing function from a refused directory.
  const int32_t rc = point_at == nullptr ? 0 : point_at(m.dir.c_str());
  if (point_at == nullptr || rc != 0) {
    m.fail(where, point_at == nullptr
                      ? "the framework in this process is not the host's stand-in, which the kit "
                        "needs (libzarn_cci.so of the host component)"
                      : "the framework refuses the runtime directory " + m.dir + ": zarn error " +
                            std::to_string(rc));
    // Undone here because the destructor skips an object that is not usable. Clearing the flag
    // last lets the test make another RemoteSide. The error_code form keeps a failed removal from
    // throwing.
    std::error_code ec;
    std::filesystem::remove_all(m.dir, ec);
    g_alive = false;
    return;
  }
  // From here on the destructor owns the cleanup: the directory exists, the framework points at
  // it, and the looked-up function is known not to be null.
  m.usable = true;
  // Only the state comes from the options; reported and refusal keep their defaults of true and 0.
  // This precedes start(), so the configuration is complete before a process exists.
  for (const auto& [name, state] : m.options.services) m.config[name].state = state;
  if (m.options.serving) {
    std::unique_lock<std::shared_mutex> life(m.life_mu);
    (void)m.start(where);
  }
}

RemoteSide::~RemoteSide() {
  Impl& m = *impl_;
  if (!m.usable) return;
  {
    std::unique_lock<std::shared_mutex> life(m.life_mu);
    bool ended_by_itself = false;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      // Sampled before end(), while an end seen by the reader can still be told from the one
      // requested below. The link is null when no process was ever started.
      ended_by_itself = m.link != nullptr && m.link->ended;
    }
    const bool graceful = m.current_phase() == Phase::kServing;
    // A serving process is asked to finish; one that is hung or down takes the killing path, since
    // a stopped process cannot act on a request.
    const int status = m.end(!graceful);
    // A status from a forced kill is expected and stays silent. A bad status counts when the
    // process was to finish in good order, or had ended before anyone asked. The destructor has no
    // Where of its own, so the failure names the place of construction.
    if ((graceful || ended_by_itself) && status != 0) {
      m.fail(m.made_at, "the remote side's process ended with " + status_text(status));
    }
  }
  // A connect that began meanwhile keeps the directory it began with, which is gone now: it
  // can never reach the remote side of a later RemoteSide. Later ones use the environment.
  set_runtime_dir()(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(m.dir, ec);
  // Cleared last: a new RemoteSide admitted earlier could have its directory setting overwritten
  // by the reset above.
  g_alive = false;
}

const std::string& RemoteSide::runtime_dir() const { return impl_->dir; }
uint32_t RemoteSide::instance() const { return impl_->options.instance; }

// A hung remote side still counts as serving, so serving() and hung() can both be true; only a
// down one gives false.
bool RemoteSide::serving() const { return impl_->current_phase() != Phase::kDown; }
bool RemoteSide::hung() const { return impl_->current_phase() == Phase::kHung; }

bool RemoteSide::set_state(const std::string& service, uint32_t state, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  // Held across both the stored change and the request, so no crash, hang or restart can fall
  // between them. The other setters follow the same pattern.
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // A service not named before gets an entry here with the default settings. The entry is what
    // state() falls back on when the process cannot be asked.
    m.config[service].state = state;
  }
  wire::Request req;
  req.op = wire::Op::kSetState;
  req.service = service;
  req.state = state;
  m.mutate(where, "set_state", std::move(req));
  return true;
}

bool RemoteSide::set_state_reported(const std::string& service, bool reported, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.config[service].reported = reported;
  }
  wire::Request req;
  req.op = wire::Op::kSetReported;
  req.service = service;
  req.flag = reported;
  m.mutate(where, "set_state_reported", std::move(req));
  return true;
}

bool RemoteSide::accept_restarts(const std::string& service, std::chrono::milliseconds down_for,
                                 Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  // Checked before anything changes, because the delay is narrowed to 32 bits below: 4294967295 ms
  // passes, while 4294967296 would wrap to 0 and is refused, as is -1.
  if (down_for.count() < 0 || down_for.count() > UINT32_MAX) {
    m.fail(where, "accept_restarts: the delay must be 0 to 2^32-1 ms");
    return false;
  }
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    // Zero means that restarts are accepted, so this also cancels an earlier refuse_restarts for
    // the service. The refusal is kept per service, the delay once for the whole RemoteSide.
    m.config[service].refusal = 0;
    m.restart_delay_ms = static_cast<uint32_t>(down_for.count());
  }
  wire::Request req;
  req.op = wire::Op::kSetPolicy;
  req.service = service;
  req.delay_ms = static_cast<uint32_t>(down_for.count());
  m.mutate(where, "accept_restarts", std::move(req));
  return true;
}

bool RemoteSide::refuse_restarts(const std::string& service, Refusal why, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  // An enum class can still carry another number through a cast, and the value is stored in the
  // field where 0 means accept, so anything but the two refusals is turned away first.
  if (why != Refusal::kDisabled && why != Refusal::kInvalid) {
    m.fail(where, "refuse_restarts: the refusal must be Refusal::kDisabled or kInvalid");
    return false;
  }
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.config[service].refusal = static_cast<uint32_t>(why);
  }
  wire::Request req;
  req.op = wire::Op::kSetPolicy;
  req.service = service;
  req.refusal = static_cast<uint32_t>(why);
  m.mutate(where, "refuse_restarts", std::move(req));
  return true;
}

bool RemoteSide::wait_for_listeners(const std::string& service, size_t n, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  // One deadline covers all rounds, so a stream of unrelated events cannot extend the wait. The
  // limit is capped at kLongestWait, which keeps this sum in range.
  const auto deadline = Clock::now() + m.limit;
  for (;;) {
    uint64_t seen_generation = 0;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      // Read before asking, so that no event is lost between the answer and the wait. If it is 7
      // here and an event makes it 8 after the answer was formed, the predicate below is true at
      // once and the loop asks again.
      seen_generation = m.generation;
    }
    const auto counts = m.listener_counts(where);
    if (!counts) return false;
    const auto it = counts->find(service);
    const uint64_t have = it == counts->end() ? 0 : it->second;
    // The match is exact, not a minimum: with n = 2 and three listeners the wait goes on until one
    // leaves. With n = 0 it waits until all have gone, and a service absent from the reply counts
    // as 0.
    if (have == n) return true;
    std::unique_lock<std::mutex> lock(m.mu);
    if (!m.cv.wait_until(lock, deadline, [&] { return m.generation != seen_generation; })) {
      // phase_note() locks mu itself, and a std::mutex cannot be locked twice by one thread. The
      // failure callback also runs without the lock this way.
      lock.unlock();
      m.fail(where, "wait_for_listeners(" + quoted(service) + ", " + std::to_string(n) +
                        "): the service has " + std::to_string(have) + " after " + m.limit_text() +
                        m.phase_note() + m.served_note());
      return false;
    }
  }
}

bool RemoteSide::wait_until_acknowledged(Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  const auto deadline = Clock::now() + m.limit;
  bool first = true;
  uint32_t first_life = 0;
  uint64_t first_abandoned = 0;
  for (;;) {
    uint64_t seen_generation = 0;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      seen_generation = m.generation;
    }
    uint32_t life = 0;
    const std::optional<wire::Reply> acks = m.ack_counters(where, &life);
    if (!acks) return false;
    if (first) {
      // Only the first round may find the remote side down and succeed. If it goes down later,
      // life differs from first_life and the wait fails.
      if (life == 0) return true;  // down: nothing waits
      first = false;
      first_life = life;
      first_abandoned = acks->abandoned;
    } else if (life != first_life) {
      m.fail(where, "wait_until_acknowledged: the remote side crashed while indications waited");
      return false;
    }
    // The abandoned count is compared with its value in the first round, so earlier losses are not
    // blamed on this wait: 2 at first and 5 now means 3 lost. It is tested before unacked, because
    // a closed connection could otherwise bring unacked to 0 and look like success.
    if (acks->abandoned > first_abandoned) {
      m.fail(where,
             "wait_until_acknowledged: " + std::to_string(acks->abandoned - first_abandoned) +
                 " indications were lost: their connection closed before acknowledging");
      return false;
    }
    if (acks->unacked == 0) return true;
    std::unique_lock<std::mutex> lock(m.mu);
    if (!m.cv.wait_until(lock, deadline, [&] { return m.generation != seen_generation; })) {
      lock.unlock();
      std::string oldest;
      for (const wire::Unacked& u : acks->oldest) {
        // The first entry brings the heading and later ones a comma, so an empty list adds nothing
        // to the message.
        oldest += std::string(oldest.empty() ? "; the oldest: " : ", ") + quoted(u.service) +
                  " on connection " + std::to_string(u.conn) + " (transaction " +
                  std::to_string(u.transaction_id) + ", " + state_text(u.state) + ")";
      }
      m.fail(where, "wait_until_acknowledged: " + std::to_string(acks->unacked) +
                        " indications unacknowledged after " + m.limit_text() + oldest +
                        m.phase_note() + m.served_note());
      return false;
    }
  }
}

namespace {

size_t count_in(const std::vector<Seen>& seen, What what, const std::string& service) {
  size_t n = 0;
  for (const Seen& s : seen) {
    // An empty service name matches events of every service, which is how wait_for() and count()
    // cover them all.
    if (s.what == what && (service.empty() || s.service == service)) ++n;
  }
  return n;
}

std::string what_text(What what, const std::string& service) {
  return std::string(what_name(what)) + (service.empty() ? "" : " for " + quoted(service));
}

}  // namespace

bool RemoteSide::wait_for(What what, const std::string& service, size_t n, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::unique_lock<std::mutex> lock(m.mu);
  // Counts from the start of the record and accepts more than n, so events seen before the call
  // count and n = 0 succeeds at once. The wait releases mu, which lets new events be recorded.
  if (m.cv.wait_for(lock, m.limit, [&] { return count_in(m.seen, what, service) >= n; })) {
    return true;
  }
  const size_t have = count_in(m.seen, what, service);
  lock.unlock();
  m.fail(where, "wait_for(" + what_text(what, service) + ", " + std::to_string(n) +
                    "): " + std::to_string(have) + " seen after " + m.limit_text() +
                    m.phase_note() + m.served_note());
  return false;
}

bool RemoteSide::crash(Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::unique_lock<std::shared_mutex> life(m.life_mu);
  const Phase p = m.current_phase();
  if (p == Phase::kDown) {
    m.fail(where, "crash: the remote side is not serving");
    return false;
  }
  bool ended_by_itself = false;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    ended_by_itself = m.link->ended;
  }
  // Asked while the process can still answer; a hung or ended one could not. The result is dropped
  // because the crash goes ahead either way.
  if (p == Phase::kServing && !ended_by_itself) (void)m.refresh_states(where);
  // Runs even when the process had already ended, since its status is needed for the message
  // below.
  const int status = m.end(true);
  if (ended_by_itself) {
    m.fail(where, "crash: the remote side had ended already, with " + status_text(status));
    return false;
  }
  return true;
}

bool RemoteSide::come_back(Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::unique_lock<std::shared_mutex> life(m.life_mu);
  // A hung remote side is refused too: it needs resume(), or crash() first.
  if (m.current_phase() != Phase::kDown) {
    m.fail(where, "come_back: the remote side is serving already");
    return false;
  }
  return m.start(where);
}

bool RemoteSide::hang(Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::unique_lock<std::shared_mutex> life(m.life_mu);
  const Phase p = m.current_phase();
  if (p != Phase::kServing) {
    m.fail(where, std::string("hang: the remote side is ") +
                      (p == Phase::kHung ? "hung already" : "down"));
    return false;
  }
  std::string why;
  wire::Request req;
  req.op = wire::Op::kListeners;
  // Listeners, acknowledgements and states are all collected before the stop, since a stopped
  // process answers nothing.
  std::optional<wire::Reply> listeners = m.ask(req, &why);
  req.op = wire::Op::kAcks;
  std::optional<wire::Reply> acks = listeners ? m.ask(req, &why) : std::nullopt;
  req.op = wire::Op::kHold;  // the last request answered before resume
  // The order matters: the hold goes out only after the three questions have succeeded.
  // refresh_states() takes where rather than why, so an empty why means its failure has no message
  // here.
  if (!acks || !m.refresh_states(where) || !m.ask(req, &why)) {
    if (!why.empty()) m.fail(where, "hang: " + why);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.frozen_listeners =
        std::map<std::string, uint64_t>(listeners->listeners.begin(), listeners->listeners.end());
    m.frozen_acks = std::move(*acks);
  }
  if (!m.stop_process(&why)) {
    m.fail(where, "hang: " + why);
    return false;
  }
  std::lock_guard<std::mutex> lock(m.mu);
  m.phase = Phase::kHung;
  // The new generation wakes waits that are under way, and they ask again in the new phase.
  ++m.generation;
  m.cv.notify_all();
  return true;
}

bool RemoteSide::resume(Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::unique_lock<std::shared_mutex> life(m.life_mu);
  if (m.current_phase() != Phase::kHung) {
    m.fail(where, "resume: the remote side is not hung");
    return false;
  }
  // The process must run again before the release is sent, because ask() needs its answer.
  m.continue_process();
  {
    std::lock_guard<std::mutex> lock(m.mu);
    m.phase = Phase::kServing;
    ++m.generation;
    m.cv.notify_all();
  }
  // Its answer follows those of the requests kept while hung.
  wire::Request req;
  req.op = wire::Op::kRelease;
  std::string why;
  if (!m.ask(req, &why)) {
    m.fail(where, "resume: " + why);
    return false;
  }
  return true;
}

size_t RemoteSide::listeners(const std::string& service, Where where) const {
  if (!impl_->usable) return 0;
  const auto counts = impl_->listener_counts(where);
  if (!counts) return 0;
  const auto it = counts->find(service);
  return it == counts->end() ? 0 : static_cast<size_t>(it->second);
}

uint32_t RemoteSide::state(const std::string& service, Where where) const {
  Impl& m = *impl_;
  if (!m.usable) return SERVREG_STATE_UNINIT;
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  if (m.current_phase() == Phase::kServing) {
    wire::Request req;
    req.op = wire::Op::kStates;
    req.names.push_back(service);
    std::string why;
    const std::optional<wire::Reply> reply = m.ask(req, &why);
    // The size check guards the index. Any other reply is reported, and the stored state is
    // returned instead, as it is while the remote side is down or hung.
    if (reply && reply->states.size() == 1) return reply->states[0].second;
    m.fail(where, "state(" + quoted(service) + "): " + why);
  }
  std::lock_guard<std::mutex> lock(m.mu);
  const auto it = m.config.find(service);
  return it == m.config.end() ? SERVREG_STATE_UNINIT : it->second.state;
}

std::vector<Seen> RemoteSide::seen(Where where) const {
  (void)where;
  if (!impl_->usable) return {};
  impl_->sync();
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returned by value, so the caller keeps a snapshot that later events do not change.
  return impl_->seen;
}

size_t RemoteSide::count(What what, const std::string& service, Where where) const {
  (void)where;
  if (!impl_->usable) return 0;
  impl_->sync();
  std::lock_guard<std::mutex> lock(impl_->mu);
  return count_in(impl_->seen, what, service);
}

}  // namespace testing
}  // namespace vesk
