// SPDX-License-Identifier: Apache-2.0
// The frames between the kit and its remote side: every message comes back as it was sent, and
// anything short of a whole, well-formed message is refused rather than guessed at.
#include "protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

namespace wire = vesk_testing_wire;

// A frame's body: the frame without its length.
std::string body_of(const std::string& frame) { return frame.substr(4); }

// The id has eight different bytes and one service name has 70 characters, so a byte lost or moved
// by encode or decode shows in the comparison. The names end in an empty string, which must come
// back as an entry of its own.
wire::Request full_request() {
  wire::Request r;
  r.op = wire::Op::kServe;
  r.id = 0x0102030405060708;
  r.service = "svc/a";
  r.state = 0x1FFFFFFF;
  r.flag = true;
  r.refusal = 69;
  r.delay_ms = 500;
  r.services = {{"one", 1, false, 9}, {std::string(70, 'x'), 0x7FFFFFFF, true, 0}};
  r.names = {"one", ""};
  return r;
}

wire::Reply full_reply() {
  wire::Reply r;
  r.id = 42;
  r.rc = -7;
  r.listeners = {{"a", 3}, {"b", 1}};
  r.unacked = 2;
  r.abandoned = 1;
  r.acks = 99;
  r.oldest = {{"a", 4, 0xFFFF, 5}};
  r.states = {{"a", 0x0FFFFFFF}};
  return r;
}

// The service has five characters, and the offset of state_valid in
// RefusesAnythingButAWholeMessage counts on that: a name of another length moves the byte which
// that test overwrites.
wire::EventRecord full_event() {
  wire::EventRecord e;
  e.kind = 8;
  e.conn = 12;
  e.msg_id = 0x22;
  e.service = "svc/a";
  e.state = 5;
  e.state_valid = true;
  e.transaction_id = 77;
  e.matched = true;
  e.result = 1;
  e.error = 69;
  e.status = -3;
  e.detail = "withheld";
  return e;
}

TEST(KitProtocol, MessagesComeBackWhole) {
  wire::Request req;
  ASSERT_TRUE(wire::decode(body_of(wire::encode(full_request())), &req));
  EXPECT_EQ(req.id, full_request().id);
  EXPECT_EQ(req.services.size(), 2u);
  EXPECT_EQ(req.services[1].name, std::string(70, 'x'));
  EXPECT_EQ(req.services[0].refusal, 9u);
  EXPECT_FALSE(req.services[0].reported);
  EXPECT_EQ(req.names, full_request().names);
  // Encoding the decoded message again covers fields not checked above, such as delay_ms. A field
  // that encode left out would not show here, only in a direct check.
  EXPECT_EQ(wire::encode(req), wire::encode(full_request()));

  wire::Reply reply;
  ASSERT_TRUE(wire::decode(body_of(wire::encode(full_reply())), &reply));
  EXPECT_EQ(reply.rc, -7);
  EXPECT_EQ(wire::encode(reply), wire::encode(full_reply()));

  wire::EventRecord event;
  ASSERT_TRUE(wire::decode(body_of(wire::encode(full_event())), &event));
  EXPECT_EQ(event.status, -3);
  EXPECT_EQ(wire::encode(event), wire::encode(full_event()));
}

// Gives the three message types functions of one signature, which the decode pointer in Case can
// hold.
template <typename T>
bool decodes(const std::string& body) {
  T out;
  return wire::decode(body, &out);
}

TEST(KitProtocol, RefusesAnythingButAWholeMessage) {
  struct Case {
    const char* why;
    std::string body;
    bool (*decode)(const std::string&);
  };
  const std::string req = body_of(wire::encode(full_request()));
  const std::string reply = body_of(wire::encode(full_reply()));
  const std::string event = body_of(wire::encode(full_event()));
  std::string bad_flag = event;
  // The first 1 is the op byte and the third 4 the length in front of the service's 5 characters,
  // so the flag is at index 23.
  bad_flag[1 + 1 + 4 + 4 + 4 + 5 + 4] = 2;  // state_valid, after kind, conn, msg_id, service, state
  std::string huge_count = reply;
  // Op, id and rc take 13 bytes. The count of 2 becomes 255 or more, beyond what the rest of the
  // body can hold.
  huge_count[1 + 8 + 4] = '\xFF';  // the number of listener entries
  std::string op_past_the_requests = req;
  op_past_the_requests[0] = static_cast<char>(wire::Op::kEvent);
  const Case cases[] = {
      {"a request with a byte too many", req + '\0', decodes<wire::Request>},
      {"a reply read as a request", reply, decodes<wire::Request>},
      {"an event read as a reply", event, decodes<wire::Reply>},
      {"an op that is no request", op_past_the_requests, decodes<wire::Request>},
      {"a flag that is neither 0 nor 1", bad_flag, decodes<wire::EventRecord>},
      {"more entries than bytes", huge_count, decodes<wire::Reply>},
      {"nothing at all", "", decodes<wire::Request>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(c.decode(c.body));
  }
  // Cuts the body at each length from 0 to one byte short, so cuts fall inside numbers and strings
  // too. The full length stays out, since it decodes.
  for (size_t n = 0; n < req.size(); ++n) EXPECT_FALSE(decodes<wire::Request>(req.substr(0, n)));
  for (size_t n = 0; n < reply.size(); ++n) EXPECT_FALSE(decodes<wire::Reply>(reply.substr(0, n)));
  for (size_t n = 0; n < event.size(); ++n) {
    EXPECT_FALSE(decodes<wire::EventRecord>(event.substr(0, n)));
  }
}

TEST(KitProtocol, ReadsWholeFramesAndRefusesOversizedOnes) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string frame = wire::encode(full_event());
  ASSERT_TRUE(wire::write_frame(sv[0], frame, deadline));
  std::string body;
  ASSERT_TRUE(wire::read_frame(sv[1], &body));
  EXPECT_EQ(body, body_of(frame));
  // Only the length goes out, with no body behind it. The socket is still open, so a read_frame
  // that tried to fetch the body would block here.
  const uint32_t too_long = wire::kMaxFrame + 1;
  ASSERT_EQ(write(sv[0], &too_long, sizeof(too_long)), 4);  // little-endian, as on the wire
  EXPECT_FALSE(wire::read_frame(sv[1], &body));
  close(sv[0]);
  EXPECT_FALSE(wire::read_frame(sv[1], &body)) << "the end of the stream";
  close(sv[1]);
}

}  // namespace
