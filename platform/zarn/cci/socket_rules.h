/* SPDX-License-Identifier: Apache-2.0 */
// Where the transport meets the file system and the kernel's sockets, and whom it trusts
// there: the runtime directory rule, the rule for an instance's socket file, the peer rule,
// and every socket call that the client and the service side make on a connection. errno is
// read here and nowhere else in the transport: it leaves as a zarn code.
//
// Both sides trust two owners: the effective uid and root. The runtime directory must be a
// directory itself (not a symbolic link), owned by one of them and writable by nobody else.
// An instance's socket must be a socket owned by one of them that nobody else may write to:
// the service gives its own socket mode 0600 before it listens, so once a connection is taken
// the mode is final. The process at the other end of a connection must run as one of them.
// A runtime directory that breaks its rule, and a peer of another user, are refused with
// ZARN_ERR_UNSAFE; an instance's socket that breaks its rule, or that this process may not
// look at or connect to (EACCES), with ZARN_ERR_SOCKET_REFUSED. Both fail a connect at once:
// waiting would not change them. A socket or eventfd that cannot be made for want of
// descriptors gives ZARN_ERR_NO_DESCRIPTORS, a path that does not fit a socket address
// ZARN_ERR_PATH_TOO_LONG.
#ifndef ZARN_CCI_SOCKET_RULES_H
#define ZARN_CCI_SOCKET_RULES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

namespace zarn {

// The runtime directory: the one set by set_host_runtime_dir when there is one, else
// ZARN_RUNTIME_DIR when set and not empty, else /tmp/zarn-<euid>.
int32_t runtime_dir(char* out, size_t cap) noexcept;

// Names the runtime directory for every later connect and service of this process, in place
// of the environment (null: the environment again). Safe while other threads connect.
int32_t set_host_runtime_dir(const char* dir) noexcept;

// Checks the runtime directory by the directory rule: ZARN_ERR_UNSAFE when it breaks it.
// *missing is set (and 0 returned) when it does not exist yet.
int32_t check_dir(const char* dir, bool* missing) noexcept;

// Creates the runtime directory with mode 0700 when it is missing, then checks it.
int32_t make_dir(const char* dir) noexcept;

// The socket address of a service instance: <dir>/zarn-<service id hex>-<major>-<instance>.
int32_t instance_address(const char* dir, const zarn_idl_service_object* service,
                         uint32_t instance_id, sockaddr_un* addr, socklen_t* addr_len) noexcept;

// How one connect to an instance's socket went.
enum class Connect {
  kConnected,  // *fd_out is a connection to a trusted peer through a socket of final mode
  kAbsent,     // nothing at the address
  kRefused,    // a trusted socket that nobody listens on (*st_out tells when it was made)
  kFailed,     // *rc: a refusal, ZARN_ERR_NO_DESCRIPTORS, ZARN_ERR_TIMEOUT, ZARN_ERR_TRANSPORT
};

// Connects to the socket at addr. While the service's backlog is full the connect waits, for
// at most what is left of the deadline (ZARN_ERR_TIMEOUT after it): the kernel bounds that
// wait by the connecting socket's send time-out, which is cleared once connected.
Connect connect_socket(const sockaddr_un& addr, socklen_t addr_len, int64_t deadline, int* fd_out,
                       struct stat* st_out, int32_t* rc) noexcept;

// Which socket file an instance listens on, so that it removes only its own.
struct SocketId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Makes room for an instance's socket: nothing there, or a stale socket of this user's, which
// is removed. ZARN_ERR_IN_USE when the socket still answers (a live instance),
// ZARN_ERR_SOCKET_REFUSED for anything but a socket of the effective uid.
int32_t clear_stale(const sockaddr_un& addr, socklen_t addr_len) noexcept;

// Makes the instance's listening socket, non-blocking, with mode 0600. It listens under a name
// of its own in dir first and is linked into place only then, so that a client woken by its
// name appearing finds it listening; the link fails with ZARN_ERR_IN_USE, as a bind would,
// when another process has taken the name meanwhile. *id_out tells the socket file made.
int32_t listen_at(const char* dir, const sockaddr_un& addr, socklen_t addr_len, int backlog,
                  int* fd_out, SocketId* id_out) noexcept;

// Removes the instance's socket file when it is still the one that listen_at made.
void remove_socket(const sockaddr_un& addr, const SocketId& id) noexcept;

// Takes one connection from a listening socket, non-blocking, and checks its peer. Returns 0
// with *fd_out, ZARN_ERR_UNSAFE for a peer of another user (its connection is closed),
// ZARN_ERR_TIMEOUT when no connection waits, ZARN_ERR_NO_MEMORY when descriptors or memory ran
// out, else ZARN_ERR_TRANSPORT.
int32_t accept_peer(int listen_fd, int* fd_out) noexcept;

// A deadline that has always passed: a send that finds no room returns at once.
constexpr int64_t kNoWait = 0;

// Sends one frame, waiting for room until the deadline in monotonic milliseconds (kNoDeadline:
// no end; kNoWait: no wait). Returns 0, ZARN_ERR_TIMEOUT when there was no room in time,
// ZARN_ERR_SERVICE_LOST when the other end is gone (or the socket was shut down),
// ZARN_ERR_TOO_LONG for a frame the socket cannot take, ZARN_ERR_NO_MEMORY, or
// ZARN_ERR_TRANSPORT.
int32_t send_frame(int fd, const uint8_t* frame, uint32_t len, int64_t deadline) noexcept;

// Receives one frame into buf without waiting. Returns 0 with the frame's real size in
// *len_out (more than cap for an oversized frame, whose rest is dropped), ZARN_ERR_TIMEOUT when
// nothing is there, ZARN_ERR_NO_MEMORY when the kernel had no memory for it this time,
// ZARN_ERR_SERVICE_LOST at the end of the connection (which an empty frame looks like), or
// ZARN_ERR_TRANSPORT.
int32_t recv_frame(int fd, uint8_t* buf, size_t cap, size_t* len_out) noexcept;

// Grows the process's descriptor table, once, to room for `count` descriptors (or as many as
// its limit allows). A table that grows while the process has several threads waits for the
// kernel's grace period, tens of milliseconds, at each doubling: a service that accepts a
// crowd of connections at once would stop for that time again and again.
void reserve_descriptors(int count) noexcept;

// A wake-up file descriptor: an eventfd that stays readable once signalled until drained.
// -1 with *rc (ZARN_ERR_NO_DESCRIPTORS or ZARN_ERR_TRANSPORT) when it cannot be made.
int make_wake_fd(int32_t* rc) noexcept;
void signal_wake_fd(int fd) noexcept;
void drain_wake_fd(int fd) noexcept;

}  // namespace zarn

#endif  // ZARN_CCI_SOCKET_RULES_H
