// The kit's end of the remote side: the process that serves the notifier service, the socket
// pair to it, and a reader thread that takes its events and replies.
//
// The truth about listeners and acknowledgements is the service's own: a wait asks the remote
// side, and asks again after each event it sends, until the condition holds. Requests and
// lifecycle verbs meet on life_mu: a request holds it shared for one exchange, a lifecycle verb
// holds it alone, so the phase cannot change under a request; waits hold it only while they ask.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "protocol.h"
#include "vesk/testing.h"

extern char** environ;

namespace vesk {
namespace testing {
namespace {

namespace wire = vesk_testing_wire;
using Clock = std::chrono::steady_clock;

constexpr char kEnv[] = "ZARN_RUNTIME_DIR";
constexpr char kProgram[] = "vesk/vesk-testing-remote";  // beside this library
constexpr int kChildFd = 3;
constexpr int64_t kLongestWait = 24 * 3600 * 1000;  // no deadline runs past the clock's range

std::atomic<bool> g_alive{false};  // one RemoteSide per process
const int g_anchor = 0;            // an address inside this library

std::string program_path() {
  Dl_info info{};
  if (dladdr(&g_anchor, &info) == 0 || info.dli_fname == nullptr) return kProgram;
  const std::string lib = info.dli_fname;
  const size_t slash = lib.rfind('/');
  return (slash == std::string::npos ? std::string() : lib.substr(0, slash + 1)) + kProgram;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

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

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The remote side's process in one life, and the socket to it.
struct Link {
  ~Link() {
    if (reader.joinable()) reader.join();
    if (fd >= 0) close(fd);
  }
  pid_t pid = -1;
  int fd = -1;
  uint32_t life = 0;
  std::thread reader;
  std::mutex write_mu;  // frames go out whole
  // Guarded by Impl::mu.
  bool ended = false;  // the reader saw the end of the stream
  std::string note;    // why the reader stopped early, if it did
};

struct ServiceConfig {
  uint32_t state = SERVREG_STATE_UNINIT;
  bool reported = true;
  uint32_t refusal = 0;
};

enum class Phase { kDown, kServing, kHung };

}  // namespace

// Hidden, although its class is exported: only RemoteSide's own members leave the library.
struct __attribute__((visibility("hidden"))) RemoteSide::Impl {
  explicit Impl(Options o, Where w)
      : options(std::move(o)),
        made_at(w),
        limit(std::min(std::max(options.wait_limit, std::chrono::milliseconds(0)),
                       std::chrono::milliseconds(kLongestWait))) {}

  void fail(const Where& w, const std::string& message) const {
    const Failure f{w.file, w.line, "vesk::testing: " + message};
    if (options.on_failure) {
      options.on_failure(f);
    } else {
      std::fprintf(stderr, "%s:%d: %s\n", f.file, f.line, f.message.c_str());
    }
  }
  std::string limit_text() const { return std::to_string(limit.count()) + " ms"; }
  // What a failure message adds about the phase.
  std::string phase_note() {
    std::lock_guard<std::mutex> lock(mu);
    if (phase == Phase::kHung) return " (the remote side is hung)";
    if (phase == Phase::kDown) return " (the remote side is down)";
    return "";
  }
  Phase current_phase() {
    std::lock_guard<std::mutex> lock(mu);
    return phase;
  }

  std::optional<wire::Reply> ask(wire::Request req, std::string* why);
  void read_main(Link* l);
  bool start(const Where& w);
  int end(bool kill_it);
  bool refresh_states(const Where& w);
  void mutate(const Where& w, const char* verb, wire::Request req);
  std::optional<std::map<std::string, uint64_t>> listener_counts(const Where& w);
  std::optional<wire::Reply> ack_counters(const Where& w, uint32_t* life_out);
  void sync();

  const Options options;
  const Where made_at;
  const std::chrono::milliseconds limit;  // the wait limit, within 0 and kLongestWait
  bool usable = false;
  std::string dir;
  bool had_env = false;
  std::string old_env;
  const std::string program = program_path();

  std::shared_mutex life_mu;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kDown;
  std::shared_ptr<Link> link;
  uint32_t lives = 0;
  uint64_t generation = 0;  // every event and every change of phase
  uint64_t next_id = 0;
  std::map<uint64_t, std::optional<wire::Reply>> waiting;
  std::vector<Seen> seen;
  std::map<std::string, ServiceConfig> config;
  uint32_t restart_delay_ms = 500;
  std::map<std::string, uint64_t> frozen_listeners;  // when it hung
  wire::Reply frozen_acks;
};

// Sends a request on the current link and, unless the remote side is hung, waits for its
// reply. nullopt with *why when there is no reply to be had.
std::optional<wire::Reply> RemoteSide::Impl::ask(wire::Request req, std::string* why) {
  std::shared_ptr<Link> l;
  bool wait = true;
  {
    std::lock_guard<std::mutex> lock(mu);
    l = link;
    if (l == nullptr || l->ended) {
      *why = l == nullptr ? "the remote side is down" : "the remote side has ended" + l->note;
      return std::nullopt;
    }
    wait = phase != Phase::kHung;
    req.id = ++next_id;
    if (wait) waiting[req.id];
  }
  const auto deadline = Clock::now() + limit;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(l->write_mu);
    written = wire::write_frame(l->fd, wire::encode(req), deadline);
  }
  std::unique_lock<std::mutex> lock(mu);
  if (!wait) {
    if (!written) *why = "the hung remote side took no more requests";
    return written ? std::optional<wire::Reply>(wire::Reply{}) : std::nullopt;
  }
  const auto it = waiting.find(req.id);
  if (written) {
    cv.wait_until(lock, deadline, [&] { return it->second.has_value() || l->ended; });
  }
  std::optional<wire::Reply> reply = std::move(it->second);
  waiting.erase(it);
  if (!reply) {
    *why = !written   ? "the remote side took no request"
           : l->ended ? "the remote side ended before it answered" + l->note
                      : "the remote side did not answer within " + limit_text();
  }
  return reply;
}

void RemoteSide::Impl::read_main(Link* l) {
  std::string body;
  std::string note;
  while (wire::read_frame(l->fd, &body)) {
    const uint8_t op = wire::op_of(body);
    if (op == static_cast<uint8_t>(wire::Op::kEvent)) {
      wire::EventRecord e;
      if (!wire::decode(body, &e)) {
        note = ": it sent an event that does not decode";
        break;
      }
      Seen s;
      s.what =
          e.kind <= static_cast<uint8_t>(What::kOther) ? static_cast<What>(e.kind) : What::kOther;
      s.life = l->life;
      s.conn = e.conn;
      s.service = std::move(e.service);
      s.state = e.state;
      s.state_valid = e.state_valid;
      s.transaction_id = e.transaction_id;
      s.matched = e.matched;
      s.result = e.result;
      s.error = e.error;
      s.status = e.status;
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(std::move(s));
      ++generation;
      cv.notify_all();
    } else if (op == static_cast<uint8_t>(wire::Op::kReply)) {
      wire::Reply r;
      if (!wire::decode(body, &r)) {
        note = ": it sent a reply that does not decode";
        break;
      }
      std::lock_guard<std::mutex> lock(mu);
      const auto it = waiting.find(r.id);
      if (it != waiting.end()) it->second = std::move(r);  // else nobody waits for it
      cv.notify_all();
    } else {
      note = ": it sent a frame of no known kind";
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  l->ended = true;
  l->note = note;
  ++generation;
  cv.notify_all();
}

// Starts the remote side's process and has it serve. life_mu is held alone.
bool RemoteSide::Impl::start(const Where& w) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    fail(w, std::string("cannot make a socket pair: ") + std::strerror(errno));
    return false;
  }
  if (sv[1] == kChildFd) {  // dup2 onto itself would keep close-on-exec
    const int moved = fcntl(sv[1], F_DUPFD_CLOEXEC, kChildFd + 1);
    close(sv[1]);
    sv[1] = moved;
  }
  auto l = std::make_shared<Link>();
  l->fd = sv[0];
  std::vector<std::string> words;
  const char* emulator = std::getenv("VESK_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') words.emplace_back(emulator);
  words.push_back(program);
  words.push_back(std::to_string(kChildFd));
  words.push_back(std::to_string(options.instance));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  // A process group of its own: should the test die while the remote side is stopped, the
  // orphaned group gets SIGHUP and SIGCONT, and the remote side ends.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kChildFd);
  const int rc = posix_spawnp(&l->pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  if (rc != 0) {
    l->pid = -1;
    fail(w, "cannot start the remote side, " + std::string(argv[0]) + ": " + std::strerror(rc));
    return false;
  }
  wire::Request serve;
  serve.op = wire::Op::kServe;
  {
    std::lock_guard<std::mutex> lock(mu);
    l->life = ++lives;
    link = l;
    phase = Phase::kServing;
    ++generation;
    for (const auto& [name, c] : config) {
      serve.services.push_back(wire::ServiceSetup{name, c.state, c.reported, c.refusal});
    }
    serve.delay_ms = restart_delay_ms;
  }
  l->reader = std::thread([this, raw = l.get()] { read_main(raw); });
  std::string why;
  const std::optional<wire::Reply> reply = ask(std::move(serve), &why);
  if (reply && reply->rc == 0) return true;
  const int status = end(true);
  if (!reply) {
    fail(w, "the remote side did not start serving: " + why + " (" + status_text(status) + ")");
  } else {
    fail(w, "the remote side cannot serve instance " + std::to_string(options.instance) +
                ": zarn error " + std::to_string(reply->rc) + " in " + dir);
  }
  return false;
}

// Ends the current life: kills the process, or closes the socket so that it ends by itself
// (killed after the wait limit). Returns its wait status. life_mu is held alone.
int RemoteSide::Impl::end(bool kill_it) {
  std::shared_ptr<Link> l;
  {
    std::lock_guard<std::mutex> lock(mu);
    l = link;
  }
  if (l == nullptr) return 0;
  if (kill_it) {
    kill(l->pid, SIGKILL);
  } else {
    shutdown(l->fd, SHUT_WR);
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return l->ended; })) kill(l->pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(l->pid, &status, 0) < 0 && errno == EINTR) {
  }
  l->reader.join();
  std::lock_guard<std::mutex> lock(mu);
  link.reset();
  phase = Phase::kDown;
  ++generation;
  cv.notify_all();
  return status;
}

// Takes the states of every configured service from the remote side, so that they survive
// its end. life_mu is held.
bool RemoteSide::Impl::refresh_states(const Where& w) {
  wire::Request req;
  req.op = wire::Op::kStates;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& entry : config) req.names.push_back(entry.first);
  }
  std::string why;
  const std::optional<wire::Reply> reply = ask(std::move(req), &why);
  if (!reply) {
    fail(w, "cannot read the services' states: " + why);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu);
  for (const auto& [name, state] : reply->states) config[name].state = state;
  return true;
}

// Sends a change that is already in config: at once when serving, at resume when hung, and not
// at all when down.
void RemoteSide::Impl::mutate(const Where& w, const char* verb, wire::Request req) {
  if (current_phase() == Phase::kDown) return;
  std::string why;
  if (!ask(std::move(req), &why)) fail(w, std::string(verb) + ": " + why);
}

std::optional<std::map<std::string, uint64_t>> RemoteSide::Impl::listener_counts(const Where& w) {
  std::shared_lock<std::shared_mutex> life(life_mu);
  const Phase p = current_phase();
  if (p == Phase::kDown) return std::map<std::string, uint64_t>();
  if (p == Phase::kHung) {
    std::lock_guard<std::mutex> lock(mu);
    return frozen_listeners;
  }
  wire::Request req;
  req.op = wire::Op::kListeners;
  std::string why;
  const std::optional<wire::Reply> reply = ask(std::move(req), &why);
  if (!reply) {
    fail(w, "cannot read the listeners: " + why);
    return std::nullopt;
  }
  return std::map<std::string, uint64_t>(reply->listeners.begin(), reply->listeners.end());
}

// The acknowledgement counters now, and the life they belong to (0 while down).
std::optional<wire::Reply> RemoteSide::Impl::ack_counters(const Where& w, uint32_t* life_out) {
  std::shared_lock<std::shared_mutex> life(life_mu);
  {
    std::lock_guard<std::mutex> lock(mu);
    *life_out = link == nullptr ? 0 : link->life;
    if (phase == Phase::kDown) return wire::Reply{};
    if (phase == Phase::kHung) return frozen_acks;
  }
  wire::Request req;
  req.op = wire::Op::kAcks;
  std::string why;
  std::optional<wire::Reply> reply = ask(std::move(req), &why);
  if (!reply) fail(w, "cannot read the acknowledgements: " + why);
  return reply;
}

// Brings seen() up to date with everything the remote side did so far, when it can answer.
void RemoteSide::Impl::sync() {
  std::shared_lock<std::shared_mutex> life(life_mu);
  if (current_phase() != Phase::kServing) return;
  wire::Request req;
  req.op = wire::Op::kSync;
  std::string why;
  (void)ask(std::move(req), &why);  // a remote side that has ended has no more to tell
}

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
  return "other";
}

RemoteSide::RemoteSide(Options options, Where where)
    : impl_(std::make_unique<Impl>(std::move(options), where)) {
  Impl& m = *impl_;
  if (g_alive.exchange(true)) {
    m.fail(where, "another RemoteSide is alive in this process; this one does nothing");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/vesk-testing-XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) {
    m.fail(where, "cannot make a runtime directory " + templ + ": " + std::strerror(errno));
    g_alive = false;
    return;
  }
  m.dir = templ;
  const char* old = std::getenv(kEnv);
  m.had_env = old != nullptr;
  if (old != nullptr) m.old_env = old;
  setenv(kEnv, m.dir.c_str(), 1);
  m.usable = true;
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
      ended_by_itself = m.link != nullptr && m.link->ended;
    }
    const bool graceful = m.current_phase() == Phase::kServing;
    const int status = m.end(!graceful);
    if ((graceful || ended_by_itself) && status != 0) {
      m.fail(m.made_at, "the remote side's process ended with " + status_text(status));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(m.dir, ec);
  if (m.had_env) {
    setenv(kEnv, m.old_env.c_str(), 1);
  } else {
    unsetenv(kEnv);
  }
  g_alive = false;
}

const std::string& RemoteSide::runtime_dir() const { return impl_->dir; }
uint32_t RemoteSide::instance() const { return impl_->options.instance; }

bool RemoteSide::serving() const { return impl_->current_phase() != Phase::kDown; }
bool RemoteSide::hung() const { return impl_->current_phase() == Phase::kHung; }

bool RemoteSide::set_state(const std::string& service, uint32_t state, Where where) {
  Impl& m = *impl_;
  if (!m.usable) return false;
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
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
  if (down_for.count() < 0 || down_for.count() > UINT32_MAX) {
    m.fail(where, "accept_restarts: the delay must be 0 to 2^32-1 ms");
    return false;
  }
  std::shared_lock<std::shared_mutex> life(m.life_mu);
  {
    std::lock_guard<std::mutex> lock(m.mu);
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
  const auto deadline = Clock::now() + m.limit;
  for (;;) {
    uint64_t seen_generation = 0;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      seen_generation = m.generation;
    }
    const auto counts = m.listener_counts(where);
    if (!counts) return false;
    const auto it = counts->find(service);
    const uint64_t have = it == counts->end() ? 0 : it->second;
    if (have == n) return true;
    std::unique_lock<std::mutex> lock(m.mu);
    if (!m.cv.wait_until(lock, deadline, [&] { return m.generation != seen_generation; })) {
      lock.unlock();
      m.fail(where, "wait_for_listeners(" + quoted(service) + ", " + std::to_string(n) +
                        "): the service has " + std::to_string(have) + " after " + m.limit_text() +
                        m.phase_note());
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
      if (life == 0) return true;  // down: nothing waits
      first = false;
      first_life = life;
      first_abandoned = acks->abandoned;
    } else if (life != first_life) {
      m.fail(where, "wait_until_acknowledged: the remote side crashed while indications waited");
      return false;
    }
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
        oldest += std::string(oldest.empty() ? "; the oldest: " : ", ") + quoted(u.service) +
                  " on connection " + std::to_string(u.conn) + " (transaction " +
                  std::to_string(u.transaction_id) + ", " + state_text(u.state) + ")";
      }
      m.fail(where, "wait_until_acknowledged: " + std::to_string(acks->unacked) +
                        " indications unacknowledged after " + m.limit_text() + oldest +
                        m.phase_note());
      return false;
    }
  }
}

namespace {

size_t count_in(const std::vector<Seen>& seen, What what, const std::string& service) {
  size_t n = 0;
  for (const Seen& s : seen) {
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
  if (m.cv.wait_for(lock, m.limit,
                    [&] { return count_in(m.seen, what, service) >= n; })) {
    return true;
  }
  const size_t have = count_in(m.seen, what, service);
  lock.unlock();
  m.fail(where, "wait_for(" + what_text(what, service) + ", " + std::to_string(n) + "): " +
                    std::to_string(have) + " seen after " + m.limit_text() + m.phase_note());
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
  if (p == Phase::kServing && !ended_by_itself) (void)m.refresh_states(where);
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
  std::optional<wire::Reply> listeners = m.ask(req, &why);
  req.op = wire::Op::kAcks;
  std::optional<wire::Reply> acks = listeners ? m.ask(req, &why) : std::nullopt;
  if (!acks || !m.refresh_states(where)) {
    if (!acks) m.fail(where, "hang: " + why);
    return false;
  }
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    pid = m.link->pid;
    m.frozen_listeners =
        std::map<std::string, uint64_t>(listeners->listeners.begin(), listeners->listeners.end());
    m.frozen_acks = std::move(*acks);
  }
  kill(pid, SIGSTOP);
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r != pid || !WIFSTOPPED(status)) {
    m.fail(where, "hang: the remote side did not stop (" + status_text(status) + ")");
    return false;
  }
  std::lock_guard<std::mutex> lock(m.mu);
  m.phase = Phase::kHung;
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
  {
    std::lock_guard<std::mutex> lock(m.mu);
    kill(m.link->pid, SIGCONT);
    m.phase = Phase::kServing;
    ++m.generation;
    m.cv.notify_all();
  }
  wire::Request req;
  req.op = wire::Op::kSync;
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
