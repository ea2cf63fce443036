/* SPDX-License-Identifier: Apache-2.0 */
// What the test kit and its remote-side process say to each other over their socket pair: a
// stream of frames, each a 32-bit little-endian length and that many bytes. The kit sends
// requests, each with an id of its own; the remote side answers each with a reply of the same
// id, and sends an event frame for everything its notifier service does. Before it replies,
// the remote side has sent the events of everything that happened before the request was done.
//
// Both ends are built from one source, but a frame is still checked as it is read: a frame that
// does not decode ends the conversation instead of being guessed at.
#ifndef VESK_TESTING_PROTOCOL_H
#define VESK_TESTING_PROTOCOL_H

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "event_fields.h"

namespace vesk_testing_wire {

constexpr uint32_t kMaxFrame = 1u << 20;
constexpr size_t kOldestShown = 4;  // unacknowledged indications named in an acks reply

enum class Op : uint8_t {
  kServe = 1,    // services: the set-up; the remote side starts serving. Reply: rc
  kSetState,     // service, state
  kSetReported,  // service, flag
  kSetPolicy,    // service, policy, delay_ms (kept for an accepting policy)
  kListeners,    // reply: listeners
  kAcks,         // reply: the acknowledgement counters and the oldest unacknowledged
  kStates,       // names: reply: states
  kHold,         // the kit is about to stop the process: the service pauses, and later
                 // requests wait for kRelease
  kRelease,      // the hold is over: the requests kept since kHold are done, then answered
  kSync,         // nothing: the reply says that everything before it was done
  kEvent = 100,  // remote side to kit
  kReply,
  kContinued,  // the process was continued by a SIGCONT: the sender's pid (0: the kernel)
};

// A service's restart policy as the remote side keeps it: 0 accepts, else the refusal's error.
struct ServiceSetup {
  std::string name;
  uint32_t state = 0;
  bool reported = true;
  uint32_t refusal = 0;
};

struct Request {
  Op op = Op::kSync;
  uint64_t id = 0;
  std::string service;
  uint32_t state = 0;
  bool flag = false;
  uint32_t refusal = 0;
  uint32_t delay_ms = 0;
  std::vector<ServiceSetup> services;  // kServe
  std::vector<std::string> names;      // kStates
};

struct Unacked {
  std::string service;
  uint32_t conn = 0;
  uint16_t transaction_id = 0;
  uint32_t state = 0;
};

struct Reply {
  uint64_t id = 0;
  int32_t rc = 0;
  std::vector<std::pair<std::string, uint64_t>> listeners;  // per service name
  uint64_t unacked = 0;
  uint64_t abandoned = 0;
  uint64_t acks = 0;
  std::vector<Unacked> oldest;                           // at most kOldestShown
  std::vector<std::pair<std::string, uint32_t>> states;  // kStates
};

// One thing the notifier service did; kind is a vesk::testing::What, by number, and the rest
// the simulator's event fields (event_fields.h), sent in that order.
struct EventRecord {
  uint8_t kind = 0;
  uint32_t conn = 0;
#define VESK_SIM_FIELD(type, name, wire) type name{};
  VESK_SIM_EVENT_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
};

// Whole frames, length included.
std::string encode(const Request& r);
std::string encode(const Reply& r);
std::string encode(const EventRecord& e);
std::string encode_continued(int32_t sender);
// The sender of a kContinued frame, or false when the frame is not one.
bool decode_continued(const std::string& body, int32_t* sender);

// The op of a frame's body (without its length), or 0 when it has none.
uint8_t op_of(const std::string& body);
// Decode a frame's body; false when it is not a whole, well-formed message of that kind.
bool decode(const std::string& body, Request* out);
bool decode(const std::string& body, Reply* out);
bool decode(const std::string& body, EventRecord* out);

// Writes a whole frame to a socket, waiting at most until the deadline when it is full. False
// when the peer has gone or the deadline passed; a frame may then be cut short.
bool write_frame(int fd, const std::string& frame, std::chrono::steady_clock::time_point deadline);
// Reads one frame's body, blocking. False at the end of the stream, on an error, or for a
// length over kMaxFrame.
bool read_frame(int fd, std::string* body);

}  // namespace vesk_testing_wire

#endif  // VESK_TESTING_PROTOCOL_H
