// SPDX-License-Identifier: Apache-2.0
// The client's connect and set-up: finding the instance's socket within the time-out, waiting
// for it to appear or to listen, and starting the client's reader thread once connected.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "client.h"
#include "dir_watch.h"
#include "socket_rules.h"
#include "wire.h"
#include "zarn/zarn_host.h"

namespace zarn {
namespace {

// Pauses between connect attempts, doubling from the first up to the cap, where no directory
// watch can be had (the instance is looked for on a timer then) and for a socket that has just
// appeared but does not listen yet (the longest wait for the directory to change, then).
constexpr int64_t kFirstRetryMs = 1;
constexpr int64_t kMaxRetryMs = 100;
constexpr int64_t kMaxFreshRetryMs = 16;
// A socket that refuses connections and is older than this is left by an instance that is
// gone: only a new socket in its place is worth another attempt. A younger one may belong to a
// service between its bind and its listen (ours links its socket into place only once it
// listens, but another may not).
constexpr int64_t kFreshSocketMs = 100;

void pause_ms(int64_t ms) noexcept {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Whether a socket was made (or linked, or had its mode changed) less than kFreshSocketMs ago.
bool fresh(const struct stat& st) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                         (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms < kFreshSocketMs;
}

// The directory that holds dir, for waiting until dir itself is made.
void parent_of(const char* dir, char* out, size_t cap) noexcept {
  size_t end = strlen(dir);
  while (end > 1 && dir[end - 1] == '/') --end;
  while (end > 0 && dir[end - 1] != '/') --end;
  while (end > 1 && dir[end - 1] == '/') --end;
  if (end == 0) {
    snprintf(out, cap, ".");
  } else {
    snprintf(out, cap, "%.*s", static_cast<int>(end), dir);
  }
}

// Connects to the instance, waiting until the deadline for it to appear and for room in its
// backlog. While there is no socket to connect to, it sleeps until the runtime directory (or,
// while that is missing, the directory that holds it) changes, and looks again then; only
// where no watch can be had does it look on a timer.
int32_t connect_instance(const zarn_idl_service_object* service, uint32_t instance_id,
                         int64_t deadline, int* fd_out) noexcept {
  char dir[sizeof(sockaddr_un::sun_path)];
  int32_t rc = runtime_dir(dir, sizeof(dir));
  if (rc != ZARN_NO_ERR) return rc;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  rc = instance_address(dir, service, instance_id, &addr, &addr_len);
  if (rc != ZARN_NO_ERR) return rc;

  DirWatch watch;
  bool watching_parent = false;
  int64_t backoff = kFirstRetryMs;
  for (;;) {
    bool missing = false;
    rc = check_dir(dir, &missing);
    if (rc != ZARN_NO_ERR) return rc;
    bool refused_fresh = false;
    if (!missing) {
      struct stat st {};
      const Connect c = connect_socket(addr, addr_len, deadline, fd_out, &st, &rc);
      if (c == Connect::kConnected) return ZARN_NO_ERR;
      if (c == Connect::kFailed && rc == ZARN_ERR_NO_DESCRIPTORS) {
        // The connection matters more than a quick wake-up: the idle watch gives its
        // descriptor up, and the connect tries once more.
        watch.end();
        if (release_idle_dir_watch()) continue;
      }
      if (c == Connect::kFailed) return rc;
      // A socket nobody listens on (any more, or not yet) is waited for like a missing one.
      refused_fresh = c == Connect::kRefused && fresh(st);
    }
    if (!watch.live() || watching_parent != missing) {
      // Watched first and looked at again right after, so that nothing made in between is
      // missed.
      char parent[sizeof(dir)];
      if (missing) parent_of(dir, parent, sizeof(parent));
      watching_parent = missing;
      if (watch.watch(missing ? parent : dir)) continue;
    }
    if (vesk_sync::expired(deadline)) return ZARN_ERR_TIMEOUT;
    const bool live = watch.live();
    int64_t until = deadline;
    if (refused_fresh || !live) {
      // On a timer too: the next look comes after the pause, or sooner when the directory
      // changes.
      const int64_t cap = refused_fresh ? kMaxFreshRetryMs : kMaxRetryMs;
      if (backoff > cap) backoff = cap;
      const int64_t next = vesk_sync::now_ms() + backoff;
      if (deadline == vesk_sync::kNoDeadline || next < deadline) until = next;
      backoff = backoff * 2 > cap ? cap : backoff * 2;
    }
    if (live) {
      if (!watch.wait(until) && until == deadline) return ZARN_ERR_TIMEOUT;
    } else {
      const int64_t left = until - vesk_sync::now_ms();
      if (left > 0) pause_ms(left);
    }
  }
}

}  // namespace
}  // namespace zarn

extern "C" int32_t zarn_client_init_instance(zarn_idl_service_object* service, uint32_t instance_id,
                                             zarn_client_ind_cb ind_cb, void* ind_cb_data,
                                             zarn_client_os_params* os_params, uint32_t timeout_ms,
                                             zarn_client_type* client_out) noexcept {
  (void)os_params;
  if (service == nullptr || client_out == nullptr) return ZARN_ERR_ARGUMENT;
  const uint32_t payload =
      zarn::max_payload(service, (1u << ZARN_KIND_RESPONSE) | (1u << ZARN_KIND_INDICATION));
  zarn::prepare_dir_watch();
  int fd = -1;
  int32_t rc =
      zarn::connect_instance(service, instance_id, vesk_sync::deadline_after(timeout_ms), &fd);
  if (rc != ZARN_NO_ERR) return rc;

  zarn_client* c = new (std::nothrow) zarn_client(service, ind_cb, ind_cb_data);
  if (c == nullptr) {
    close(fd);
    return ZARN_ERR_NO_MEMORY;
  }
  c->fd_ = fd;
  c->rx_cap_ = zarn::kHeaderLen + payload;
  c->rx_block_ = new (std::nothrow) uint8_t[2 * static_cast<size_t>(c->rx_cap_)];
  c->rx_ = c->rx_block_;
  c->rx_spare_ = c->rx_block_ == nullptr ? nullptr : c->rx_block_ + c->rx_cap_;
  int32_t wake_rc = ZARN_ERR_TRANSPORT;
  c->wake_fd_ = zarn::make_wake_fd(&wake_rc);
  if (c->wake_fd_ < 0 && wake_rc == ZARN_ERR_NO_DESCRIPTORS && zarn::release_idle_dir_watch()) {
    c->wake_fd_ = zarn::make_wake_fd(&wake_rc);
  }
  rc = c->rx_ == nullptr ? ZARN_ERR_NO_MEMORY : c->wake_fd_ < 0 ? wake_rc : ZARN_NO_ERR;
  if (rc == ZARN_NO_ERR) rc = zarn_checked_build(service, &c->checked_);
  if (rc == ZARN_NO_ERR && !zarn::start_reader(&c->reader_, zarn::reader_main, c)) {
    rc = ZARN_ERR_NO_MEMORY;
  }
  if (rc != ZARN_NO_ERR) {
    close(fd);
    if (c->wake_fd_ >= 0) close(c->wake_fd_);
    delete[] c->rx_block_;
    zarn_checked_free(c->checked_);
    delete c;
    return rc;
  }
  *client_out = c;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_host_probe_instance(uint32_t service_id, uint32_t major_version,
                                            uint32_t instance_id) noexcept {
  constexpr uint32_t kProbeMs = 100;
  zarn_idl_service_object service{};
  service.service_id = service_id;
  service.major_version = major_version;
  int fd = -1;
  int32_t rc =
      zarn::connect_instance(&service, instance_id, vesk_sync::deadline_after(kProbeMs), &fd);
  if (rc != ZARN_NO_ERR) return rc;
  // A client needs its wake-up descriptor too.
  const int wake_fd = zarn::make_wake_fd(&rc);
  if (wake_fd >= 0) {
    close(wake_fd);
    rc = ZARN_NO_ERR;
  }
  close(fd);
  return rc;
}

extern "C" const char* zarn_host_error_text(int32_t code) noexcept {
  switch (code) {
    case ZARN_NO_ERR:
      return "no error";
    case ZARN_ERR_TIMEOUT:
      return "no service serves this instance";
    case ZARN_ERR_SERVICE_LOST:
      return "the connection to the service was lost";
    case ZARN_ERR_NO_MEMORY:
      return "out of memory";
    case ZARN_ERR_TRANSPORT:
      return "a socket call failed";
    case ZARN_ERR_UNSAFE:
      return "the runtime directory is not private (a directory, not a symbolic link, of this "
             "user or root, that nobody else may write to), or the service runs as another user";
    case ZARN_ERR_IN_USE:
      return "another process serves it";
    case ZARN_ERR_NO_DESCRIPTORS:
      return "the process has no file descriptor left (a connection takes two, the process "
             "one more for its directory watch)";
    case ZARN_ERR_SOCKET_REFUSED:
      return "the instance's socket may not be used: it is not a socket, belongs to another "
             "user, others may write to it, or this process may not open it";
    case ZARN_ERR_PATH_TOO_LONG:
      return "the socket's path is longer than a socket address holds (107 bytes)";
    default:
      return "an error of the framework";
  }
}

extern "C" int32_t zarn_client_register_error_cb(zarn_client_type client, zarn_client_error_cb cb,
                                                 void* data) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  vesk_sync::MutexLock lock(client->mu_);
  client->err_cb_ = cb;
  client->err_cb_data_ = data;
  return ZARN_NO_ERR;
}
