// SPDX-License-Identifier: Apache-2.0
// The notifier service core. One mutex guards everything the service keeps; requests are
// answered and indications sent while it is held, so that what a client receives follows the
// order of the service's own changes. zarn sends never wait for a client, so holding it
// across a send cannot stall the service. Events for the hook are queued under the mutex and
// delivered after it is released by whichever thread finds no delivery in progress.
#include "notifier_service.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "servreg_notif_v01.h"
#include "vesk_sync.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

static_assert(vesk_sim::kStateDown == SERVREG_NOTIF_STATE_DOWN_V01 &&
              vesk_sim::kStateUp == SERVREG_NOTIF_STATE_UP_V01 &&
              vesk_sim::kStateUninit == SERVREG_NOTIF_STATE_UNINIT_V01);
static_assert(vesk_sim::kResultRefused == SERVREG_NOTIF_RESULT_REFUSED_V01 &&
              vesk_sim::kErrorInvalid == SERVREG_NOTIF_ERROR_INVALID_HANDLE_V01 &&
              vesk_sim::kErrorDisabled == SERVREG_NOTIF_ERROR_DISABLED_V01);

namespace vesk_sim {
namespace {

using Clock = std::chrono::steady_clock;

using vesk_sync::CondVar;
using vesk_sync::Mutex;
using vesk_sync::MutexLock;

// A text field of a decoded record: the decoder always terminates it.
std::string text_of(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void copy_text(char* dst, size_t size, const std::string& src) {
  const size_t n = src.size() < size - 1 ? src.size() : size - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// Indications a listener may have unacknowledged; its further changes are held for it.
constexpr size_t kMaxUnackedPerConnection = 256;
constexpr size_t kMaxUnackedPerName = 65534;  // transaction ids are 16-bit and never 0

// A state change held for a listener until it acknowledges enough to take it.
struct Held {
  std::string service;
  uint32_t state = 0;
};

template <typename K>
size_t count_of(const std::map<K, size_t>& counts, const K& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

struct ServiceInfo {
  uint32_t state = kStateUninit;
  bool reported = true;
  RestartPolicy policy = RestartPolicy::kAccept;
};

// Every response record of this service starts with the common response.
static_assert(offsetof(servreg_notif_register_resp_v01, resp) == 0);
static_assert(offsetof(servreg_notif_query_state_resp_v01, resp) == 0);
static_assert(offsetof(servreg_notif_state_ack_resp_v01, resp) == 0);
static_assert(offsetof(servreg_notif_restart_pd_resp_v01, resp) == 0);

}  // namespace

struct NotifierService::Impl {
  explicit Impl(uint32_t instance) : instance_id(instance) {}

  const uint32_t instance_id;
  std::thread timer_thread;

  mutable Mutex mu;
  mutable CondVar changed;  // listeners or acknowledgements changed
  mutable CondVar handed;   // events were given to the hook
  CondVar timer_cv;         // a restart timer was added, or stop
  zarn_service* service VESK_GUARDED_BY(mu) = nullptr;
  std::map<std::string, ServiceInfo> services VESK_GUARDED_BY(mu);
  std::map<std::string, std::set<uint32_t>> listening VESK_GUARDED_BY(mu);
  // Unacknowledged indications by sending order, and the index that acknowledgements use.
  std::map<uint64_t, Indication> outstanding VESK_GUARDED_BY(mu);
  std::map<std::pair<std::string, uint16_t>, uint64_t> by_txn VESK_GUARDED_BY(mu);
  std::map<uint32_t, size_t> unacked_by_conn VESK_GUARDED_BY(mu);
  std::map<std::string, size_t> unacked_by_name VESK_GUARDED_BY(mu);
  // The changes held for each listener that does not keep up, oldest first, at most one per
  // service name.
  std::map<uint32_t, std::deque<Held>> held VESK_GUARDED_BY(mu);
  uint64_t coalesced_count VESK_GUARDED_BY(mu) = 0;
  uint64_t abandoned_count VESK_GUARDED_BY(mu) = 0;
  uint64_t next_seq VESK_GUARDED_BY(mu) = 0;
  uint16_t next_txn VESK_GUARDED_BY(mu) = 0;
  uint64_t sent VESK_GUARDED_BY(mu) = 0;
  uint64_t acked VESK_GUARDED_BY(mu) = 0;
  uint64_t stray VESK_GUARDED_BY(mu) = 0;
  std::chrono::milliseconds restart_delay VESK_GUARDED_BY(mu){500};
  std::multimap<Clock::time_point, std::pair<std::string, uint32_t>> timers VESK_GUARDED_BY(mu);
  bool stopping VESK_GUARDED_BY(mu) = false;
  bool paused VESK_GUARDED_BY(mu) = false;
  CondVar unpaused;
  std::shared_ptr<const EventHook> hook VESK_GUARDED_BY(mu);
  std::deque<Event> events VESK_GUARDED_BY(mu);
  bool delivering VESK_GUARDED_BY(mu) = false;
  uint64_t queued_total VESK_GUARDED_BY(mu) = 0;  // events ever queued for the hook
  uint64_t handed_total VESK_GUARDED_BY(mu) = 0;  // and those given to it (or dropped with it)

  static void on_request(zarn_service* s, uint32_t conn_id, uint16_t txn_id, uint32_t msg_id,
                         int32_t decode_status, const void* record, uint32_t record_len,
                         void* data) noexcept;
  static void on_connection(zarn_service* s, uint32_t conn_id, int connected, void* data) noexcept;

  void push(Event&& e) VESK_REQUIRES(mu) {
    if (hook == nullptr) return;
    events.push_back(std::move(e));
    ++queued_total;
  }
  void deliver() VESK_EXCLUDES(mu);

  void set_state(const std::string& name, uint32_t state) VESK_EXCLUDES(mu);
  void settle(std::map<uint64_t, Indication>::iterator it) VESK_REQUIRES(mu);
  void forget_connection(uint32_t conn_id) VESK_REQUIRES(mu);
  void announce(const std::string& name, uint32_t state) VESK_REQUIRES(mu);
  int32_t send_indication(uint32_t conn_id, const std::string& name, uint32_t state)
      VESK_REQUIRES(mu);
  void hold(uint32_t conn_id, const std::string& name, uint32_t state) VESK_REQUIRES(mu);
  void flush(uint32_t conn_id) VESK_REQUIRES(mu);
  void drop_held(uint32_t conn_id, const std::string* name) VESK_REQUIRES(mu);
  uint16_t fresh_txn(const std::string& name) VESK_REQUIRES(mu);
  void answer_state(EventKind kind, uint32_t conn_id, uint16_t txn_id, uint32_t msg_id,
                    const std::string& name) VESK_REQUIRES(mu);
  void answer_result(Event&& e, uint16_t txn_id, uint32_t result, uint32_t error) VESK_REQUIRES(mu);
  void refuse(Event&& e, uint16_t txn_id, std::string why) VESK_REQUIRES(mu) {
    e.kind = EventKind::kMalformed;
    e.detail = std::move(why);
    answer_result(std::move(e), txn_id, kResultRefused, kErrorMalformed);
  }
  void request(uint32_t conn_id, uint16_t txn_id, uint32_t msg_id, int32_t decode_status,
               const void* record, uint32_t record_len) VESK_REQUIRES(mu);
  void timer_main() VESK_EXCLUDES(mu);
  zarn_service* take_service() VESK_EXCLUDES(mu);
  // Every answer and announcement is made under mu, after this.
  void wait_unpaused() VESK_REQUIRES(mu) {
    while (paused) unpaused.wait(mu);
  }
  void unpause() VESK_REQUIRES(mu) {
    paused = false;
    unpaused.notify_all();
  }
};

const char* event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::kConnected:
      return "connected";
    case EventKind::kDisconnected:
      return "disconnected";
    case EventKind::kRegister:
      return "register";
    case EventKind::kDeregister:
      return "deregister";
    case EventKind::kQueryState:
      return "query";
    case EventKind::kAck:
      return "ack";
    case EventKind::kRestart:
      return "restart";
    case EventKind::kMalformed:
      return "malformed";
    case EventKind::kIndication:
      return "indication";
    case EventKind::kHeld:
      return "held";
    case EventKind::kCoalesced:
      return "coalesced";
  }
  return "unknown";
}

std::string state_name(uint32_t state) {
  switch (state) {
    case kStateUp:
      return "UP";
    case kStateDown:
      return "DOWN";
    case kStateUninit:
      return "UNINIT";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%08x", static_cast<unsigned>(state));
      return buf;
    }
  }
}

void NotifierService::Impl::deliver() {
  {
    MutexLock lock(mu);
    if (delivering) return;  // that thread delivers our events too
    delivering = true;
  }
  for (bool handed_one = false;; handed_one = true) {
    Event e;
    std::shared_ptr<const EventHook> h;
    {
      MutexLock lock(mu);
      if (handed_one) {
        ++handed_total;
        handed.notify_all();
      }
      if (events.empty()) {
        delivering = false;
        return;
      }
      e = std::move(events.front());
      events.pop_front();
      h = hook;
    }
    if (h != nullptr && *h) (*h)(e);
  }
}

uint16_t NotifierService::Impl::fresh_txn(const std::string& name) {
  // Skips 0 and any id still waiting for its acknowledgement under the same name; announce()
  // keeps fewer than 65535 of those, so there is always one.
  for (;;) {
    ++next_txn;
    if (next_txn == 0) continue;
    if (by_txn.count({name, next_txn}) == 0) return next_txn;
  }
}

void NotifierService::Impl::announce(const std::string& name, uint32_t state) {
  if (service == nullptr) return;
  const auto it = listening.find(name);
  if (it == listening.end()) return;
  for (const uint32_t conn_id : it->second) {
    // Behind changes already held, or past what the listener may leave unacknowledged, the
    // change waits for the listener to catch up.
    if (held.count(conn_id) != 0 ||
        count_of(unacked_by_conn, conn_id) >= kMaxUnackedPerConnection ||
        count_of(unacked_by_name, name) >= kMaxUnackedPerName ||
        send_indication(conn_id, name, state) == ZARN_ERR_BUSY) {
      hold(conn_id, name, state);
    }
  }
}

// Sends one state change to one listener, with a transaction id of its own, and reports it.
// A change that the connection's queue cannot take (ZARN_ERR_BUSY) is not reported: the
// caller holds it.
int32_t NotifierService::Impl::send_indication(uint32_t conn_id, const std::string& name,
                                               uint32_t state) {
  servreg_notif_state_change_ind_v01 ind;
  std::memset(&ind, 0, sizeof(ind));
  ind.curr_state = state;
  copy_text(ind.service_name, sizeof(ind.service_name), name);
  ind.transaction_id = fresh_txn(name);
  const auto when = std::chrono::system_clock::now();  // taken before the client can see it
  const int32_t rc = zarn_service_send_ind(service, conn_id, SERVREG_NOTIF_STATE_CHANGE_IND_V01,
                                           &ind, sizeof(ind));
  if (rc == ZARN_ERR_BUSY) return rc;
  Event e;
  e.kind = EventKind::kIndication;
  e.time = when;
  e.conn_id = conn_id;
  e.msg_id = SERVREG_NOTIF_STATE_CHANGE_IND_V01;
  e.service = name;
  e.state = state;
  e.state_valid = true;
  e.transaction_id = ind.transaction_id;
  e.status = rc;
  if (rc == ZARN_NO_ERR) {
    ++sent;
    const uint64_t seq = next_seq++;
    outstanding[seq] = Indication{name, conn_id, ind.transaction_id, state, e.time};
    by_txn[{name, ind.transaction_id}] = seq;
    ++unacked_by_conn[conn_id];
    ++unacked_by_name[name];
  }
  push(std::move(e));
  return rc;
}

// Holds a change for a listener that has not caught up. A change of the same service still
// held for it is replaced (latest wins): it will never be sent, so it counts as settled.
void NotifierService::Impl::hold(uint32_t conn_id, const std::string& name, uint32_t state) {
  Event e;
  e.kind = EventKind::kHeld;
  e.time = std::chrono::system_clock::now();
  e.conn_id = conn_id;
  e.msg_id = SERVREG_NOTIF_STATE_CHANGE_IND_V01;
  e.service = name;
  e.state = state;
  e.state_valid = true;
  e.unacked = count_of(unacked_by_conn, conn_id);
  std::deque<Held>& queue = held[conn_id];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->service != name) continue;
    e.kind = EventKind::kCoalesced;
    e.replaced_state = it->state;
    queue.erase(it);
    ++coalesced_count;
    changed.notify_all();
    break;
  }
  queue.push_back(Held{name, state});
  push(std::move(e));
}

// Sends what is held for a listener, oldest first, as far as it has room.
void NotifierService::Impl::flush(uint32_t conn_id) {
  const auto it = held.find(conn_id);
  if (it == held.end()) return;
  std::deque<Held>& queue = it->second;
  while (!queue.empty() && count_of(unacked_by_conn, conn_id) < kMaxUnackedPerConnection &&
         count_of(unacked_by_name, queue.front().service) < kMaxUnackedPerName) {
    // A change that could not be sent for good (the connection has gone, and its departure is
    // on its way) leaves the queue all the same.
    if (send_indication(conn_id, queue.front().service, queue.front().state) == ZARN_ERR_BUSY) {
      break;
    }
    queue.pop_front();
  }
  if (queue.empty()) held.erase(it);
}

// Forgets the changes held for a listener (of one service, or of all): it no longer listens.
void NotifierService::Impl::drop_held(uint32_t conn_id, const std::string* name) {
  const auto it = held.find(conn_id);
  if (it == held.end()) return;
  std::deque<Held>& queue = it->second;
  for (auto h = queue.begin(); h != queue.end();) {
    if (name != nullptr && h->service != *name) {
      ++h;
      continue;
    }
    ++abandoned_count;
    h = queue.erase(h);
  }
  if (queue.empty()) held.erase(it);
}

// Takes an indication out of the unacknowledged ones.
void NotifierService::Impl::settle(std::map<uint64_t, Indication>::iterator it) {
  const Indication& ind = it->second;
  by_txn.erase({ind.service, ind.transaction_id});
  const auto conn = unacked_by_conn.find(ind.conn_id);
  if (conn != unacked_by_conn.end() && --conn->second == 0) unacked_by_conn.erase(conn);
  const auto name = unacked_by_name.find(ind.service);
  if (name != unacked_by_name.end() && --name->second == 0) unacked_by_name.erase(name);
  outstanding.erase(it);
}

// A connection has gone: it leaves no listener, and its indications can no longer be
// acknowledged.
void NotifierService::Impl::forget_connection(uint32_t conn_id) {
  drop_held(conn_id, nullptr);
  for (auto it = listening.begin(); it != listening.end();) {
    it->second.erase(conn_id);
    it = it->second.empty() ? listening.erase(it) : std::next(it);
  }
  for (auto it = outstanding.begin(); it != outstanding.end();) {
    const auto next = std::next(it);
    if (it->second.conn_id == conn_id) {
      ++abandoned_count;
      settle(it);
    }
    it = next;
  }
  changed.notify_all();
}

void NotifierService::Impl::set_state(const std::string& name, uint32_t state) {
  {
    MutexLock lock(mu);
    wait_unpaused();
    services[name].state = state;
    announce(name, state);
  }
  deliver();
}

void NotifierService::Impl::answer_state(EventKind kind, uint32_t conn_id, uint16_t txn_id,
                                         uint32_t msg_id, const std::string& name) {
  // The register and query-state answers share one layout.
  static_assert(sizeof(servreg_notif_register_resp_v01) ==
                sizeof(servreg_notif_query_state_resp_v01));
  servreg_notif_register_resp_v01 resp;
  std::memset(&resp, 0, sizeof(resp));
  const auto it = services.find(name);
  const ServiceInfo info = it == services.end() ? ServiceInfo{} : it->second;
  if (info.reported) {
    resp.curr_state_valid = 1;
    resp.curr_state = info.state;
  }
  Event e;
  e.kind = kind;
  e.time = std::chrono::system_clock::now();
  e.conn_id = conn_id;
  e.msg_id = msg_id;
  e.service = name;
  e.state = info.state;
  e.state_valid = info.reported;
  e.status = zarn_service_send_resp(service, conn_id, txn_id, msg_id, &resp, sizeof(resp));
  push(std::move(e));
}

void NotifierService::Impl::answer_result(Event&& e, uint16_t txn_id, uint32_t result,
                                          uint32_t error) {
  // The common response leads every response record, so a buffer that holds the largest
  // record answers any message; the rest of it stays zero (an optional state left out).
  const zarn_idl_msg_table_entry* msg = nullptr;
  alignas(8) uint8_t record[sizeof(servreg_notif_register_resp_v01)] = {};
  e.result = result;
  e.error = error;
  if (zarn_codec_find(&servreg_notif_zarn_idl_service_object_v01, ZARN_KIND_RESPONSE, e.msg_id,
                      nullptr, &msg) != ZARN_NO_ERR ||
      msg->record_size > sizeof(record)) {
    e.status = ZARN_ERR_UNKNOWN_MSG;
  } else {
    const zarn_common_resp_v01 resp{result, error};
    std::memcpy(record, &resp, sizeof(resp));
    e.status =
        zarn_service_send_resp(service, e.conn_id, txn_id, e.msg_id, record, msg->record_size);
  }
  push(std::move(e));
}

void NotifierService::Impl::request(uint32_t conn_id, uint16_t txn_id, uint32_t msg_id,
                                    int32_t decode_status, const void* record,
                                    uint32_t record_len) {
  Event e;
  e.time = std::chrono::system_clock::now();
  e.conn_id = conn_id;
  e.msg_id = msg_id;
  if (decode_status != 0) {
    e.status = decode_status;
    return refuse(std::move(e), txn_id, "does not decode (" + std::to_string(decode_status) + ")");
  }
  switch (msg_id) {
    case SERVREG_NOTIF_REGISTER_MSG_V01: {
      if (record_len != sizeof(servreg_notif_register_req_v01)) break;
      const auto* req = static_cast<const servreg_notif_register_req_v01*>(record);
      const std::string name = text_of(req->service_name, sizeof(req->service_name));
      e.service = name;
      if (name.empty()) return refuse(std::move(e), txn_id, "no service name");
      if (req->enable > 1) {
        return refuse(std::move(e), txn_id, "enable " + std::to_string(req->enable));
      }
      if (req->enable == 1) {
        listening[name].insert(conn_id);
      } else {
        const auto it = listening.find(name);
        if (it != listening.end()) {
          it->second.erase(conn_id);
          if (it->second.empty()) listening.erase(it);
        }
        drop_held(conn_id, &name);
      }
      changed.notify_all();
      answer_state(req->enable == 1 ? EventKind::kRegister : EventKind::kDeregister, conn_id,
                   txn_id, msg_id, name);
      return;
    }
    case SERVREG_NOTIF_QUERY_STATE_MSG_V01: {
      if (record_len != sizeof(servreg_notif_query_state_req_v01)) break;
      const auto* req = static_cast<const servreg_notif_query_state_req_v01*>(record);
      const std::string name = text_of(req->service_name, sizeof(req->service_name));
      e.service = name;
      if (name.empty()) return refuse(std::move(e), txn_id, "no service name");
      answer_state(EventKind::kQueryState, conn_id, txn_id, msg_id, name);
      return;
    }
    case SERVREG_NOTIF_STATE_ACK_MSG_V01: {
      if (record_len != sizeof(servreg_notif_state_ack_req_v01)) break;
      const auto* req = static_cast<const servreg_notif_state_ack_req_v01*>(record);
      e.kind = EventKind::kAck;
      e.service = text_of(req->service_name, sizeof(req->service_name));
      e.transaction_id = req->transaction_id;
      const auto it = by_txn.find({e.service, e.transaction_id});
      const auto ind = it == by_txn.end() ? outstanding.end() : outstanding.find(it->second);
      uint32_t owner = 0;
      bool name_was_full = false;
      if (ind != outstanding.end()) {
        e.state = ind->second.state;
        e.state_valid = true;
        owner = ind->second.conn_id;
        name_was_full = count_of(unacked_by_name, e.service) >= kMaxUnackedPerName;
        settle(ind);
        e.matched = true;
        ++acked;
      } else {
        ++stray;
      }
      changed.notify_all();
      answer_result(std::move(e), txn_id, 0, 0);
      // The acknowledgement makes room for what is held for that listener (and, when the
      // service name had run out of transaction ids, for every listener).
      if (owner != 0) flush(owner);
      if (name_was_full) {
        std::vector<uint32_t> waiting;
        for (const auto& entry : held) waiting.push_back(entry.first);
        for (const uint32_t conn : waiting) flush(conn);
      }
      return;
    }
    case SERVREG_NOTIF_RESTART_PD_MSG_V01: {
      if (record_len != sizeof(servreg_notif_restart_pd_req_v01)) break;
      const auto* req = static_cast<const servreg_notif_restart_pd_req_v01*>(record);
      const std::string name = text_of(req->service_name, sizeof(req->service_name));
      e.service = name;
      if (name.empty()) return refuse(std::move(e), txn_id, "no service name");
      e.kind = EventKind::kRestart;
      const auto it = services.find(name);
      const RestartPolicy policy =
          it == services.end() ? RestartPolicy::kAccept : it->second.policy;
      if (policy == RestartPolicy::kRefuseDisabled) {
        answer_result(std::move(e), txn_id, kResultRefused, kErrorDisabled);
        return;
      }
      if (policy == RestartPolicy::kRefuseInvalid) {
        answer_result(std::move(e), txn_id, kResultRefused, kErrorInvalid);
        return;
      }
      answer_result(std::move(e), txn_id, 0, 0);
      services[name].state = kStateDown;
      announce(name, kStateDown);
      timers.emplace(Clock::now() + restart_delay, std::make_pair(name, kStateUp));
      timer_cv.notify_all();
      return;
    }
    default:
      break;
  }
  refuse(std::move(e), txn_id, "not a request of this service");
}

void NotifierService::Impl::on_request(zarn_service* s, uint32_t conn_id, uint16_t txn_id,
                                       uint32_t msg_id, int32_t decode_status, const void* record,
                                       uint32_t record_len, void* data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  {
    MutexLock lock(impl->mu);
    impl->wait_unpaused();
    if (s != impl->service) return;  // an instance closed by crash() while this was on its way
    impl->request(conn_id, txn_id, msg_id, decode_status, record, record_len);
  }
  impl->deliver();
}

void NotifierService::Impl::on_connection(zarn_service* s, uint32_t conn_id, int connected,
                                          void* data) noexcept {
  auto* impl = static_cast<Impl*>(data);
  {
    MutexLock lock(impl->mu);
    impl->wait_unpaused();
    if (s != impl->service) return;
    if (connected == 0) impl->forget_connection(conn_id);
    Event e;
    e.kind = connected != 0 ? EventKind::kConnected : EventKind::kDisconnected;
    e.time = std::chrono::system_clock::now();
    e.conn_id = conn_id;
    impl->push(std::move(e));
  }
  impl->deliver();
}

void NotifierService::Impl::timer_main() {
  for (;;) {
    std::pair<std::string, uint32_t> due;
    {
      MutexLock lock(mu);
      for (;;) {
        if (stopping) return;
        if (timers.empty()) {
          timer_cv.wait(mu);
          continue;
        }
        const auto first = timers.begin();
        if (first->first <= Clock::now()) {
          due = std::move(first->second);
          timers.erase(first);
          break;
        }
        timer_cv.wait_until(mu, first->first);
      }
    }
    set_state(due.first, due.second);
  }
}

zarn_service* NotifierService::Impl::take_service() {
  MutexLock lock(mu);
  zarn_service* s = service;
  service = nullptr;
  unpause();  // the closing waits for the service's thread
  // Connection ids start again at 1 in the next instance, so nothing may refer to these.
  while (!outstanding.empty()) forget_connection(outstanding.begin()->second.conn_id);
  while (!held.empty()) drop_held(held.begin()->first, nullptr);
  listening.clear();
  changed.notify_all();
  return s;
}

std::unique_ptr<NotifierService> NotifierService::create(uint32_t instance_id) {
  auto impl = std::make_unique<Impl>(instance_id);
  Impl* raw = impl.get();
  try {
    raw->timer_thread = std::thread([raw] { raw->timer_main(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<NotifierService>(new NotifierService(std::move(impl)));
}

std::unique_ptr<NotifierService> NotifierService::open(uint32_t instance_id, int32_t* error_out) {
  std::unique_ptr<NotifierService> svc = create(instance_id);
  const int32_t rc = svc == nullptr ? ZARN_ERR_NO_MEMORY : svc->reopen();
  if (rc != ZARN_NO_ERR) {
    if (error_out != nullptr) *error_out = rc;
    return nullptr;
  }
  return svc;
}

NotifierService::NotifierService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotifierService::~NotifierService() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->timer_cv.notify_all();
    impl_->unpause();  // so that the threads it waits for can end
  }
  if (impl_->timer_thread.joinable()) impl_->timer_thread.join();
  zarn_service* s = impl_->take_service();
  if (s != nullptr) (void)zarn_service_close(s);
}

uint32_t NotifierService::instance_id() const { return impl_->instance_id; }

void NotifierService::set_state(const std::string& service, uint32_t state) {
  impl_->set_state(service, state);
}

uint32_t NotifierService::state(const std::string& service) const {
  MutexLock lock(impl_->mu);
  const auto it = impl_->services.find(service);
  return it == impl_->services.end() ? kStateUninit : it->second.state;
}

void NotifierService::set_state_reported(const std::string& service, bool reported) {
  MutexLock lock(impl_->mu);
  impl_->services[service].reported = reported;
}

void NotifierService::set_restart_policy(const std::string& service, RestartPolicy policy) {
  MutexLock lock(impl_->mu);
  impl_->services[service].policy = policy;
}

RestartPolicy NotifierService::restart_policy(const std::string& service) const {
  MutexLock lock(impl_->mu);
  const auto it = impl_->services.find(service);
  return it == impl_->services.end() ? RestartPolicy::kAccept : it->second.policy;
}

void NotifierService::set_restart_delay(std::chrono::milliseconds delay) {
  MutexLock lock(impl_->mu);
  impl_->restart_delay = delay;
}

size_t NotifierService::listeners(const std::string& service) const {
  MutexLock lock(impl_->mu);
  const auto it = impl_->listening.find(service);
  return it == impl_->listening.end() ? 0 : it->second.size();
}

std::vector<std::pair<std::string, uint32_t>> NotifierService::listener_list() const {
  MutexLock lock(impl_->mu);
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [name, conns] : impl_->listening) {
    for (const uint32_t conn : conns) out.emplace_back(name, conn);
  }
  return out;
}

bool NotifierService::wait_for_listeners(const std::string& service, size_t n,
                                         std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(impl_->mu);
  for (;;) {
    const auto it = impl_->listening.find(service);
    const size_t have = it == impl_->listening.end() ? 0 : it->second.size();
    if (have == n) return true;
    if (Clock::now() >= deadline) return false;
    impl_->changed.wait_until(impl_->mu, deadline);
  }
}

uint64_t NotifierService::indications_sent() const {
  MutexLock lock(impl_->mu);
  return impl_->sent;
}

uint64_t NotifierService::acks() const {
  MutexLock lock(impl_->mu);
  return impl_->acked;
}

uint64_t NotifierService::stray_acks() const {
  MutexLock lock(impl_->mu);
  return impl_->stray;
}

size_t NotifierService::held() const {
  MutexLock lock(impl_->mu);
  size_t n = 0;
  for (const auto& entry : impl_->held) n += entry.second.size();
  return n;
}

uint64_t NotifierService::coalesced() const {
  MutexLock lock(impl_->mu);
  return impl_->coalesced_count;
}

uint64_t NotifierService::abandoned() const {
  MutexLock lock(impl_->mu);
  return impl_->abandoned_count;
}

std::vector<Indication> NotifierService::unacked() const {
  MutexLock lock(impl_->mu);
  std::vector<Indication> out;
  out.reserve(impl_->outstanding.size());
  for (const auto& entry : impl_->outstanding) out.push_back(entry.second);
  return out;
}

bool NotifierService::wait_for_acks(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(impl_->mu);
  for (;;) {
    if (impl_->acked + impl_->coalesced_count >= n) return true;
    if (Clock::now() >= deadline) return false;
    impl_->changed.wait_until(impl_->mu, deadline);
  }
}

void NotifierService::set_event_hook(EventHook hook) {
  std::shared_ptr<const EventHook> h;
  if (hook) h = std::make_shared<const EventHook>(std::move(hook));
  MutexLock lock(impl_->mu);
  impl_->hook = std::move(h);
  if (impl_->hook == nullptr) {
    impl_->handed_total += impl_->events.size();
    impl_->events.clear();
    impl_->handed.notify_all();
  }
}

void NotifierService::flush_events() const {
  MutexLock lock(impl_->mu);
  const uint64_t target = impl_->queued_total;
  while (impl_->handed_total < target) impl_->handed.wait(impl_->mu);
}

void NotifierService::crash() {
  zarn_service* s = impl_->take_service();
  if (s != nullptr) (void)zarn_service_close(s);
}

int32_t NotifierService::reopen() {
  // The lock is held across the open so that the first callbacks of the new instance, which
  // may come before zarn_service_open returns, find it installed.
  MutexLock lock(impl_->mu);
  if (impl_->service != nullptr) return ZARN_ERR_IN_USE;
  zarn_service* s = nullptr;
  const int32_t rc =
      zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, impl_->instance_id,
                        Impl::on_request, Impl::on_connection, impl_.get(), &s);
  if (rc == ZARN_NO_ERR) impl_->service = s;
  return rc;
}

void NotifierService::pause(bool paused) {
  MutexLock lock(impl_->mu);
  if (paused) {
    impl_->paused = true;
  } else {
    impl_->unpause();
  }
}

bool NotifierService::serving() const {
  MutexLock lock(impl_->mu);
  return impl_->service != nullptr;
}

}  // namespace vesk_sim
