// SPDX-License-Identifier: Apache-2.0
// The link state machine's transitions; the rules they keep are in link.h.
#include "link.h"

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
  return false;  // more orphans than slots: only a thread limit lasting for long gets here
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

void Link::owe_down() {
  down_owed_ = true;
  enqueue(&down_);
}

void Link::owe_up() {
  up_owed_ = true;
  enqueue(&up_);
}

void Link::cancel_reports() {
  down_owed_ = false;
  up_owed_ = false;
  down_.again = false;
  up_.again = false;
  dequeue(&down_);
  dequeue(&up_);
}

// --- a caller's operation ---

Use Link::reg_begin(bool in_callback, Todo* todo) {
  wanted_ = true;
  if (attempting_) return Use::kWait;
  if (client_ != nullptr && lost_) detach(todo, in_callback);
  busy_ = true;
  fresh_ind_ = false;
  return client_ != nullptr ? Use::kOwn : Use::kConnect;
}

void Link::attach(zarn_client_type c) {
  set_client(c);
  fresh_ind_ = false;
}

uint32_t Link::reg_answered(uint32_t state) {
  if (fresh_ind_) state = fresh_state_;
  fresh_ind_ = false;
  registered_ = true;
  h_->curr_state = state;
  // The caller's registration stands in for a recovery under way, and its answer is newer
  // than the recovery's reports still queued.
  recovering_ = false;
  paused_ = false;
  cancel_reports();
  mirror();
  return state;
}

void Link::reg_failed(bool in_callback, bool connected_here, Todo* todo) {
  if (in_callback && !connected_here) return;  // the client of before stays as it was
  detach(todo, false);
  if (!in_callback) registered_ = false;
  mirror();
}

bool Link::dereg_begin() {
  wanted_ = false;
  recovering_ = false;
  paused_ = false;
  cancel_reports();
  return registered_ || busy_;
}

Use Link::dereg_use(Todo* todo) {
  if (attempting_) return Use::kConnect;  // the attempt's client is the library thread's
  if (client_ != nullptr && lost_) detach(todo, false);
  if (client_ == nullptr) return Use::kConnect;
  busy_ = true;
  return Use::kOwn;
}

void Link::dereg_done(bool used_own, bool connect_failed, Todo* todo) {
  if (used_own) {
    busy_ = false;
    detach(todo, false);
    registered_ = false;
  } else if (!connect_failed) {
    registered_ = false;
  }
  mirror();
}

zarn_client_type Link::dereg_detach_async() {
  registered_ = false;
  if (attempting_) {
    mirror();
    return nullptr;  // the library's thread releases its attempt's client itself
  }
  zarn_client_type c = client_;
  set_client(nullptr);
  return c;
}

void Link::orphan(zarn_client_type c, Todo* todo) {
  if (c == nullptr) return;
  (void)add_orphan(c);
  need_worker(todo);
}

Use Link::restart_use() {
  if (client_ == nullptr || lost_ || attempting_) return Use::kConnect;
  busy_ = true;
  return Use::kOwn;
}

void Link::op_end(Todo* todo) {
  busy_ = false;
  if (closing_) {
    // vesk_free came while this operation ran: what it registered is undone by the closing.
    if (registered_ && !close_job_) {
      close_job_ = true;
      need_worker(todo);
    }
    return;
  }
  if (client_ != nullptr && lost_ && registered_ && wanted_) {
    owe_down();
    recovering_ = true;
    paused_ = false;
    need_worker(todo);
  }
}

bool Link::free_begin(Todo* todo) {
  closing_ = true;
  (void)dereg_begin();
  if (registered_ && !busy_) {
    close_job_ = true;
    need_worker(todo);
  }
  if (orphans() > 0) need_worker(todo);
  return registered_;
}

zarn_client_type Link::close_fallback(bool in_callback) {
  if (!close_job_) return nullptr;
  close_job_ = false;
  registered_ = false;
  zarn_client_type c = client_;
  set_client(nullptr);
  if (in_callback) {
    (void)add_orphan(c);
    return nullptr;
  }
  return c;
}

// --- the framework's threads ---

void Link::lose(zarn_client_type c, Todo* todo) {
  if (closing_ || c == nullptr || c != client_ || lost_) return;  // not the handle's own
  lost_ = true;
  if (busy_ || attempting_) return;  // the one at work on the client settles the loss
  if (!registered_ || !wanted_) return;
  owe_down();
  recovering_ = true;
  paused_ = false;
  need_worker(todo);
}

void Link::worker_failed() {
  worker_ = false;
  recovering_ = false;
  paused_ = false;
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
  if (*deliver) enqueue(turn);
  return true;
}

void Link::ind_done(zarn_client_type c) {
  for (Acks& a : acks_) {
    if (a.client != c || a.n == 0) continue;
    if (--a.n == 0) a.client = nullptr;
    return;
  }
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
}

void Link::turn_drop(Turn* t) {
  dequeue(t);
  settle(t);
}

void Link::turn_end(Turn* t) {
  calling_ = nullptr;
  dequeue(t);
  if (t->again) {
    t->again = false;
    enqueue(t);
    return;
  }
  settle(t);
}

void Link::settle(Turn* t) {
  if (t == &down_) down_owed_ = false;
  if (t == &up_) up_owed_ = false;
}

bool Link::user_running_elsewhere(pthread_t self) const {
  return calling_ != nullptr && pthread_equal(calling_thread_, self) == 0;
}

// --- the library's thread ---

Job Link::worker_next(std::chrono::steady_clock::time_point now) {
  // The thread's own reports come first, in their order; reports ahead of them are made by
  // their own threads meanwhile. A lost client stays until its down report has been made, so
  // that what its callbacks had queued before the loss still reaches the user.
  if (head_ == &down_) return Job::kDeliverDown;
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
      return Job::kAttempt;
    }
  }
  if (!closing_ && wanted_ && now < linger_until_) return Job::kLinger;
  worker_ = false;
  return Job::kExit;
}

bool Link::attempt_connected(zarn_client_type c, Todo* todo,
                             std::chrono::steady_clock::time_point now) {
  if (c == nullptr) {
    attempting_ = false;
    paused_ = true;
    pause_until_ = now + kRetryPause;
    return false;
  }
  if (closing_ || !recovering_ || !wanted_) {
    attempting_ = false;  // ended while the connect ran: nothing is sent on this client
    todo->release = c;
    return false;
  }
  attach(c);
  return true;
}

void Link::attempt_answered(bool ok, uint32_t state, Todo* todo,
                            std::chrono::steady_clock::time_point now) {
  attempting_ = false;
  if (closing_ || !recovering_ || !wanted_) {
    // Deregistered or freed meanwhile: the client goes, and with it what it registered.
    detach(todo, false);
    return;
  }
  if (!ok) {
    // The user heard down for the loss that began this recovery; this client's loss needs a
    // report of its own only when the user heard news of it since.
    if (lost_ && fresh_ind_) owe_down();
    detach(todo, false);
    paused_ = true;
    pause_until_ = now + kRetryPause;
    return;
  }
  registered_ = true;
  h_->curr_state = fresh_ind_ ? fresh_state_ : state;
  recovering_ = false;
  linger_until_ = now + kRetryPause;
  mirror();
  if (state == SERVREG_STATE_UP && !fresh_ind_) owe_up();
  if (lost_) {
    // Lost again once it had answered: the user hears up, then down, and a new round begins.
    owe_down();
    recovering_ = true;
  }
}

}  // namespace vesk
