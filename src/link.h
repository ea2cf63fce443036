/* SPDX-License-Identifier: Apache-2.0 */
// The link of a handle: its framework client, the loss of that client, the recovery, the
// closing, and the order in which the user hears of them.
//
// One owner. Every field below is guarded by the handle's lock (Core::mu), and changes only in
// the transitions of this class, which run under that lock and make no framework or user call:
// what has to happen outside the lock (a client to release, the library's thread to start) comes
// back in a Todo. The record's fields client_handle, client_connected, registered and curr_state
// are mirrors that the transitions keep. The model of this machine is model/link.pml, whose
// transitions carry the names of the member functions marked "transition" here.
//
// Who uses a client. A caller's operation (register, deregister, restart, and the deregistration
// of a freed handle) holds the handle's operation lock and marks the link busy while it exchanges
// on the handle's client; the library's thread marks it attempting while its recovery attempt
// connects and registers. A loss reported while one of them is at work is left to that one to
// settle when it ends. A client is released only by the thread that detached it, outside both
// locks, once the acknowledgements of the indications learned on it have gone out, and never on
// a framework callback thread: a client detached there (a deregistration inside a callback) is
// an orphan that the library's thread releases (or the freeing thread, when no library thread
// can be started for a freed handle).
//
// Order of reports. Each report is queued, under the lock, at the moment the library learns it:
// an indication when it arrives on the handle's own client, a down report when that client is
// lost, an end report (the state that ends an outage the user heard of) when a registration
// answers during one. Only the report at the head of
// the queue calls the user, so callbacks of one handle never overlap and come in that order. A
// waiting report gives up when the handle closes, is deregistered, or (for an indication) when
// its client is no longer the handle's own, so a thread that releases a client never waits for
// a report that waits for it. The service indicates only on a connection it has registered, so
// an indication handled while a register exchange is in flight (the caller's or the recovery's)
// is newer than its answer: the end report is then not queued, and vesk_register returns the
// indication's state. A caller's answer is newer than a recovery's end report still queued,
// which it replaces; a down still queued stays and is heard first.
//
// The edges (the rules below replace the older ones where they differ).
// - vesk_free on a thread that runs no callback of the library and no state_cb of this handle
//   (a mark set around every state_cb call, on any thread): free_begin marks the handle closing
//   (no report starts from then on), the call waits for a state_cb running elsewhere, takes the
//   operation lock, and close_use chooses: a healthy own client (connected, not lost, registered,
//   no attempt on it) is marked busy and the deregistration (and, with debug on, the state query)
//   goes out on the caller's thread, then dereg_done detaches it and the call releases it; a lost
//   client is detached and released with no exchange; an attempt in flight is left to the
//   library's thread. Calls that a callback makes on a closing handle return at once without
//   the operation lock. Inside a callback (framework thread, or state_cb of this handle) the
//   deregistration is handed to the library's thread as before (close job, no state query).
// - Nothing to deregister after a loss: while the own client is lost, or none is attached and
//   no attempt exchanges, dereg_use and close_use answer Use::kNone: no network, the recovery
//   ends, flags go to (0, 0), VESK_SUCCESS. During an attempt's connect nothing can be registered:
//   kNone as well, and attempt_connected releases the new client unused. During an attempt's
//   register exchange vesk_deregister waits (Use::kWait) until the attempt has settled; vesk_free
//   does not wait. An attempt whose answer comes once nobody wants it is undone on its own
//   client by the library's thread (attempt_answered hands the client back, the deregistration
//   goes out on it, attempt_undone releases it); the attempt stays "attempting" until then.
// - Every down gets its ending report: owe_down opens an outage; the recovery's answer (UP,
//   UNINIT, UNINIT for an answer with no state, or any other value) is reported through the
//   end report (the former up report, now carrying the state); an answer of DOWN closes the
//   outage with no report; an indication heard after the down closes it too. A caller's
//   vesk_register answering during an outage keeps a down still queued and queues the end
//   report with its answer's state, which the library's thread delivers.
// - Pacing: the handle keeps the time of its last registration attempt (the recovery's, and a
//   caller's vesk_register, which is not paced itself). After a loss the first attempt waits
//   until a second after that time (at once when it is older).
// - A loss during a caller's exchange: lose reserves and starts the library's thread at once;
//   it waits (Job::kWait) until op_end settles the loss. When the thread cannot start, the
//   framework's thread that reported the loss writes the line once, waits for the caller's
//   exchange to end, and down_fallback tells it whether to deliver the down itself.
// - Thread starts that fail (for any reason but a closing handle): the handle joins the
//   process's retry list; one retry thread ("vesk-retry"), alive only while the list is not
//   empty, takes retry_begin for each handle (which reserves its thread again) and starts it;
//   when a start fails it runs that handle's work itself, giving the handle back to the list
//   (worker_failed) where it would wait (a pause, another thread's turn). A recovery whose
//   connect fails for want of threads hands its handle to the retry thread and ends; from then
//   until the list is empty the retry thread starts no thread and makes one connect at a time.
//   A thread that finished a recovery stays no pause while the list is not empty. When not
//   even the retry thread starts, the framework's thread of the loss tries again a tenth of a
//   second apart (retry_wait) until one runs or its client is no longer the handle's own. No
//   state_cb runs on a caller's thread: only the framework's thread of a loss, library threads
//   and the retry thread deliver.
#ifndef VESK_LINK_H
#define VESK_LINK_H

#include <pthread.h>

#include <chrono>
#include <cstdint>

#include "servreg_notif_v01.h"
#include "zarn/zarn_client.h"

struct vesk_handle;

namespace vesk {

// A report waiting for its turn to call the user.
struct Turn {
  Turn* next = nullptr;
  bool queued = false;
  bool again = false;  // learned again while calling the user
};

// What a transition leaves to its thread once the lock is dropped.
struct Todo {
  zarn_client_type release = nullptr;  // a client to release on this thread
  bool start_worker = false;           // the library's thread is needed and does not run
};

// What the library's thread does next.
enum class Job {
  kExit,         // nothing left: the thread ends
  kDeliverDown,  // the down report is at the head of the queue
  kDeliverUp,    // the end report (the state that ends an outage) is at the head of the queue
  kRelease,      // an orphan to release (Link::take_orphan)
  kClose,        // the deregistration of a freed handle
  kDropLost,     // the lost client is detached; release it (Link::take_detached)
  kAttempt,      // connect and register a new client
  kPause,        // wait until the pause ends or something changes
  kLinger,       // a recovery has just ended: wait a pause for more work before ending
  kWait,         // a caller's operation, or reports queued ahead: wait for a change
};

// How a caller's operation may use the handle's client.
enum class Use {
  kOwn,      // the handle's own client is healthy: exchange on it
  kConnect,  // there is none: connect one
  kWait,     // the recovery's attempt is in flight on it: wait for it to end
  kNone,     // nothing is registered that an exchange could undo: no exchange
};

using Clock = std::chrono::steady_clock;

class Link {
 public:
  static constexpr int kOrphans = 4;

  explicit Link(vesk_handle* h) : h_(h) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // --- a caller's operation (the handle's operation lock is held) ---

  // vesk_register begins: the caller wants the registration. A lost client is detached (into
  // todo.release, or as an orphan on a callback thread).
  // It counts as the handle's last registration attempt.
  Use reg_begin(bool in_callback, Todo* todo, Clock::time_point now = Clock::now());  // transition
  // A client connected by the operation becomes the handle's own.
  void attach(zarn_client_type c);  // transition
  // The register exchange completed on the handle's client with `state`. Returns the state to
  // tell the caller: an indication handled while the exchange was in flight is newer than the
  // answer (the service indicates every change to a connection once it has registered it), so
  // its state wins. A down still queued stays; an outage that the user heard of ends with the
  // answer's state through the callback (none for DOWN), which replaces a stale end report.
  uint32_t reg_answered(uint32_t state, Todo* todo);  // transition
  // The register exchange failed: the client is detached (todo.release) and the handle is no
  // longer registered. On a callback thread, where the framework may refuse a synchronous
  // exchange, a client that was there before the call stays as it was, a new one goes.
  void reg_failed(bool in_callback, bool connected_here, Todo* todo);  // transition
  // vesk_deregister begins (and vesk_free, through free_begin): no report reaches the user from
  // now on and a recovery stops. Returns whether there may be something to deregister: the
  // handle is registered, or a caller's operation or an attempt is in flight. Taken again
  // once the operation lock is held, so that the deregistration takes effect in its order.
  bool dereg_begin();  // transition
  // How the deregistration goes out: on the handle's own healthy client (kOwn, which marks it
  // busy); not at all (kNone) when the client is lost (detached into todo.release) or gone, or
  // when an attempt is in its connect; kWait while an attempt's register exchange is in flight.
  Use dereg_use(Todo* todo);  // transition
  // The deregistration on the own client ended: the client is detached (todo.release) and the
  // handle is no longer registered.
  void dereg_done(Todo* todo);  // transition
  // A deregistration on a callback thread: the handle is no longer registered and its client is
  // detached without a release, returned for the caller to send the deregistration on it
  // without waiting; the caller then hands it to orphan().
  zarn_client_type dereg_detach_async();  // transition
  // A detached client goes to the library's thread, which releases it.
  void orphan(zarn_client_type c, Todo* todo);  // transition
  // vesk_restart_pd: whether the handle's own client carries the request (kOwn marks it busy).
  Use restart_use();  // transition
  // The caller's exchange on the handle's client ended; a loss seen meanwhile is settled now.
  void op_end(Todo* todo);  // transition
  // vesk_free begins. Returns whether the handle was registered. `here`: the freeing thread
  // deregisters itself (close_use, under the operation lock); otherwise (inside a callback) a
  // registration on the healthy own client is the library thread's close job, and a lost client
  // goes to it as an orphan.
  bool free_begin(bool here, Todo* todo);  // transition
  // The freeing thread, under the operation lock: kOwn (marked busy) to deregister on the own
  // healthy client; kNone when nothing is registered there (a lost client is detached into
  // todo.release), or when an attempt is in flight (its thread undoes what it registered).
  Use close_use(Todo* todo);  // transition
  // The library's thread could not be started for a freed handle whose deregistration waits
  // for it: its client goes without one (returned for release; kept as an orphan on a callback
  // thread). Null when no deregistration waits.
  zarn_client_type close_fallback(bool in_callback);  // transition

  // --- the framework's threads ---

  // The client c was lost. During a caller's exchange the library's thread is reserved at once
  // (it waits for op_end); otherwise the recovery begins, its first attempt a second after the
  // handle's last one.
  void lose(zarn_client_type c, Todo* todo, Clock::time_point now = Clock::now());  // transition
  // The library's thread could not be started. `loss_cb`: on the framework's thread that
  // reported a loss, which then delivers the down itself (down_here), at once or, during a
  // caller's exchange, once that has ended (down_waiter, then down_fallback). `inline_close`: a
  // freed handle whose clients the caller lets go itself. Returns whether the handle has just
  // joined the retry list (its thread's reference goes with it).
  bool worker_failed(bool loss_cb = false, bool inline_close = false);  // transition
  // The caller's exchange that a failed start waited for has ended: whether the down is now
  // this thread's to deliver.
  // *joined: the handle has just joined the retry list (with the thread's reference).
  bool down_fallback(bool* joined);  // transition
  // The retry thread takes the handle from its list: whether the library's thread is needed
  // and now reserved (with the list's reference).
  bool retry_begin();  // transition
  bool down_here() const { return down_here_; }
  bool down_waiter() const { return down_waiter_; }
  // An indication carrying `state` arrived on client c. Returns whether it is acknowledged;
  // *deliver says whether the user hears it, once `turn` is at the head of the queue. One on
  // the handle's own client counts also while a register exchange on it (a caller's or the
  // recovery's) is unanswered: the service sends indications only on a connection it has
  // registered.
  bool ind_learn(zarn_client_type c, Turn* turn, bool* deliver,
                 uint32_t state = SERVREG_NOTIF_STATE_UNINIT_V01);  // transition
  // The acknowledgement of an indication that ind_learn counted has gone out (or failed).
  void ind_done(zarn_client_type c);  // transition
  // Whether an indication on c was learned and not yet acknowledged: a client is released only
  // once none is, so that its acknowledgement still goes out.
  bool acks_pending(zarn_client_type c) const;

  // --- reports ---

  bool ind_may_deliver(zarn_client_type c) const;
  bool down_may_deliver() const { return down_owed_ && !closing_ && wanted_; }
  bool up_may_deliver() const { return up_owed_ && !closing_ && wanted_; }
  uint32_t up_state() const { return up_state_; }
  bool at_head(const Turn* t) const { return head_ == t; }
  // A report at the head starts calling the user (turn_call) and ends (turn_end), or leaves
  // the queue without calling (turn_drop).
  void turn_call(Turn* t, pthread_t self);  // transition
  void turn_end(Turn* t);                   // transition
  void turn_drop(Turn* t);                  // transition
  Turn* down_turn() { return &down_; }
  Turn* up_turn() { return &up_; }
  bool user_running_elsewhere(pthread_t self) const;

  // --- the library's thread ---

  // `may_linger` false: the retry thread runs the handle's work itself and ends it once done.
  Job worker_next(Clock::time_point now, bool may_linger = true);  // transition
  zarn_client_type take_orphan();
  zarn_client_type take_detached();
  // The close job starts (the operation lock is held); it goes on as a deregistration.
  void close_begin() { close_job_ = false; }
  // The attempt's connect ended with client c (null: it failed). False: nothing to send.
  bool attempt_connected(zarn_client_type c, Todo* todo,
                         std::chrono::steady_clock::time_point now);  // transition
  // The attempt's register exchange ended. A registration that nobody wants any more comes
  // back in *undo: the attempt goes on until its deregistration on that client has gone out.
  void attempt_answered(bool ok, uint32_t state, Todo* todo, Clock::time_point now,
                        zarn_client_type* undo);  // transition
  // The deregistration of an unwanted attempt went out (or failed) on c: c goes.
  void attempt_undone(zarn_client_type c, Todo* todo);  // transition
  std::chrono::steady_clock::time_point pause_until() const { return pause_until_; }
  std::chrono::steady_clock::time_point linger_until() const { return linger_until_; }

  // --- views, for the handle's operations and for tests ---
  bool closing() const { return closing_; }
  bool wanted() const { return wanted_; }
  bool registered() const { return registered_; }
  bool recovering() const { return recovering_; }
  bool attempting() const { return attempting_; }
  bool exchanging() const { return exchanging_; }
  bool outage() const { return outage_; }
  bool retrying() const { return retry_; }
  bool busy() const { return busy_; }
  bool worker() const { return worker_; }
  bool down_owed() const { return down_owed_; }
  bool up_owed() const { return up_owed_; }
  bool client_lost() const { return lost_; }
  zarn_client_type client() const { return client_; }
  int orphans() const;
  // The link's invariants; aborts on a broken one (builds with assertions).
  void check() const;

 private:
  void begin_recovery(Clock::time_point now);
  Job next_job(Clock::time_point now, bool may_linger);
  bool needs_thread() const;
  void mirror();
  void set_client(zarn_client_type c);
  void detach(Todo* todo, bool orphan);
  void owe_down();
  bool queued_before(const Turn* a, const Turn* b) const;
  void owe_up(uint32_t state);
  void cancel_reports();
  void settle(Turn* t);
  void enqueue(Turn* t);
  void dequeue(Turn* t);
  bool add_orphan(zarn_client_type c);
  void need_worker(Todo* todo);

  vesk_handle* const h_;
  zarn_client_type client_ = nullptr;  // the handle's own client
  bool lost_ = false;                  // its loss was reported
  bool registered_ = false;            // a register exchange completed, not undone since
  bool wanted_ = false;                // vesk_register was called, no deregistration since
  bool closing_ = false;               // vesk_free has begun
  bool busy_ = false;                  // a caller's operation exchanges on the client
  bool attempting_ = false;            // the recovery's attempt connects or registers
  bool exchanging_ = false;            // the attempt's register exchange is in flight
  bool closer_ = false;                // the freeing thread deregisters itself
  bool outage_ = false;                // the user is owed the state that ends a down
  bool down_waiter_ = false;           // a loss's thread waits for the caller's exchange
  bool down_here_ = false;             // the down report is the loss's thread's own
  bool retry_ = false;                 // in the retry list
  Clock::time_point last_attempt_{};   // the last registration attempt began
  uint32_t up_state_ = 0;              // the state the end report carries
  bool recovering_ = false;            // a recovery is owed to the handle
  bool fresh_ind_ = false;             // an indication came during a register exchange
  uint32_t fresh_state_ = 0;           // the state it carried
  bool down_owed_ = false;             // the down report is queued
  bool up_owed_ = false;               // the up report is queued
  bool close_job_ = false;             // vesk_free handed over the deregistration
  bool worker_ = false;                // the library's thread runs (or is being started)
  bool paused_ = false;                // the recovery pauses after a failed attempt
  std::chrono::steady_clock::time_point pause_until_{};
  // Until then the thread stays after a recovery that succeeded, for a service that fails
  // again soon and so that the threads of many handles recovering at once do not end (and
  // give their stacks back) while the others still reconnect.
  std::chrono::steady_clock::time_point linger_until_{};
  zarn_client_type detached_ = nullptr;  // a lost client that the library's thread detached
  zarn_client_type orphans_[kOrphans] = {};
  bool orphan_overflow_ = false;  // a detached client found no slot
  // Indications learned and not yet acknowledged, by client: one at a time per client (its
  // reader delivers them in turn), so a few slots hold every client that can have one.
  struct Acks {
    zarn_client_type client = nullptr;
    int n = 0;
  } acks_[kOrphans + 2];
  Turn down_;
  Turn up_;
  Turn* head_ = nullptr;
  Turn* tail_ = nullptr;
  Turn* calling_ = nullptr;  // the report whose user callback runs now
  pthread_t calling_thread_{};
};

}  // namespace vesk

#endif  // VESK_LINK_H
