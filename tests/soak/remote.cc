// SPDX-License-Identifier: Apache-2.0
// Both ends of the pipes between the soak and its remote side.
#include "remote.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "child.h"
#include "notifier_service.h"
#include "servreg_notif_v01.h"
#include "zarn/zarn_service.h"

extern char** environ;

namespace soak {
namespace {

constexpr uint32_t kValueBase = 0x20000000;
constexpr uint32_t kSeqBits = 18;
constexpr uint32_t kSeqMask = (1u << kSeqBits) - 1;

// Writes one line with a single write(), so lines of several threads never mix.
void emit(const std::string& line) {
  static std::mutex mu;
  const std::string out = line + "\n";
  std::lock_guard<std::mutex> lock(mu);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(3);  // the parent has gone
    done += static_cast<size_t>(n);
  }
}

// Reads command lines until the parent closes the pipe, which ends the process.
template <typename Fn>
[[noreturn]] void read_commands(Fn on_command) {
  char line[128];
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    line[strcspn(line, "\n")] = '\0';
    on_command(std::string(line));
  }
  _exit(0);
}

// Sends to every listener, one indication per service name and pass, while fewer than kWindow
// of that name wait for their acknowledgement. A pass that sends nothing waits for the next
// acknowledgement or change of listeners.
class Streamer {
 public:
  Streamer(vesk_sim::NotifierService* service, uint32_t life) : service_(service), life_(life) {}

  void kick() {
    std::lock_guard<std::mutex> lock(mu_);
    ++events_;
    cv_.notify_all();
  }
  void go() {
    std::lock_guard<std::mutex> lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  // Returns once no pass runs, with the number sent to each name in this life.
  std::map<std::string, uint32_t> pause() {
    std::unique_lock<std::mutex> lock(mu_);
    go_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !busy_; });
    return sent_;
  }

  [[noreturn]] void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return go_; });
      busy_ = true;
      const uint64_t seen = events_;
      lock.unlock();
      const bool sent = pass();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
      if (!sent) cv_.wait(lock, [&] { return events_ != seen || !go_; });
    }
  }

 private:
  // sent_ is written here only while busy_ is set, and read by pause() only when it is not.
  bool pass() {
    std::map<std::string, size_t> waiting;
    for (const vesk_sim::Indication& ind : service_->unacked()) ++waiting[ind.service];
    std::set<std::string> names;
    for (const auto& entry : service_->listener_list()) names.insert(entry.first);
    bool sent = false;
    for (const std::string& name : names) {
      if (waiting[name] >= kWindow) continue;
      service_->set_state(name, encode_value(life_, ++sent_[name]));
      sent = true;
    }
    return sent;
  }

  vesk_sim::NotifierService* const service_;
  const uint32_t life_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  bool busy_ = false;
  uint64_t events_ = 0;
  std::map<std::string, uint32_t> sent_;
};

[[noreturn]] void serve(uint32_t life) {
  auto service = vesk_sim::NotifierService::create(kInstance);
  if (service == nullptr) _exit(2);
  for (int i = 0; i < kSteadyHandles; ++i) service->set_state(steady_name(i), vesk_sim::kStateUp);
  static Streamer* streamer = new Streamer(service.get(), life);  // lives until the kill
  // What each connection did, for the line about an indication that could not be sent. Only
  // the hook touches it, and hook calls never overlap.
  static auto* history = new std::map<uint32_t, std::string>;
  service->set_event_hook([](const vesk_sim::Event& e) {
    if (e.kind != vesk_sim::EventKind::kIndication && e.kind != vesk_sim::EventKind::kAck) {
      std::string& h = (*history)[e.conn_id];
      h += std::string(" ") + vesk_sim::event_kind_name(e.kind);
      if (!e.service.empty()) h += "(" + e.service + ")";
      if (e.kind == vesk_sim::EventKind::kDisconnected) history->erase(e.conn_id);
    }
    switch (e.kind) {
      case vesk_sim::EventKind::kAck:
        if (e.matched) {
          emit("a " + e.service + " " + std::to_string(e.state));
        } else {
          emit("s " + e.service + " " + std::to_string(e.transaction_id));
        }
        streamer->kick();
        break;
      case vesk_sim::EventKind::kIndication:
        // A listener whose connection closed while the state change went out is not lost:
        // its disconnection is on its way to the hook, and the listener goes with it.
        if (e.status != 0 && e.status != ZARN_ERR_NO_CONNECTION) {
          emit("x " + e.service + " " + std::to_string(e.status) + " on connection " +
               std::to_string(e.conn_id) + ":" + (*history)[e.conn_id]);
        }
        break;
      case vesk_sim::EventKind::kRegister:
      case vesk_sim::EventKind::kDeregister:
      case vesk_sim::EventKind::kDisconnected:
        streamer->kick();
        break;
      default:
        break;
    }
  });
  std::thread([] { streamer->run(); }).detach();
  if (service->reopen() != 0) _exit(2);
  emit("ready");
  vesk_sim::NotifierService* raw = service.release();  // never closed: the process is killed
  read_commands([raw](const std::string& command) {
    if (command == "go") {
      streamer->go();
    } else if (command == "pause") {
      for (const auto& [name, count] : streamer->pause()) {
        emit("p " + name + " " + std::to_string(count));
      }
      emit("paused");
    } else if (command == "count") {
      emit("listeners " + std::to_string(raw->listener_list().size()));
    }
  });
}

void on_doomed_request(zarn_service*, uint32_t, uint16_t, uint32_t msg_id, int32_t decode_status,
                       const void* record, uint32_t record_len, void*) noexcept {
  if (msg_id != SERVREG_NOTIF_REGISTER_MSG_V01 || decode_status != 0 ||
      record_len != sizeof(servreg_notif_register_req_v01)) {
    return;
  }
  const auto* req = static_cast<const servreg_notif_register_req_v01*>(record);
  emit("r " +
       std::string(req->service_name, strnlen(req->service_name, sizeof(req->service_name))));
}

[[noreturn]] void doomed() {
  zarn_service* service = nullptr;
  if (zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, kInstance, on_doomed_request,
                        nullptr, nullptr, &service) != 0) {
    _exit(2);
  }
  emit("ready");
  read_commands([](const std::string&) {});
}

}  // namespace

std::string steady_name(int index) { return "soak/steady/" + std::to_string(index); }

uint32_t encode_value(uint32_t life, uint32_t seq) {
  return kValueBase + (life << kSeqBits) + (seq & kSeqMask);
}

bool decode_value(uint32_t value, uint32_t* life_out, uint32_t* seq_out) {
  if (value < kValueBase + (1u << kSeqBits)) return false;
  const uint32_t life = (value - kValueBase) >> kSeqBits;
  if (life > kMaxLife) return false;
  *life_out = life;
  *seq_out = (value - kValueBase) & kSeqMask;
  return true;
}

void run_remote_if_asked(const char* arg) {
  if (std::strncmp(arg, "--serve=", 8) == 0) {
    serve(static_cast<uint32_t>(std::strtoul(arg + 8, nullptr, 10)));
  }
  if (std::strcmp(arg, "--doomed") == 0) doomed();
}

std::unique_ptr<Remote> Remote::start(const std::string& self, const std::string& arg,
                                      LineFn on_line) {
  std::vector<std::string> words;
  const char* emulator = std::getenv("VESK_TEST_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') words.emplace_back(emulator);
  words.push_back(self);
  words.push_back(arg);
  test_child::Child child;
  if (!test_child::spawn(words, test_child::Options(), &child)) return nullptr;
  std::unique_ptr<Remote> r(new Remote);
  r->pid_ = child.pid;
  r->to_ = child.in;
  r->from_ = child.out;
  r->on_line_ = std::move(on_line);
  r->reader_ = std::thread([raw = r.get()] { raw->read_lines(); });
  std::unique_lock<std::mutex> lock(r->mu_);
  r->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return r->ready_ || r->ended_; });
  if (!r->ready_) return nullptr;
  return r;
}

Remote::~Remote() {
  kill();
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
}

void Remote::send(const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(to_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // it has died; kill() will tell
    done += static_cast<size_t>(n);
  }
}

void Remote::kill() {
  test_child::kill_now(&pid_);
  if (reader_.joinable()) reader_.join();
}

void Remote::read_lines() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(from_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = buffer.substr(start, end - start);
      bool first = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!ready_ && line == "ready") {
          ready_ = first = true;
          cv_.notify_all();
        }
      }
      if (!first) on_line_(line);
    }
    buffer.erase(0, start);
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace soak
