// SPDX-License-Identifier: Apache-2.0
// The link state machine's transitions; the rules they keep are in link.h.
#include "link.h"

#include <cstdlib>

#include "internal.h"

namespace vesk {

constexpr auto kRetryPause = std::chrono::seconds(1);

void Link::mirror() {
  h_->client_handle = client_;
  h_->client_connected.store(client_ != nullptr ? 1 : 0);
  h_->registered.store(registered_ ? 1 : 0);
}

void Link::set_client(zarn_client_type c) {
  client_ = c;
  lost_ = false;
  mirror();
}

void Link::detach(Todo* todo, bool orphan) {
  zarn_client_type c = client_;
  set_client(nullptr);
  if (c == nullptr) return;
  if (orphan) {
    (void)add_orphan(c);
    need_worker(todo);
  } else {
    todo->release = c;
  }
}

bool Link::add_orphan(zarn_client_type c) {
  for (zarn_client_type& slot : orphans_) {
    if (slot == nullptr) {
      slot = c;
      return true;
    }
  }
  // More orphans than slots: a build with assertions stops here (check); one without keeps
  // the client connected, unreleased, until the process ends.
  orphan_overflow_ = true;
  return false;
}

int Link::orphans() const {
  int n = 0;
  for (zarn_client_type c : orphans_) n += c != nullptr ? 1 : 0;
  return n;
}

zarn_client_type Link::take_orphan() {
  for (zarn_client_type& slot : orphans_) {
    if (slot != nullptr) {
      zarn_client_type c = slot;
      slot = nullptr;
      return c;
    }
  }
  return nullptr;
}

zarn_client_type Link::take_detached() {
  zarn_client_type c = detached_;
  detached_ = nullptr;
  return c;
}

// The thread's reference is taken with the reservation, under the lock: a vesk_free that comes
// before the thread is started must not release the handle's memory under it.
void Link::need_worker(Todo* todo) VESK_TS(no_thread_safety_analysis) {
  if (worker_) return;
  worker_ = true;  // reserved for the thread that the caller of the transition starts
  ++h_->core.refs;
  todo->start_worker = true;
}

void Link::enqueue(Turn* t) {
  if (calling_ == t) {
    t->again = true;  // learned again while it calls the user: queued anew once that ends
    return;
  }
  if (t->queued) dequeue(t);  // a report learned again moves to the end
  t->next = nullptr;
  t->queued = true;
  if (tail_ == nullptr) {
    head_ = t;
  } else {
    tail_->next = t;
  }
  tail_ = t;
}

void Link::dequeue(Turn* t) {
  if (!t->queued || calling_ == t) return;  // a report that calls the user leaves at its end
  Turn* prev = nullptr;
  for (Turn* p = head_; p != nullptr; prev = p, p = p->next) {
    if (p != t) continue;
    (prev == nullptr ? head_ : prev->next) = p->next;
    if (tail_ == p) tail_ = prev;
    break;
  }
  t->next = nullptr;
  t->queued = false;
}

// A down still queued ahead of an end report is heard there, and again after it: the user hears
// the first loss before the state that ended it, and the new loss after that state.
void Link::owe_down() {
  down_owed_ = true;
  if (calling_ != &down_ && queued_before(&down_, &up_)) {
    down_.again = true;
    return;
  }
  enqueue(&down_);
}

bool Link::queued_before(const Turn* a, const Turn* b) const {
  if (!a->queued || !b->queued) return false;
  for (const Turn* p = head_; p != nullptr; p = p->next) {
    if (p == a) return true;
    if (p == b) return false;
  }
  return false;
}

void Link::owe_up(uint32_t state) {
  up_state_ = state;
  up_owed_ = true;
  enqueue(&up_);
}

// A loss of the registered client: the user hears down, and the first attempt comes a second
// after the handle's last one (at once when that is older).
void Link::begin_recovery(Clock::time_point now) {
  owe_down();
  outage_ = true;
  recovering_ = true;
  pause_until_ = last_attempt_ + kRetryPause;
  paused_ = now < pause_until_;
}

bool Link::needs_thread() const {
  return recovering_ || (down_owed_ && !down_here_) || up_owed_ || orphans() > 0 || close_job_;
}

void Link::cancel_reports() {
  down_owed_ = false;
  down_here_ = false;  // a down that a loss's thread was to deliver gives up too
  up_owed_ = false;
  outage_ = false;
  down_.again = false;
  up_.again = false;
  dequeue(&down_);
  dequeue(&up_);
}

// The invariants hold after every transition. They read the handle's references, which the
// handle's lock guards as it guards the link.
void Link::check() const VESK_TS(no_thread_safety_analysis) {
#if !defined(NDEBUG)
  const uint32_t refs = h_->core.refs;
  const char* broken = nullptr;
  if (refs == 0) {
    broken = "no reference";
  } else if (busy_ && attempting_) {
    broken = "a caller's exchange and an attempt on the client at once";
  } else if (closing_ && (wanted_ || recovering_)) {
    broken = "closing but wanted or recovering";
  } else if (recovering_ && !wanted_) {
    broken = "recovering but not wanted";
  } else if (recovering_ && !worker_ && !retry_ && !down_waiter_) {
    broken = "recovering with no thread reserved";
  } else if (refs < (closing_ ? 0u : 1u) + (worker_ || retry_ ? 1u : 0u)) {
    broken = "the thread's reference is not counted";
  } else if (exchanging_ && !attempting_) {
    broken = "an attempt's exchange outside an attempt";
  } else if (down_here_ && !down_owed_) {
    broken = "a down to deliver that is not owed";
  } else if (orphan_overflow_) {
    broken = "more orphans than slots";
  }
  if (broken != nullptr) {
    __android_log_print(ANDROID_LOG_FATAL, kTag, "link invariant broken: %s", broken);
    abort();
  }
#endif
}

// --- a caller's operation ---

Use Link::reg_begin(bool in_callback, Todo* todo, Clock::time_point now) {
  wanted_ = true;
  if (attempting_) {
    check();
    return Use::kWait;
  }
  if (client_ != nullptr && lost_) detach(todo, in_callback);
  busy_ = true;
  fresh_ind_ = false;
  last_attempt_ = now;
  check();
  return client_ != nullptr ? Use::kOwn : Use::kConnect;
}

void Link::attach(zarn_client_type c) {
  set_client(c);
  fresh_ind_ = false;
  check();
}

uint32_t Link::reg_answered(uint32_t state, Todo* todo) {
  if (fresh_ind_) state = fresh_state_;  // an indication heard meanwhile ended any outage
  fresh_ind_ = false;
  registered_ = true;
  h_->curr_state = state;
  // The caller's registration stands in for a recovery under way. A down still queued is
  // heard first; the answer is newer than an end report of the recovery not yet made, and
  // ends an outage the user heard of.
  recovering_ = false;
  paused_ = false;
  if (up_owed_ || outage_) {
    outage_ = false;
    if (state != SERVREG_STATE_DOWN) {
      owe_up(state);
    } else if (calling_ != &up_) {
      up_owed_ = false;
      up_.again = false;
      dequeue(&up_);
    }
  }
  if (down_owed_ || up_owed_) need_worker(todo);
  mirror();
  check();
  return state;
}

void Link::reg_failed(bool in_callback, bool connected_here, Todo* todo) {
  if (in_callback && !connected_here) return;  // the client of before stays as it was
  detach(todo, false);
  if (!in_callback) registered_ = false;
  mirror();
  check();
}

bool Link::dereg_begin() {
  wanted_ = false;
  recovering_ = false;
  paused_ = false;
  cancel_reports();
  check();
  return registered_ || busy_ || attempting_;
}

Use Link::dereg_use(Todo* todo) {
  // Settled once the attempt ends; a closing handle's attempt is undone by its thread.
  if (attempting_ && exchanging_ && !closing_) return Use::kWait;
  return close_use(todo);
}

Use Link::close_use(Todo* todo) {
  closer_ = false;
  Use use = Use::kNone;
  if (attempting_) {
    // In its connect nothing is registered yet, and the attempt sends nothing once it ends; in
    // its exchange, its thread undoes what the exchange registers, on the same client.
    registered_ = false;
    mirror();
  } else {
    if (client_ != nullptr && lost_) detach(todo, false);  // its registration ended with it
    if (client_ != nullptr) {
      busy_ = true;
      use = Use::kOwn;
    } else {
      registered_ = false;
      mirror();
    }
  }
  check();
  return use;
}

void Link::dereg_done(Todo* todo) {
  busy_ = false;
  detach(todo, false);
  registered_ = false;
  mirror();
  check();
}

zarn_client_type Link::dereg_detach_async() {
  registered_ = false;
  if (attempting_) {
    mirror();
    return nullptr;  // the library's thread releases its attempt's client itself
  }
  zarn_client_type c = client_;
  set_client(nullptr);
  check();
  return c;
}

void Link::orphan(zarn_client_type c, Todo* todo) {
  if (c == nullptr) return;
  (void)add_orphan(c);
  need_worker(todo);
  check();
}

Use Link::restart_use() {
  if (client_ == nullptr || lost_ || attempting_) return Use::kConnect;
  busy_ = true;
  check();
  return Use::kOwn;
}

void Link::op_end(Todo* todo) {
  busy_ = false;
  if (closing_) {
    // vesk_free came while this operation ran: what it registered is undone by the closing,
    // on the freeing thread when that waits for the operation lock, else by the library's.
    if (registered_ && !close_job_ && !closer_) {
      close_job_ = true;
      need_worker(todo);
    }
    check();
    return;
  }
  if (client_ != nullptr && lost_ && registered_ && wanted_) {
    begin_recovery(Clock::now());
    // A loss's thread that could not start the library's thread delivers the down itself.
    if (!down_waiter_) need_worker(todo);
  }
  check();
}

bool Link::free_begin(bool here, Todo* todo) {
  const bool was_registered = registered_;
  closing_ = true;
  (void)dereg_begin();
  if (here) {
    closer_ = true;
  } else if (!attempting_ && !busy_) {
    if (client_ != nullptr && !lost_ && registered_) {
      close_job_ = true;
      need_worker(todo);
    } else {
      detach(todo, true);  // a lost client: nothing to deregister, the library's thread lets it go
      registered_ = false;
      mirror();
    }
  }
  if (orphans() > 0) need_worker(todo);
  check();
  return was_registered;
}

zarn_client_type Link::close_fallback(bool in_callback) {
  // A caller's exchange on the client detaches it when it ends.
  if (!close_job_ || busy_) return nullptr;
  close_job_ = false;
  registered_ = false;
  zarn_client_type c = client_;
  set_client(nullptr);
  if (in_callback) {
    if (c != nullptr) (void)add_orphan(c);
    check();
    return nullptr;
  }
  check();
  return c;
}

// --- the framework's threads ---

void Link::lose(zarn_client_type c, Todo* todo, Clock::time_point now) {
  if (closing_ || c == nullptr || c != client_ || lost_) return;  // not the handle's own
  lost_ = true;
  if (attempting_) return;  // the attempt settles the loss
  if (busy_) {
    // The caller's exchange settles the loss when it ends (op_end); the thread that makes the
    // down report is started now, so that the report never waits for a start that may fail.
    if (wanted_) need_worker(todo);
  } else if (registered_ && wanted_) {
    begin_recovery(now);
    need_worker(todo);
  }
  check();
}

bool Link::worker_failed(bool loss_cb, bool inline_close) {
  worker_ = false;
  if (loss_cb && busy_) {
    down_waiter_ = true;
  } else if (loss_cb && down_owed_) {
    down_here_ = true;
  }
  bool joined = false;
  if (!retry_ && !down_waiter_ && !inline_close && needs_thread()) {
    retry_ = true;
    joined = true;
  }
  check();
  return joined;
}

bool Link::down_fallback(bool* joined) {
  down_waiter_ = false;
  if (down_owed_ && !worker_ && !closing_) down_here_ = true;
  *joined = !retry_ && !worker_ && needs_thread();
  if (*joined) retry_ = true;
  check();
  return down_here_;
}

bool Link::retry_begin() {
  retry_ = false;
  const bool go = !worker_ && needs_thread();
  if (go) worker_ = true;  // with the list's reference
  check();
  return go;
}

bool Link::ind_learn(zarn_client_type c, Turn* turn, bool* deliver, uint32_t state) {
  *deliver = false;
  if (c == nullptr || c != client_ || (!registered_ && !busy_ && !attempting_)) return false;
  Acks* free_slot = nullptr;
  Acks* slot = nullptr;
  for (Acks& a : acks_) {
    if (a.client == c) slot = &a;
    if (a.client == nullptr && free_slot == nullptr) free_slot = &a;
  }
  if (slot == nullptr) slot = free_slot;
  if (slot != nullptr) {  // with no slot, the release does not wait for this acknowledgement
    slot->client = c;
    ++slot->n;
  }
  if (attempting_ || busy_) {
    fresh_ind_ = true;  // newer than the answer of the exchange in flight, whenever that comes
    fresh_state_ = state;
  }
  *deliver = !closing_ && wanted_;
  if (*deliver) {
    enqueue(turn);
    if (!lost_) outage_ = false;  // heard after the down: the state that ends it
    up_.again = false;            // newer than an end report learned again while the last one calls
  }
  check();
  return true;
}

void Link::ind_done(zarn_client_type c) {
  for (Acks& a : acks_) {
    if (a.client != c || a.n == 0) continue;
    if (--a.n == 0) a.client = nullptr;
    break;
  }
  check();
}

bool Link::acks_pending(zarn_client_type c) const {
  for (const Acks& a : acks_) {
    if (a.client == c && a.n > 0) return true;
  }
  return false;
}

// --- reports ---

bool Link::ind_may_deliver(zarn_client_type c) const {
  return !closing_ && wanted_ && c == client_;
}

void Link::turn_call(Turn* t, pthread_t self) {
  calling_ = t;
  calling_thread_ = self;
  check();
}

void Link::turn_drop(Turn* t) {
  if (calling_ != t) t->again = false;  // a report that gives up is not heard again either
  dequeue(t);
  settle(t);
  check();
}

void Link::turn_end(Turn* t) {
  calling_ = nullptr;
  dequeue(t);
  if (t->again) {
    t->again = false;
    enqueue(t);
  } else {
    settle(t);
  }
  check();
}

void Link::settle(Turn* t) {
  if (t == &down_) {
    down_owed_ = false;
    down_here_ = false;
  }
  if (t == &up_) up_owed_ = false;
}

bool Link::user_running_elsewhere(pthread_t self) const {
  return calling_ != nullptr && pthread_equal(calling_thread_, self) == 0;
}

// --- the library's thread ---

Job Link::worker_next(Clock::time_point now, bool may_linger) {
  const Job job = next_job(now, may_linger);
  check();
  return job;
}

Job Link::next_job(Clock::time_point now, bool may_linger) {
  // The thread's own reports come first, in their order; reports ahead of them are made by
  // their own threads meanwhile. A lost client stays until its down report has been made, so
  // that what its callbacks had queued before the loss still reaches the user.
  if (head_ == &down_) return down_here_ ? Job::kWait : Job::kDeliverDown;
  if (head_ == &up_) return Job::kDeliverUp;
  if (down_owed_ || up_owed_) return Job::kWait;
  if (orphans() > 0) return Job::kRelease;
  if (close_job_) return Job::kClose;
  if (recovering_) {
    if (busy_) return Job::kWait;
    if (client_ != nullptr && lost_) {
      detached_ = client_;
      set_client(nullptr);
      return Job::kDropLost;
    }
    if (client_ != nullptr) {
      recovering_ = false;  // a caller's registration has taken over
      linger_until_ = now + kRetryPause;
    } else if (paused_ && now < pause_until_) {
      return Job::kPause;
    } else {
      paused_ = false;
      attempting_ = true;
      last_attempt_ = now;
      return Job::kAttempt;
    }
  }
  // Started for a loss during a caller's exchange: op_end settles it.
  if (busy_ && lost_ && wanted_) return Job::kWait;
  if (may_linger && !closing_ && wanted_ && now < linger_until_) return Job::kLinger;
  worker_ = false;
  return Job::kExit;
}

bool Link::attempt_connected(zarn_client_type c, Todo* todo,
                             std::chrono::steady_clock::time_point now) {
  if (c == nullptr) {
    attempting_ = false;
    paused_ = true;
    pause_until_ = now + kRetryPause;
    check();
    return false;
  }
  if (closing_ || !recovering_ || !wanted_) {
    attempting_ = false;  // ended while the connect ran: nothing is sent on this client
    todo->release = c;
    check();
    return false;
  }
  attach(c);
  exchanging_ = true;
  check();
  return true;
}

void Link::attempt_answered(bool ok, uint32_t state, Todo* todo, Clock::time_point now,
                            zarn_client_type* undo) {
  exchanging_ = false;
  if (closing_ || !recovering_ || !wanted_) {
    // Deregistered or freed meanwhile. What the exchange registered is undone on the same
    // client, whose release ends it all the same when the service no longer answers.
    if (ok && client_ != nullptr && !lost_) {
      *undo = client_;
      set_client(nullptr);
    } else {
      attempting_ = false;
      detach(todo, false);
    }
    check();
    return;
  }
  attempting_ = false;
  if (!ok) {
    // The user heard down for the loss that began this recovery; this client's loss needs a
    // report of its own only when the user heard news of it since.
    if (lost_ && fresh_ind_) owe_down();
    // What the attempt's client told goes with it: the next answer ends the outage again.
    if (fresh_ind_) outage_ = true;
    detach(todo, false);
    paused_ = true;
    pause_until_ = now + kRetryPause;
    check();
    return;
  }
  registered_ = true;
  h_->curr_state = fresh_ind_ ? fresh_state_ : state;
  recovering_ = false;
  linger_until_ = now + kRetryPause;
  mirror();
  // The answer ends the outage with its state (an indication heard first has ended it).
  if (outage_) {
    outage_ = false;
    if (state != SERVREG_STATE_DOWN) owe_up(state);
  }
  // Lost again once it had answered: the user hears its state, then down, and a new round
  // begins a second after this attempt.
  if (lost_) begin_recovery(now);
  check();
}

void Link::attempt_undone(zarn_client_type c, Todo* todo) {
  attempting_ = false;
  todo->release = c;
  check();
}

}  // namespace vesk
