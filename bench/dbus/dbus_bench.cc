// SPDX-License-Identifier: Apache-2.0
// What a Linux program would use instead of the library: D-Bus. The same exchanges go both
// ways in one run, block by block in turn, so that a noisy moment falls on both alike:
//  - a synchronous request: vesk_register on a connected handle (72-byte request frame, 14-byte
//    answer) against a D-Bus method call whose argument and reply are byte arrays of those
//    sizes;
//  - a state change, one at a time: the notifier service's indication (79 bytes) to the user's
//    callback and the acknowledgement (72 bytes, answered with 7), against a D-Bus signal with
//    a 79-byte array to its handler, which sends a 72-byte acknowledgement method call that is
//    answered with 7 bytes.
// The notifier service and the D-Bus service each run in a process of their own. The bus is a
// private dbus-daemon with a configuration of its own in a temporary directory: it listens only
// there and lets in only this user; the system and session buses are never touched. It is
// stopped by its process id on every way out, a signal included.
#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_common.h"
#include "peer.h"
#include "vesk.h"

namespace {

constexpr char kProgram[] = "dbus_bench";
constexpr char kBusName[] = "vesk.bench.Peer";
constexpr char kPath[] = "/vesk/bench/Peer";
constexpr char kInterface[] = "vesk.bench.Peer";
constexpr int kCallTimeoutMs = 5000;

// The payload sizes: those of the library's messages, the TLVs that the framework puts on the
// wire after its own 8-byte frame header, whose place the D-Bus header takes here.
constexpr size_t kRequestBytes = 72;     // register request
constexpr size_t kReplyBytes = 14;       // register answer
constexpr size_t kIndicationBytes = 79;  // state change
constexpr size_t kAckBytes = 72;         // acknowledgement
constexpr size_t kAckReplyBytes = 7;     // its answer

// --- The private bus -----------------------------------------------------------------------

// Process ids to stop on the way out; read by the signal handler, so plain atomics.
std::atomic<pid_t> g_daemon_pid{-1};
std::atomic<pid_t> g_server_pid{-1};

void kill_children() {
  const pid_t server = g_server_pid.exchange(-1);
  if (server > 0) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }
  const pid_t daemon = g_daemon_pid.exchange(-1);
  if (daemon > 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
}

// The bus's directory and the files in it, kept as plain text so that the signal handler can
// remove them: its socket, its configuration, its log, then the directory itself.
constexpr int kBusFiles = 4;
char g_bus_paths[kBusFiles][128];

void remove_bus_files() {
  for (int i = 0; i < kBusFiles - 1; ++i) {
    if (g_bus_paths[i][0] != '\0') unlink(g_bus_paths[i]);
  }
  if (g_bus_paths[kBusFiles - 1][0] != '\0') rmdir(g_bus_paths[kBusFiles - 1]);
}

void clean_up() {
  kill_children();
  remove_bus_files();
}

void on_fatal_signal(int sig) {
  // kill, waitpid, unlink and rmdir are async-signal-safe; the atomics are lock-free.
  clean_up();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(geteuid());
}

// A dbus-daemon of our own, run as a child: it listens on a socket in a fresh temporary
// directory, and its policy lets in this user alone (anyone else is turned away at
// authentication) and allows that user everything.
class PrivateBus {
 public:
  ~PrivateBus() { stop(); }

  bool start() {
    char tmpl[] = "/tmp/vesk-dbus-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    const std::string paths[kBusFiles] = {dir_ + "/bus", dir_ + "/bus.conf", log_path(), dir_};
    for (int i = 0; i < kBusFiles; ++i) {
      if (paths[i].size() >= sizeof(g_bus_paths[i])) return false;
      memcpy(g_bus_paths[i], paths[i].c_str(), paths[i].size() + 1);
    }
    const std::string conf = dir_ + "/bus.conf";
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <listen>unix:path=" +
        dir_ +
        "/bus</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <deny user=\"*\"/>\n"
        "    <allow user=\"" +
        user_name() +
        "\"/>\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    if (!write_file(conf, text)) return false;

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      close(out[0]);
      close(out[1]);
      return false;
    }
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
      dup2(out[1], 3);                   // dup2 clears close-on-exec on the copy
      // Its complaints (it cannot raise its descriptor limit in a container, for one) go to
      // a log that is shown only when it does not come up.
      const int log = open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) dup2(log, 2);
      const std::string conf_arg = "--config-file=" + conf;
      execlp("dbus-daemon", "dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile",
             "--nosyslog", "--print-address=3", static_cast<char*>(nullptr));
      fprintf(stderr, "%s: cannot run dbus-daemon: %s\n", kProgram, strerror(errno));
      _exit(127);
    }
    close(out[1]);
    g_daemon_pid = pid;
    address_ = read_line(out[0], 10000);
    close(out[0]);
    if (address_.empty()) {
      fprintf(stderr, "%s: dbus-daemon did not come up; its log:\n", kProgram);
      if (FILE* f = fopen(log_path().c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f) != nullptr) fputs(line, stderr);
        fclose(f);
      }
    }
    return !address_.empty();
  }

  void stop() {
    kill_children();
    remove_bus_files();
    memset(g_bus_paths, 0, sizeof(g_bus_paths));
    dir_.clear();
  }

  const std::string& address() const { return address_; }

 private:
  std::string log_path() const { return dir_ + "/daemon.log"; }

  // One line from fd, without its newline; empty on end of file or time-out.
  static std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const int64_t deadline = bench::now_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
      const int64_t left = (deadline - bench::now_ns()) / 1000000;
      if (left <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {};
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      if (c == '\n') return line;
      line += c;
    }
  }

  std::string dir_;
  std::string address_;
};

// --- Small helpers over libdbus ------------------------------------------------------------

DBusMessage* method_call(const char* member) {
  return dbus_message_new_method_call(kBusName, kPath, kInterface, member);
}

bool append_bytes(DBusMessage* m, const uint8_t* bytes, size_t len) {
  const int n = static_cast<int>(len);
  return dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, n,
                                  DBUS_TYPE_INVALID) != 0;
}

// The byte array that is the message's one argument, or null.
const uint8_t* read_bytes(DBusMessage* m, int* len_out) {
  DBusMessageIter it, sub;
  if (!dbus_message_iter_init(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&it) != DBUS_TYPE_BYTE) {
    return nullptr;
  }
  dbus_message_iter_recurse(&it, &sub);
  const uint8_t* bytes = nullptr;
  dbus_message_iter_get_fixed_array(&sub, &bytes, len_out);
  return bytes;
}

DBusConnection* connect_bus(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c == nullptr || !dbus_bus_register(c, &err)) {
    fprintf(stderr, "%s: cannot join the private bus: %s\n", kProgram,
            dbus_error_is_set(&err) ? err.message : "?");
    dbus_error_free(&err);
    if (c != nullptr) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

void disconnect_bus(DBusConnection* c) {
  if (c == nullptr) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// --- The D-Bus service, in a process of its own ---------------------------------------------

// Answers Register with 14 bytes; on Indicate(count) sends count StateChange signals, each once
// the acknowledgement (Ack, answered with 7 bytes) of the one before has arrived; each signal
// carries the moment it was sent in its first 8 bytes. Cycles hands back, per signal, the time
// from its sending to the answer of its acknowledgement.
struct Server {
  DBusConnection* conn = nullptr;
  uint32_t left = 0;
  int64_t sent_ns = 0;
  std::vector<dbus_int64_t> cycles;
  bool quit = false;

  void signal_next() {
    uint8_t payload[kIndicationBytes] = {};
    sent_ns = bench::now_ns();
    memcpy(payload, &sent_ns, sizeof(sent_ns));
    DBusMessage* s = dbus_message_new_signal(kPath, kInterface, "StateChange");
    append_bytes(s, payload, sizeof(payload));
    dbus_connection_send(conn, s, nullptr);
    dbus_message_unref(s);
    dbus_connection_flush(conn);
    --left;
  }

  void reply_bytes(DBusMessage* call, size_t len) {
    const uint8_t bytes[kReplyBytes] = {};
    DBusMessage* r = dbus_message_new_method_return(call);
    append_bytes(r, bytes, len);
    dbus_connection_send(conn, r, nullptr);
    dbus_message_unref(r);
    dbus_connection_flush(conn);
  }

  static DBusHandlerResult on_message(DBusConnection*, DBusMessage* m, void* data) {
    Server* s = static_cast<Server*>(data);
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(m, kInterface)) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (dbus_message_has_member(m, "Register")) {
      s->reply_bytes(m, kReplyBytes);
    } else if (dbus_message_has_member(m, "Ack")) {
      s->reply_bytes(m, kAckReplyBytes);
      s->cycles.push_back(bench::now_ns() - s->sent_ns);
      if (s->left > 0) s->signal_next();
    } else if (dbus_message_has_member(m, "Indicate")) {
      dbus_uint32_t count = 0;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_UINT32, &count, DBUS_TYPE_INVALID);
      s->cycles.clear();
      s->left = count;
      DBusMessage* r = dbus_message_new_method_return(m);
      dbus_connection_send(s->conn, r, nullptr);
      dbus_message_unref(r);
      if (s->left > 0) s->signal_next();
    } else if (dbus_message_has_member(m, "Cycles")) {
      const dbus_int64_t* values = s->cycles.data();
      DBusMessage* r = dbus_message_new_method_return(m);
      dbus_message_append_args(r, DBUS_TYPE_ARRAY, DBUS_TYPE_INT64, &values,
                               static_cast<int>(s->cycles.size()), DBUS_TYPE_INVALID);
      dbus_connection_send(s->conn, r, nullptr);
      dbus_message_unref(r);
    } else if (dbus_message_has_member(m, "Quit")) {
      DBusMessage* r = dbus_message_new_method_return(m);
      dbus_connection_send(s->conn, r, nullptr);
      dbus_message_unref(r);
      dbus_connection_flush(s->conn);
      s->quit = true;
    } else {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
};

int serve(const std::string& address, int ready_fd) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The bus and this process belong to the parent, which stops them.
  g_daemon_pid = -1;
  g_server_pid = -1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) signal(sig, SIG_DFL);
  Server s;
  s.conn = connect_bus(address);
  if (s.conn == nullptr) return 1;
  DBusError err;
  dbus_error_init(&err);
  if (dbus_bus_request_name(s.conn, kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    fprintf(stderr, "%s: cannot own %s\n", kProgram, kBusName);
    return 1;
  }
  dbus_connection_add_filter(s.conn, Server::on_message, &s, nullptr);
  const char ready = 1;
  if (write(ready_fd, &ready, 1) != 1) return 1;
  close(ready_fd);
  while (!s.quit && dbus_connection_read_write_dispatch(s.conn, -1)) {
  }
  disconnect_bus(s.conn);
  return 0;
}

// Forks the D-Bus service and waits until it owns its name. Call with one thread.
pid_t start_server(const std::string& address) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    _exit(serve(address, ready[1]));
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return -1;
  }
  g_server_pid = pid;
  char c = 0;
  pollfd p{ready[0], POLLIN, 0};
  const bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return ok ? pid : -1;
}

// --- The client side of both ----------------------------------------------------------------

struct Samples {
  std::vector<double> lib_rtt, dbus_rtt;      // microseconds
  std::vector<double> lib_ind, dbus_ind;      // send to callback or handler
  std::vector<double> lib_cycle, dbus_cycle;  // send to the answer of the acknowledgement
};

double micros(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The user's callback: notes when it ran.
struct Heard {
  std::atomic<int64_t> at_ns{0};
  std::atomic<uint32_t> count{0};
};

void on_state(void* data, uint32_t) {
  Heard* h = static_cast<Heard*>(data);
  h->at_ns.store(bench::now_ns());
  h->count.fetch_add(1);
}

bool lib_rtt(vesk_handle* h, int n, std::vector<double>* out) {
  for (int i = 0; i < n; ++i) {
    uint32_t state = 0;
    const int64_t t0 = bench::now_ns();
    const vesk_status st = vesk_register(h, &state);
    const int64_t t1 = bench::now_ns();
    if (st != VESK_SUCCESS) {
      fprintf(stderr, "%s: vesk_register: %d\n", kProgram, st);
      return false;
    }
    if (out != nullptr) out->push_back(micros(t1 - t0));
  }
  return true;
}

bool lib_ind(bench::Peer& peer, Heard& heard, int n, Samples* out) {
  for (int i = 0; i < n; ++i) {
    const uint32_t before = heard.count.load();
    bench::Request req;
    req.cmd = bench::Cmd::kOne;
    req.seq = SERVREG_STATE_UP;
    bench::Reply r;
    // The answer comes once the acknowledgement has been answered, which the library sends
    // only after the callback has returned.
    if (!peer.call(req, &r) || r.status != 0 || heard.count.load() != before + 1) {
      fprintf(stderr, "%s: indication %d not delivered (status %d)\n", kProgram, i, r.status);
      return false;
    }
    if (out != nullptr) {
      out->lib_ind.push_back(micros(heard.at_ns.load() - r.t0_ns));
      out->lib_cycle.push_back(micros(r.done_ns - r.t0_ns));
    }
  }
  return true;
}

bool dbus_rtt(DBusConnection* c, int n, std::vector<double>* out) {
  const uint8_t request[kRequestBytes] = {1};
  for (int i = 0; i < n; ++i) {
    DBusError err;
    dbus_error_init(&err);
    const int64_t t0 = bench::now_ns();
    DBusMessage* m = method_call("Register");
    append_bytes(m, request, sizeof(request));
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &err);
    int len = 0;
    const bool ok = reply != nullptr && read_bytes(reply, &len) != nullptr &&
                    len == static_cast<int>(kReplyBytes);
    const int64_t t1 = bench::now_ns();
    dbus_message_unref(m);
    if (reply != nullptr) dbus_message_unref(reply);
    if (!ok) {
      fprintf(stderr, "%s: D-Bus Register failed: %s\n", kProgram,
              dbus_error_is_set(&err) ? err.message : "bad reply");
      dbus_error_free(&err);
      return false;
    }
    if (out != nullptr) out->push_back(micros(t1 - t0));
  }
  return true;
}

// The signal handler of the client: notes the latency and acknowledges.
struct Listener {
  uint32_t got = 0;
  std::vector<double>* latencies = nullptr;
  bool bad = false;

  static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* data) {
    Listener* l = static_cast<Listener*>(data);
    const int type = dbus_message_get_type(m);
    if (type == DBUS_MESSAGE_TYPE_SIGNAL && dbus_message_is_signal(m, kInterface, "StateChange")) {
      const int64_t now = bench::now_ns();
      int len = 0;
      const uint8_t* bytes = read_bytes(m, &len);
      if (bytes == nullptr || len != static_cast<int>(kIndicationBytes)) {
        l->bad = true;
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      int64_t sent = 0;
      memcpy(&sent, bytes, sizeof(sent));
      if (l->latencies != nullptr) l->latencies->push_back(micros(now - sent));
      ++l->got;
      const uint8_t ack[kAckBytes] = {1};
      DBusMessage* a = method_call("Ack");
      append_bytes(a, ack, sizeof(ack));
      dbus_connection_send(c, a, nullptr);  // its answer arrives later and is dropped below
      dbus_message_unref(a);
      dbus_connection_flush(c);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
      return DBUS_HANDLER_RESULT_HANDLED;  // the answers to the acknowledgements
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
};

bool dbus_ind(DBusConnection* c, Listener* l, int n, Samples* out) {
  l->got = 0;
  l->latencies = out != nullptr ? &out->dbus_ind : nullptr;
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* m = method_call("Indicate");
  dbus_uint32_t count = static_cast<dbus_uint32_t>(n);
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &count, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &err);
  dbus_message_unref(m);
  if (reply == nullptr) {
    fprintf(stderr, "%s: D-Bus Indicate failed: %s\n", kProgram, err.message);
    dbus_error_free(&err);
    return false;
  }
  dbus_message_unref(reply);
  const int64_t deadline = bench::now_ns() + int64_t{60} * 1000000000;
  while (l->got < count && !l->bad && bench::now_ns() < deadline) {
    if (!dbus_connection_read_write_dispatch(c, 1000)) return false;
  }
  if (l->got != count || l->bad) {
    fprintf(stderr, "%s: %u of %u D-Bus signals\n", kProgram, l->got, count);
    return false;
  }
  // The service has the last acknowledgement once it answers this call, which comes after it.
  m = method_call("Cycles");
  reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, &err);
  dbus_message_unref(m);
  if (reply == nullptr) {
    fprintf(stderr, "%s: D-Bus Cycles failed: %s\n", kProgram, err.message);
    dbus_error_free(&err);
    return false;
  }
  const dbus_int64_t* values = nullptr;
  int len = 0;
  const bool ok = dbus_message_get_args(reply, &err, DBUS_TYPE_ARRAY, DBUS_TYPE_INT64, &values,
                                        &len, DBUS_TYPE_INVALID) &&
                  len == n;
  if (ok && out != nullptr) {
    for (int i = 0; i < len; ++i) out->dbus_cycle.push_back(micros(values[i]));
  }
  dbus_message_unref(reply);
  if (!ok) fprintf(stderr, "%s: D-Bus Cycles: %d values for %d signals\n", kProgram, len, n);
  return ok;
}

void quit_server(DBusConnection* c) {
  DBusMessage* m = method_call("Quit");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, kCallTimeoutMs, nullptr);
  dbus_message_unref(m);
  if (reply != nullptr) dbus_message_unref(reply);
  const pid_t pid = g_server_pid.exchange(-1);
  if (pid > 0) {
    // It quits on its own; the kill is for one that does not.
    int status = 0;
    if (reply == nullptr) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void add_pair(bench::Table& t, const std::string& what, const std::vector<double>& lib,
              const std::string& peer_what, const std::vector<double>& peer) {
  t.ratio(what + ", median", bench::median(lib), "us", peer_what + ", median", bench::median(peer),
          bench::Op::kAtMost, 1.0 / 3.0);
  t.info(what + ", p95", bench::quantile(lib, 0.95), "us", peer_what + ", p95",
         bench::quantile(peer, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opts = bench::parse_options(&argc, argv);
  // Debug lines off, whatever the caller's environment says.
  unsetenv("VESK_PROPERTY_FILE");
  bench::Table table(kProgram);

  // Every child is started while this process has one thread.
  bench::RuntimeDir runtime;
  PrivateBus bus;
  bench::Peer notifier;
  atexit(clean_up);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) signal(sig, on_fatal_signal);
  if (!runtime.ok() || !notifier.start(bench::PeerKind::kNotifier)) {
    fprintf(stderr, "%s: cannot start the notifier service\n", kProgram);
    return 1;
  }
  if (!bus.start() || start_server(bus.address()) < 0) {
    fprintf(stderr, "%s: cannot start the private bus and its service\n", kProgram);
    table.failed("register round trip, median", "no private dbus-daemon", true);
    table.failed("indication to callback, one at a time, median", "no private dbus-daemon", true);
    table.failed("indication and acknowledgement cycle, median", "no private dbus-daemon", true);
    table.write(opts.out);
    return 1;
  }

  Heard heard;
  vesk_handle* h = vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, &heard);
  DBusConnection* c = connect_bus(bus.address());
  Listener listener;
  bool ok = h != nullptr && c != nullptr && vesk_register(h, nullptr) == VESK_SUCCESS;
  if (ok) {
    dbus_connection_add_filter(c, Listener::on_message, &listener, nullptr);
    DBusError err;
    dbus_error_init(&err);
    const std::string rule = std::string("type='signal',interface='") + kInterface + "'";
    dbus_bus_add_match(c, rule.c_str(), &err);
    ok = !dbus_error_is_set(&err);
    dbus_error_free(&err);
  }

  // Blocks of each side in turn; the first round only warms up.
  const int rounds = opts.quick ? 2 : 11;
  const int rtt_block = opts.quick ? 100 : 2000;
  const int ind_block = opts.quick ? 50 : 500;
  Samples s;
  for (int r = 0; ok && r < rounds; ++r) {
    Samples* keep = r == 0 ? nullptr : &s;
    ok = lib_rtt(h, rtt_block, keep != nullptr ? &keep->lib_rtt : nullptr) &&
         dbus_rtt(c, rtt_block, keep != nullptr ? &keep->dbus_rtt : nullptr) &&
         lib_ind(notifier, heard, ind_block, keep) && dbus_ind(c, &listener, ind_block, keep);
  }

  if (c != nullptr) {
    quit_server(c);
    disconnect_bus(c);
  }
  if (h != nullptr) vesk_free(h);
  notifier.stop();
  bus.stop();

  if (!ok) {
    table.failed("register round trip, median", "an exchange failed", true);
    table.failed("indication to callback, one at a time, median", "an exchange failed", true);
    table.failed("indication and acknowledgement cycle, median", "an exchange failed", true);
    table.write(opts.out);
    return 1;
  }
  add_pair(table, "register round trip", s.lib_rtt, "D-Bus method call 72 B / 14 B", s.dbus_rtt);
  add_pair(table, "indication to callback, one at a time", s.lib_ind,
           "D-Bus 79 B signal to handler", s.dbus_ind);
  add_pair(table, "indication and acknowledgement cycle", s.lib_cycle,
           "D-Bus signal, 72 B ack call, 7 B answer", s.dbus_cycle);
  const bool written = table.write(opts.out) &&
                       bench::write_samples(opts.out, "dbus-rtt", s.dbus_rtt) &&
                       bench::write_samples(opts.out, "dbus-ind", s.dbus_ind);
  return written ? 0 : 1;
}
