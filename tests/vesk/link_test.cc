// SPDX-License-Identifier: Apache-2.0
// The link state machine's transitions, taken one by one on a handle with no thread and no
// framework behind it: each case is an interleaving that once went wrong, or could.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal.h"

namespace {

using vesk::Job;
using vesk::Todo;
using vesk::Use;
using Clock = std::chrono::steady_clock;

zarn_client_type client(uintptr_t n) { return reinterpret_cast<zarn_client_type>(n * 16); }
zarn_client_type g_undo = nullptr;  // where attempts hand back a registration to undo
// The registrations of these tests were made long enough ago that a recovery's first attempt
// comes at once.
Clock::time_point long_ago() { return Clock::now() - std::chrono::seconds(10); }
const zarn_client_type kOld = client(1), kNew = client(2), kOther = client(3);

// The user hears a report: its turn calls and ends, with nothing in between.
void hear(vesk::Link& l, vesk::Turn* t) {
  l.turn_call(t, pthread_self());
  l.turn_end(t);
}

// The library's thread begins its attempt, and the attempt's connect gives kNew.
void connect_attempt(vesk::Link& l, Todo* todo, Clock::time_point now) {
  EXPECT_EQ(l.worker_next(now), Job::kAttempt);
  // True means the attempt is still wanted and its register request may be sent.
  EXPECT_TRUE(l.attempt_connected(kNew, todo, now));
}

// One handle's link, its lock taken around each step.
class Link : public ::testing::Test {
 protected:
  template <class F>
  auto step(F f) {
    vesk::MutexLock lock(h_->core.mu);
    return f(h_->core.link);
  }
  // A handle registered on kOld by a caller, as vesk_register leaves it.
  void registered_on_old() {
    step([](vesk::Link& l) {
      Todo todo;
      EXPECT_EQ(l.reg_begin(false, &todo, long_ago()), Use::kConnect);
      l.attach(kOld);
      l.reg_answered(SERVREG_STATE_UP, &todo);
      l.op_end(&todo);
      EXPECT_FALSE(todo.start_worker);
      return 0;
    });
  }
  // kOld lost and the library thread running for it, past the down report and the drop of the
  // lost client: its attempt is next.
  void recovering_after_down() {
    registered_on_old();
    step([](vesk::Link& l) {
      Todo todo;
      l.lose(kOld, &todo);
      EXPECT_TRUE(todo.start_worker);
      EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown);
      hear(l, l.down_turn());
      EXPECT_EQ(l.worker_next(Clock::now()), Job::kDropLost);
      EXPECT_EQ(l.take_detached(), kOld);
      return 0;
    });
  }
  vesk::Link& link() { return h_->core.link; }

  std::unique_ptr<vesk_handle> h_ = std::make_unique<vesk_handle>();
};

TEST_F(Link, ALossSeenByAFailingRegisterStartsNoRecovery) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kOwn);
    l.lose(kOld, &todo);  // during the exchange
    EXPECT_TRUE(todo.start_worker) << "the thread for a down report is started at once";
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kWait) << "the register settles the loss";
    todo = Todo();
    l.reg_failed(false, false, &todo);
    EXPECT_EQ(todo.release, kOld);
    l.op_end(&todo);
    EXPECT_FALSE(todo.start_worker);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kExit);
    EXPECT_FALSE(l.recovering());
    EXPECT_FALSE(l.down_owed()) << "the caller's result tells it";
    EXPECT_FALSE(l.registered());
    return 0;
  });
}

TEST_F(Link, ALossSeenByARegisterThatSucceededIsRecovered) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kOwn);
    l.lose(kOld, &todo);
    l.reg_answered(SERVREG_STATE_UP, &todo);
    l.op_end(&todo);
    EXPECT_TRUE(todo.start_worker);
    EXPECT_TRUE(l.recovering());
    EXPECT_TRUE(l.down_owed());
    return 0;
  });
}

TEST_F(Link, OnlyTheHandlesOwnClientCounts) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    l.lose(kOther, &todo);  // replaced earlier, or connected for one restart
    EXPECT_FALSE(todo.start_worker);
    EXPECT_FALSE(l.down_owed());
    vesk::Turn turn;
    bool deliver = true;
    EXPECT_FALSE(l.ind_learn(kOther, &turn, &deliver)) << "unexpected: not acknowledged";
    EXPECT_FALSE(deliver);
    l.lose(kOld, &todo);
    EXPECT_TRUE(todo.start_worker);
    todo = Todo();
    l.lose(kOld, &todo);  // reported again
    EXPECT_FALSE(todo.start_worker);
    return 0;
  });
}

TEST_F(Link, TheRecoveryLeavesAClientThatACallerConnected) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    l.lose(kOld, &todo);
    // While the down report is made, the caller registers: the lost client goes on the
    // caller's thread and a new one takes its place.
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    EXPECT_EQ(todo.release, kOld);
    l.attach(kNew);
    EXPECT_EQ(l.reg_answered(SERVREG_STATE_UP, &todo), SERVREG_STATE_UP);
    l.op_end(&todo);
    // The user still hears the down of the loss, then the answer's state through the callback.
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown);
    hear(l, l.down_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverUp);
    EXPECT_EQ(l.up_state(), SERVREG_STATE_UP);
    hear(l, l.up_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kExit) << "nothing is detached";
    EXPECT_EQ(l.client(), kNew);
    return 0;
  });
}

TEST_F(Link, AnIndicationDuringARegisterExchangeIsNewerThanItsAnswer) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first registration" : "a registration again on the same client");
    h_ = std::make_unique<vesk_handle>();
    if (!first) registered_on_old();
    step([&](vesk::Link& l) {
      Todo todo;
      EXPECT_EQ(l.reg_begin(false, &todo), first ? Use::kConnect : Use::kOwn);
      if (first) l.attach(kOld);
      vesk::Turn turn;
      bool deliver = false;
      EXPECT_TRUE(l.ind_learn(kOld, &turn, &deliver, SERVREG_STATE_DOWN))
          << "the service indicates only on a connection it has registered";
      EXPECT_TRUE(deliver);
      hear(l, &turn);
      l.ind_done(kOld);
      EXPECT_EQ(l.reg_answered(SERVREG_STATE_UP, &todo), SERVREG_STATE_DOWN)
          << "the caller gets it";
      l.op_end(&todo);
      return 0;
    });
  }
}

TEST_F(Link, AnIndicationOnTheAttemptsClientCountsAfterAFailedRegister) {
  recovering_after_down();
  step([](vesk::Link& l) {
    Todo todo;
    // The caller's register fails during the pause: the handle is no longer registered, but
    // the recovery goes on; an indication on its attempt's client is newer than the answer.
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    l.attach(kOther);
    l.reg_failed(false, true, &todo);
    l.op_end(&todo);
    EXPECT_FALSE(l.registered());
    connect_attempt(l, &todo, Clock::now());
    vesk::Turn turn;
    bool deliver = false;
    EXPECT_TRUE(l.ind_learn(kNew, &turn, &deliver, SERVREG_STATE_DOWN));
    l.turn_drop(&turn);
    l.ind_done(kNew);
    l.attempt_answered(true, SERVREG_STATE_UP, &todo, Clock::now(), &g_undo);
    EXPECT_FALSE(l.up_owed()) << "the up is stale";
    return 0;
  });
}

TEST_F(Link, ADeregistrationTakesEffectInTheOrderOfTheOperationLock) {
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    l.attach(kOld);
    EXPECT_TRUE(l.dereg_begin()) << "a register in flight: something to deregister";
    l.reg_answered(SERVREG_STATE_UP, &todo);
    l.op_end(&todo);
    EXPECT_TRUE(l.dereg_begin()) << "taken again under the operation lock: registered now";
    EXPECT_EQ(l.dereg_use(&todo), Use::kOwn);
    l.dereg_done(&todo);
    EXPECT_FALSE(l.registered());
    EXPECT_FALSE(l.wanted());
    return 0;
  });
}

TEST_F(Link, ADeregistrationOrFreeEndsTheAttemptUnderWay) {
  struct Case {
    const char* why;
    bool free;
    bool connected;  // the attempt's connect had returned before the call
  };
  const Case cases[] = {
      {"deregistered during the attempt's connect", false, false},
      {"deregistered during its exchange", false, true},
      {"freed during the attempt's connect", true, false},
      {"freed during its exchange", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    h_ = std::make_unique<vesk_handle>();
    recovering_after_down();
    step([&](vesk::Link& l) {
      Todo todo;
      EXPECT_EQ(l.worker_next(Clock::now()), Job::kAttempt);
      if (c.connected) {
        EXPECT_TRUE(l.attempt_connected(kNew, &todo, Clock::now()));
      }
      if (c.free) {
        EXPECT_TRUE(l.free_begin(true, &todo));
        EXPECT_EQ(l.close_use(&todo), Use::kNone) << "the attempt's thread settles it";
      } else {
        EXPECT_TRUE(l.dereg_begin());
        EXPECT_EQ(l.dereg_use(&todo), c.connected ? Use::kWait : Use::kNone)
            << "nothing registered in the connect; the exchange's outcome is awaited";
      }
      if (c.connected) {
        l.lose(kNew, &todo);  // the attempt's client is lost too (not heard once freed)
        l.attempt_answered(true, SERVREG_STATE_UP, &todo, Clock::now(), &g_undo);
        if (c.free) {
          EXPECT_EQ(g_undo, kNew) << "its registration is undone on the same client";
          EXPECT_TRUE(l.attempting()) << "until then the attempt goes on";
          l.attempt_undone(kNew, &todo);
          g_undo = nullptr;
        }
        EXPECT_FALSE(l.attempting());
      } else {
        EXPECT_FALSE(l.attempt_connected(kNew, &todo, Clock::now())) << "nothing is sent";
      }
      EXPECT_EQ(todo.release, kNew) << "the attempt's client goes, with what it registered";
      EXPECT_EQ(l.client(), nullptr);
      EXPECT_FALSE(l.up_owed());
      EXPECT_FALSE(l.down_owed());
      EXPECT_FALSE(l.recovering());
      return 0;
    });
  }
}

TEST_F(Link, AnUpIsStaleOnceTheNewClientHasNews) {
  for (const bool news : {false, true}) {
    SCOPED_TRACE(news ? "an indication came before the answer" : "no indication");
    h_ = std::make_unique<vesk_handle>();
    recovering_after_down();
    step([&](vesk::Link& l) {
      Todo todo;
      connect_attempt(l, &todo, Clock::now());
      vesk::Turn turn;
      bool deliver = false;
      if (news) {
        EXPECT_TRUE(l.ind_learn(kNew, &turn, &deliver));  // the service announced down
        EXPECT_TRUE(deliver);
      }
      l.attempt_answered(true, SERVREG_STATE_UP, &todo, Clock::now(), &g_undo);
      EXPECT_EQ(l.up_owed(), !news);
      EXPECT_EQ(l.at_head(&turn), news);
      if (news) l.turn_drop(&turn);
      return 0;
    });
  }
}

TEST_F(Link, ReportsKeepTheOrderInWhichTheyWereLearned) {
  recovering_after_down();
  step([](vesk::Link& l) {
    Todo todo;
    connect_attempt(l, &todo, Clock::now());
    l.lose(kNew, &todo);  // after the service answered
    l.attempt_answered(true, SERVREG_STATE_UP, &todo, Clock::now(), &g_undo);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverUp) << "up was learned first";
    hear(l, l.up_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown);
    hear(l, l.down_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDropLost) << "and a new round begins";
    return 0;
  });
}

TEST_F(Link, ADownLearnedWhileTheLastOneIsHeardComesAgainAfterIt) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    l.lose(kOld, &todo);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown);
    l.turn_call(l.down_turn(), pthread_self());
    // Inside that down report the caller registers on a new client, which is lost at once.
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    l.attach(kNew);
    l.reg_answered(SERVREG_STATE_UP, &todo);
    l.op_end(&todo);
    l.lose(kNew, &todo);
    l.turn_end(l.down_turn());
    EXPECT_TRUE(l.down_owed()) << "the second loss is heard too";
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverUp)
        << "after the answer that ended the first";
    hear(l, l.up_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown);
    hear(l, l.down_turn());
    EXPECT_FALSE(l.down_owed());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDropLost);
    EXPECT_EQ(l.take_detached(), kNew);
    return 0;
  });
}

// A caller's register ends the outage while its down is still queued; then the new client is
// lost too. The user hears the first down, the answer's state, and the second down.
TEST_F(Link, ALossBehindACallersAnswerIsHeardAfterIt) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    l.lose(kOld, &todo);
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    l.attach(kNew);
    l.reg_answered(SERVREG_STATE_UP, &todo);
    l.op_end(&todo);
    l.lose(kNew, &todo);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown) << "the first loss";
    hear(l, l.down_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverUp) << "the answer that ended it";
    hear(l, l.up_turn());
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kDeliverDown) << "the second loss";
    hear(l, l.down_turn());
    EXPECT_FALSE(l.down_owed());
    return 0;
  });
}

TEST_F(Link, AFailedAttemptWhoseClientWasLostSaysDownOnlyAfterNews) {
  for (const bool news : {false, true}) {
    SCOPED_TRACE(news ? "an indication was heard on it" : "nothing heard since the down");
    h_ = std::make_unique<vesk_handle>();
    recovering_after_down();
    step([&](vesk::Link& l) {
      Todo todo;
      connect_attempt(l, &todo, Clock::now());
      vesk::Turn turn;
      bool deliver = false;
      if (news) {
        EXPECT_TRUE(l.ind_learn(kNew, &turn, &deliver));
        hear(l, &turn);
      }
      l.lose(kNew, &todo);
      l.attempt_answered(false, 0, &todo, Clock::now(), &g_undo);
      EXPECT_EQ(todo.release, kNew);
      EXPECT_EQ(l.down_owed(), news);
      EXPECT_TRUE(l.recovering());
      return 0;
    });
  }
}

TEST_F(Link, ThePauseEndsOnTimeOrWhenTheCallerNoLongerWantsIt) {
  recovering_after_down();
  const auto t0 = Clock::now();
  step([&](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.worker_next(t0), Job::kAttempt);
    // A null client is a failed connect, and starts a pause of one second from the time passed in.
    EXPECT_FALSE(l.attempt_connected(nullptr, &todo, t0));
    EXPECT_EQ(l.worker_next(t0 + std::chrono::milliseconds(999)), Job::kPause);
    EXPECT_EQ(l.pause_until(), t0 + std::chrono::seconds(1));
    // The end of the pause is inclusive: at 999 ms it still holds, at exactly 1000 ms the next
    // attempt is due.
    EXPECT_EQ(l.worker_next(t0 + std::chrono::seconds(1)), Job::kAttempt) << "the next attempt";
    EXPECT_FALSE(l.attempt_connected(nullptr, &todo, t0 + std::chrono::seconds(1)));
    EXPECT_TRUE(l.dereg_begin());
    // The second pause would last until t0 + 2 s, but with the handle no longer wanted the thread
    // exits at t0 + 1 s.
    EXPECT_EQ(l.worker_next(t0 + std::chrono::seconds(1)), Job::kExit) << "cut short";
    return 0;
  });
}

// After a recovery the thread stays one pause for more work: a loss meanwhile is its own, with
// no second thread, and a deregistration or a free ends the stay at once.
TEST_F(Link, TheThreadStaysAPauseAfterARecovery) {
  enum class Then { kWaits, kLost, kDeregistered, kFreed };
  for (const Then then : {Then::kWaits, Then::kLost, Then::kDeregistered, Then::kFreed}) {
    SCOPED_TRACE(static_cast<int>(then));
    h_ = std::make_unique<vesk_handle>();
    recovering_after_down();
    step([&](vesk::Link& l) {
      Todo todo;
      const auto t0 = Clock::now();
      connect_attempt(l, &todo, t0);
      l.attempt_answered(true, SERVREG_STATE_UP, &todo, t0, &g_undo);
      EXPECT_EQ(l.worker_next(t0), Job::kDeliverUp);
      hear(l, l.up_turn());
      EXPECT_EQ(l.worker_next(t0), Job::kLinger);
      EXPECT_EQ(l.linger_until(), t0 + std::chrono::seconds(1));
      const auto t1 = t0 + std::chrono::milliseconds(500);
      switch (then) {
        case Then::kWaits:
          EXPECT_EQ(l.worker_next(t1), Job::kLinger);
          EXPECT_EQ(l.worker_next(t0 + std::chrono::seconds(1)), Job::kExit);
          break;
        case Then::kLost:
          l.lose(kNew, &todo);
          EXPECT_FALSE(todo.start_worker) << "the staying thread takes it";
          EXPECT_EQ(l.worker_next(t1), Job::kDeliverDown);
          hear(l, l.down_turn());
          EXPECT_EQ(l.worker_next(t1), Job::kDropLost);
          EXPECT_EQ(l.take_detached(), kNew);
          EXPECT_EQ(l.worker_next(t1), Job::kPause) << "a second after the last attempt";
          EXPECT_EQ(l.pause_until(), t0 + std::chrono::seconds(1));
          EXPECT_EQ(l.worker_next(t0 + std::chrono::seconds(1)), Job::kAttempt);
          EXPECT_FALSE(l.attempt_connected(nullptr, &todo, t1));
          EXPECT_TRUE(l.dereg_begin());
          break;
        case Then::kDeregistered:
          EXPECT_TRUE(l.dereg_begin());
          break;
        case Then::kFreed:
          EXPECT_TRUE(l.free_begin(false, &todo)) << "registered: a close job";
          break;
      }
      if (then != Then::kWaits) {
        EXPECT_NE(l.worker_next(t1), Job::kLinger);
      }
      return 0;
    });
  }
}

// No more than one attempt a second: the first attempt after a loss waits until a second
// after the handle's last one, a caller's register included, and comes at once when that is
// older.
TEST_F(Link, TheFirstAttemptAfterALossComesASecondAfterTheLastOne) {
  for (const int ms_since : {300, 1000}) {
    SCOPED_TRACE(ms_since);
    h_ = std::make_unique<vesk_handle>();
    step([&](vesk::Link& l) {
      Todo todo;
      const auto t0 = Clock::now();
      EXPECT_EQ(l.reg_begin(false, &todo, t0), Use::kConnect);  // the caller's own attempt
      l.attach(kOld);
      l.reg_answered(SERVREG_STATE_UP, &todo);
      l.op_end(&todo);
      const auto t1 = t0 + std::chrono::milliseconds(ms_since);
      l.lose(kOld, &todo, t1);
      EXPECT_EQ(l.worker_next(t1), Job::kDeliverDown);
      hear(l, l.down_turn());
      EXPECT_EQ(l.worker_next(t1), Job::kDropLost);
      EXPECT_EQ(l.worker_next(t1), ms_since < 1000 ? Job::kPause : Job::kAttempt);
      if (ms_since < 1000) {
        EXPECT_EQ(l.pause_until(), t0 + std::chrono::seconds(1));
        EXPECT_EQ(l.worker_next(t0 + std::chrono::seconds(1)), Job::kAttempt);
      }
      EXPECT_FALSE(l.attempt_connected(nullptr, &todo, t1));
      EXPECT_TRUE(l.dereg_begin());
      return 0;
    });
  }
}

TEST_F(Link, ACallersRegistrationTakesTheRecoveryOver) {
  recovering_after_down();
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kAttempt);
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kWait) << "the attempt in flight ends first";
    EXPECT_FALSE(l.attempt_connected(nullptr, &todo, Clock::now()));
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kWait) << "no attempt beside the caller's";
    l.attach(kNew);
    l.reg_answered(SERVREG_STATE_DOWN, &todo);
    l.op_end(&todo);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kExit);
    EXPECT_FALSE(l.up_owed()) << "the caller has the state from its call";
    return 0;
  });
}

TEST_F(Link, WithoutAThreadTheLossGoesToTheRetryList) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    l.lose(kOld, &todo);
    EXPECT_TRUE(todo.start_worker);
    EXPECT_TRUE(l.worker_failed(true)) << "joins the retry list";
    EXPECT_TRUE(l.down_here()) << "made by the thread that reported the loss";
    EXPECT_TRUE(l.down_owed());
    EXPECT_TRUE(l.at_head(l.down_turn()));
    EXPECT_TRUE(l.down_may_deliver());
    hear(l, l.down_turn());
    EXPECT_EQ(l.client(), kOld) << "not released inside the error callback";
    todo = Todo();
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect) << "the next register connects anew";
    EXPECT_EQ(todo.release, kOld);
    return 0;
  });
}

TEST_F(Link, FreeLeavesTheDeregistrationToTheLibrarysThread) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    vesk::Turn queued;
    bool deliver = false;
    EXPECT_TRUE(l.ind_learn(kOld, &queued, &deliver));
    EXPECT_TRUE(l.free_begin(false, &todo));
    EXPECT_TRUE(todo.start_worker);
    EXPECT_FALSE(l.ind_may_deliver(kOld)) << "a queued report gives up";
    l.turn_drop(&queued);
    vesk::Turn during;
    EXPECT_TRUE(l.ind_learn(kOld, &during, &deliver)) << "still acknowledged";
    EXPECT_FALSE(deliver) << "but no callback";
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kClose);
    l.close_begin();
    EXPECT_EQ(l.dereg_use(&todo), Use::kOwn);
    l.dereg_done(&todo);
    EXPECT_EQ(todo.release, kOld);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kExit);
    return 0;
  });
}

TEST_F(Link, AClientIsReleasedOnlyOnceItsIndicationsAreAcknowledged) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    vesk::Turn turn;
    bool deliver = false;
    EXPECT_TRUE(l.ind_learn(kOld, &turn, &deliver));
    l.turn_call(&turn, pthread_self());
    EXPECT_TRUE(l.free_begin(false, &todo));  // the user frees the handle in its callback
    l.turn_end(&turn);
    EXPECT_TRUE(l.acks_pending(kOld)) << "the release would make the acknowledgement fail";
    EXPECT_FALSE(l.acks_pending(kOther));
    l.ind_done(kOld);
    EXPECT_FALSE(l.acks_pending(kOld));
    return 0;
  });
}

TEST_F(Link, AFreeDuringACallersOperationIsDeregisteredAfterIt) {
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_EQ(l.reg_begin(false, &todo), Use::kConnect);
    l.attach(kNew);
    EXPECT_FALSE(l.free_begin(false, &todo)) << "not registered yet";
    EXPECT_FALSE(todo.start_worker);
    l.reg_answered(SERVREG_STATE_UP, &todo);
    l.op_end(&todo);
    EXPECT_TRUE(todo.start_worker) << "what it registered is undone";
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kClose);
    return 0;
  });
}

TEST_F(Link, ADeregistrationOnACallbackThreadReleasesNothingThere) {
  registered_on_old();
  step([](vesk::Link& l) {
    Todo todo;
    EXPECT_TRUE(l.dereg_begin());
    EXPECT_EQ(l.dereg_detach_async(), kOld);
    EXPECT_FALSE(l.registered());
    l.orphan(kOld, &todo);
    EXPECT_EQ(todo.release, nullptr);
    EXPECT_TRUE(todo.start_worker);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kRelease);
    EXPECT_EQ(l.take_orphan(), kOld);
    EXPECT_EQ(l.worker_next(Clock::now()), Job::kExit);
    return 0;
  });
}

#if !defined(NDEBUG)
// The invariants are checked after every transition in builds with assertions: a transition
// planted to break one stops the program there.
TEST_F(Link, APlantedBrokenTransitionFailsTheChecks) {
  registered_on_old();
  // A reservation of the library's thread whose reference is taken only after the lock was
  // dropped: the next transition finds the thread reserved and its reference not counted.
  EXPECT_DEATH(step([this](vesk::Link& l) VESK_TS(no_thread_safety_analysis) {
                 Todo todo;
                 l.lose(kOld, &todo);
                 --h_->core.refs;  // planted: as if need_worker had not counted it
                 l.turn_call(l.down_turn(), pthread_self());
                 return 0;
               }),
               "the thread's reference is not counted");
  // More detached clients than orphan slots, with no thread to release them.
  EXPECT_DEATH(step([](vesk::Link& l) {
                 Todo todo;
                 for (uintptr_t i = 10; i < 10 + vesk::Link::kOrphans + 1; ++i) {
                   l.orphan(client(i), &todo);
                 }
                 return 0;
               }),
               "more orphans than slots");
}
#endif

}  // namespace
