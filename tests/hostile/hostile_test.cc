// SPDX-License-Identifier: Apache-2.0
// The library against a notifier service that misbehaves on purpose. All rows run on one
// handle: each row misbehaves once, and afterwards the same handle must register and
// deregister again, hear exactly what the row expects and leave no file descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "peer.h"
#include "recorder.h"
#include "vesk.h"

namespace hostile {
namespace {

using testing_support::StateRecorder;

using Frames = std::vector<std::vector<uint8_t>>;

const std::string kService = "tarrow/root_pd/modem";
constexpr const char* kClient = "hostile";
constexpr uint32_t kInstance = 7;
constexpr uint32_t kUntouched = 0xABCD;  // what *state_out holds unless a call succeeds
// Sent after every row on the handle's connection: once it is heard, so was the row.
constexpr uint32_t kMarkerState = 0x1234;
constexpr uint16_t kMarkerTxn = 0x7777;
// Indications sent while the service reads nothing. The client queues acknowledgements that
// find no room in the socket, up to 256 frames, and counts the connection lost beyond that
// (the transport tests show both); a flood within that queue is heard and acknowledged whole
// whatever room the socket has.
constexpr int kFlood = 250;

constexpr uint8_t kResponse = 1;
constexpr uint8_t kIndication = 2;
constexpr uint16_t kRegister = SERVREG_NOTIF_REGISTER_MSG_V01;
constexpr uint16_t kStateChange = SERVREG_NOTIF_STATE_CHANGE_IND_V01;

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

enum class Stage {
  kRegister,     // the register request is held; the row's frames come instead of its answer
  kEarly,        // the row's frames come while the register request waits for its answer
  kRestart,      // a restart of the registered handle is held; the frames come instead
  kIndications,  // the row's frames come on the registered handle
  kFlood,        // kFlood indications, while the service reads nothing
};
enum class Then { kNothing, kAnswer, kDrop };  // what the service does last about a held request

struct Row {
  const char* why;
  Stage stage;
  std::function<Frames(uint16_t txn)> frames;  // txn: that of the held request
  Then then;
  vesk_status result;  // of the held call
  uint32_t state;      // what a register that succeeds answers
  std::vector<uint32_t> heard;
  std::vector<Ack> acks;
  uint32_t returned = 0;  // what the register returns, when not `state`
};

Frames none(uint16_t) { return {}; }

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(peer_.open(kInstance), ZARN_NO_ERR);
    h_ = vesk_alloc(kService.c_str(), kClient, kInstance, StateRecorder::callback, &heard_);
    ASSERT_NE(h_, nullptr);
  }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(vesk_free(h_), VESK_SUCCESS);
    }
    peer_.close();
  }

  std::future<std::pair<vesk_status, uint32_t>> register_async() {
    return std::async(std::launch::async, [this] {
      uint32_t state = kUntouched;
      const vesk_status status = vesk_register(h_, &state);
      return std::make_pair(status, state);
    });
  }

  // Holds the next request of msg_id, starts the call and misbehaves instead of answering.
  void misbehave(const Row& row, uint32_t msg_id) {
    peer_.hold(msg_id);
    std::future<std::pair<vesk_status, uint32_t>> call;
    if (msg_id == kRegister) {
      call = register_async();
    } else {
      call = std::async(std::launch::async,
                        [this] { return std::make_pair(vesk_restart_pd(h_), kUntouched); });
    }
    Request r;
    ASSERT_TRUE(peer_.wait_held(&r)) << "the request never came";
    for (const auto& f : row.frames(r.txn)) EXPECT_EQ(peer_.raw(r.conn, f), ZARN_NO_ERR);
    if (row.stage == Stage::kEarly) {
      // The indication has been handled before the registration is answered.
      ASSERT_TRUE(heard_.wait_for(row.heard.size()));
    }
    if (row.then == Then::kAnswer) {
      EXPECT_EQ(peer_.answer_register(r, row.state), ZARN_NO_ERR);
    } else if (row.then == Then::kDrop) {
      EXPECT_EQ(peer_.drop(r.conn), ZARN_NO_ERR);
    }
    const auto [status, state] = call.get();
    EXPECT_EQ(status, row.result);
    if (msg_id == kRegister) {
      const uint32_t want = row.returned != 0 ? row.returned : row.state;
      EXPECT_EQ(state, row.result == VESK_SUCCESS ? want : kUntouched);
    }
  }

  void flood() {
    ASSERT_EQ(vesk_register(h_, nullptr), VESK_SUCCESS);
    const uint32_t conn = peer_.listener();
    peer_.stall_on_ack();
    ASSERT_EQ(peer_.indicate(conn, SERVREG_STATE_DOWN, kService, 1), ZARN_NO_ERR);
    ASSERT_TRUE(peer_.wait_stalled());
    // The service sends on without reading; the library's acknowledgements pile up unread.
    for (int i = 2; i <= kFlood; ++i) {
      ASSERT_EQ(peer_.indicate(conn, i % 2 ? SERVREG_STATE_DOWN : SERVREG_STATE_UP, kService,
                               static_cast<uint16_t>(i)),
                ZARN_NO_ERR);
    }
    peer_.unstall();
  }

  void run(const Row& row) {
    switch (row.stage) {
      case Stage::kRegister:
      case Stage::kEarly:
        misbehave(row, kRegister);
        break;
      case Stage::kRestart:
        ASSERT_EQ(vesk_register(h_, nullptr), VESK_SUCCESS);
        misbehave(row, SERVREG_NOTIF_RESTART_PD_MSG_V01);
        break;
      case Stage::kIndications:
        ASSERT_EQ(vesk_register(h_, nullptr), VESK_SUCCESS);
        for (const auto& f : row.frames(0)) EXPECT_EQ(peer_.raw(peer_.listener(), f), ZARN_NO_ERR);
        break;
      case Stage::kFlood:
        flood();
        break;
    }
    ASSERT_TRUE(heard_.wait_for(row.heard.size()));

    // The next good exchange on the same handle, then the marker behind everything of the row.
    uint32_t state = kUntouched;
    ASSERT_EQ(vesk_register(h_, &state), VESK_SUCCESS);
    EXPECT_EQ(state, SERVREG_STATE_UP);
    ASSERT_EQ(peer_.indicate(peer_.listener(), kMarkerState, kService, kMarkerTxn), ZARN_NO_ERR);
    std::vector<uint32_t> heard = row.heard;
    heard.push_back(kMarkerState);
    std::vector<Ack> acks = row.acks;
    acks.push_back({kService, kMarkerTxn});
    ASSERT_TRUE(heard_.wait_for(heard.size()));
    ASSERT_TRUE(peer_.wait_for_acks(acks.size()));
    EXPECT_EQ(heard_.states(), heard);
    EXPECT_EQ(peer_.acks(), acks);
    ASSERT_EQ(vesk_deregister(h_), VESK_SUCCESS);
    ASSERT_TRUE(peer_.wait_for_no_connections());
    for (const Request& r : peer_.requests()) {
      EXPECT_EQ(r.decode_status, 0) << "the library sent a malformed request " << r.msg_id;
    }
    heard_.clear();
    peer_.clear();
  }

  Peer peer_;
  StateRecorder heard_;
  testing_support::LogCapture log_;
  vesk_handle* h_ = nullptr;
};

TEST_F(Hostile, MisbehavingServiceLeavesTheHandleUsable) {
  const std::vector<uint8_t> ok_common = tlv(0x02, {0, 0, 0, 0});
  std::vector<uint32_t> flood_states;
  std::vector<Ack> flood_acks;
  for (int i = 1; i <= kFlood; ++i) {
    flood_states.push_back(i % 2 ? SERVREG_STATE_DOWN : SERVREG_STATE_UP);
    flood_acks.push_back({kService, static_cast<uint16_t>(i)});
  }
  const uint32_t up = SERVREG_STATE_UP, down = SERVREG_STATE_DOWN;
  const vesk_status ok = VESK_SUCCESS, failed = VESK_FRAMEWORK_ERROR;

  const Row rows[] = {
      {"answer under another message id",
       Stage::kRegister,
       [&](uint16_t txn) -> Frames {
         return {frame(kResponse, txn, SERVREG_NOTIF_RESTART_PD_MSG_V01, ok_common)};
       },
       Then::kNothing,
       failed,
       0,
       {},
       {}},
      {"answer with a transaction id nobody asked for, then the real one",
       Stage::kRegister,
       [](uint16_t txn) -> Frames {
         return {frame(kResponse, txn ^ 0x8000, kRegister, register_answer(SERVREG_STATE_DOWN))};
       },
       Then::kAnswer,
       ok,
       up,
       {},
       {}},
      {"oversized answer",
       Stage::kRegister,
       [](uint16_t txn) -> Frames {
         return {frame(kResponse, txn, kRegister,
                       cat(register_answer(SERVREG_STATE_UP), std::vector<uint8_t>(4000, 0x5A)))};
       },
       Then::kNothing,
       failed,
       0,
       {},
       {}},
      {"answer with a TLV cut short",
       Stage::kRegister,
       [](uint16_t txn) -> Frames {
         return {frame(kResponse, txn, kRegister, {0x02, 0x04, 0x00, 0x00, 0x00})};
       },
       Then::kNothing,
       failed,
       0,
       {},
       {}},
      {"answered twice: the first answer counts, the second is dropped",
       Stage::kRegister,
       [](uint16_t txn) -> Frames {
         return {frame(kResponse, txn, kRegister, register_answer(SERVREG_STATE_DOWN)),
                 frame(kResponse, txn, kRegister, register_answer(5))};
       },
       Then::kNothing,
       ok,
       down,
       {},
       {}},
      // The library's own time-out of 5000 ms is fixed: this row waits for it once.
      {"never answered", Stage::kRegister, none, Then::kNothing, failed, 0, {}, {}},
      {"connection closed in the middle of the register exchange",
       Stage::kRegister,
       none,
       Then::kDrop,
       failed,
       0,
       {},
       {}},
      {"connection closed in the middle of a restart: recovered as a crash",
       Stage::kRestart,
       none,
       Then::kDrop,
       failed,
       0,
       {down, up},
       {}},
      {"indication before the registration is answered: the service registered the connection "
       "first, so it is delivered, acknowledged, and newer than the answer",
       Stage::kEarly,
       [](uint16_t) -> Frames {
         return {frame(kIndication, 0, kStateChange, indication(SERVREG_STATE_DOWN, kService, 3))};
       },
       Then::kAnswer,
       ok,
       up,
       {down},
       {{kService, 3}},
       down},
      {"indication for another service name: delivered, acknowledged under that name",
       Stage::kIndications,
       [](uint16_t) -> Frames {
         return {frame(kIndication, 0, kStateChange,
                       indication(SERVREG_STATE_DOWN, "someone/else", 9))};
       },
       Then::kNothing,
       ok,
       0,
       {down},
       {{"someone/else", 9}}},
      {"indication with a 65-character service name",
       Stage::kIndications,
       [](uint16_t) -> Frames {
         return {frame(kIndication, 0, kStateChange,
                       indication(SERVREG_STATE_DOWN, std::string(65, 'n'), 10))};
       },
       Then::kNothing,
       ok,
       0,
       {},
       {}},
      {"indication with a TLV cut short",
       Stage::kIndications,
       [](uint16_t) -> Frames {
         return {frame(kIndication, 0, kStateChange, {0x01, 0x04, 0x00, 0xFF})};
       },
       Then::kNothing,
       ok,
       0,
       {},
       {}},
      {"indications under message ids the definition does not have",
       Stage::kIndications,
       [](uint16_t) -> Frames {
         const std::vector<uint8_t> tlvs = indication(SERVREG_STATE_DOWN, kService, 11);
         return {frame(kIndication, 0, 0x25, tlvs), frame(kIndication, 0, kRegister, tlvs)};
       },
       Then::kNothing,
       ok,
       0,
       {},
       {}},
      {"a flood of indications while the service reads no acknowledgement", Stage::kFlood, none,
       Then::kNothing, ok, 0, flood_states, flood_acks},
  };

  // A first good exchange, so that whatever is opened once per process is open already.
  ASSERT_EQ(vesk_register(h_, nullptr), VESK_SUCCESS);
  ASSERT_EQ(vesk_deregister(h_), VESK_SUCCESS);
  ASSERT_TRUE(peer_.wait_for_no_connections());
  const int fds = open_fds();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    run(row);
    if (HasFatalFailure()) return;
    EXPECT_EQ(open_fds(), fds) << "a file descriptor was left behind";
  }
}

}  // namespace
}  // namespace hostile
