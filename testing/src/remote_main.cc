// SPDX-License-Identifier: Apache-2.0
// vesk-testing-remote: the remote side of a test, started by the kit with one end of a socket
// pair. It serves the notifier service on the instance it is given and does what the kit asks,
// answering each request once its events have been sent. It ends when the kit closes its end.
//
//   vesk-testing-remote FD INSTANCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notifier_service.h"
#include "protocol.h"
#include "vesk/testing.h"

namespace {

using vesk_sim::NotifierService;
namespace wire = vesk_testing_wire;

// Frames go out whole, whichever thread sends them.
class Link {
 public:
  explicit Link(int fd) : fd_(fd) {}
  void send(const std::string& frame) {
    std::lock_guard<std::mutex> lock(mu_);
    // No deadline: the kit always reads. A kit that has gone ends the command loop.
    (void)wire::write_frame(fd_, frame, std::chrono::steady_clock::time_point::max());
  }
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  const int fd_;
};

vesk_sim::RestartPolicy policy_of(uint32_t refusal) {
  switch (refusal) {
    case 0:
      return vesk_sim::RestartPolicy::kAccept;
    case vesk_sim::kErrorInvalid:
      return vesk_sim::RestartPolicy::kRefuseInvalid;
    default:
      return vesk_sim::RestartPolicy::kRefuseDisabled;
  }
}

// The kit's name for what the service did.
vesk::testing::What what_of(vesk_sim::EventKind kind) {
  using vesk::testing::What;
  switch (kind) {
    case vesk_sim::EventKind::kConnected:
      return What::kConnected;
    case vesk_sim::EventKind::kDisconnected:
      return What::kDisconnected;
    case vesk_sim::EventKind::kRegister:
      return What::kRegister;
    case vesk_sim::EventKind::kDeregister:
      return What::kDeregister;
    case vesk_sim::EventKind::kQueryState:
      return What::kQueryState;
    case vesk_sim::EventKind::kAck:
      return What::kAck;
    case vesk_sim::EventKind::kRestart:
      return What::kRestart;
    case vesk_sim::EventKind::kMalformed:
      return What::kMalformed;
    case vesk_sim::EventKind::kIndication:
      return What::kIndication;
    default:
      return What::kOther;
  }
}

wire::EventRecord record_of(const vesk_sim::Event& e) {
  wire::EventRecord r;
  r.kind = static_cast<uint8_t>(what_of(e.kind));
  r.conn = e.conn_id;
#define VESK_SIM_FIELD(type, name, wire) r.name = e.name;
  VESK_SIM_EVENT_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
  return r;
}

// A stopped process goes on at any SIGCONT, whoever sends it, and no process can refuse that.
// So that a hung remote side stays hung, every SIGCONT is told to the kit, which stops the
// process again unless the SIGCONT was its own. SIGCONT is blocked in every thread and taken
// here, synchronously: a handler could run late, or never while the other threads sleep.
class ContinueWatch {
 public:
  explicit ContinueWatch(Link* link) : link_(link), thread_([this] { main(); }) {}
  ~ContinueWatch() {
    ending_ = true;
    pthread_kill(thread_.native_handle(), SIGCONT);
    thread_.join();
  }

 private:
  void main() {
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&cont, &info) != SIGCONT) continue;  // EINTR
      if (ending_) return;
      link_->send(wire::encode_continued(
          info.si_code == SI_USER || info.si_code == SI_QUEUE ? info.si_pid : 0));
    }
  }
  Link* const link_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// Held, from kHold to kRelease: the service is paused and the kit's requests are kept, not
// done. Should the process run for a moment before the kit stops it again, nothing is answered
// or announced, and nothing that the test asked meanwhile happens.
struct Hold {
  bool held = false;
  std::vector<wire::Request> kept;
};

// Does one request; the reply carries what it asked for.
wire::Reply run(NotifierService& svc, const wire::Request& req) {
  wire::Reply reply;
  reply.id = req.id;
  switch (req.op) {
    case wire::Op::kServe:
      for (const wire::ServiceSetup& s : req.services) {
        svc.set_state(s.name, s.state);
        svc.set_state_reported(s.name, s.reported);
        svc.set_restart_policy(s.name, policy_of(s.refusal));
      }
      svc.set_restart_delay(std::chrono::milliseconds(req.delay_ms));
      reply.rc = svc.reopen();
      break;
    case wire::Op::kSetState:
      svc.set_state(req.service, req.state);
      break;
    case wire::Op::kSetReported:
      svc.set_state_reported(req.service, req.flag);
      break;
    case wire::Op::kSetPolicy:
      svc.set_restart_policy(req.service, policy_of(req.refusal));
      if (req.refusal == 0) svc.set_restart_delay(std::chrono::milliseconds(req.delay_ms));
      break;
    case wire::Op::kListeners:
      for (const auto& [name, conn] : svc.listener_list()) {
        (void)conn;
        if (reply.listeners.empty() || reply.listeners.back().first != name) {
          reply.listeners.emplace_back(name, 0);
        }
        ++reply.listeners.back().second;
      }
      break;
    case wire::Op::kAcks: {
      const std::vector<vesk_sim::Indication> pending = svc.unacked();
      reply.unacked = pending.size();
      reply.abandoned = svc.abandoned();
      reply.acks = svc.acks();
      for (size_t i = 0; i < pending.size() && i < wire::kOldestShown; ++i) {
        reply.oldest.push_back(wire::Unacked{pending[i].service, pending[i].conn_id,
                                             pending[i].transaction_id, pending[i].state});
      }
      break;
    }
    case wire::Op::kStates:
      for (const std::string& name : req.names) reply.states.emplace_back(name, svc.state(name));
      break;
    case wire::Op::kHold:  // before its answer: nothing is answered after it
      svc.pause(true);
      break;
    case wire::Op::kRelease:  // see Hold
    case wire::Op::kSync:
    case wire::Op::kEvent:
    case wire::Op::kReply:
    case wire::Op::kContinued:
      break;
  }
  // Everything that the request caused reaches the kit before its answer.
  svc.flush_events();
  return reply;
}

// A whole decimal number up to max, or false.
bool parse_number(const char* text, unsigned long max, unsigned long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long fd_number = 0;
  unsigned long instance_number = 0;
  if (argc != 3 || !parse_number(argv[1], INT32_MAX, &fd_number) ||
      !parse_number(argv[2], UINT32_MAX, &instance_number) ||
      fcntl(static_cast<int>(fd_number), F_GETFD) < 0) {
    std::fprintf(stderr,
                 "usage: vesk-testing-remote FD INSTANCE\n"
                 "The remote side of a test, started by the test kit (vesk/testing.h) with the\n"
                 "socket FD open; it serves the notifier service's instance INSTANCE.\n");
    return 2;
  }
  const int fd = static_cast<int>(fd_number);
  const uint32_t instance = static_cast<uint32_t>(instance_number);
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread blocks it: see ContinueWatch.
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  pthread_sigmask(SIG_BLOCK, &cont, nullptr);

  Link link(fd);
  auto watch = std::make_unique<ContinueWatch>(&link);
  std::unique_ptr<NotifierService> svc = NotifierService::create(instance);
  if (svc == nullptr) {
    std::fprintf(stderr, "vesk-testing-remote: cannot start the notifier service\n");
    return 3;
  }
  svc->set_event_hook([&link](const vesk_sim::Event& e) { link.send(wire::encode(record_of(e))); });

  std::string body;
  Hold hold;
  while (wire::read_frame(fd, &body)) {
    wire::Request req;
    if (!wire::decode(body, &req)) {
      std::fprintf(stderr, "vesk-testing-remote: a request that does not decode\n");
      return 4;
    }
    if (hold.held && req.op != wire::Op::kRelease) {
      hold.kept.push_back(std::move(req));
      continue;
    }
    if (req.op == wire::Op::kRelease) {
      hold.held = false;
      svc->pause(false);
      for (const wire::Request& kept : hold.kept) link.send(wire::encode(run(*svc, kept)));
      hold.kept.clear();
    }
    link.send(wire::encode(run(*svc, req)));
    if (req.op == wire::Op::kHold) hold.held = true;
  }
  // The kit has closed its end: the service closes, and its clients see the loss.
  svc->set_event_hook(nullptr);
  svc.reset();
  watch.reset();  // it may still be sending
  close(fd);
  return 0;
}
