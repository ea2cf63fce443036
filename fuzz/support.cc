// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include <errno.h>
#include <sys/socket.h>

#include <filesystem>

#include "wire_bytes.h"
#include "zarn/zarn_codec.h"

namespace vesk_fuzz {
namespace {

// Encodes a record and has test_wire::frame wrap the bytes, sends frames on a socket, and keeps a
// temporary runtime directory whose path g_dir holds until exit.
std::string* g_dir = nullptr;

void remove_dir() {
  if (g_dir == nullptr) return;
  std::error_code ec;
  // With an error_code a failed removal is ignored; an exception leaving an exit handler would
  // call std::terminate.
  std::filesystem::remove_all(*g_dir, ec);
  delete g_dir;
  g_dir = nullptr;
}

}  // namespace

std::vector<uint8_t> encoded_frame(const zarn_idl_service_object* service, uint8_t kind,
                                   uint16_t txn, uint16_t msg_id, const void* record,
                                   uint32_t record_len) {
  std::vector<uint8_t> payload(service->max_wire_len);
  uint32_t len = 0;
  FUZZ_CHECK(zarn_encode(service, kind, msg_id, record, record_len, payload.data(),
                         service->max_wire_len, &len) == ZARN_NO_ERR,
             "encode");
  payload.resize(len);
  return test_wire::frame(kind, txn, msg_id, payload);
}

void send_frame(int fd, const std::vector<uint8_t>& frame) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, so the check below reports it instead of
    // SIGPIPE killing the process.
    n = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  FUZZ_CHECK(n == static_cast<ssize_t>(frame.size()), "a frame sent whole");
}

void use_private_runtime_dir() {
  char tmpl[] = "/tmp/vesk-fuzz-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl) != nullptr, "a runtime directory");
  // mkdtemp has replaced the X's in place, and setenv copies the string, so tmpl may be local.
  FUZZ_CHECK(setenv("ZARN_RUNTIME_DIR", tmpl, 1) == 0, "ZARN_RUNTIME_DIR");
  g_dir = new std::string(tmpl);
  atexit(remove_dir);
}

}  // namespace vesk_fuzz
