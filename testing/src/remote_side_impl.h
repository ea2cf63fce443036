/* SPDX-License-Identifier: Apache-2.0 */
// What the kit's two halves share: the remote side's process in one life (a Link), and the
// state of a RemoteSide. remote_process.cc starts, talks to and ends the process;
// remote_side.cc has the verbs.
//
// The truth about listeners and acknowledgements is the service's own: a wait asks the remote
// side, and asks again after each event it sends, until the condition holds. Requests and
// lifecycle verbs meet on life_mu: a request holds it shared for one exchange, a lifecycle verb
// holds it alone, so the phase cannot change under a request; waits hold it only while they ask.
#ifndef VESK_TESTING_REMOTE_SIDE_IMPL_H
#define VESK_TESTING_REMOTE_SIDE_IMPL_H

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "vesk/testing.h"

namespace vesk_testing_internal {

namespace wire = vesk_testing_wire;
using Clock = std::chrono::steady_clock;

constexpr int64_t kLongestWait = 24 * 3600 * 1000;  // no deadline runs past the clock's range

// The path of the remote side's program, beside this library.
std::string program_path();
// "exit status 3", "signal 9": a wait status for a message.
std::string status_text(int status);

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

struct Answer {
  bool done = false;
  wire::Reply reply;
};

}  // namespace vesk_testing_internal

namespace vesk {
namespace testing {

namespace wire = vesk_testing_wire;
using vesk_testing_internal::Answer;
using vesk_testing_internal::Clock;
using vesk_testing_internal::kLongestWait;
using vesk_testing_internal::Link;
using vesk_testing_internal::Phase;
using vesk_testing_internal::ServiceConfig;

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
  // What a wait's failure adds about whom the remote side can hear: a handle of another
  // instance, or a program not given this directory, waits in vain.
  std::string served_note() const {
    return "; it serves instance " + std::to_string(options.instance) + " only, in " + dir;
  }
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
  // SIGSTOP, returning once the process has stopped; SIGCONT. life_mu is held alone. Between
  // the two, continued() stops the process again whenever something else continues it.
  bool stop_process(std::string* why);
  void continue_process();
  void continued(Link* l, int32_t sender);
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
  const std::string program = vesk_testing_internal::program_path();

  std::shared_mutex life_mu;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kDown;
  bool holding = false;  // the kit holds the process stopped
  std::shared_ptr<Link> link;
  uint32_t lives = 0;
  uint64_t generation = 0;  // every event and every change of phase
  uint64_t next_id = 0;
  std::map<uint64_t, Answer> waiting;  // replies by request id, for the askers that wait
  std::vector<Seen> seen;
  std::map<std::string, ServiceConfig> config;
  uint32_t restart_delay_ms = 500;
  std::map<std::string, uint64_t> frozen_listeners;  // when it hung
  wire::Reply frozen_acks;
};

}  // namespace testing
}  // namespace vesk

#endif  // VESK_TESTING_REMOTE_SIDE_IMPL_H
