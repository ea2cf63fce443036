// SPDX-License-Identifier: Apache-2.0
// The transport's rules for the runtime directory, the socket files and the peers, and its
// socket calls, with errno turned into zarn codes (see socket_rules.h).
//
// SO_PEERCRED's struct ucred and accept4 are GNU extensions in every C library we build on.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "socket_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "vesk_sync.h"
#include "zarn/zarn_host.h"

namespace zarn {
namespace {

using vesk_sync::expired;
using vesk_sync::kNoDeadline;
using vesk_sync::now_ms;
using vesk_sync::poll_timeout;

// The mode of an instance's socket: only its own user may connect, whatever the umask.
constexpr mode_t kSocketMode = 0600;

// What errno says after a call on a connection's socket (or a listening one), as a zarn code.
// Calls that set a socket up give ZARN_ERR_TRANSPORT for whatever went wrong, but for the few
// errno values that mean something of their own there, which they handle themselves.
int32_t status_of(int err) noexcept {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ZARN_ERR_TIMEOUT;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
      return ZARN_ERR_SERVICE_LOST;
    case EMSGSIZE:
      return ZARN_ERR_TOO_LONG;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return ZARN_ERR_NO_MEMORY;
    default:
      return ZARN_ERR_TRANSPORT;
  }
}

// What a failed socket() or eventfd() says: the process may have run out of descriptors.
int32_t creation_status(int err) noexcept {
  return err == EMFILE || err == ENFILE ? ZARN_ERR_NO_DESCRIPTORS : ZARN_ERR_TRANSPORT;
}

// The owner rule: the effective uid and root.
bool trusted_uid(uid_t uid) noexcept { return uid == geteuid() || uid == 0; }

// The peer rule, by SO_PEERCRED: 0, or ZARN_ERR_UNSAFE.
int32_t check_peer(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return ZARN_ERR_UNSAFE;
  }
  return trusted_uid(cred.uid) ? ZARN_NO_ERR : ZARN_ERR_UNSAFE;
}

// Nobody but the owner may write to a runtime directory or to an instance's socket.
bool others_may_write(const struct stat& st) noexcept {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A name of this process's own in the runtime directory, for a socket that is not ready to be
// found yet. False when it would not fit where the instance's own name does.
bool temp_address(const char* dir, sockaddr_un* addr, socklen_t* addr_len) noexcept {
  static std::atomic<uint32_t> next{0};
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const int n = snprintf(addr->sun_path, sizeof(addr->sun_path), "%s/.zarn-%x-%x", dir,
                         static_cast<unsigned>(getpid()), static_cast<unsigned>(++next));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(addr->sun_path)) return false;
  *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// A runtime directory named by the host's own call rather than the environment.
struct HostDir {
  vesk_sync::Mutex mu;
  bool set VESK_GUARDED_BY(mu) = false;
  char path[sizeof(sockaddr_un::sun_path)] VESK_GUARDED_BY(mu) = {};
};

// Never destroyed: a connect may still ask for it while the process runs its exit handlers.
HostDir& host_dir() noexcept {
  alignas(HostDir) static unsigned char storage[sizeof(HostDir)];
  static HostDir* const d = new (storage) HostDir;
  return *d;
}

}  // namespace

int32_t set_host_runtime_dir(const char* dir) noexcept {
  HostDir& d = host_dir();
  vesk_sync::MutexLock lock(d.mu);
  if (dir == nullptr) {
    d.set = false;
    return ZARN_NO_ERR;
  }
  if (dir[0] == '\0') return ZARN_ERR_ARGUMENT;
  const int n = snprintf(d.path, sizeof(d.path), "%s", dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(d.path)) {
    d.set = false;
    d.path[0] = '\0';
    return ZARN_ERR_PATH_TOO_LONG;
  }
  d.set = true;
  return ZARN_NO_ERR;
}

int32_t runtime_dir(char* out, size_t cap) noexcept {
  {
    HostDir& d = host_dir();
    vesk_sync::MutexLock lock(d.mu);
    if (d.set) {
      const int n = snprintf(out, cap, "%s", d.path);
      return n < 0 || static_cast<size_t>(n) >= cap ? ZARN_ERR_PATH_TOO_LONG : ZARN_NO_ERR;
    }
  }
  const char* env = getenv("ZARN_RUNTIME_DIR");
  int n;
  if (env != nullptr && env[0] != '\0') {
    n = snprintf(out, cap, "%s", env);
  } else {
    n = snprintf(out, cap, "/tmp/zarn-%u", static_cast<unsigned>(geteuid()));
  }
  if (n < 0 || static_cast<size_t>(n) >= cap) return ZARN_ERR_PATH_TOO_LONG;
  return ZARN_NO_ERR;
}

int32_t check_dir(const char* dir, bool* missing) noexcept {
  *missing = false;
  struct stat st {};
  if (lstat(dir, &st) != 0) {
    if (errno == ENOENT) {
      *missing = true;
      return ZARN_NO_ERR;
    }
    return ZARN_ERR_TRANSPORT;
  }
  // A symbolic link is refused too: whoever could plant it could point it anywhere.
  if (!S_ISDIR(st.st_mode) || !trusted_uid(st.st_uid) || others_may_write(st)) {
    return ZARN_ERR_UNSAFE;
  }
  return ZARN_NO_ERR;
}

int32_t make_dir(const char* dir) noexcept {
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return ZARN_ERR_TRANSPORT;
  bool missing = false;
  const int32_t rc = check_dir(dir, &missing);
  if (rc != ZARN_NO_ERR) return rc;
  return missing ? ZARN_ERR_TRANSPORT : ZARN_NO_ERR;
}

int32_t instance_address(const char* dir, const zarn_idl_service_object* service,
                         uint32_t instance_id, sockaddr_un* addr, socklen_t* addr_len) noexcept {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const int n =
      snprintf(addr->sun_path, sizeof(addr->sun_path), "%s/zarn-%x-%u-%u", dir,
               static_cast<unsigned>(service->service_id),
               static_cast<unsigned>(service->major_version), static_cast<unsigned>(instance_id));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(addr->sun_path)) return ZARN_ERR_PATH_TOO_LONG;
  *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return ZARN_NO_ERR;
}

Connect connect_socket(const sockaddr_un& addr, socklen_t addr_len, int64_t deadline, int* fd_out,
                       struct stat* st_out, int32_t* rc) noexcept {
  if (lstat(addr.sun_path, st_out) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Connect::kAbsent;
    // A socket this process may not even look at (EACCES) will not become usable by waiting.
    *rc = errno == EACCES ? ZARN_ERR_SOCKET_REFUSED : ZARN_ERR_TRANSPORT;
    return Connect::kFailed;
  }
  if (!S_ISSOCK(st_out->st_mode) || !trusted_uid(st_out->st_uid)) {
    *rc = ZARN_ERR_SOCKET_REFUSED;
    return Connect::kFailed;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *rc = creation_status(errno);
    return Connect::kFailed;
  }
  int err = 0;
  for (;;) {
    if (deadline != kNoDeadline) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) {
        err = EAGAIN;
        break;
      }
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left / 1000);
      tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        err = errno;
        break;
      }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) break;
    err = errno;
    // EAGAIN: the backlog stayed full for as long as the send time-out allowed (or, rounded,
    // a little less than the deadline): the loop looks at the clock again.
    if (err != EINTR && err != EAGAIN) break;
    err = 0;
  }
  if (err == 0) {
    // Sends never wait on the socket's time-out (they do not block), but it goes all the same.
    const timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    int32_t checked = check_peer(fd);
    struct stat now {};
    if (checked == ZARN_NO_ERR && (lstat(addr.sun_path, &now) != 0 || others_may_write(now))) {
      checked = ZARN_ERR_SOCKET_REFUSED;
    }
    if (checked != ZARN_NO_ERR) {
      close(fd);
      *rc = checked;
      return Connect::kFailed;
    }
    *fd_out = fd;
    return Connect::kConnected;
  }
  close(fd);
  if (err == EAGAIN) {
    *rc = ZARN_ERR_TIMEOUT;
    return Connect::kFailed;
  }
  if (err == ECONNREFUSED) return Connect::kRefused;
  if (err == ENOENT) return Connect::kAbsent;
  *rc = err == EACCES || err == EPERM ? ZARN_ERR_SOCKET_REFUSED : ZARN_ERR_TRANSPORT;
  return Connect::kFailed;
}

int32_t clear_stale(const sockaddr_un& addr, socklen_t addr_len) noexcept {
  struct stat st {};
  if (lstat(addr.sun_path, &st) != 0) return errno == ENOENT ? ZARN_NO_ERR : ZARN_ERR_TRANSPORT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return ZARN_ERR_SOCKET_REFUSED;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return creation_status(errno);
  int r;
  do {
    r = connect(probe, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (r != 0 && errno == EINTR);
  const int err = errno;
  close(probe);
  if (r == 0) return ZARN_ERR_IN_USE;
  if (err != ECONNREFUSED) return err == ENOENT ? ZARN_NO_ERR : ZARN_ERR_TRANSPORT;
  if (unlink(addr.sun_path) != 0 && errno != ENOENT) return ZARN_ERR_TRANSPORT;
  return ZARN_NO_ERR;
}

int32_t listen_at(const char* dir, const sockaddr_un& addr, socklen_t addr_len, int backlog,
                  int* fd_out, SocketId* id_out) noexcept {
  sockaddr_un temp{};
  socklen_t temp_len = 0;
  const bool staged = temp_address(dir, &temp, &temp_len);
  const sockaddr_un& bind_addr = staged ? temp : addr;
  if (staged) unlink(temp.sun_path);  // only a dead process of our pid can have left it
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return creation_status(errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bind_addr), staged ? temp_len : addr_len) != 0) {
    const int32_t rc = errno == EADDRINUSE ? ZARN_ERR_IN_USE : ZARN_ERR_TRANSPORT;
    close(fd);
    return rc;
  }
  // The mode is set before anyone can connect.
  int32_t rc = ZARN_NO_ERR;
  struct stat st {};
  if (chmod(bind_addr.sun_path, kSocketMode) != 0 || listen(fd, backlog) != 0 ||
      lstat(bind_addr.sun_path, &st) != 0) {
    rc = ZARN_ERR_TRANSPORT;
  } else if (staged && link(temp.sun_path, addr.sun_path) != 0) {
    rc = errno == EEXIST ? ZARN_ERR_IN_USE : ZARN_ERR_TRANSPORT;
  }
  if (staged) {
    unlink(temp.sun_path);
  } else if (rc != ZARN_NO_ERR) {
    unlink(addr.sun_path);  // bound under the instance's own name
  }
  if (rc != ZARN_NO_ERR) {
    close(fd);
    return rc;
  }
  *fd_out = fd;
  id_out->dev = st.st_dev;
  id_out->ino = st.st_ino;
  return ZARN_NO_ERR;
}

void remove_socket(const sockaddr_un& addr, const SocketId& id) noexcept {
  struct stat st {};
  if (lstat(addr.sun_path, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino) {
    unlink(addr.sun_path);
  }
}

int32_t accept_peer(int listen_fd, int* fd_out) noexcept {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return status_of(errno);
    }
    if (check_peer(fd) != ZARN_NO_ERR) {
      close(fd);
      return ZARN_ERR_UNSAFE;
    }
    *fd_out = fd;
    return ZARN_NO_ERR;
  }
}

int32_t send_frame(int fd, const uint8_t* frame, uint32_t len, int64_t deadline) noexcept {
  for (;;) {
    const ssize_t n = send(fd, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return ZARN_NO_ERR;
    if (n >= 0) return ZARN_ERR_TRANSPORT;
    if (errno == EINTR) continue;
    const int32_t rc = status_of(errno);
    if (rc != ZARN_ERR_TIMEOUT || deadline == kNoWait) return rc;
    // The other end is slow to take frames: wait for room, the deadline or a shutdown of the
    // socket (which makes the next send fail).
    pollfd pfd = {fd, POLLOUT, 0};
    const int r = poll(&pfd, 1, poll_timeout(deadline));
    if (r < 0 && errno != EINTR) return ZARN_ERR_TRANSPORT;
    if (r == 0 && expired(deadline)) return ZARN_ERR_TIMEOUT;
  }
}

int32_t recv_frame(int fd, uint8_t* buf, size_t cap, size_t* len_out) noexcept {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      *len_out = static_cast<size_t>(n);
      return ZARN_NO_ERR;
    }
    if (n == 0) return ZARN_ERR_SERVICE_LOST;
    if (errno == EINTR) continue;
    return status_of(errno);
  }
}

void reserve_descriptors(int count) noexcept {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(count) > lim.rlim_cur) {
    count = static_cast<int>(lim.rlim_cur);
  }
  if (count <= 1) return;
  // The lowest free descriptor from count - 1 on: taking it makes the table that large.
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, count - 1);
  if (fd >= 0) close(fd);
}

int make_wake_fd(int32_t* rc) noexcept {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) *rc = creation_status(errno);
  return fd;
}

void signal_wake_fd(int fd) noexcept {
  const uint64_t one = 1;
  // A full counter is still readable, which is all a wake-up needs.
  while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void drain_wake_fd(int fd) noexcept {
  uint64_t value = 0;
  while (read(fd, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

}  // namespace zarn

extern "C" int32_t zarn_host_set_runtime_dir(const char* dir) noexcept {
  return zarn::set_host_runtime_dir(dir);
}
