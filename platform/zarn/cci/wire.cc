// SPDX-License-Identifier: Apache-2.0
// What the client and the service side share (wire.h): frame headers, checks and encoding, the
// runtime directory and ownership rules, and the socket calls.
//
// SO_PEERCRED's struct ucred and accept4 are GNU extensions in every C library we build on.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "wire.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn {
namespace {

uint16_t get_u16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put_u16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v & 0xFFu);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void put_header(uint8_t* out, const FrameHeader& h) noexcept {
  out[0] = h.kind;
  out[1] = h.flags;
  put_u16(out + 2, h.txn);
  put_u16(out + 4, h.msg_id);
  put_u16(out + 6, h.len);
}

FrameHeader get_header(const uint8_t* in) noexcept {
  FrameHeader h;
  h.kind = in[0];
  h.flags = in[1];
  h.txn = get_u16(in + 2);
  h.msg_id = get_u16(in + 4);
  h.len = get_u16(in + 6);
  return h;
}

int32_t check_frame(const zarn_idl_service_object* service, const FrameHeader& h,
                    size_t frame_len) noexcept {
  if (h.flags != 0 || frame_len != kHeaderLen + h.len) return ZARN_ERR_MALFORMED;
  if (h.kind > ZARN_KIND_INDICATION) return ZARN_ERR_UNKNOWN_MSG;
  const zarn_idl_msg_id_entry* id = nullptr;
  const int32_t rc = zarn_codec_find(service, h.kind, h.msg_id, &id, nullptr);
  if (rc != ZARN_NO_ERR) return rc == ZARN_ERR_UNKNOWN_MSG ? rc : ZARN_ERR_MALFORMED;
  if (h.len > id->max_wire_len) return ZARN_ERR_TOO_LONG;
  return ZARN_NO_ERR;
}

uint32_t max_payload(const zarn_idl_service_object* service, unsigned kinds) noexcept {
  uint32_t most = 0;
  for (uint32_t kind = 0; kind <= ZARN_KIND_INDICATION; ++kind) {
    if ((kinds & (1u << kind)) == 0 || service->msg_id_tables[kind] == nullptr) continue;
    for (uint16_t i = 0; i < service->msg_counts[kind]; ++i) {
      const uint32_t len = service->msg_id_tables[kind][i].max_wire_len;
      if (len > most) most = len;
    }
  }
  return most;
}

namespace {

// Encodes a record behind the header with the codec function encode, which takes the form of
// the service's definitions that it is given, and puts the header in front.
template <typename Form, typename Encode>
int32_t encode_frame_with(Encode encode, const Form* form, uint32_t kind, uint32_t msg_id,
                          uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                          uint32_t cap, uint32_t* len_out) noexcept {
  if (cap < kHeaderLen || msg_id > 0xFFFFu) return ZARN_ERR_ARGUMENT;
  uint32_t payload = 0;
  const int32_t rc =
      encode(form, kind, msg_id, record, record_len, out + kHeaderLen, cap - kHeaderLen, &payload);
  if (rc != ZARN_NO_ERR) return rc;
  if (payload > kMaxPayload) return ZARN_ERR_TOO_LONG;
  FrameHeader h;
  h.kind = static_cast<uint8_t>(kind);
  h.txn = txn;
  h.msg_id = static_cast<uint16_t>(msg_id);
  h.len = static_cast<uint16_t>(payload);
  put_header(out, h);
  *len_out = kHeaderLen + payload;
  return ZARN_NO_ERR;
}

}  // namespace

int32_t encode_frame(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept {
  return encode_frame_with(zarn_encode, service, kind, msg_id, txn, record, record_len, out, cap,
                           len_out);
}

int32_t encode_frame(const zarn_checked_service* checked, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept {
  return encode_frame_with(zarn_checked_encode, checked, kind, msg_id, txn, record, record_len, out,
                           cap, len_out);
}

uint32_t frame_cap(const zarn_idl_service_object* service, uint32_t kind,
                   uint32_t msg_id) noexcept {
  const zarn_idl_msg_id_entry* id = nullptr;
  if (zarn_codec_find(service, kind, msg_id, &id, nullptr) != ZARN_NO_ERR) return kHeaderLen;
  return kHeaderLen + id->max_wire_len;
}

int32_t runtime_dir(char* out, size_t cap) noexcept {
  const char* env = getenv("ZARN_RUNTIME_DIR");
  int n;
  if (env != nullptr && env[0] != '\0') {
    n = snprintf(out, cap, "%s", env);
  } else {
    n = snprintf(out, cap, "/tmp/zarn-%u", static_cast<unsigned>(geteuid()));
  }
  if (n < 0 || static_cast<size_t>(n) >= cap) return ZARN_ERR_TRANSPORT;
  return ZARN_NO_ERR;
}

bool trusted_uid(uid_t uid) noexcept { return uid == geteuid() || uid == 0; }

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
  if (!S_ISDIR(st.st_mode) || !trusted_uid(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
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
  if (n < 0 || static_cast<size_t>(n) >= sizeof(addr->sun_path)) return ZARN_ERR_TRANSPORT;
  *addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return ZARN_NO_ERR;
}

int32_t check_peer(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return ZARN_ERR_UNSAFE;
  }
  return trusted_uid(cred.uid) ? ZARN_NO_ERR : ZARN_ERR_UNSAFE;
}

ssize_t recv_frame(int fd, uint8_t* buf, size_t cap) noexcept {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
}

int make_wake_fd() noexcept { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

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

int32_t send_errno_status(int err) noexcept {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
      return ZARN_ERR_SERVICE_LOST;
    case EMSGSIZE:
      return ZARN_ERR_TOO_LONG;
    case ENOMEM:
    case ENOBUFS:
      return ZARN_ERR_NO_MEMORY;
    default:
      return ZARN_ERR_TRANSPORT;
  }
}

}  // namespace zarn
