/*
 * The link of one handle, as src/link.h and src/link.cc keep it, with the threads that take its
 * transitions and the framework they stand on.
 *
 * Threads: the caller (the application's thread), the library's thread (recovery, the close
 * job, orphans, the reports it owes), the retry thread (it starts the library's thread of a
 * handle whose start failed), one callback thread per framework client (indications and the
 * error callback), the service (its state changes, its death and return in some state, a single
 * connection's loss), and a monitor that checks the end state. The user's callback runs on
 * whichever thread delivers a report (never the caller's), and may free or deregister its own
 * handle; inside it both go the way of a call made in a callback.
 *
 * References: the caller's (the handle's own, and one per visit of an operation), the library
 * thread's, taken in the same hold of the lock as its reservation (and kept by the retry list
 * while the thread waits there); callback threads take none: the handle lives while its clients
 * do, and a client's release waits for its callback in progress. Everything that reads the
 * handle asserts that it is not yet deleted.
 *
 * The handle's lock is an atomic block: a transition is one indivisible step, and a wait on the
 * condition variable is a guard that blocks inside the block (Promela then lets the others run,
 * as the wait releases the lock). The operation lock is the variable opmu.
 *
 * The framework keeps this contract: a client's callbacks run on its own thread, one at a
 * time; zarn_client_release returns once the client's callbacks in progress have returned, and
 * no callback starts after it began; a release of a client, or any synchronous exchange, on a
 * framework callback thread is a violation (the first waits for itself, the second waits for an
 * answer that only a callback thread can read).
 *
 * Every transition of the C++ machine is an inline here marked "transition: NAME"; model/check.sh
 * compares those names with src/link.h. The planted faults (FAULT_*) are the races this
 * protocol once had, and the rules it once broke; model/check.sh shows that each is caught.
 */

/* ---------- configuration ---------- */

/* The configuration: each of these may be set with -D when the verifier is generated (model/check.sh
 * does); the default follows the name. */
#define MAXC 4      /* framework clients alive at once, at most (a released one is reused) */
#define MAXFLIPS 2  /* state changes of the service, at most */
#define NORPH 2     /* orphan slots */
#ifndef CLIENTS
#define CLIENTS 3
#endif
#ifndef RESTART
#define RESTART 1
#endif
#ifndef REREGISTER
#define REREGISTER 1
#endif
#ifndef FREE
#define FREE 1
#endif
#ifndef THREAD_FAILS
#define THREAD_FAILS 1
#endif
#ifndef XFAILS
#define XFAILS 1
#endif
#ifndef UCB_ACTS
#define UCB_ACTS 1
#endif
#ifndef KILLS
#define KILLS 1
#endif
#ifndef FLIPS
#define FLIPS 1
#endif
#ifndef SINGLE_LOSSES
#define SINGLE_LOSSES 1
#endif
#ifndef RETURNS
#define RETURNS 0
#endif

byte nclients;     /* CLIENTS: clients alive at once */
bool cfg_restart;  /* RESTART: the caller may restart the service's domain */
bool cfg_rereg;    /* REREGISTER: it may deregister and register again, or register twice */
bool cfg_free;     /* FREE: it frees its handle at the end (else it keeps it) */
byte tf_budget;    /* THREAD_FAILS: how often pthread_create may fail */
bool cfg_returns;  /* RETURNS: the service may come back in a state other than UP */

/* Rules that the search needed and the code did not have when this model followed it; each
 * define puts the code's form back, and the configuration named fails:
 *   AS_CODE_TODAY_OUTAGE     an indication on an attempt's client that then fails ended the
 *                            outage, and the next answer was not reported (recovery-kept)
 *   AS_CODE_TODAY_FALLBACK   close_fallback took the client a caller's deregistration
 *                            exchanged on, for the retry thread to release (threads-kept)
 *   AS_CODE_TODAY_AGAIN      a caller's answer learned while the end report calls the user
 *                            came after an indication learned later (indications-kept)
 *   AS_CODE_TODAY_WAIT       a deregistration's wait for an attempt of a closing handle ended
 *                            at once and began again: a loop (indications: search depth)
 *   AS_CODE_TODAY_DOWN_HERE  a deregistration left a down that a loss's thread was to deliver
 *                            marked as its own, not owed (threads: the invariant)
 *   AS_CODE_TODAY_DOWN_AGAIN a loss while a down was still queued ahead of a caller's end
 *                            report moved the down behind it: one down for two losses, heard
 *                            after the answer's state (losses-kept) */

/* ---------- constants ---------- */

#define NONE 0
#define DOWN 1
#define UP 2
#define OTHER 3 /* any other state the service may answer with: UNINIT, or a value unknown here */

/* threads */
#define T_CALLER 1
#define T_WORKER 2
#define T_FW(c) (2 + (c))
#define is_fw(t) ((t) > T_WORKER)

/* Use */
#define kOwn 1
#define kConnect 2
#define kWait 3
#define kNone 4 /* nothing to exchange: nothing is registered, or the attempt's thread ends it */

/* Job */
#define kExit 0
#define kDeliverDown 1
#define kDeliverState 2
#define kRelease 3
#define kClose 4
#define kDropLost 5
#define kAttempt 6
#define kPause 7
#define kWaitJob 8
#define kLinger 9

/* turns: the down report, the state report that ends an outage, and one indication per client
 * callback thread */
#define T_DOWN 1
#define T_STATE 2
#define T_IND(c) (2 + (c))
#define NT (2 + MAXC)

/* framework client states */
#define C_FREE 0   /* no such client */
#define C_UP 1     /* connected */
#define C_BROKEN 2 /* connection lost; its error callback is due */
#define C_DEAD 3   /* connection lost and reported (or never to be reported) */

/* ---------- the link (Link's fields; guarded by the handle's lock) ---------- */

byte client;       /* client_ */
bool lost;         /* lost_ */
bool registered;   /* registered_ */
bool wanted;       /* wanted_ */
bool closing;      /* closing_ */
bool busy;         /* busy_ */
bool attempting;   /* attempting_ */
bool recovering;   /* recovering_ */
bool fresh_ind;    /* fresh_ind_ */
byte fresh_state;  /* the state that indication carried */
bool down_owed;    /* down_owed_ */
bool again_d;      /* down_.again */
bool again_u;      /* up_.again */
bool outage;       /* outage_: a down was owed, and no report or answer has ended it since */
bool up_owed;      /* up_owed_: the end report (the state that ends an outage) is queued */
byte up_state;     /* the state it carries */
bool close_job;    /* close_job_ */
bool worker;       /* worker_ */
bool paused;       /* paused_, and the pause has not ended yet (time is not modelled) */
bool lingers;      /* linger_until_ is still ahead: the thread stays after a recovery */
bool retry;        /* retry_: on the retry list (a thread could not be started) */
bool winline;      /* the retry thread runs the next library thread's work itself */
byte starves;      /* THREAD_FAILS: connects that fail for want of threads */
bool closer;       /* closer_: the freeing thread deregisters itself */
bool down_waiter;  /* down_waiter_: a loss's thread, with no library thread, waits for the
                    * caller's exchange to end */
bool down_here;    /* down_here_: the down report is the loss's thread's own */
byte detached;     /* detached_ */
byte orphans[NORPH];
byte q[NT];        /* the report queue, head first */
byte qlen;
byte calling;      /* calling_ */
byte calling_thread;

/* the handle's lifetime */
byte refs = 1;
bool deleted;
byte opmu; /* the operation lock's holder */

/* ---------- the framework and the service ---------- */

byte cst[MAXC + 1];    /* C_* */
bool errcb[MAXC + 1];  /* an error callback is registered */
bool cbrun[MAXC + 1];  /* a callback of the client runs */
bool rel[MAXC + 1];    /* a release has begun */
byte acks[MAXC + 1];   /* Link's acks_: indications learned on it, not yet acknowledged */
bool sreg[MAXC + 1];   /* the service holds a registration on this connection */
bool was_reg[MAXC + 1]; /* it held one when the connection was lost */
byte slast[MAXC + 1];  /* the last state the service told on this connection */
chan ind[MAXC + 1] = [MAXFLIPS] of { byte };
bool svc_alive = true;
byte svc_state = UP;
byte wstart;  /* library threads created, not yet running */
byte thread_fails;  /* THREAD_FAILS: failures left */
byte xfails;        /* XFAILS: synchronous exchanges that time out on a healthy connection */

/* ---------- what the properties watch ---------- */

byte in_user;        /* user callbacks running now */
byte heard = NONE;   /* the last state the user heard (callback or vesk_register's answer) */
byte cb_heard = NONE; /* the last state the user's callback heard */
bool cb_down;        /* it heard the down report of a loss, since the last deregistration */
bool free_returned;  /* vesk_free has returned */
byte free_c;         /* the healthy client whose registration a vesk_free outside callbacks found */
bool free_c_told;    /* the service heard that registration end: a deregistration, or the loss */
bool free_called;
bool dereg_returned; /* vesk_deregister returned, and no vesk_register since */
byte regs;           /* vesk_register calls that took the operation lock so far */
bool user_reg;       /* the user's last vesk_register succeeded, and no deregister or free since */
byte losses;         /* losses of the current client of a registered handle */
byte downs;          /* down reports for a loss delivered */
bool reg_busy;       /* a vesk_register exchanges on the handle's client */
bool reg_loss;       /* and that client was lost meanwhile */
bool att_loss;       /* the attempt's client was lost while it registered */
byte ucb_acts;      /* UCB_ACTS: how often the user's callback frees or deregisters its handle */
byte ucall;          /* the thread whose user callback runs now */
bool caller_done;

/* Everything that reads the handle: it is not deleted, and the link's invariants hold (the
 * checks that the code makes after every transition in its checked builds). */
#define HANDLE \
  assert(!deleted); \
  assert(!(busy && attempting)); /* one at a time exchanges on the client */ \
  assert(!(closing && (wanted || recovering))); \
  assert(!recovering || wanted); \
  assert(!recovering || worker || retry || down_waiter); /* a recovery has its thread */ \
  assert(refs >= (closing -> 0 : 1) + (worker || retry -> 1 : 0)); /* its reference counted */ \
  assert(!down_here || down_owed)

/* ---------- the report queue ---------- */

inline queued(t, r) {
  r = false;
  qi = 0;
  do
  :: qi < qlen && q[qi] == t -> r = true; break
  :: qi < qlen && q[qi] != t -> qi++
  :: qi >= qlen -> break
  od
}

inline dequeue(t) {
  if
  :: calling == t -> skip /* a report that calls the user leaves at its end */
  :: else ->
    qi = 0;
    do
    :: qi < qlen && q[qi] == t ->
      qj = qi;
      do
      :: qj + 1 < qlen -> q[qj] = q[qj + 1]; qj++
      :: else -> break
      od;
      qlen--;
      q[qlen] = 0;
      break
    :: qi < qlen && q[qi] != t -> qi++
    :: qi >= qlen -> break
    od
  fi
}

inline enqueue(t) {
  if
  :: calling == t && t == T_DOWN -> again_d = true /* learned again while it calls the user: */
  :: calling == t && t == T_STATE -> again_u = true   /* queued anew once that ends */
  :: else ->
    dequeue(t); /* a report learned again moves to the end */
    queued(t, qb);
    if
    :: !qb -> q[qlen] = t; qlen++
    :: else -> skip
    fi
  fi
}

#define head (qlen > 0 -> q[0] : 0)

inline owe_down() {
  down_owed = true;
  outage = true;
#ifdef AS_CODE_TODAY_DOWN_AGAIN
  enqueue(T_DOWN)
#else
  /* a down still queued ahead of an end report is heard first, and again after it */
  qi = 0;
  qb = false;
  do
  :: qi < qlen && q[qi] == T_DOWN -> qb = true; qi++
  :: qi < qlen && q[qi] == T_STATE && qb -> break
  :: qi < qlen && q[qi] != T_DOWN && !(q[qi] == T_STATE && qb) -> qi++
  :: qi >= qlen -> qb = false; break
  od;
  if
  :: qb && calling != T_DOWN -> again_d = true
  :: else -> enqueue(T_DOWN)
  fi
#endif
}

inline owe_up(st) {
  up_owed = true;
  outage = false;
  up_state = st;
  enqueue(T_STATE)
}

inline cancel_reports() {
  outage = false;
#ifndef AS_CODE_TODAY_DOWN_HERE
  down_here = false; /* a down that a loss's thread was to deliver gives up too */
#endif
  down_owed = false;
  up_owed = false;
  again_d = false;
  again_u = false;
  dequeue(T_DOWN);
  dequeue(T_STATE)
}

/* ---------- the link's helpers ---------- */

inline set_client(c) {
  client = c;
  lost = false
}

/* The thread is reserved and its reference taken in the same hold of the lock: a vesk_free that
 * comes before the thread runs must not release the handle under it. */
inline need_worker() {
  if
  :: !worker ->
    worker = true;
    refs++;
    todo_start = true
  :: else -> skip
  fi
}

inline add_orphan(c) {
  if
  :: c != 0 ->
    if
    :: orphans[0] == 0 -> orphans[0] = c
    :: orphans[0] != 0 && orphans[1] == 0 -> orphans[1] = c
    :: else -> assert(false) /* more orphans than slots: a client would leak */
    fi
  :: else -> skip
  fi
}

#define n_orphans ((orphans[0] != 0) + (orphans[1] != 0))

inline detach(orph) {
  dc = client;
  set_client(0);
  if
  :: dc != 0 && orph -> add_orphan(dc); need_worker()
  :: dc != 0 && !orph -> todo_rel = dc
  :: else -> skip
  fi
}

/* whether the handle needs its library thread */
#define needs_thread \
  (recovering || (down_owed && !down_here) || up_owed || n_orphans > 0 || close_job)

inline begin_recovery() {
  owe_down();
  recovering = true;
  paused = false /* time is not modelled: the pause after a recent attempt may end at once */
}

/* ---------- the transitions ---------- */

/* transition: reg_begin */
inline reg_begin(in_cb, use) {
  wanted = true;
  if
  :: attempting -> use = kWait
  :: else ->
    if
    :: client != 0 && lost -> detach(in_cb)
    :: else -> skip
    fi;
    busy = true;
    fresh_ind = false; /* what comes on the client from now on is newer than the answer */
    use = (client != 0 -> kOwn : kConnect)
  fi
}

/* transition: attach */
inline attach(c) {
  set_client(c);
  fresh_ind = false;
  fresh_state = NONE
}

/* transition: reg_answered */
inline reg_answered(st) {
  registered = true;
  /* the caller's registration stands in for a recovery under way */
  recovering = false;
  paused = false;
#ifdef FAULT_REG_NO_REPORT
  cancel_reports()
#else
  /* a down still queued is heard first; an outage the user heard of ends with the answer's
   * state through the callback (none for DOWN), which replaces a stale end report */
  if
  :: up_owed || outage ->
    outage = false;
    if
    :: st != DOWN -> owe_up(st)
    :: st == DOWN && calling != T_STATE -> up_owed = false; again_u = false; dequeue(T_STATE)
    :: else -> skip
    fi
  :: else -> skip
  fi;
  if
  :: down_owed || up_owed -> need_worker()
  :: else -> skip
  fi
#endif
}

/* transition: reg_failed */
inline reg_failed(in_cb, here) {
  if
  :: in_cb && !here -> skip /* the client of before stays as it was */
  :: else ->
#ifdef FAULT_FAILED_REG_RECOVERS
    /* the loss that failed the exchange stays on a client kept for the recovery */
    if
    :: lost && !in_cb -> skip
    :: else -> detach(false)
    fi;
#else
    detach(false);
#endif
    if
    :: !in_cb -> registered = false
    :: else -> skip
    fi
  fi
}

/* transition: dereg_begin */
inline dereg_begin(r) {
  wanted = false;
  recovering = false;
  paused = false;
  cancel_reports();
#ifdef AS_CODE_TODAY_F5
  r = registered
#else
  r = registered || busy || attempting /* what is in flight is undone once it ends */
#endif
}

/* transition: close_use */
inline close_use(use) {
  closer = false;
  use = kNone;
  if
  :: attempting ->
    /* its connect registers nothing; its thread undoes what its exchange registers */
    registered = false
  :: else ->
    if
    :: client != 0 && lost -> detach(false) /* its registration ended with the connection */
    :: else -> skip
    fi;
    if
    :: client != 0 -> busy = true; use = kOwn
    :: else -> registered = false
    fi
  fi
}

/* transition: dereg_use */
inline dereg_use(use) {
  if
  /* the attempt's exchange (its client attached): settled once the attempt ends */
#ifdef AS_CODE_TODAY_WAIT
  :: attempting && client != 0 -> use = kWait
#else
  :: attempting && client != 0 && !closing -> use = kWait
#endif
  :: else -> close_use(use) /* (closing: the attempt's thread undoes it) */
  fi
}

/* transition: dereg_done */
inline dereg_done() {
  busy = false;
  detach(false);
  registered = false
}

/* transition: dereg_detach_async */
inline dereg_detach_async(c) {
  registered = false;
  if
  :: attempting -> c = 0 /* the library's thread releases its attempt's client itself */
  :: else -> c = client; set_client(0)
  fi
}

/* transition: orphan */
inline orphan(c) {
  if
  :: c != 0 -> add_orphan(c); need_worker()
  :: else -> skip
  fi
}

/* transition: restart_use */
inline restart_use(use) {
  if
  :: client == 0 || lost || attempting -> use = kConnect
  :: else -> busy = true; use = kOwn
  fi
}

/* transition: op_end */
inline op_end() {
  busy = false;
  if
  :: closing ->
    /* what this operation registered is undone by the freeing thread when it waits for the
     * operation lock, else by the library's */
    if
    :: registered && !close_job && !closer -> close_job = true; need_worker()
    :: else -> skip
    fi
#ifdef FAULT_FAILED_REG_RECOVERS
  :: !closing && client != 0 && lost && wanted ->
#else
  :: !closing && client != 0 && lost && registered && wanted ->
#endif
    begin_recovery();
    if
    :: !down_waiter -> need_worker() /* else the loss's thread delivers the down itself */
    :: else -> skip
    fi
  :: else -> skip
  fi
}

/* transition: free_begin */
inline free_begin(here, r) {
  closing = true;
  dereg_begin(r);
  if
  :: here -> closer = true /* close_use, under the operation lock */
  :: !here && !attempting && !busy ->
    if
    :: client != 0 && !lost && registered -> close_job = true; need_worker()
    :: else -> detach(true); registered = false /* lost: the library's thread lets it go */
    fi
  :: else -> skip
  fi;
  r = here;
  if
  :: n_orphans > 0 -> need_worker()
  :: else -> skip
  fi
}


/* transition: close_fallback */
inline close_fallback(in_cb, c) {
  c = 0;
  if
#ifdef AS_CODE_TODAY_FALLBACK
  :: close_job ->
#else
  :: close_job && !busy -> /* (a caller's exchange on the client detaches it when it ends) */
#endif
    close_job = false;
    registered = false;
    c = client;
    set_client(0);
    if
    :: in_cb -> add_orphan(c); c = 0 /* for the retry thread's */
    :: else -> skip
    fi
  :: else -> skip /* no deregistration waits */
  fi
}

/* transition: lose */
inline lose(c) {
#ifdef FAULT_DETACH_HEALTHY
  /* a loss is taken for the handle's own whichever client it came on */
  if
  :: closing || c == 0 || client == 0 || lost -> skip
#else
  if
  :: closing || c == 0 || c != client || lost -> skip /* not the handle's own */
#endif
  :: else ->
    lost = true;
    if
    :: attempting -> skip /* the attempt settles the loss of its own client */
#ifdef FAULT_CALLER_REPORT
    :: !attempting && busy -> skip /* op_end settles it, and starts the thread */
#else
    :: !attempting && busy && wanted -> need_worker() /* it waits for op_end to settle the loss */
#endif
    :: !attempting && busy && !wanted -> skip
#ifdef FAULT_LOSS_UNDOES_DEREG
    :: !attempting && !busy && !registered -> skip
#else
    :: !attempting && !busy && (!registered || !wanted) -> skip
#endif
    :: else ->
#ifdef FAULT_LOSS_UNDOES_DEREG
      wanted = true; /* the recovery is owed again, as for a registered handle */
#endif
      begin_recovery();
      need_worker()
    fi
  fi
}

/* transition: worker_failed */
inline worker_failed(loss_cb, inline_close, joined) {
  worker = false;
  if
  :: loss_cb && busy -> down_waiter = true
  :: loss_cb && !busy && down_owed -> down_here = true
  :: else -> skip
  fi;
#ifdef FAULT_NO_RETRY
  /* nothing retries: the user's next call has to */
  joined = false;
  recovering = false;
  paused = false
#else
  joined = !retry && !down_waiter && !inline_close && needs_thread;
  if
  :: joined -> retry = true /* with the thread's reference */
  :: else -> skip
  fi
#endif
}

/* transition: retry_begin */
inline retry_begin(go) {
  retry = false;
  go = !worker && needs_thread;
  if
  :: go -> worker = true /* with the list's reference */
  :: else -> skip
  fi
}

/* transition: down_fallback */
inline down_fallback(d, joined) {
  down_waiter = false;
  if
  :: down_owed && !worker && !closing -> down_here = true
  :: else -> skip
  fi;
#ifdef FAULT_NO_RETRY
  joined = false;
#else
  joined = !retry && !worker && needs_thread;
  if
  :: joined -> retry = true
  :: else -> skip
  fi;
#endif
  d = down_here
}

/* transition: ind_learn */
inline ind_learn(c, t, st, ack, dlv) {
  dlv = false;
  if
  /* The service sends indications only on a connection registered with it: one on the
   * handle's own client counts also while a register exchange on it is unanswered. */
  :: c == 0 || c != client || (!registered && !busy && !attempting) -> ack = false
  :: else ->
    acks[c]++; /* its acknowledgement is to go out before the client is released */
    if
    :: attempting || busy ->
      /* newer than the answer of the exchange in flight, whenever that comes */
      fresh_ind = true;
      fresh_state = st
    :: else -> skip
    fi;
    dlv = !closing && wanted;
    if
    :: dlv ->
      enqueue(t);
      if
      :: !lost -> outage = false /* heard after the down: the state that ends it */
      :: else -> skip
      fi;
      /* newer than an end report learned again while the last one calls the user */
#ifndef AS_CODE_TODAY_AGAIN
      again_u = false
#else
      skip
#endif
    :: else -> skip
    fi;
    ack = true
  fi
}

#define may_ind(c) (!closing && wanted && (c) == client)
#define may_down (down_owed && !closing && wanted)
#define may_up (up_owed && !closing && wanted)
#define may(t, c) ((t) == T_DOWN -> may_down : ((t) == T_STATE -> may_up : may_ind(c)))
#define running_elsewhere(self) (calling != 0 && calling_thread != (self))

/* transition: ind_done */
inline ind_done(c) {
  if
  :: acks[c] > 0 -> acks[c]--
  :: else -> skip
  fi
}

/* a report made or given up: no longer owed */
inline settle(t) {
  if
  :: t == T_DOWN -> down_owed = false; down_here = false
  :: t == T_STATE -> up_owed = false
  :: else -> skip
  fi
}

/* transition: turn_call */
inline turn_call(t, self) {
  calling = t;
  calling_thread = self
}

/* transition: turn_drop */
inline turn_drop(t) {
  dequeue(t);
  settle(t)
}

/* transition: turn_end */
inline turn_end(t) {
  calling = 0;
  dequeue(t);
  if
  :: t == T_DOWN && again_d -> again_d = false; enqueue(t)
  :: t == T_STATE && again_u -> again_u = false; enqueue(t)
  :: else -> settle(t)
  fi
}

/* What worker_next returns, as predicates (a wait ends when its predicate stops holding). */
/* (a down that the loss's thread delivers itself is waited for) */
#define wn_down (head == T_DOWN && !down_here)
#define wn_up (head == T_STATE)
#define wn_owed (!wn_down && !wn_up && (down_owed || up_owed))
#define wn_other (!wn_down && !wn_up && !down_owed && !up_owed && n_orphans == 0 && !close_job)
#define wn_settles (busy && lost && wanted) /* a loss that a caller's op_end settles */
#define wn_waits (wn_owed || (wn_other && (recovering || wn_settles) && busy))
#define wn_pauses (wn_other && recovering && !busy && client == 0 && paused)
#define wn_lingers (wn_other && !recovering && lingers && !closing && wanted)

/* transition: worker_next */
inline worker_next(job) {
  if
  :: wn_down -> job = kDeliverDown
  :: wn_up -> job = kDeliverState
  :: wn_owed -> job = kWaitJob
  :: else ->
    if
    :: n_orphans > 0 -> job = kRelease
    :: n_orphans == 0 && close_job -> job = kClose
    :: n_orphans == 0 && !close_job && recovering ->
      if
      :: busy -> job = kWaitJob
      :: !busy && client != 0 && lost ->
        detached = client;
        set_client(0);
        job = kDropLost
#ifdef FAULT_DETACH_HEALTHY
      :: !busy && client != 0 && !lost ->
        /* a healthy client found by a recovery goes too */
        detached = client;
        set_client(0);
        job = kDropLost
#else
      :: !busy && client != 0 && !lost ->
        recovering = false; /* a caller's registration has taken over */
        lingers = true;
        if
        :: !closing && wanted && !inl -> job = kLinger
        :: else -> worker = false; job = kExit
        fi
#endif
      :: !busy && client == 0 && paused -> job = kPause
      :: !busy && client == 0 && !paused -> attempting = true; job = kAttempt
      fi
    :: n_orphans == 0 && !close_job && !recovering && wn_settles -> job = kWaitJob
    :: n_orphans == 0 && !close_job && !recovering && !wn_settles && lingers && !closing && wanted &&
       !inl ->
      job = kLinger
    :: else -> worker = false; job = kExit
    fi
  fi
}

/* transition: attempt_connected */
inline attempt_connected(c, go) {
  if
  :: c == 0 -> attempting = false; paused = true; go = false
  :: c != 0 && (closing || !recovering || !wanted) ->
    attempting = false; /* ended while the connect ran: nothing is sent on this client */
    todo_rel = c;
    go = false
  :: else -> attach(c); go = true
  fi
}

#ifdef FAULT_ATTEMPT_AFTER_STOP
#define ATTEMPT_STOPPED false
#else
#define ATTEMPT_STOPPED (closing || !recovering || !wanted)
#endif

/* transition: attempt_answered */
inline attempt_answered(ok, st) {
  attempting = false;
#ifdef FAULT_ATTEMPT_AFTER_STOP
  if
  :: false -> skip
#else
  if
  :: closing || !recovering || !wanted ->
    /* deregistered or freed meanwhile: what it registered is ended on its own client, which
     * goes back to this thread (attempting until attempt_undone); a failed one just goes */
    if
    :: ok && client != 0 && !lost -> attempting = true; undo = true; set_client(0)
    :: else -> detach(false)
    fi
#endif
  :: !ok && !ATTEMPT_STOPPED ->
    if
    :: lost && fresh_ind -> owe_down() /* news on this client came since the first down */
    :: else -> skip
    fi;
#ifndef AS_CODE_TODAY_OUTAGE
    if
    :: fresh_ind -> outage = true /* what it told goes with this client: the next answer ends it */
    :: else -> skip
    fi;
#endif
    detach(false);
    paused = true
  :: ok && !ATTEMPT_STOPPED ->
    registered = true;
    recovering = false;
    lingers = true;
    /* the answer ends the outage with the state the service came back in (an indication heard
     * first has ended it; an answer of DOWN needs no report) */
#if defined(FAULT_STALE_UP)
    if
    :: st != DOWN -> owe_up(st)
#elif defined(FAULT_UP_ONLY)
    if
    :: outage && st == UP -> owe_up(st)
#else
    if
    :: outage && st != DOWN -> owe_up(st)
#endif
    :: outage && st == DOWN -> outage = false
    :: else -> skip
    fi;
    if
    :: lost -> begin_recovery() /* lost again once it had answered: its state, then down */
    :: else -> skip
    fi
  fi
}

/* transition: attempt_undone */
inline attempt_undone(c) {
  attempting = false;
  todo_rel = c
}

/* ---------- the framework's calls ---------- */

/* zarn_client_init_instance: a new client, or 0 when the service is gone or none is free.
 * with_errcb: zarn_client_register_error_cb follows (a loss before it is still reported). */
inline fw_connect(c, with_errcb) {
  atomic {
    c = 1;
    do
    :: c <= nclients && cst[c] == C_FREE -> break
    :: c <= nclients && cst[c] != C_FREE -> c++
    :: c > nclients -> break
    od;
    assert(c <= nclients); /* the configuration has room for every client alive at once */
    if
    :: svc_alive ->
      cst[c] = C_UP;
      errcb[c] = with_errcb;
      sreg[c] = false;
      was_reg[c] = false;
      slast[c] = NONE
    :: else -> c = 0
    fi
  }
}

/* A synchronous register exchange (on = 1) or deregistration (on = 0) on client c, as the
 * service answers it; the caller's thread takes the answer in a later step. */
inline fw_exchange(self, c, on, ok, st) {
  atomic {
    assert(!is_fw(self)); /* a synchronous exchange on a framework callback thread */
    assert(c != 0 && cst[c] != C_FREE && !rel[c]);
    if
    :: cst[c] == C_UP && svc_alive ->
      if
      :: xfails > 0 -> xfails--; ok = false /* timed out; the service may have taken it */
      :: true -> ok = true
      fi;
      sreg[c] = on;
      free_c_told = free_c_told || (!on && c == free_c);
      st = svc_state;
      if
      :: on -> slast[c] = st
      :: else -> skip
      fi
    :: else -> ok = false
    fi
  }
}

/* The restart request: an exchange that changes nothing of the registration. */
inline fw_restart(self, c, ok) {
  atomic {
    assert(!is_fw(self));
    assert(c != 0 && cst[c] != C_FREE && !rel[c]);
    ok = cst[c] == C_UP && svc_alive
  }
}

/* zarn_client_send_msg_async of a deregistration: the service drops the registration. */
inline fw_send_dereg_async(c) {
  atomic {
    assert(c != 0 && cst[c] != C_FREE && !rel[c]);
    if
    :: cst[c] == C_UP -> sreg[c] = false; free_c_told = free_c_told || c == free_c
    :: else -> skip
    fi
  }
}

/* zarn_client_release: no callback starts once it began; it returns once the callback in
 * progress on another thread has returned. */
inline fw_release(self, c) {
  if
  :: c != 0 ->
    atomic {
      assert(self != T_FW(c)); /* a release on the client's own callback thread */
      assert(cst[c] != C_FREE && !rel[c]);
      rel[c] = true;
      !cbrun[c]; /* waits for the callback in progress */
      cst[c] = C_FREE;
      rel[c] = false;
      errcb[c] = false;
      sreg[c] = false; /* the connection's end drops its registration */
      do
      :: nempty(ind[c]) -> ind[c]?_
      :: empty(ind[c]) -> break
      od
    }
  :: else -> skip
  fi
}

/* ---------- the library's code around the transitions ---------- */

inline unref() {
  atomic {
    HANDLE;
    assert(refs > 0);
    refs--;
    if
    :: refs == 0 -> deleted = true
    :: else -> skip
    fi
  }
}

/* finish(): runs a transition's leftovers with the lock dropped. */
/* A client detached by a transition is released once the acknowledgements of the indications
 * learned on it have gone out. */
inline release_detached(self, c) {
  if
  :: c != 0 -> atomic { HANDLE; acks[c] == 0 }
  :: else -> skip
  fi;
  fw_release(self, c)
}

inline finish(self) {
  release_detached(self, todo_rel);
  atomic {
    todo_rel = 0;
    fin_ok = true;
    if
    :: todo_start ->
      todo_start = false;
      if
      :: thread_fails > 0 ->
        /* no thread: a freed handle's clients go here (outside callbacks); the rest goes to
         * the retry thread with the reservation's reference; the loss's thread delivers the
         * down itself, after the caller's exchange in flight */
        thread_fails--;
        HANDLE;
        fin_ok = false;
        fcl = closing;
        if
        :: fcl -> close_fallback(is_fw(self), fc)
        :: else -> skip
        fi;
        worker_failed(floss, (fcl && !is_fw(self)), fjoined);
        fdown = down_here;
        fwait = down_waiter
      :: true -> wstart++
      fi
    :: else -> skip
    fi
  }
  if
  :: !fin_ok ->
    if
    :: fwait ->
      /* the caller's exchange on the lost client ends at once with the loss */
      atomic { HANDLE; (!busy || closing) -> down_fallback(fdown, fjoined) }
      fwait = false
    :: else -> skip
    fi;
    if
    :: fdown ->
      fdown = false;
      atomic { HANDLE; deliver_begin(self, T_DOWN, 0, DOWN) }
      deliver_end(self, T_DOWN, DOWN)
    :: else -> skip
    fi;
    if
    :: fcl && !is_fw(self) -> close_without_thread(self)
    :: else -> skip
    fi;
    fcl = false;
    if
    :: !fjoined -> unref() /* the reservation's reference */
    :: else -> fjoined = false
    fi
  :: else -> skip
  fi
}

/* A freed handle whose library thread cannot be started, outside callbacks: its client goes
 * without a deregistration (the connection's end tells the service), and the orphans go too. */
inline close_without_thread(self) {
  release_detached(self, fc);
  do
  :: atomic {
      HANDLE;
      fc = orphans[0];
      orphans[0] = 0;
      if
      :: fc == 0 -> fc = orphans[1]; orphans[1] = 0
      :: else -> skip
      fi
    }
    if
    :: fc == 0 -> break
    :: else -> release_detached(self, fc)
    fi
  od;
  fc = 0
}

/* Inside a caller's operation (the operation lock held) a detached client is not released at
 * once: its callbacks may be waiting for that lock (a user callback that deregisters), and its
 * release would wait for them. It is released once the operation lock is dropped. */
inline defer(c) {
  if
  :: c != 0 && late_a == 0 -> late_a = c
  :: c != 0 && late_a != 0 -> assert(late_b == 0); late_b = c
  :: else -> skip
  fi
}

inline finish_op(self) {
  defer(todo_rel);
  todo_rel = 0;
  finish(self)
}

inline release_deferred(self) {
  release_detached(self, late_a);
  release_detached(self, late_b);
  late_a = 0;
  late_b = 0
}

/* A report's delivery, entered with the lock held (inside an atomic block): waits for the turn
 * or gives up (dlv false); deliver_end then calls the user with the lock dropped and ends the
 * turn. */
inline deliver_begin(self, t, c, st) {
  /* a report that calls the user on another thread is not made again here */
  ((head == t && calling != t) || !may(t, c));
  if
  :: !may(t, c) -> turn_drop(t); dlv = false
  :: else ->
    turn_call(t, self);
    dlv = true;
    heard = st; /* the report is made now: its callback follows, outside the lock */
    cb_heard = st;
    if
    :: t == T_DOWN ->
      cb_down = true;
      downs++;
      assert(downs <= losses) /* a down report for each loss, once */
    :: else -> skip
    fi
  fi
}

inline deliver_end(self, t, st) {
  if
  :: dlv ->
    user_callback(self, t, st);
    atomic { ucall == 0 -> HANDLE; turn_end(t) }
  :: else -> skip
  fi
}

/* The user's callback, called on thread self: it runs in the process user(), which stands for
 * that thread while the caller waits for ucall to return to 0. */
inline user_callback(self, t, st) {
  atomic {
    HANDLE;
    assert(!free_returned);  /* no callback after vesk_free returned */
    assert(!dereg_returned); /* no report after vesk_deregister returned */
    assert(in_user == 0);    /* callbacks of one handle never overlap */
    assert(self != T_CALLER); /* never on the caller's thread, inside a vesk_* call */
    in_user++;
    ucall = self
  }
}

/* vesk_free */
inline vesk_free(self, in_cb) {
  atomic {
    if
    :: free_called -> fr_go = false /* the application calls nothing once vesk_free was called */
    :: else ->
      HANDLE;
      fr_go = true;
      free_called = true;
      user_reg = false;
      losses = 0;
      downs = 0;
      free_c = (!in_cb && registered && client != 0 && !lost && !attempting && !busy -> client : 0);
      free_c_told = (free_c != 0 && cst[free_c] != C_UP); /* lost already: the service knows */
#ifdef FAULT_FREE_HANDS_OFF
      free_begin(false, fr) /* the deregistration is the library thread's, also here */
#else
      free_begin((!in_cb), fr)
#endif
    fi
  }
  if
  :: fr_go -> vesk_free_rest(self)
  :: else -> skip
  fi
}

inline vesk_free_rest(self) {
  finish(self);
  /* no report starts from now on; one running on another thread ends first */
  atomic { HANDLE; !running_elsewhere(self) }
  if
  :: fr ->
    /* outside callbacks: the deregistration on a healthy client goes out on this thread, and
     * the client is released, before the call returns */
    atomic { opmu == 0 -> opmu = self }
    atomic { HANDLE; close_use(dn_use); dn_c = (dn_use == kOwn -> client : 0) }
    finish_op(self);
    if
    :: dn_use == kOwn ->
      fw_exchange(self, dn_c, false, dn_ok, dn_st);
      atomic { HANDLE; dereg_done() }
      finish_op(self)
    :: else -> skip
    fi;
    dn_c = 0;
    opmu = 0;
    release_deferred(self);
    fr = false
  :: else -> skip
  fi;
  atomic {
    assert(free_c == 0 || free_c_told); /* the service heard the deregistration first */
    unref();
    free_returned = true
  }
}

/* deregister_now: on the handle's healthy client, or nothing at all (nothing is registered). */
inline deregister_now(self) {
  atomic {
    HANDLE;
    do
    :: dereg_use(dn_use);
      if
      :: dn_use == kWait -> (!attempting || closing) /* the attempt's exchange settles first */
      :: else -> break
      fi
    od;
    dn_c = (dn_use == kOwn -> client : 0)
  }
  finish_op(self);
  if
  :: dn_use == kOwn ->
    fw_exchange(self, dn_c, false, dn_ok, dn_st);
    atomic { HANDLE; dereg_done() };
    finish_op(self)
  :: else -> skip /* nothing is registered: nothing to send */
  fi;
  dn_c = 0
}

/* deregister_async: inside a callback (a framework thread's, or the user's callback on any
 * thread), the request goes without waiting and the library's thread releases the client. */
inline deregister_async(self) {
  atomic { HANDLE; da_lost = lost; dereg_detach_async(dn_c) }
  if
  :: dn_c != 0 && !da_lost -> fw_send_dereg_async(dn_c)
  :: else -> skip
  fi;
  atomic { HANDLE; orphan(dn_c) }
  finish(self);
  dn_c = 0
}

/* vesk_deregister */
inline vesk_deregister(self, in_cb) {
  atomic {
    if
    :: free_called -> dr_go = false /* the application calls nothing once vesk_free was called */
    :: !free_called && closing -> dr_go = false /* the visit fails */
    :: else ->
      HANDLE;
      refs++;
      dr_go = true;
      user_reg = false;
      dr_regs = regs;
      losses = 0;
      downs = 0;
      cb_down = false;
      dereg_begin(dr_reg)
    fi
  }
  if
  :: dr_go ->
    if
    :: dr_reg ->
      /* the deregistration takes effect in the order of the operation lock */
      atomic {
        opmu == 0 -> opmu = self;
        user_reg = false;
        dr_regs = regs;
        losses = 0;
        downs = 0;
        cb_down = false;
        HANDLE;
        dereg_begin(dr_reg) /* again: a registration that came first is undone whole */
      }
      if
      :: registered && in_cb -> deregister_async(self)
      :: registered && !in_cb -> deregister_now(self)
      :: else -> skip
      fi;
      opmu = 0;
      release_deferred(self)
    :: else -> skip
    fi;
    /* no report from now on, unless vesk_register was called since the deregistration */
    atomic { HANDLE; !running_elsewhere(self) -> dereg_returned = (regs == dr_regs) }
    unref()
  :: else -> skip
  fi
}

/* vesk_register, on the caller's thread */
inline vesk_register(self) {
  atomic {
    if
    :: free_called || closing -> rg_go = false
    :: else -> HANDLE; refs++; rg_go = true
    fi
  }
  if
  :: rg_go ->
    /* in effect from here: reports may come again */
    atomic { opmu == 0 -> opmu = self; regs++; dereg_returned = false }
    register_locked(self);
    opmu = 0;
    release_deferred(self);
    deliver_op_down(self);
    unref()
  :: else -> skip
  fi
}

inline end_op(self) {
  atomic { HANDLE; op_end() }
  finish(self);
#ifdef FAULT_CALLER_REPORT
  /* no thread for the recovery of a loss seen during the operation: the user hears down from
   * this thread once the operation lock is dropped */
  op_down = !fin_ok && down_owed
#else
  skip
#endif
}

inline deliver_op_down(self) {
#ifdef FAULT_CALLER_REPORT
  if
  :: op_down ->
    op_down = false;
    atomic { HANDLE; deliver_begin(self, T_DOWN, 0, DOWN) }
    deliver_end(self, T_DOWN, DOWN)
  :: else -> skip
  fi
#else
  skip
#endif
}

inline register_locked(self) {
  rg_fail = false;
  atomic {
    HANDLE;
    do
    :: closing -> rg_fail = true; break /* a handle being freed is never registered again */
    :: else ->
      reg_begin(false, rg_use);
      if
      :: rg_use != kWait -> reg_busy = true; break
      :: else ->
        /* the attempt in flight ends soon; a deregistration meanwhile ends this call */
        !(attempting && wanted && !closing);
        if
        :: !wanted -> rg_fail = true; break
        :: else -> skip
        fi
      fi
    od;
    rg_c = (rg_use == kOwn -> client : 0)
  }
  if
  :: !rg_fail ->
    finish_op(self);
    if
    :: rg_use == kConnect ->
      fw_connect(rg_c, true);
      if
      :: rg_c == 0 ->
        atomic { user_reg = user_reg && recovering; reg_busy = false; reg_loss = false }
        end_op(self);
        rg_fail = true
      :: else -> atomic { HANDLE; attach(rg_c) }
      fi
    :: else -> skip
    fi;
    if
    :: !rg_fail ->
      fw_exchange(self, rg_c, true, rg_ok, rg_st);
      if
      :: !rg_ok ->
        atomic {
          HANDLE;
          rg_here = (rg_use == kConnect);
          reg_failed(false, rg_here);
          rg_here = false;
          /* told it is not registered; a recovery under way goes on, though */
          user_reg = user_reg && recovering;
          reg_busy = false;
          reg_loss = false
        }
        finish_op(self);
        end_op(self);
        rg_fail = true
      :: else ->
        atomic {
          HANDLE;
#ifndef AS_CODE_TODAY_F4
          /* the answer yields to an indication that came after it */
          rg_st = (fresh_ind -> fresh_state : rg_st);
#endif
          reg_answered(rg_st);
          heard = rg_st;
          user_reg = true;
          losses = losses + reg_loss; /* a down still queued is heard all the same */
          reg_busy = false;
          reg_loss = false
        }
        end_op(self)
      fi
    :: else -> skip
    fi
  :: else -> skip
  fi;
  if
  :: rg_fail -> reg_busy = false; reg_loss = false
  :: else -> skip
  fi;
  rg_c = 0
}

/* vesk_restart_pd, on the caller's thread */
inline vesk_restart_pd(self) {
  atomic {
    if
    :: free_called || closing -> rs_go = false
    :: else -> HANDLE; refs++; rs_go = true
    fi
  }
  if
  :: rs_go ->
    atomic { opmu == 0 -> opmu = self }
    atomic { HANDLE; restart_use(rs_use); rs_c = (rs_use == kOwn -> client : 0) }
    if
    :: rs_use == kOwn -> fw_restart(self, rs_c, rs_ok); end_op(self)
    :: else ->
      /* a client for this request alone: no error callback, never the handle's own */
      fw_connect(rs_c, false);
      if
      :: rs_c != 0 -> fw_restart(self, rs_c, rs_ok); defer(rs_c)
      :: else -> skip
      fi
    fi;
    rs_c = 0;
    opmu = 0;
    release_deferred(self);
    deliver_op_down(self);
    unref()
  :: else -> skip
  fi
}

/* ---------- the threads ---------- */

#define LOCALS \
  byte qi, qj; bool qb; byte dc; byte todo_rel; bool todo_start, fin_ok, dlv, undo; \
  bool fcl, fjoined, fdown, fwait, floss; \
  bool fr, fr_go; byte fc, late_a, late_b; byte dn_use, dn_c, dn_st; bool dn_ok, dn_own, da_lost, dr_go, dr_reg; byte dr_regs

#define OP_NONE 0
#define OP_REG 1
#define OP_RESTART 2
#define OP_DEREG 3
#define OP_FREE 4

/* The application's thread: vesk_register, then as configured a restart, a deregistration
 * and a registration again (or a second registration), and vesk_free. */
proctype caller() {
  LOCALS;
  bool rg_go, rg_fail, rg_ok, rg_here, rs_go, rs_ok, op_down;
  byte rg_use, rg_c, rg_st, rs_use, rs_c;
  byte pc, op;

  do
  :: pc == 5 -> break
  :: else ->
    atomic {
      if
      :: pc == 0 -> op = OP_REG; pc = 1
      :: pc == 1 && cfg_restart -> op = OP_RESTART; pc = 2
      :: pc == 1 -> op = OP_NONE; pc = 2
      :: pc == 2 && cfg_rereg -> op = OP_DEREG; pc = 3
      :: pc == 2 && cfg_rereg -> op = OP_REG; pc = 4 /* again, as after a failure */
      :: pc == 2 -> op = OP_NONE; pc = 4
      :: pc == 3 -> op = OP_REG; pc = 4
      :: pc == 4 && cfg_free -> op = OP_FREE; pc = 5
      :: pc == 4 && !cfg_free -> op = OP_NONE; pc = 5
      fi
    }
    if
    :: op == OP_REG -> vesk_register(T_CALLER)
    :: op == OP_RESTART -> vesk_restart_pd(T_CALLER)
    :: op == OP_DEREG -> vesk_deregister(T_CALLER, false)
    :: op == OP_FREE -> vesk_free(T_CALLER, false)
    :: op == OP_NONE -> skip
    fi;
    op = OP_NONE
  od;
  caller_done = true
}

/* What the user's callback does, on the thread that called it: nothing, or (once) it frees or
 * deregisters its own handle. The library marks every user callback it calls, on whichever
 * thread, so both go the way of a call made inside a callback. */
proctype user() {
  LOCALS;
  byte self;
end:
  do
  :: atomic { ucall != 0 -> self = ucall }
    if
    :: ucb_acts > 0 -> ucb_acts--; vesk_free(self, true)
    :: ucb_acts > 0 -> ucb_acts--; vesk_deregister(self, true)
    :: true -> skip
    fi;
    atomic { in_user--; ucall = 0; self = 0 }
  od
}

/* The library's thread: root_pd_crash_cleanup / work(). One process stands for the successive
 * threads; a new one starts only once the one before has ended its loop. */
proctype library() {
  LOCALS;
  byte job, wt, wc, st;
  bool go, ok, inl, hand, starved, joined;
end:
  do
  :: atomic { wstart > 0 -> wstart--; inl = winline; winline = false; HANDLE }
    do
    :: atomic {
        HANDLE;
        worker_next(job);
        if
        :: (job == kWaitJob || job == kPause) && inl ->
          /* the retry thread runs this work itself: it waits for no handle, which goes back to
           * its list with the thread's reference */
          worker_failed(false, false, joined);
          hand = true
        :: job == kWaitJob && !inl -> (!wn_waits)
        :: job == kPause && !inl ->
          if
          :: paused = false /* the second has passed */
          :: (!wn_pauses)   /* cut short */
          fi
        :: job == kLinger ->
          if
          :: lingers = false /* the pause has passed */
          :: (!wn_lingers)   /* cut short */
          fi
        :: job == kDeliverDown -> wt = T_DOWN; deliver_begin(T_WORKER, wt, 0, DOWN)
        :: job == kDeliverState -> wt = T_STATE; st = up_state; deliver_begin(T_WORKER, wt, 0, st)
        :: job == kRelease ->
          wc = orphans[0];
          orphans[0] = 0;
          if
          :: wc == 0 -> wc = orphans[1]; orphans[1] = 0
          :: else -> skip
          fi
        :: job == kDropLost -> wc = detached; detached = 0
        :: else -> skip
        fi
      }
      if
      :: job == kExit -> unref(); break
      :: job == kDeliverDown -> deliver_end(T_WORKER, wt, DOWN)
      :: job == kDeliverState -> deliver_end(T_WORKER, wt, st)
      :: job == kRelease || job == kDropLost -> release_detached(T_WORKER, wc); wc = 0
      :: job == kClose ->
        atomic { opmu == 0 -> opmu = T_WORKER }
        atomic { HANDLE; close_job = false } /* close_begin */
        deregister_now(T_WORKER);
        opmu = 0;
        release_deferred(T_WORKER)
      :: job == kAttempt ->
        if
        :: !inl && starves > 0 ->
          /* threads are short: the framework cannot start the new client's thread */
          starves--;
          wc = 0;
          starved = true
        :: else -> fw_connect(wc, true)
        fi;
        atomic { HANDLE; attempt_connected(wc, go) }
        finish(T_WORKER);
        if
        :: starved ->
          /* this thread ends, and the retry thread, one connect at a time, goes on with it */
          starved = false;
          atomic { HANDLE; worker_failed(false, false, joined) };
          hand = true
        :: else -> skip
        fi;
        if
        :: go ->
          fw_exchange(T_WORKER, wc, true, ok, st);
          atomic {
            HANDLE;
            if
            :: att_loss && (ok || fresh_ind) && !ATTEMPT_STOPPED -> losses++
            :: else -> skip
            fi;
            att_loss = false;
            attempt_answered(ok, st)
          }
          if
          :: undo ->
            undo = false;
            fw_exchange(T_WORKER, wc, false, ok, st);
            atomic { HANDLE; attempt_undone(wc) }
          :: else -> skip
          fi;
          finish(T_WORKER)
        :: else -> skip
        fi;
        wc = 0
      :: else -> skip
      fi;
      if
      :: hand ->
        hand = false;
        inl = false;
        if
        :: !joined -> unref() /* nothing left for a thread: its reference goes */
        :: else -> joined = false /* on the retry list, with the reference */
        fi;
        break
      :: else -> skip
      fi
    od
  od
}

/* The retry thread: it exists while a handle waits for its library thread to start, and starts
 * it (or runs its work itself: the same in the model). The handle's reference is the one its
 * reservation took. */
proctype retrier() {
  bool go;
end:
  do
  :: atomic {
      retry ->
      HANDLE;
      retry_begin(go);
      if
      :: go && tf_budget > 0 -> wstart++; winline = true /* its work, run on this thread */
      :: go -> wstart++ /* a library thread started for it */
      :: else -> skip
      fi
    }
    if
    :: !go -> unref() /* nothing left to start: the list's reference goes */
    :: else -> go = false
    fi
  od
}

/* The callback thread of client c: vesk_clnt_ind_cb and root_pd_crash_handler. A callback takes
 * no reference to the handle: the handle lives while its clients do, and a client's release
 * waits for its callback in progress. */
proctype callbacks(byte c) {
  LOCALS;
  byte st;
  bool ack;
end:
  do
  :: atomic { cst[c] == C_UP && nempty(ind[c]) && !rel[c] -> cbrun[c] = true; ind[c]?st; HANDLE }
    atomic {
      HANDLE;
      ind_learn(c, T_IND(c), st, ack, dlv);
      if
      :: dlv -> deliver_begin(T_FW(c), T_IND(c), c, st)
      :: else -> skip
      fi
    }
    deliver_end(T_FW(c), T_IND(c), st);
    /* the acknowledgement goes without waiting */
    if
    :: ack -> atomic { HANDLE; ind_done(c) }
    :: else -> skip
    fi;
    cbrun[c] = false
  :: atomic { cst[c] == C_BROKEN && errcb[c] && !rel[c] -> cbrun[c] = true; cst[c] = C_DEAD; HANDLE }
    atomic {
      HANDLE;
      if
      :: c == client && (registered || was_reg[c] || attempting) && wanted && !closing && !lost ->
        if
        :: reg_busy -> reg_loss = true /* counts if the registration succeeds */
        :: !reg_busy && attempting -> att_loss = true /* counts if the attempt reports it */
        :: else -> losses++
        fi
      :: else -> skip
      fi;
      lose(c);
      floss = true
    }
    /* without a thread, the user still hears down, from here (finish) */
    finish(T_FW(c));
    floss = false;
    cbrun[c] = false
  od
}

byte kills;   /* KILLS: deaths of the service (every connection lost), each followed by its return */
byte flips;   /* FLIPS: state changes of the service while it runs (at most MAXFLIPS) */
byte singles; /* SINGLE_LOSSES: losses of one connection alone (current or stale client) */

inline break_connection(i) {
  cst[i] = C_BROKEN;
  free_c_told = free_c_told || i == free_c;
  was_reg[i] = sreg[i];
  sreg[i] = false;
  do
  :: nempty(ind[i]) -> ind[i]?_
  :: empty(ind[i]) -> break
  od
}

/* The service: its state changes (an indication on each connection registered with it), its
 * death (every connection lost) and return, and the loss of one connection alone. */
proctype service() {
  byte i;
  do
  :: atomic {
      kills > 0 && svc_alive ->
      kills--;
      svc_alive = false;
      for (i : 1 .. MAXC) {
        if
        :: cst[i] == C_UP -> break_connection(i)
        :: else -> skip
        fi
      }
      i = 0
    }
  :: atomic { !svc_alive -> svc_alive = true; svc_state = UP }
  :: atomic { !svc_alive && cfg_returns -> svc_alive = true; svc_state = OTHER }
  :: atomic {
      flips > 0 && svc_alive ->
      flips--;
      svc_state = (svc_state == DOWN -> UP : DOWN);
      for (i : 1 .. MAXC) {
        if
        :: sreg[i] -> ind[i]!svc_state; slast[i] = svc_state
        :: else -> skip
        fi
      }
      i = 0
    }
  :: atomic { singles > 0 && cst[1] == C_UP -> singles--; break_connection(1) }
  :: atomic { singles > 0 && cst[2] == C_UP -> singles--; break_connection(2) }
  :: atomic { singles > 0 && cst[3] == C_UP -> singles--; break_connection(3) }
  :: atomic { singles > 0 && cst[4] == C_UP -> singles--; break_connection(4) }
  :: kills == 0 && flips == 0 && svc_alive -> break /* a single loss not taken by now is not taken */
  od
}

/* Once nothing can move: what the end state must be. */
proctype monitor() {
  byte i;
  timeout ->
  atomic {
    if
    :: free_returned ->
      assert(deleted); /* the handle's memory is released */
      for (i : 1 .. MAXC) {
        assert(cst[i] == C_FREE) /* no client of a freed handle stays unreleased */
      }
    :: else -> skip
    fi;
    if
    :: !user_reg ->
      for (i : 1 .. MAXC) {
        assert(!sreg[i] || cst[i] == C_FREE) /* no registration left behind */
      }
    :: else -> skip
    fi;
    if
    :: user_reg && !free_called ->
      assert(downs == losses); /* a down report for every loss of the registered client */
      if
      :: client != 0 && !lost && cst[client] == C_UP && registered ->
        assert(sreg[client]);           /* registered with the service */
        assert(heard == slast[client])  /* the last state heard is the service's */
      :: else -> assert(false) /* the handle recovers by itself once the service is back */
      fi;
      /* a callback that heard down hears the state that ended the outage */
      assert(!cb_down || cb_heard == slast[client])
    :: else -> skip
    fi
  }
}

init {
  byte i;
  d_step {
    nclients = CLIENTS;
    cfg_restart = RESTART;
    cfg_rereg = REREGISTER;
    cfg_free = FREE;
    tf_budget = THREAD_FAILS;
    cfg_returns = RETURNS;
    thread_fails = THREAD_FAILS;
    starves = THREAD_FAILS;
    xfails = XFAILS;
    ucb_acts = UCB_ACTS;
    kills = KILLS;
    flips = FLIPS;
    singles = SINGLE_LOSSES;
  };
  assert(nclients >= 1 && nclients <= MAXC && flips <= MAXFLIPS);
  atomic {
    run caller();
    run user();
    run library();
    run retrier();
    run service();
    run monitor();
    for (i : 1 .. nclients) {
      run callbacks(i)
    }
  }
}

#ifdef LIVENESS
/* Under weak fairness a recovery ends: the service comes back (it always does here), or the
 * handle is deregistered or freed. */
ltl recovery_ends { [] ((recovering || attempting) -> <> !(recovering || attempting)) }
#endif
