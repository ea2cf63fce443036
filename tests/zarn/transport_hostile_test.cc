// SPDX-License-Identifier: Apache-2.0
// Hostile peers on both sides, ownership checks, and the service side's own promises.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "transport_support.h"
#include "unsafe_modes.h"
#include "zarn/zarn_host.h"

namespace zarn_test {
namespace {

// Puts the client library and a service on one Unix socket, feeds each side input that a
// well-behaved peer would not send, and then checks that a normal exchange still works. A request
// with kHold stays pending in the service, so a test can learn its transaction id and write bytes
// of its own in reply; a RawClient does the same job from the other end, sending frames without
// the client library. Further tests change owners, modes and users around the runtime directory
// and socket and expect a refusal. The last ones cover connection ids, full queues, and opening
// and closing. Tests that need a second user skip themselves unless run as root.
constexpr uid_t kNobody = 65534;  // a user that owns nothing here

// Takes the vector by value, so the caller's copy stays as it was. Where the junk goes matters:
// added to a payload before frame() it makes a longer message, added to a finished frame it leaves
// bytes that the header does not account for.
std::vector<uint8_t> with_junk(std::vector<uint8_t> v, size_t n) {
  v.insert(v.end(), n, 0x5A);
  return v;
}

using Hostile = TransportTest;

TEST_F(Hostile, ServiceFramesNeverBreakTheClient) {
  struct Case {
    const char* why;
    std::function<std::vector<uint8_t>(uint16_t txn)> build;
    bool then_answer;  // the frame is dropped, so a good answer follows
    int32_t expect;
  };
  const std::vector<uint8_t> good = echo_answer_tlvs(5);
  const Case cases[] = {
      {"answer under another message id", [&](uint16_t txn) { return frame(1, txn, kOther, good); },
       false, ZARN_ERR_MALFORMED},
      {"answer for a transaction nobody waits for",
       [&](uint16_t txn) { return frame(1, static_cast<uint16_t>(txn + 1), kEcho, good); }, true,
       ZARN_NO_ERR},
      {"duplicate answer: the second one is dropped",
       [&](uint16_t txn) { return frame(1, txn, kEcho, echo_answer_tlvs(42)); }, true, ZARN_NO_ERR},
      {"payload longer than the message's max_wire_len",
       [&](uint16_t txn) { return frame(1, txn, kEcho, with_junk(good, 20)); }, false,
       ZARN_ERR_TOO_LONG},
      {"frame larger than any message",
       [&](uint16_t txn) { return frame(1, txn, kEcho, with_junk(good, 3000)); }, false,
       ZARN_ERR_TOO_LONG},
      {"length field past the end of the frame",
       [&](uint16_t txn) { return frame(1, txn, kEcho, good, 20); }, false, ZARN_ERR_MALFORMED},
      {"length field short of the end of the frame",
       [&](uint16_t txn) { return frame(1, txn, kEcho, good, 4); }, false, ZARN_ERR_MALFORMED},
      {"TLV cut short",
       [&](uint16_t txn) {
         return frame(1, txn, kEcho, {0x02, 0x04, 0x00, 0x00});
       },
       false, ZARN_ERR_MALFORMED},
      {"flags set", [&](uint16_t txn) { return frame(1, txn, kEcho, good, -1, 0x01); }, false,
       ZARN_ERR_MALFORMED},
      {"shorter than a header",
       [&](uint16_t txn) {
         return std::vector<uint8_t>{1, 0, static_cast<uint8_t>(txn),
                                     static_cast<uint8_t>(txn >> 8)};
       },
       true, ZARN_NO_ERR},
      {"request kind sent by the service",
       [&](uint16_t txn) {
         return frame(0, txn, kEcho, {0x01, 0x01, 0x00, 0x00});
       },
       true, ZARN_NO_ERR},
      {"unknown kind", [&](uint16_t txn) { return frame(9, txn, kEcho, good); }, true, ZARN_NO_ERR},
      {"indication under an unknown id", [&](uint16_t) { return frame(2, 0, 0x55, good); }, true,
       ZARN_NO_ERR},
      {"indication longer than its max_wire_len",
       [&](uint16_t) { return frame(2, 0, kTick, with_junk({}, 60)); }, true, ZARN_NO_ERR},
  };

  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  size_t held = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int32_t rc = 1;
    EchoResp resp{};
    std::thread sender([&] {
      EchoReq req = echo(kHold, "0");
      rc =
          zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    });
    if (!svc_.wait_for_held(++held)) {
      ADD_FAILURE() << "request never arrived";
      zarn_client_release(client);
      sender.join();
      return;
    }
    const HeldRequest h = svc_.held(held - 1);
    EXPECT_EQ(svc_.raw(h.conn, c.build(h.txn)), ZARN_NO_ERR);
    if (c.then_answer) {
      EXPECT_EQ(svc_.answer(h.conn, h.txn, 42), ZARN_NO_ERR);
    }
    sender.join();
    EXPECT_EQ(rc, c.expect);
    if (c.expect == ZARN_NO_ERR) {
      EXPECT_EQ(resp.value, 42u);
    }
    // The client is still whole: the next exchange gets its own answer.
    EXPECT_EQ(exchange(client, "41"), 42u);
  }
  EXPECT_TRUE(rec_.lines().empty()) << "a bad frame reached a callback, or counted as a loss";
  zarn_client_release(client);
}

// All the bad frames go out on one connection before a good request. The socket keeps packet
// boundaries and order, so a bad frame cannot shift the start of the next, and an answer to the
// last request shows that the service got past all the others.
TEST_F(Hostile, ServiceSurvivesGarbageFromARawClient) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  RawClient raw(svc.path(dir_));
  ASSERT_TRUE(raw.connected());
  // Code 0 followed by the two-character text "41". The service answers with the number plus one,
  // hence the 42 below.
  const std::vector<uint8_t> ok_tlvs = {0x01, 0x01, 0x00, 0x00, 0x02, 0x02, 0x00, '4', '1'};
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"three bytes", {0x00, 0x00, 0x01}},
      {"a header that promises a payload", frame(0, 1, kEcho, {}, 5)},
      {"a response", frame(1, 1, kEcho, echo_answer_tlvs(1))},
      {"flags set", frame(0, 1, kEcho, ok_tlvs, -1, 0x80)},
      {"unknown message id", frame(0, 1, 0x55, ok_tlvs)},
      {"payload longer than max_wire_len", frame(0, 1, kEcho, with_junk(ok_tlvs, 40))},
      {"a frame far larger than any message", with_junk(frame(0, 1, kEcho, {}), 70000)},
      {"length field short of the frame", frame(0, 1, kEcho, ok_tlvs, 3)},
      {"TLV cut short (reaches the service as a decode failure)",
       frame(0, 1, kEcho, {0x01, 0x01, 0x00})},
      {"mandatory TLV missing (a decode failure too)", frame(0, 1, kEcho, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(raw.send(c.bytes));
  }
  // Only the two decode failures reached the service's callback, and the connection still
  // serves a good request.
  ASSERT_TRUE(raw.send(frame(0, 0x4242, kEcho, ok_tlvs)));
  // The first frame to come back must already be the answer to 0x4242, so this also checks that
  // none of the bad frames drew a reply ahead of it.
  const std::vector<uint8_t> answer = raw.receive();
  EXPECT_EQ(answer, frame(1, 0x4242, kEcho, echo_answer_tlvs(42)));
  EXPECT_TRUE(svc.wait_for_bad_decodes(2));
  // Two decode failures plus the good request make 3. The other bad frames must be stopped before
  // the callback.
  EXPECT_EQ(svc.requests(), 3);

  Recorder rec;
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client), ZARN_NO_ERR);
  EXPECT_EQ(exchange(client, "1"), 2u);
  zarn_client_release(client);
}

using Safety = TransportTest;

TEST_F(Safety, RefusesARuntimeDirectoryOthersMayWrite) {
  for (const test_unsafe::DirMode& c : test_unsafe::kUnsafeDirModes) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    TestService svc;
    EXPECT_EQ(svc.open(), ZARN_ERR_UNSAFE);
    Recorder rec;
    zarn_client_type client = nullptr;
    EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_UNSAFE);  // at once, no waiting
  }
}

TEST_F(Safety, RefusesADirectoryOrSocketOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  {
    TestService svc;
    EXPECT_EQ(svc.open(), ZARN_ERR_UNSAFE);
    Recorder rec;
    zarn_client_type client = nullptr;
    EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_UNSAFE);
  }
  ASSERT_EQ(chown(dir_.c_str(), 0, 0), 0);
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  ASSERT_EQ(lchown(svc.path(dir_).c_str(), kNobody, kNobody), 0);
  Recorder rec;
  zarn_client_type client = nullptr;
  EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_SOCKET_REFUSED);
}

TEST_F(Safety, SocketIsTheOwnersAloneAndRefusedWhenOthersMayWrite) {
  const mode_t old_umask = umask(0);  // the service must not depend on the process's umask
  TestService svc;
  const int32_t opened = svc.open();
  umask(old_umask);
  ASSERT_EQ(opened, ZARN_NO_ERR);
  struct stat st {};
  ASSERT_EQ(lstat(svc.path(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const mode_t mode : {0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(svc.path(dir_).c_str(), mode), 0);
    Recorder rec;
    zarn_client_type client = nullptr;
    EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_SOCKET_REFUSED);
  }
}

// Each refusal has a code of its own, given at once: waiting would not change it.
TEST_F(Safety, RefusalsSayWhatIsWrong) {
  const std::string too_long = dir_ + "/" + std::string(100, 'd');
  struct Case {
    const char* why;
    std::string dir;
    bool plant_file;  // a regular file where the instance's socket goes
    int32_t rc;
  };
  const Case cases[] = {
      {"a regular file at the socket's path", dir_, true, ZARN_ERR_SOCKET_REFUSED},
      {"a path longer than a socket address holds", too_long, false, ZARN_ERR_PATH_TOO_LONG},
  };
  ASSERT_EQ(mkdir(too_long.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(setenv("ZARN_RUNTIME_DIR", c.dir.c_str(), 1), 0);
    TestService svc;
    if (c.plant_file) {
      const int fd = open(svc.path(c.dir).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    EXPECT_EQ(svc.open(), c.rc);
    Recorder rec;
    zarn_client_type client = nullptr;
    EXPECT_EQ(connect(rec, &client, kLongMs), c.rc);  // at once, no waiting
  }
}

// The host's own call names the runtime directory in place of the environment, and giving it
// up goes back to the environment.
TEST_F(Safety, HostCallNamesTheRuntimeDirectoryInsteadOfTheEnvironment) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(zarn_host_set_runtime_dir(elsewhere.c_str()), ZARN_NO_ERR);
  TestService there;
  const int32_t opened = there.open();
  ASSERT_EQ(zarn_host_set_runtime_dir(nullptr), ZARN_NO_ERR);
  ASSERT_EQ(opened, ZARN_NO_ERR);
  struct stat st {};
  EXPECT_EQ(lstat(there.path(elsewhere).c_str(), &st), 0) << "served in the named directory";
  EXPECT_NE(lstat(there.path(dir_).c_str(), &st), 0) << "not in the environment's";
  Recorder rec;
  zarn_client_type client = nullptr;
  EXPECT_EQ(connect(rec, &client, 1), ZARN_ERR_TIMEOUT) << "the environment's again";
  EXPECT_EQ(zarn_host_set_runtime_dir(""), ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_host_set_runtime_dir(std::string(200, 'x').c_str()), ZARN_ERR_PATH_TOO_LONG);
  ASSERT_EQ(zarn_host_set_runtime_dir(elsewhere.c_str()), ZARN_NO_ERR);
  EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_NO_ERR);
  ASSERT_EQ(zarn_host_set_runtime_dir(nullptr), ZARN_NO_ERR);
  zarn_client_release(client);
}

TEST_F(Safety, RefusesASymbolicLinkAsRuntimeDirectory) {
  const std::string link = dir_ + "/link";
  // The target is a private directory of our own, so the link itself is the only ground for
  // refusal.
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir_ + "/real").c_str(), link.c_str()), 0);
  ASSERT_EQ(setenv("ZARN_RUNTIME_DIR", link.c_str(), 1), 0);
  TestService svc;
  EXPECT_EQ(svc.open(), ZARN_ERR_UNSAFE);
  Recorder rec;
  zarn_client_type client = nullptr;
  EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_UNSAFE);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that does not fit sun_path and still terminates it, so a very long
  // directory name would give a different address rather than an overflow.
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  return addr;
}

// Waits for a forked child and gives its exit status, or -1.
int child_status(pid_t pid) {
  int status = 0;
  // A child killed by a signal also gives -1, so a crash cannot pass for the exit status 0 that
  // the tests expect.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(Safety, ServiceHangsUpOnAnotherUsersProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  // Let the other user reach the socket at all; the service's own check must stop it.
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(chmod(svc.path(dir_).c_str(), 0777), 0);
  // Built before the fork, because making the path string may allocate, and another thread could
  // hold the allocator's lock at the moment of the fork.
  const sockaddr_un addr = address_of(svc.path(dir_));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on: the parent has threads.
    if (setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    // Whole seconds only: a kLongMs below 1000 would give 0, which SO_RCVTIMEO takes as no time
    // limit at all.
    timeval patience{static_cast<time_t>(kLongMs / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    char byte;
    _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 4);  // 0: the service hung up
  }
  EXPECT_EQ(child_status(pid), 0);
  // The client refuses a socket that others may write to, so 0600 has to be back before it
  // connects. The directory can stay at 0711, which gives others no write access.
  ASSERT_EQ(chmod(svc.path(dir_).c_str(), 0600), 0);
  // The foreign connection was never announced and used up no id.
  Recorder rec;
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client), ZARN_NO_ERR);
  EXPECT_EQ(svc.wait_for_connections(1), 1u);
  EXPECT_EQ(svc.connected(), std::vector<uint32_t>{1});
  zarn_client_release(client);
}

// A child running as another user listens on a socket, and the parent moves that socket to where
// the client looks. The ready pipe tells the parent that the child is listening; the done pipe
// keeps the child alive until the client has made its decision.
TEST_F(Safety, ClientRefusesAServiceRunByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  char other[] = "/tmp/zarn-other-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  // mkdtemp makes the directory 0700, where the child could not create its socket after giving up
  // root.
  ASSERT_EQ(chmod(other, 0777), 0);
  const std::string foreign = std::string(other) + "/sock";
  const sockaddr_un addr = address_of(foreign);
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This has to come before listen(): the credentials a connecting client sees for its peer are
    // those held when listen() was called.
    if (setuid(kNobody) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
    if (listen(fd, 4) != 0) _exit(4);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    _exit(read(done[0], &byte, 1) == 1 ? 0 : 6);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // Planted in our directory under the instance's name and made to look like ours: only the
  // peer's credentials give it away.
  TestService probe;
  // The socket stays bound to its file across a rename, so connecting to the new path reaches the
  // child. A rename works only within one file system, so dir_ has to share one with /tmp.
  ASSERT_EQ(rename(foreign.c_str(), probe.path(dir_).c_str()), 0);
  ASSERT_EQ(lchown(probe.path(dir_).c_str(), 0, 0), 0);
  Recorder rec;
  zarn_client_type client = nullptr;
  EXPECT_EQ(connect(rec, &client, kLongMs), ZARN_ERR_UNSAFE);
  EXPECT_EQ(write(done[1], &byte, 1), 1);
  EXPECT_EQ(child_status(pid), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  rmdir(other);
}

using Service = TransportTest;

// Each client is gone, and its disconnection seen, before the next one connects. So the list holds
// one entry every time while the id in it still goes up.
TEST_F(Service, ConnectionIdsIncreaseAndAreNeverReused) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  for (size_t i = 1; i <= 3; ++i) {
    Recorder rec;
    zarn_client_type client = nullptr;
    ASSERT_EQ(connect(rec, &client), ZARN_NO_ERR);
    ASSERT_EQ(svc.wait_for_connections(i), i);
    uint32_t ids[4] = {};
    uint32_t count = 0;
    ASSERT_EQ(zarn_service_list_connections(svc.get(), ids, 4, &count), ZARN_NO_ERR);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ids[0], i);
    zarn_client_release(client);
    ASSERT_TRUE(svc.wait_for_disconnections(i));
  }
  EXPECT_EQ(svc.connected(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(svc.disconnected(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(zarn_service_drop_connection(svc.get(), 2), ZARN_ERR_NO_CONNECTION);
  EXPECT_EQ(svc.tick(3, 1), ZARN_ERR_NO_CONNECTION);
}

TEST_F(Service, ClientThatNeverReadsGetsBusyInsteadOfBlockingTheSender) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  RawClient raw(svc.path(dir_));
  ASSERT_TRUE(raw.connected());
  const uint32_t slow = svc.wait_for_connections(1);
  const std::vector<uint8_t> hold = {0x01, 0x01, 0x00, kHold, 0x02, 0x01, 0x00, '0'};
  ASSERT_TRUE(raw.send(frame(0, 0x0101, kEcho, hold)));
  ASSERT_TRUE(svc.wait_for_held(1));
  int32_t rc = ZARN_NO_ERR;
  // The bound turns a service that never reports a full queue into a failed check instead of an
  // endless loop.
  for (uint32_t i = 0; i < 1000000 && rc == ZARN_NO_ERR; ++i) rc = svc.tick(slow, i);
  EXPECT_EQ(rc, ZARN_ERR_BUSY);
  // Indications filled the queue, yet the answer the client waits for still gets in.
  EXPECT_EQ(svc.answer(slow, 0x0101, 9), ZARN_NO_ERR);
  // The service thread is not stuck on the slow client.
  Recorder rec;
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client), ZARN_NO_ERR);
  EXPECT_EQ(exchange(client, "1"), 2u);
  zarn_client_release(client);
  // What was queued still comes out in order once the slow client reads.
  const std::vector<uint8_t> first = raw.receive();
  ASSERT_GE(first.size(), 8u + 7u);
  EXPECT_EQ(first[0], ZARN_KIND_INDICATION);
  // Skips the eight header bytes and compares the first tick's TLV: type 0x01, length 4, value 0.
  // That is the i = 0 of the loop above, so the oldest indication was kept.
  EXPECT_EQ(std::vector<uint8_t>(first.begin() + 8, first.begin() + 15),
            (std::vector<uint8_t>{0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Reads past the remaining indications up to the response. An empty result from receive() also
  // ends the loop, and the comparison after it then fails.
  std::vector<uint8_t> last = first;
  while (!last.empty() && last[0] != ZARN_KIND_RESPONSE) last = raw.receive();
  EXPECT_EQ(last, frame(1, 0x0101, kEcho, echo_answer_tlvs(9)));
}

// The other way round: answers pile up for a client that sends requests and never reads, and
// its indications still find room of their own.
TEST_F(Service, AnswersThatPileUpCannotCrowdOutIndications) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  RawClient raw(svc.path(dir_));
  ASSERT_TRUE(raw.connected());
  const uint32_t slow = svc.wait_for_connections(1);
  int32_t rc = ZARN_NO_ERR;
  uint32_t answers = 0;
  // The counter also steps past the refused answer: if 100 are accepted and the next is refused,
  // it ends at 101. That is why the reading loop below stops at i + 1 < answers.
  for (; answers < 1000000 && rc == ZARN_NO_ERR; ++answers) {
    // The transaction id wraps after 65535 while the value keeps counting. The check below makes
    // the same cast, so the two still agree.
    rc = svc.answer(slow, static_cast<uint16_t>(answers), answers);
  }
  EXPECT_EQ(rc, ZARN_ERR_BUSY);
  EXPECT_EQ(svc.tick(slow, 1), ZARN_NO_ERR);
  // Everything queued comes out in order, the indication last.
  for (uint32_t i = 0; i + 1 < answers; ++i) {
    const std::vector<uint8_t> f = raw.receive();
    ASSERT_EQ(f, frame(ZARN_KIND_RESPONSE, static_cast<uint16_t>(i), kEcho, echo_answer_tlvs(i)))
        << "answer " << i;
  }
  const std::vector<uint8_t> last = raw.receive();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last[0], ZARN_KIND_INDICATION);
}

TEST_F(Service, SecondOpenIsRefusedAndAStaleSocketIsReplaced) {
  {
    TestService first;
    ASSERT_EQ(first.open(), ZARN_NO_ERR);
    TestService second;
    EXPECT_EQ(second.open(), ZARN_ERR_IN_USE);
  }
  struct stat st {};
  TestService probe;
  EXPECT_NE(stat(probe.path(dir_).c_str(), &st), 0) << "close left its socket behind";

  // A socket left by an instance that died without cleaning up.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", probe.path(dir_).c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(exchange(client, "1"), 2u);
  zarn_client_release(client);
}

TEST_F(Service, CloseFromInsideACallbackCutsClientsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int32_t close_rc = 1;
  int32_t send_after_rc = 1;
  svc_.hook = [&](zarn_service* s, uint32_t conn, uint16_t txn, const EchoReq& req) {
    if (req.code != kHold) return false;
    const int32_t rc = zarn_service_close(s);
    EchoResp r{};
    const int32_t after = zarn_service_send_resp(s, conn, txn, kEcho, &r, sizeof(r));
    std::lock_guard<std::mutex> lock(mu);
    close_rc = rc;
    send_after_rc = after;
    cv.notify_all();
    return true;
  };
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  EchoReq req = echo(kHold, "0");
  EchoResp resp{};
  EXPECT_EQ(
      zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs),
      ZARN_ERR_SERVICE_LOST);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(wait_for(lock, cv, [&] { return close_rc != 1; }));
    EXPECT_EQ(close_rc, ZARN_NO_ERR);
    EXPECT_EQ(send_after_rc, ZARN_ERR_NO_CONNECTION);
  }
  svc_.forget();
  struct stat st {};
  EXPECT_NE(stat(svc_.path(dir_).c_str(), &st), 0);
  zarn_client_release(client);
}

}  // namespace
}  // namespace zarn_test
