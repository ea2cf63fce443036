// SPDX-License-Identifier: Apache-2.0
#include "fake_zarn.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "zarn/zarn_codec.h"

namespace fake {
namespace {

// Implements the client library's C functions on top of one shared, mutex-guarded state. Tests
// queue results there; a connect or send takes the front entry of its queue, or succeeds with 0
// when the queue is empty. The exported functions record a call after its effects are in place, so
// a test woken by wait_for can rely on them. Callbacks and hooks run with the mutex released,
// because they may call back into these functions.
struct SyncAnswer {
  int32_t rc;
  std::vector<uint8_t> record;
};

// The mutex guards all the other members. The clients are owned here and outlive a reset, as does
// next_id, so pointers held by tests or handles stay valid and ids are not reused.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::deque<int32_t> init_results;
  std::deque<SyncAnswer> sync_answers;
  std::deque<int32_t> async_results;
  std::vector<std::unique_ptr<Client>> clients;
  bool init_held = false;
  std::function<void(const Call&)> sync_hook;
  int next_id = 1;
};

State& state() {
  static State* s = new State();  // outlives every thread of the test program
  return *s;
}

// Takes the mutex itself, so a caller must not hold it: std::mutex is not recursive and the thread
// would block itself. The notification wakes wait_for, which then counts again.
void record(Call call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.calls.push_back(std::move(call));
  s.cv.notify_all();
}

}  // namespace

Zarn& Zarn::get() {
  static Zarn z;
  return z;
}

// Also lifts a hold on connects. The notification wakes a connect blocked in it, which then finds
// an empty queue and succeeds unless a new result is scripted first.
void Zarn::reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.calls.clear();
  s.init_results.clear();
  s.sync_answers.clear();
  s.async_results.clear();
  s.init_held = false;
  s.sync_hook = nullptr;
  s.cv.notify_all();
}

// Replaces the previous hook, and a null function removes it. A send copies the hook before
// running it, so one already under way on another thread may still run the old hook.
void Zarn::on_sync(std::function<void(const Call&)> hook) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().sync_hook = std::move(hook);
}

void Zarn::script_init(int32_t rc) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().init_results.push_back(rc);
}

// Queues the answer for one send. The bytes are copied, so the caller's record may go out of scope
// at once; with a null record the send leaves the response buffer alone.
void Zarn::script_sync(int32_t rc, const void* rec, uint32_t len) {
  SyncAnswer a{rc, {}};
  if (rec != nullptr) {
    const auto* p = static_cast<const uint8_t*>(rec);
    a.record.assign(p, p + len);
  }
  std::lock_guard<std::mutex> lock(state().mu);
  state().sync_answers.push_back(std::move(a));
}

void Zarn::script_async(int32_t rc) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().async_results.push_back(rc);
}

void Zarn::hold_init() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().init_held = true;
}

// A connect takes its result only after the wait, so a result scripted while it was blocked still
// applies to it.
void Zarn::open_init() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().init_held = false;
  state().cv.notify_all();
}

std::vector<Call> Zarn::calls() const {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().calls;
}

std::vector<Call> Zarn::calls(Op op) const {
  std::vector<Call> out;
  // Moves out of the private snapshot that calls() returned, not out of the shared list. The lock
  // is taken inside calls(), so this method must not take it too.
  for (Call& c : calls()) {
    if (c.op == op) out.push_back(std::move(c));
  }
  return out;
}

int Zarn::count(Op op) const { return static_cast<int>(calls(op).size()); }

std::vector<uint32_t> Zarn::sync_ids() const {
  std::vector<uint32_t> ids;
  for (const Call& c : calls(Op::kSync)) ids.push_back(c.msg_id);
  return ids;
}

// Gives the latest successful connect, even one from before a reset, or null when there has been
// none.
Client* Zarn::last_client() const {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().clients.empty() ? nullptr : state().clients.back().get();
}

// Counts calls since the last reset, including those made before the wait began, so n is a total
// and not a number of further calls. With two sends already recorded, waiting for 2 returns at
// once. The wait gives up after 30 seconds.
bool Zarn::wait_for(Op op, int n) const {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  return s.cv.wait_for(lock, std::chrono::seconds(30), [&] {
    int k = 0;
    for (const Call& c : s.calls) k += c.op == op ? 1 : 0;
    return k >= n;
  });
}

// The bytes are encoded as a state change whatever msg_id says, so a test can deliver a
// well-formed body under a different id. An encoding failure ends the test program.
void Zarn::indicate(Client* c, const servreg_notif_state_change_ind_v01& rec, uint32_t msg_id) {
  uint8_t wire[128];
  uint32_t len = 0;
  const int32_t rc =
      zarn_encode(&servreg_notif_zarn_idl_service_object_v01, ZARN_KIND_INDICATION,
                  SERVREG_NOTIF_STATE_CHANGE_IND_V01, &rec, sizeof(rec), wire, sizeof(wire), &len);
  if (rc != 0) std::abort();
  indicate_raw(c, msg_id, wire, len);
}

namespace {
// The client whose callback runs on this thread, as the framework's reader thread of that
// client would run it: a release of that client here is refused, as the strict framework does.
thread_local const Client* tl_callback_client = nullptr;

class InClientCallback {
 public:
  explicit InClientCallback(const Client* c) : outer_(tl_callback_client) {
    tl_callback_client = c;
  }
  ~InClientCallback() { tl_callback_client = outer_; }

 private:
  const Client* outer_;
};
}  // namespace

void Zarn::indicate_raw(Client* c, uint32_t msg_id, const void* bytes, uint32_t len) {
  InClientCallback in_cb(c);
  c->ind_cb(reinterpret_cast<zarn_client_type>(c), msg_id, bytes, len, c->ind_data);
}

void Zarn::lose(Client* c, int32_t error) {
  zarn_client_error_cb cb;
  void* data;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    cb = c->err_cb;
    data = c->err_data;
  }
  InClientCallback in_cb(c);
  if (cb != nullptr) cb(reinterpret_cast<zarn_client_type>(c), error, data);
}

servreg_notif_state_change_ind_v01 state_change(uint32_t s, const char* name, uint16_t txn) {
  servreg_notif_state_change_ind_v01 rec;
  std::memset(&rec, 0, sizeof(rec));
  rec.curr_state = s;
  // Copies at most one byte less than the field holds; the zeroed last byte keeps a longer name
  // terminated, though cut short.
  std::strncpy(rec.service_name, name, sizeof(rec.service_name) - 1);
  rec.transaction_id = txn;
  return rec;
}

// The response part stays zero, so this is result 0 together with a state marked as present.
servreg_notif_register_resp_v01 state_answer(uint32_t s) {
  servreg_notif_register_resp_v01 r;
  std::memset(&r, 0, sizeof(r));
  r.curr_state_valid = 1;
  r.curr_state = s;
  return r;
}

// Leaves curr_state_valid at 0, so even a result of 0 reports no state.
servreg_notif_register_resp_v01 stateless_answer(uint32_t result) {
  servreg_notif_register_resp_v01 r;
  std::memset(&r, 0, sizeof(r));
  r.resp.result = result;
  return r;
}

}  // namespace fake

using fake::Call;
using fake::Client;
using fake::Op;
using fake::state;

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int32_t zarn_client_init_instance(zarn_idl_service_object* /*service*/,
                                              uint32_t instance_id, zarn_client_ind_cb ind_cb,
                                              void* ind_cb_data, zarn_client_os_params*,
                                              uint32_t timeout_ms,
                                              zarn_client_type* client_out) noexcept {
  auto& s = state();
  int32_t rc = 0;
  Client* c = nullptr;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    // Waits before touching the queue; the wait releases the mutex, so tests can go on scripting
    // and reading meanwhile.
    s.cv.wait(lock, [&] { return !s.init_held; });
    if (!s.init_results.empty()) {
      rc = s.init_results.front();
      s.init_results.pop_front();
    }
    // On failure client_out is not written and the recorded client stays null.
    if (rc == 0) {
      auto owned = std::make_unique<Client>();
      owned->id = s.next_id++;
      owned->instance = instance_id;
      owned->ind_cb = ind_cb;
      owned->ind_data = ind_cb_data;
      c = owned.get();
      s.clients.push_back(std::move(owned));
      *client_out = reinterpret_cast<zarn_client_type>(c);
    }
  }
  Call call;
  call.op = Op::kInit;
  call.client = c;
  call.timeout_ms = timeout_ms;
  call.data = ind_cb_data;
  call.fn = reinterpret_cast<const void*>(ind_cb);
  call.result = rc;
  fake::record(std::move(call));
  return rc;
}

FAKE_EXPORT int32_t zarn_client_register_error_cb(zarn_client_type client, zarn_client_error_cb cb,
                                                  void* data) noexcept {
  auto* c = reinterpret_cast<Client*>(client);
  {
    std::lock_guard<std::mutex> lock(state().mu);
    c->err_cb = cb;
    c->err_data = data;
  }
  Call call;
  call.op = Op::kErrorCb;
  call.client = c;
  call.data = data;
  call.fn = reinterpret_cast<const void*>(cb);
  fake::record(std::move(call));
  return 0;
}

// Takes one scripted answer, runs the hook, fills the response and records the call, in that
// order.
FAKE_EXPORT int32_t zarn_client_send_msg_sync(zarn_client_type client, uint32_t msg_id,
                                              void* request, uint32_t request_len, void* response,
                                              uint32_t response_len, uint32_t timeout_ms) noexcept {
  fake::SyncAnswer a{0, {}};
  std::function<void(const Call&)> hook;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    hook = state().sync_hook;
    if (!state().sync_answers.empty()) {
      a = std::move(state().sync_answers.front());
      state().sync_answers.pop_front();
    }
  }
  Call call;
  call.op = Op::kSync;
  call.client = reinterpret_cast<Client*>(client);
  call.msg_id = msg_id;
  const auto* p = static_cast<const uint8_t*>(request);
  call.request.assign(p, p + request_len);
  call.response_len = response_len;
  call.timeout_ms = timeout_ms;
  call.result = a.rc;
  // The response is not yet filled and this send is not yet recorded. Calls made by the hook
  // therefore come before it in the list: a decode triggered by an indication precedes its kSync
  // entry.
  if (hook) hook(call);
  if (a.rc == 0 && !a.record.empty()) {
    // The smaller size wins: an 8-byte record fills an 8-byte response, a longer one is cut to
    // response_len, and a shorter one leaves the remaining bytes as they were.
    std::memcpy(response, a.record.data(), std::min<size_t>(a.record.size(), response_len));
  }
  fake::record(std::move(call));
  return a.rc;
}

FAKE_EXPORT int32_t zarn_client_send_msg_async(zarn_client_type client, uint32_t msg_id,
                                               void* request, uint32_t request_len, void* response,
                                               uint32_t response_len, zarn_client_async_cb resp_cb,
                                               void*, zarn_txn_handle* txn_out) noexcept {
  int32_t rc = 0;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    if (!state().async_results.empty()) {
      rc = state().async_results.front();
      state().async_results.pop_front();
    }
  }
  Call call;
  call.op = Op::kAsync;
  call.client = reinterpret_cast<Client*>(client);
  call.msg_id = msg_id;
  const auto* p = static_cast<const uint8_t*>(request);
  call.request.assign(p, p + request_len);
  call.response_len = response_len;
  // Only the address is kept. The buffer is not written and resp_cb is not called here, so an
  // asynchronous send gets no reply from this function.
  call.response = response;
  call.fn = reinterpret_cast<const void*>(resp_cb);
  call.result = rc;
  // A non-null placeholder that must not be dereferenced, written only when the send succeeds.
  if (rc == 0) *txn_out = reinterpret_cast<zarn_txn_handle>(uintptr_t{1});
  fake::record(std::move(call));
  return rc;
}

FAKE_EXPORT int32_t zarn_client_message_decode(zarn_client_type client, uint32_t kind,
                                               uint32_t msg_id, const void* encoded,
                                               uint32_t encoded_len, void* rec,
                                               uint32_t record_len) noexcept {
  Call call;
  call.op = Op::kDecode;
  call.client = reinterpret_cast<Client*>(client);
  call.msg_id = msg_id;
  // Runs the real decoder, so malformed bytes from indicate_raw fail with its own error code,
  // which is recorded and returned.
  const int32_t rc = zarn_decode(&servreg_notif_zarn_idl_service_object_v01, kind, msg_id, encoded,
                                 encoded_len, rec, record_len);
  call.result = rc;
  fake::record(std::move(call));
  return rc;
}

FAKE_EXPORT int32_t zarn_client_release(zarn_client_type client) noexcept {
  auto* c = reinterpret_cast<Client*>(client);
  Call call;
  call.op = Op::kRelease;
  call.client = c;
  if (c == fake::tl_callback_client) {
    call.result = ZARN_ERR_CALLBACK_THREAD;  // nothing released
  } else {
    std::lock_guard<std::mutex> lock(state().mu);
    c->released = true;
  }
  const int32_t rc = call.result;
  fake::record(std::move(call));
  return rc;
}
