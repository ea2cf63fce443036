/* SPDX-License-Identifier: Apache-2.0 */
// The other end of every benchmark, in a process of its own: a lean notifier service on the
// zarn service side, and a raw SOCK_SEQPACKET peer that moves frames of the same sizes with no
// framework at all. The benchmark program forks them at its start, while it has one thread,
// and steers them over a control socket; each command is answered once its work is done.
//
// Both peers answer a register request with the state up, answer every acknowledgement, and
// send indications on command: one (and report when it was sent), a pipelined stream with a
// bound on the unacknowledged ones, or one to every registered listener. A command's answer
// comes once every acknowledgement it waited for has been read and answered.
#ifndef VESK_BENCH_PEER_H
#define VESK_BENCH_PEER_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// The instance the benchmarks' notifier service serves, and the names they use.
constexpr uint32_t kInstance = 7;
// 63 characters: the longest name a handle keeps; the register request carries it.
extern const char kHandleName[64];
// 64 characters: the longest name an indication carries.
extern const char kIndicationName[65];

// Frames of the messages as the framework puts them on the wire (header and TLVs), built once
// from the library's own definitions; the raw peers move frames of exactly these sizes.
struct Frames {
  std::vector<uint8_t> register_req;   // enable 1, kHandleName
  std::vector<uint8_t> register_resp;  // result 0, state up
  std::vector<uint8_t> indication;     // a state, kIndicationName, a transaction id
  std::vector<uint8_t> ack_req;        // kIndicationName, a transaction id
  std::vector<uint8_t> ack_resp;       // result 0
};
const Frames& frames();

enum class Cmd : uint32_t {
  kListeners,  // value: registered listeners (zarn) or connected clients (raw)
  kOne,        // one indication with state `seq` to the newest listener; t0: when it was sent
  kPump,       // `count` indications to the newest listener, at most `window` unacknowledged
  kFanout,     // one indication with state `seq` to every listener; t0 before the first send
  kQuit,
};

struct Request {
  Cmd cmd = Cmd::kListeners;
  uint32_t count = 0;
  uint32_t window = 0;
  uint32_t seq = 0;
};

struct Reply {
  int32_t status = 0;   // 0, or what went wrong (a zarn error, -1 for a time-out)
  uint32_t value = 0;   // acknowledgements counted, or listeners
  int64_t t0_ns = 0;    // when the first indication went out
  int64_t done_ns = 0;  // when the last acknowledgement was answered
};

enum class PeerKind { kNotifier, kRaw };

class Peer {
 public:
  Peer() = default;
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Forks the peer. Call while the process has a single thread. The runtime directory
  // (ZARN_RUNTIME_DIR) must be set; the raw peer listens there too.
  bool start(PeerKind kind);
  // Sends a command and waits (up to a minute) for its answer.
  bool call(const Request& req, Reply* reply);
  // Asks the peer to quit, then makes sure it is gone (by its process id).
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int ctrl_ = -1;
};

// The raw peer's socket path in the runtime directory.
std::string raw_socket_path();

// A raw client: a connected SOCK_SEQPACKET socket to the raw peer, or -1.
int raw_connect();

}  // namespace bench

#endif  // VESK_BENCH_PEER_H
