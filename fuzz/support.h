/* SPDX-License-Identifier: Apache-2.0 */
// What the fuzz targets share: a check that aborts (libFuzzer and the replay driver both count
// an abort as a crash), exact-size copies of the input, records with guarded edges, the frame
// splitter, a private runtime directory and a wait whose deadline only a fault reaches.
#ifndef VESK_FUZZ_SUPPORT_H
#define VESK_FUZZ_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_FUZZ_ASAN 1
#endif
#include "zarn/zarn_idl.h"

#ifdef VESK_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#define FUZZ_CHECK(cond, why)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #cond, why); \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

namespace vesk_fuzz {

// A wait longer than this is a hang, which only a fault produces. It is shorter than the
// time-out that fuzz/ci.sh gives libFuzzer, so a hang is reported by the check that waited.
constexpr auto kPatience = std::chrono::seconds(10);

// A copy of bytes in an allocation of exactly their size, so that AddressSanitizer reports a
// read one byte past them.
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) memcpy(out.get(), data, size);
#ifdef VESK_FUZZ_ASAN
  if (size == 0) ASAN_POISON_MEMORY_REGION(out.get(), 1);
#endif
  return out;
}

// A record between two guard areas. Under AddressSanitizer the guards are poisoned, so any
// access past either edge of the record is reported where it happens; in every build the guards
// hold a pattern that guards_intact() checks, which catches writes.
class GuardedRecord {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kPattern = 0xA5;

  explicit GuardedRecord(size_t size) : size_(size), block_(new uint8_t[2 * kGuard + size]) {
    memset(block_.get(), kPattern, 2 * kGuard + size);
#ifdef VESK_FUZZ_ASAN
    ASAN_POISON_MEMORY_REGION(block_.get(), kGuard);
    ASAN_POISON_MEMORY_REGION(block_.get() + kGuard + size, kGuard);
#endif
  }
  ~GuardedRecord() {
#ifdef VESK_FUZZ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block_.get(), 2 * kGuard + size_);
#endif
  }
  GuardedRecord(const GuardedRecord&) = delete;
  GuardedRecord& operator=(const GuardedRecord&) = delete;

  uint8_t* data() { return block_.get() + kGuard; }
  size_t size() const { return size_; }
  bool guards_intact() {
#ifdef VESK_FUZZ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block_.get(), 2 * kGuard + size_);
#endif
    bool ok = true;
    for (size_t i = 0; i < kGuard; ++i) {
      ok = ok && block_[i] == kPattern && block_[kGuard + size_ + i] == kPattern;
    }
#ifdef VESK_FUZZ_ASAN
    ASAN_POISON_MEMORY_REGION(block_.get(), kGuard);
    ASAN_POISON_MEMORY_REGION(block_.get() + kGuard + size_, kGuard);
#endif
    return ok;
  }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> block_;
};

// Splits the rest of an input into frames: a length byte, then that many bytes (fewer when
// the input ends first). A length byte alone at the end is an empty frame. At most kMaxFrames.
inline std::vector<std::vector<uint8_t>> split_frames(const uint8_t* data, size_t size) {
  constexpr size_t kMaxFrames = 256;
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  while (at < size && frames.size() < kMaxFrames) {
    const size_t want = data[at++];
    const size_t n = want < size - at ? want : size - at;
    frames.emplace_back(data + at, data + at + n);
    at += n;
  }
  return frames;
}

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The frame header as the transport writes it: kind, flags, transaction id, message id and
// payload length, little-endian.
struct Header {
  uint8_t kind;
  uint8_t flags;
  uint16_t txn;
  uint16_t msg_id;
  uint16_t len;
};
constexpr size_t kHeaderLen = 8;
inline Header header_of(const std::vector<uint8_t>& f) {
  return Header{f[0], f[1], le16(&f[2]), le16(&f[4]), le16(&f[6])};
}

// A well-formed frame of a record, as a proper peer sends it.
std::vector<uint8_t> encoded_frame(const zarn_idl_service_object* service, uint8_t kind,
                                   uint16_t txn, uint16_t msg_id, const void* record,
                                   uint32_t record_len);

// Sends one frame as a sequenced packet, waiting for room, and retrying when a signal (such as
// libFuzzer's timer) interrupts the call.
void send_frame(int fd, const std::vector<uint8_t>& frame);

// Makes a runtime directory for this process and points ZARN_RUNTIME_DIR at it; it is removed
// at exit.
void use_private_runtime_dir();

// Records events under a mutex and lets the fuzzing thread wait for them. A wait that runs out
// of patience aborts: nothing but a fault keeps an expected event from coming.
template <typename T>
class Events {
 public:
  void add(T event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  template <typename Pred>
  std::vector<T> wait_until(Pred done, const char* what) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool ok = cv_.wait_until(lock, std::chrono::steady_clock::now() + kPatience,
                                   [&] { return done(events_); });
    if (!ok) {
      fprintf(stderr, "no %s within %lld s\n", what,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()));
      abort();
    }
    return events_;
  }
  std::vector<T> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<T> out;
    out.swap(events_);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> events_;
};

}  // namespace vesk_fuzz

#endif  // VESK_FUZZ_SUPPORT_H
