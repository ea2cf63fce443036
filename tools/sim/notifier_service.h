/* SPDX-License-Identifier: Apache-2.0 */
// An in-process notifier service: serves one instance of servreg_notif over the zarn service
// side, for any number of named services and listeners. The simulator program is a thin shell
// around it, and tests of the library use it directly as the remote side.
//
// What it speaks:
//  - register (0x20) with enable 1 makes the connection a listener of the named service and is
//    answered with result 0 and the service's state; enable 0 ends that and is answered alike;
//  - query state (0x21) is answered with the state;
//  - set_state() stores a state and announces it (0x22) to every listener of the service, each
//    indication with a transaction id of its own;
//  - an acknowledgement (0x23) is matched to its indication by transaction id and service name,
//    and answered with result 0 whether it matched or not;
//  - a listener may leave 256 indications unacknowledged. Its further changes are held for it
//    and sent, each with a transaction id of its own, as it acknowledges; a newer change of a
//    service replaces the one still held for it (latest wins, counted as coalesced), so a slow
//    listener always ends on the service's last state, and its send queue never fills, so
//    answers to its requests always find room. No change is dropped unreported;
//  - restart (0x24) follows the service's policy: accepted (result 0; the service goes down at
//    once and up again after the restart delay, both announced), or refused with result 1 and
//    error 69 (disabled) or 9 (invalid);
//  - a request that does not decode, a register whose enable is neither 0 nor 1, and a request
//    naming no service are answered with result 1 and error 1.
// A state answer leaves the optional state out when set_state_reported(service, false) was
// called. A service never set is in SERVREG_STATE_UNINIT.
//
// Threads. The zarn service thread runs every request; set_state() and the restart timer send
// from their own threads. Every method may be called from any thread, and from inside the
// event hook, except set_event_hook() and the destructor. Hook calls never overlap, come in the
// order in which things happened, and run with no lock of the service held, on whichever
// thread is delivering at the time; a thread that calls a method from inside the hook does not
// wait for its own events, which follow once the hook returns.
#ifndef VESK_SIM_NOTIFIER_SERVICE_H
#define VESK_SIM_NOTIFIER_SERVICE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_fields.h"

namespace vesk_sim {

// The protocol's values; the interface definition (servreg_notif_v01.h) is their home, and
// notifier_service.cc checks that these are the same.
constexpr uint32_t kStateDown = 0x0FFFFFFF;
constexpr uint32_t kStateUp = 0x1FFFFFFF;
constexpr uint32_t kStateUninit = 0x7FFFFFFF;

constexpr uint32_t kResultRefused = 1;
constexpr uint32_t kErrorMalformed = 1;  // the simulator's own: the request did not decode
constexpr uint32_t kErrorInvalid = 9;
constexpr uint32_t kErrorDisabled = 69;

enum class RestartPolicy { kAccept, kRefuseDisabled, kRefuseInvalid };

enum class EventKind {
  kConnected,     // a client connected
  kDisconnected,  // a client went away (not reported for connections cut by crash())
  kRegister,      // register, enable 1
  kDeregister,    // register, enable 0
  kQueryState,
  kAck,
  kRestart,
  kMalformed,   // refused with result 1, error 1; detail says why
  kIndication,  // a state change was sent (or failed to be: status)
  kHeld,        // a state change was held for a listener that has `unacked` unacknowledged
  kCoalesced,   // the same, in place of the change `replaced_state` held before, now dropped
};

// "register", "indication", ...: the word the simulator prints.
const char* event_kind_name(EventKind kind);
// "UP", "DOWN", "UNINIT", or "0x%08x" for other values.
std::string state_name(uint32_t state);

// What the service did. The fields from msg_id to detail are those of event_fields.h, which
// the test kit's record of an event shares.
struct Event {
  EventKind kind = EventKind::kConnected;
  std::chrono::system_clock::time_point time;  // when it was received or sent
  uint32_t conn_id = 0;
#define VESK_SIM_FIELD(type, name, wire) type name{};
  VESK_SIM_EVENT_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
  size_t unacked = 0;           // kHeld, kCoalesced: the listener's unacknowledged indications
  uint32_t replaced_state = 0;  // kCoalesced: the held state that the new one replaced
};

// An indication sent and not yet acknowledged.
struct Indication {
  std::string service;
  uint32_t conn_id = 0;
  uint16_t transaction_id = 0;
  uint32_t state = 0;
  std::chrono::system_clock::time_point sent;
};

using EventHook = std::function<void(const Event&)>;

class NotifierService {
 public:
  // Opens the instance in the zarn runtime directory (ZARN_RUNTIME_DIR). On failure returns
  // null and writes the zarn error to *error_out when error_out is not null.
  static std::unique_ptr<NotifierService> open(uint32_t instance_id, int32_t* error_out);
  // The same without serving yet, so that states and policies can be set before any client
  // can connect; reopen() starts serving. Null only when the restart timer cannot start.
  static std::unique_ptr<NotifierService> create(uint32_t instance_id);
  // Closes the instance (every client sees the loss) and stops the restart timer.
  ~NotifierService();
  NotifierService(const NotifierService&) = delete;
  NotifierService& operator=(const NotifierService&) = delete;

  uint32_t instance_id() const;

  // Stores the state and announces it to every listener of the service, even when the state
  // does not change. After crash() it is only stored.
  void set_state(const std::string& service, uint32_t state);
  uint32_t state(const std::string& service) const;
  // false: register and query answers for this service leave the optional state out.
  void set_state_reported(const std::string& service, bool reported);
  void set_restart_policy(const std::string& service, RestartPolicy policy);
  RestartPolicy restart_policy(const std::string& service) const;
  // Time between the down and the up of an accepted restart; 500 ms unless set.
  void set_restart_delay(std::chrono::milliseconds delay);

  size_t listeners(const std::string& service) const;
  // Every (service, connection) pair that is registered, ordered by service then connection.
  std::vector<std::pair<std::string, uint32_t>> listener_list() const;
  // Waits until the service has exactly n listeners; false when the time-out passes first.
  bool wait_for_listeners(const std::string& service, size_t n,
                          std::chrono::milliseconds timeout) const;

  uint64_t indications_sent() const;
  uint64_t acks() const;        // acknowledgements that matched an indication
  uint64_t stray_acks() const;  // acknowledgements that matched none (repeated or unknown)
  // State changes held for listeners that did not keep up, not sent yet.
  size_t held() const;
  // Held changes replaced by a newer one of the same service: never sent, never to be
  // acknowledged.
  uint64_t coalesced() const;
  // Unacknowledged indications whose connection went away (closed, or cut by crash()), which
  // leave unacked() then, and held changes of a listener that deregistered or went.
  uint64_t abandoned() const;
  // Indications sent on connections that are still there and not yet acknowledged, oldest
  // first.
  std::vector<Indication> unacked() const;
  // Waits until at least n changes sent to listeners have settled: acknowledgements that
  // matched, and changes coalesced away (which can never be acknowledged). False when the
  // time-out passes first.
  bool wait_for_acks(uint64_t n, std::chrono::milliseconds timeout) const;

  // Called for every request, connection change and indication; see the threads note above.
  // An empty hook stops the calls.
  void set_event_hook(EventHook hook);
  // Returns once the hook has been called for every event that happened before this call,
  // whichever thread delivers them. Not from inside the hook.
  void flush_events() const;

  // Closes the instance at once, as a crash of the remote side would: every client sees the
  // loss and no listener is left. States, policies and the acknowledgement record stay.
  void crash();
  // Serves the instance: after create(), or again after crash() with the states kept. 0, or a
  // zarn error (ZARN_ERR_IN_USE when it is already served).
  int32_t reopen();
  bool serving() const;
  // Paused: no request, connection change or restart timer is taken up, and set_state() waits;
  // the threads that would do them wait until it is unpaused (or the service closes). Once
  // pause(true) returns, nothing is answered or announced. A remote side that must stay hung
  // whatever signals its process gets is paused as well as stopped.
  void pause(bool paused);

  struct Impl;

 private:
  explicit NotifierService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_sim

#endif  // VESK_SIM_NOTIFIER_SERVICE_H
