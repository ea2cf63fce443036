// SPDX-License-Identifier: Apache-2.0
// The remote side's process: started with one end of a socket pair, asked over it, read by a
// thread of its own, and ended (killed, or told to end by closing the socket).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "remote_side_impl.h"

extern char** environ;

namespace vesk_testing_internal {
namespace {

// Seen is written out in vesk/testing.h, the kit's ABI, and filled from the simulator's event
// fields by name (read_main): it has every field of VESK_SIM_SEEN_FIELDS, of the list's type,
// and besides them only what, life and conn.
#define VESK_SIM_FIELD(type, name, wire)                                   \
  static_assert(std::is_same_v<decltype(vesk::testing::Seen::name), type>, \
                "Seen::" #name " has the type of the event field");
VESK_SIM_SEEN_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
struct SeenShape {
  vesk::testing::What what;
  uint32_t life;
  uint32_t conn;
#define VESK_SIM_FIELD(type, name, wire) type name;
  VESK_SIM_SEEN_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
};
static_assert(sizeof(SeenShape) == sizeof(vesk::testing::Seen),
              "Seen holds what, life, conn and the event fields, and nothing else");

constexpr char kProgram[] = "vesk/vesk-testing-remote";  // beside this library
const int g_anchor = 0;                                  // an address inside this library

}  // namespace

std::string program_path() {
  Dl_info info{};
  if (dladdr(&g_anchor, &info) == 0 || info.dli_fname == nullptr) return kProgram;
  const std::string lib = info.dli_fname;
  const size_t slash = lib.rfind('/');
  return (slash == std::string::npos ? std::string() : lib.substr(0, slash + 1)) + kProgram;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vesk_testing_internal

namespace vesk {
namespace testing {

using vesk_testing_internal::status_text;

namespace {
constexpr int kChildFd = 3;
}  // namespace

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
  if (written) cv.wait_until(lock, deadline, [&] { return it->second.done || l->ended; });
  const Answer answer = std::move(it->second);
  waiting.erase(it);
  if (answer.done) return answer.reply;
  *why = !written   ? "the remote side took no request"
         : l->ended ? "the remote side ended before it answered" + l->note
                    : "the remote side did not answer within " + limit_text();
  return std::nullopt;
}

// The process stops for the kit's SIGSTOP, or for the one that read_main sends when a SIGCONT
// from elsewhere continued it first.
bool RemoteSide::Impl::stop_process(std::string* why) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(mu);
    pid = link->pid;
    holding = true;
    kill(pid, SIGSTOP);
  }
  int status = 0;
  pid_t r;
  while ((r = waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  if (r == pid && WIFSTOPPED(status)) return true;
  std::lock_guard<std::mutex> lock(mu);
  holding = false;
  *why = "the remote side did not stop (" + status_text(status) + ")";
  return false;
}

// Under mu, as read_main's SIGSTOP is: the two never cross, so the last word is the kit's.
void RemoteSide::Impl::continue_process() {
  std::lock_guard<std::mutex> lock(mu);
  holding = false;
  kill(link->pid, SIGCONT);
}

// The remote side says that it was continued. Unless that was the kit, it stops again.
void RemoteSide::Impl::continued(Link* l, int32_t sender) {
  std::lock_guard<std::mutex> lock(mu);
  if (!holding || link.get() != l) return;
  kill(l->pid, SIGSTOP);
  const std::string who = sender > 0 ? "process " + std::to_string(sender) : "the kernel";
  std::fprintf(stderr,
               "vesk::testing: the hung remote side was continued from outside the test kit, by "
               "%s; stopped again\n",
               who.c_str());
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
#define VESK_SIM_FIELD(type, name, wire) s.name = std::move(e.name);
      VESK_SIM_SEEN_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(std::move(s));
      ++generation;
      cv.notify_all();
    } else if (op == static_cast<uint8_t>(wire::Op::kContinued)) {
      int32_t sender = 0;
      if (!wire::decode_continued(body, &sender)) {
        note = ": it sent a continue notice that does not decode";
        break;
      }
      continued(l, sender);
    } else if (op == static_cast<uint8_t>(wire::Op::kReply)) {
      wire::Reply r;
      if (!wire::decode(body, &r)) {
        note = ": it sent a reply that does not decode";
        break;
      }
      std::lock_guard<std::mutex> lock(mu);
      const auto it = waiting.find(r.id);
      if (it != waiting.end()) it->second = Answer{true, std::move(r)};  // else nobody waits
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
  // The remote side finds its directory in its own environment; this process's is not changed.
  const std::string dir_entry = "ZARN_RUNTIME_DIR=" + dir;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZARN_RUNTIME_DIR=", 17) != 0) envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(dir_entry.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&l->pid, argv[0], &actions, &attr, argv.data(), envp.data());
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
  {
    std::lock_guard<std::mutex> lock(mu);
    holding = false;
  }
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

}  // namespace testing
}  // namespace vesk
