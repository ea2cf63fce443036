/* SPDX-License-Identifier: Apache-2.0 */
// The remote side of the soak: a second process, this program started again with one of two
// arguments, that the soak kills with SIGKILL and starts again.
//
//   --serve=<life>  a notifier service that streams state changes to every listener, each a
//                   value of its own (see encode_value), at most kWindow unacknowledged per
//                   service name, and reports every acknowledgement as it arrives;
//   --doomed        a service that takes connections and requests and never answers, as a
//                   remote side that dies while it boots; it reports each register request.
//
// Lines from the parent: "go" (stream), "pause" (stop streaming; answered with one "p" line
// per service name and then "paused"), "count" (answered "listeners <n>").
// Lines to the parent: "ready" first, then
//   a <name> <state>   an acknowledgement that matched an indication of that state
//   s <name> <txn>     an acknowledgement that matched none
//   x <name> <status> ...  an indication that could not be sent (withheld, or a zarn error),
//                      and what its connection did
//   p <name> <count>   indications sent to that service name in this life
//   r <name>           (doomed) a register request
// Lines are written whole with one write() each, so what the process wrote before it was
// killed can still be read from the pipe.
#ifndef VESK_SOAK_REMOTE_H
#define VESK_SOAK_REMOTE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace soak {

constexpr uint32_t kInstance = 4242;
constexpr int kSteadyHandles = 3;
constexpr size_t kWindow = 4;  // unacknowledged indications per service name
constexpr uint32_t kMaxLife = 4095;

// The services that the steady handles follow; the remote side starts with them up.
std::string steady_name(int index);

// The values streamed in life `life` (1..kMaxLife) to one service name, numbered from 1. They
// never equal a known state and grow with the life and the number, so a listener can tell a
// lost, repeated or reordered indication.
uint32_t encode_value(uint32_t life, uint32_t seq);
// False for a value that encode_value does not make (such as the known states).
bool decode_value(uint32_t value, uint32_t* life_out, uint32_t* seq_out);

// Runs the remote side when `arg` is one of its arguments and never returns then; returns
// otherwise.
void run_remote_if_asked(const char* arg);

// The parent's end: one remote process and a thread that reads its lines.
class Remote {
 public:
  // Called on the reading thread for every line after "ready", in order.
  using LineFn = std::function<void(const std::string&)>;

  // Starts `self` with `arg` (through the emulator that VESK_TEST_EMULATOR names, if any) and
  // waits until it says "ready". Null when it cannot be started or ends first.
  static std::unique_ptr<Remote> start(const std::string& self, const std::string& arg,
                                       LineFn on_line);
  ~Remote();  // kills the process
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  void send(const std::string& line);
  // SIGKILL. Returns once the process is reaped and every line it wrote has been handled.
  void kill();

 private:
  Remote() = default;
  void read_lines();

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  LineFn on_line_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool ended_ = false;
};

}  // namespace soak

#endif  // VESK_SOAK_REMOTE_H
