// SPDX-License-Identifier: Apache-2.0
// What the library must refuse or keep to itself: a runtime directory or socket that another
// user could have planted, a service name that tries to choose the socket, and log lines
// that would show memory past a name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "log_capture.h"
#include "peer.h"
#include "unsafe_modes.h"
#include "vesk.h"

namespace hostile {
namespace {

constexpr uid_t kNobody = 65534;  // a user that owns nothing here
constexpr uint32_t kUntouched = 0xABCD;
const std::string kService = "tarrow/root_pd/adsp";

void ignore_state(void*, uint32_t) {}

std::string runtime_dir() { return std::getenv("ZARN_RUNTIME_DIR"); }

std::string socket_path(uint32_t instance) {
  return runtime_dir() + "/zarn-42-1-" + std::to_string(instance);
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) out.insert(e->d_name);
  closedir(d);
  return out;
}

class Security : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test did to the directory, the next one finds it safe again.
    chmod(runtime_dir().c_str(), 0700);
    if (geteuid() == 0) chown(runtime_dir().c_str(), 0, 0);
  }

  // A connect that the framework refuses fails every call that needs one, at once and before
  // anything reaches the service, with the framework's reason in the debug line (-10: the
  // directory is not private; -16: the socket may not be used); the handle stays usable.
  void expect_refused(vesk_handle* h, const Peer& peer, int32_t reason = ZARN_ERR_UNSAFE) {
    const std::string line = "zarn_client_init_instance error : " + std::to_string(reason);
    const int before = log_.count(line);
    const size_t requests = peer.requests().size();
    uint32_t state = kUntouched;
    EXPECT_EQ(vesk_register(h, &state), VESK_FRAMEWORK_ERROR);
    EXPECT_EQ(state, kUntouched);
    EXPECT_EQ(vesk_restart_pd(h), VESK_FRAMEWORK_ERROR);
    EXPECT_EQ(log_.count(line), before + 2) << "refused for its reason, not merely missed";
    EXPECT_EQ(peer.requests().size(), requests);
  }

  void expect_usable(vesk_handle* h) {
    uint32_t state = kUntouched;
    EXPECT_EQ(vesk_register(h, &state), VESK_SUCCESS);
    EXPECT_EQ(state, SERVREG_STATE_UP);
    EXPECT_EQ(vesk_deregister(h), VESK_SUCCESS);
  }

  testing_support::LogCapture log_;
};

TEST_F(Security, RefusesARuntimeDirectoryOthersMayWrite) {
  Peer peer;
  ASSERT_EQ(peer.open(1), ZARN_NO_ERR);
  vesk_handle* h = vesk_alloc(kService.c_str(), "sec", 1, ignore_state, nullptr);
  for (const test_unsafe::DirMode& c : test_unsafe::kUnsafeDirModes) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(chmod(runtime_dir().c_str(), c.mode), 0);
    expect_refused(h, peer);
    ASSERT_EQ(chmod(runtime_dir().c_str(), 0700), 0);
    expect_usable(h);
  }
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Security, RefusesADirectoryOrSocketOwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  struct Case {
    const char* why;
    std::string path;
    int32_t reason;
  };
  const Case cases[] = {
      {"runtime directory", runtime_dir(), ZARN_ERR_UNSAFE},
      {"socket", socket_path(2), ZARN_ERR_SOCKET_REFUSED},
  };
  Peer peer;
  ASSERT_EQ(peer.open(2), ZARN_NO_ERR);
  vesk_handle* h = vesk_alloc(kService.c_str(), "sec", 2, ignore_state, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(lchown(c.path.c_str(), kNobody, kNobody), 0);
    expect_refused(h, peer, c.reason);
    ASSERT_EQ(lchown(c.path.c_str(), 0, 0), 0);
    expect_usable(h);
  }
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Security, ServiceNameNeverChoosesTheSocket) {
  constexpr uint32_t kInstance = 3, kDecoy = 4;
  Peer peer, decoy;
  ASSERT_EQ(peer.open(kInstance), ZARN_NO_ERR);
  ASSERT_EQ(decoy.open(kDecoy), ZARN_NO_ERR);
  const std::string decoy_file = "zarn-42-1-" + std::to_string(kDecoy);
  const std::set<std::string> before = entries(runtime_dir());
  struct Case {
    const char* why;
    std::string name;
  };
  const Case cases[] = {
      {"the decoy's socket by its full path", socket_path(kDecoy)},
      {"the decoy's socket by its file name", decoy_file},
      {"the decoy's socket by a relative path", "../run/" + decoy_file},
      {"parent directory", ".."},
      {"slashes and dots", "a/./b/../../c/"},
      {"conversion specifiers", "%s%s%n%x%p"},
      {"empty", ""},
      {"blank and line break", "modem pd\nsecond line"},
      {"far longer than any socket path", std::string(200, '/')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string kept = c.name;
    vesk_handle* h = vesk_alloc(c.name.c_str(), "names", kInstance, ignore_state, nullptr);
    if (c.name.size() > 63) {
      EXPECT_EQ(h, nullptr) << "a name that does not fit would name another service";
      continue;
    }
    ASSERT_NE(h, nullptr);
    uint32_t state = kUntouched;
    EXPECT_EQ(vesk_register(h, &state), VESK_SUCCESS);
    EXPECT_EQ(state, SERVREG_STATE_UP);
    const std::vector<Request> got = peer.requests();
    ASSERT_FALSE(got.empty());
    servreg_notif_register_req_v01 req;
    ASSERT_EQ(got.front().record.size(), sizeof(req));
    std::memcpy(&req, got.front().record.data(), sizeof(req));
    EXPECT_EQ(req.service_name, kept) << "the instance's own service got the name as data";
    // The name is printed as data too, never read as a format.
    EXPECT_EQ(log_.count("PD " + kept + " query state valid=1 state=0x1fffffff"), 1);
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
    ASSERT_TRUE(peer.wait_for_no_connections());
    log_.clear();
    peer.clear();
  }
  EXPECT_TRUE(decoy.requests().empty()) << "a name led the library to another socket";
  EXPECT_EQ(entries(runtime_dir()), before) << "a name created or removed a file";
}

// Each run of c in the line is exactly n long and followed by the line's own text: a name
// printed without its terminator would run on into whatever memory follows it.
void expect_runs_of(const std::string& line, char c, size_t n) {
  for (size_t at = line.find(c); at != std::string::npos; at = line.find(c, at)) {
    const size_t end = line.find_first_not_of(c, at);
    const size_t len = (end == std::string::npos ? line.size() : end) - at;
    EXPECT_EQ(len, n) << "in: " << line;
    if (end != std::string::npos) {
      EXPECT_NE(std::string(" ):.\n").find(line[end]), std::string::npos) << "in: " << line;
    }
    at += len;
  }
}

int lines_with(const std::vector<std::string>& lines, const std::string& s) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(s) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(Security, LogLinesEndWhereTheNamesEnd) {
  // Names that fill the handle's fields (the client's handed in with more characters after
  // it), and an instance number whose bytes ('~~~~') follow the service name in the handle.
  const std::string service(63, 'Q'), client(31, 'J'), announced(64, 'X');
  const std::string service_in = service, client_in = client + "~~~~~~~~";
  constexpr uint32_t kTildes = 0x7E7E7E7E;
  Peer peer;
  ASSERT_EQ(peer.open(kTildes), ZARN_NO_ERR);
  std::atomic<int> heard{0};
  auto count = [](void* data, uint32_t) { ++*static_cast<std::atomic<int>*>(data); };
  vesk_handle* h = vesk_alloc(service_in.c_str(), client_in.c_str(), kTildes, count, &heard);
  ASSERT_NE(h, nullptr);

  // Every line that names the service or the client, once at least; the lines are checked
  // afterwards, also when a step fails.
  [&] {
    ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
    // Announcements whose name fills its field, with every kind of state line.
    const uint32_t states[] = {5, SERVREG_STATE_DOWN, SERVREG_STATE_UP, SERVREG_STATE_UNINIT};
    for (uint32_t s : states) ASSERT_EQ(peer.indicate(peer.listener(), s, announced, 0xFF), 0);
    ASSERT_TRUE(peer.wait_for_acks(4));
    for (const Ack& a : peer.acks()) EXPECT_EQ(a.service, announced) << "acknowledged whole";
    EXPECT_EQ(heard.load(), 4);
    ASSERT_EQ(peer.raw(peer.listener(), frame(2, 0, SERVREG_NOTIF_STATE_CHANGE_IND_V01, {0x01})),
              0);
    EXPECT_TRUE(log_.wait_for("Failed to decode state change message for(" + client + ")"));
    EXPECT_EQ(vesk_restart_pd(h), VESK_SUCCESS);
    ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);

    // A registration that hears an early announcement (the service registered the connection,
    // so it is delivered) and then loses its connection.
    peer.hold(SERVREG_NOTIF_REGISTER_MSG_V01);
    auto call = std::async(std::launch::async, [h] { return vesk_register(h, nullptr); });
    Request r;
    ASSERT_TRUE(peer.wait_held(&r));
    ASSERT_EQ(peer.indicate(r.conn, SERVREG_STATE_UP, announced, 1), 0);
    EXPECT_TRUE(log_.wait_for(client + " recieved UP state transition for " + service, 2));
    EXPECT_EQ(peer.drop(r.conn), 0);
    EXPECT_EQ(call.get(), VESK_FRAMEWORK_ERROR);

    // An announcement on a connection made for one restart is not the handle's: unexpected.
    peer.hold(SERVREG_NOTIF_RESTART_PD_MSG_V01);
    auto restart = std::async(std::launch::async, [h] { return vesk_restart_pd(h); });
    ASSERT_TRUE(peer.wait_held(&r));
    ASSERT_EQ(peer.indicate(r.conn, SERVREG_STATE_UP, announced, 2), 0);
    EXPECT_TRUE(
        log_.wait_for("Unexpected notification for client " + client + " for pd " + service));
    EXPECT_EQ(peer.drop(r.conn), 0);
    EXPECT_EQ(restart.get(), VESK_FRAMEWORK_ERROR);

    // Freed while registered: the free deregisters first.
    ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  }();
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  EXPECT_EQ(heard.load(), 5) << "the early announcement was heard, the restart's was not";

  const std::vector<std::string> lines = log_.texts();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find('~'), std::string::npos) << "memory past a name: " << line;
    EXPECT_EQ(line.find('X'), std::string::npos) << "the announced name is never logged";
    expect_runs_of(line, 'Q', service.size());
    expect_runs_of(line, 'J', client.size());
  }
  // Every kind of line that names the service or the client was written.
  EXPECT_GE(lines_with(lines, "Send reg msg failed for " + service + " :instance:2122219134"), 1);
  EXPECT_GE(lines_with(lines, "PD " + service + " query state"), 3);
  EXPECT_GE(lines_with(lines, "PD " + service + " restart successful"), 1);
  EXPECT_GE(lines_with(lines, client + " : unrecognized state for " + service + ": 5"), 1);
  EXPECT_GE(lines_with(lines, "Calling cb func for " + client + " for service " + service), 4);
  EXPECT_GE(lines_with(lines, "Client " + client + " successfully handled state change ind for " +
                                  service + "."),
            4);
}

}  // namespace
}  // namespace hostile
