// SPDX-License-Identifier: Apache-2.0
// Frames of the kit's socket pair: little-endian integers, texts as a 32-bit length and bytes.
#include "protocol.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesk_testing_wire {
namespace {

class Out {
 public:
  explicit Out(Op op) { u8(static_cast<uint8_t>(op)); }
  void u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    buf_ += s;
  }
  // The frame: the body's length, then the body.
  std::string frame() const {
    std::string f;
    const uint32_t n = static_cast<uint32_t>(buf_.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(n >> (8 * i)));
    return f + buf_;
  }

 private:
  void put(uint64_t v, int bytes) {
    // Shifting makes the byte order independent of the host: 0x0102 in two bytes goes out as 02,
    // then 01.
    for (int i = 0; i < bytes; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string buf_;
};

// Reads fields in order; once one is missing every later read fails too.
class In {
 public:
  // Keeps a pointer into body instead of a copy, so body must outlive the reader and stay
  // unchanged meanwhile.
  explicit In(const std::string& body) : p_(body.data()), left_(body.size()) {}
  bool u8(uint8_t* v) { return get(v, 1); }
  bool u16(uint16_t* v) { return get(v, 2); }
  bool u32(uint32_t* v) { return get(v, 4); }
  bool u64(uint64_t* v) { return get(v, 8); }
  bool i32(int32_t* v) {
    uint32_t u = 0;
    if (!u32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool flag(bool* v) {
    uint8_t b = 0;
    // Only 0 and 1 are flags. Any other byte clears ok_, which makes the later reads and done()
    // fail as well.
    if (!u8(&b) || b > 1) return ok_ = false;
    *v = b == 1;
    return true;
  }
  bool text(std::string* s) {
    uint32_t n = 0;
    // The length is checked against what is left before any copy, so a false length cannot cause a
    // read past the body.
    if (!u32(&n) || n > left_) return ok_ = false;
    s->assign(p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  // A count of items that each take at least min_size bytes.
  bool count(uint32_t* n, size_t min_size) {
    // Bounds the count by what the rest of the body could hold, before a caller loops on it: with
    // 26 bytes left and min_size 13, a count of 2 passes and 3 fails.
    if (!u32(n) || *n > left_ / min_size) return ok_ = false;
    return true;
  }
  // True when every field was there and nothing is left over.
  bool done() const { return ok_ && left_ == 0; }

 private:
  template <typename T>
  bool get(T* v, size_t bytes) {
    // On failure *v keeps its old value and the position does not move.
    if (!ok_ || left_ < bytes) return ok_ = false;
    uint64_t x = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set all the higher bits.
    for (size_t i = 0; i < bytes; ++i) x |= uint64_t{static_cast<uint8_t>(p_[i])} << (8 * i);
    *v = static_cast<T>(x);
    p_ += bytes;
    left_ -= bytes;
    return true;
  }
  const char* p_;
  size_t left_;
  bool ok_ = true;
};

// Consumes the op byte, so the next read starts at the first field.
bool begin(In& in, Op want) {
  uint8_t op = 0;
  return in.u8(&op) && op == static_cast<uint8_t>(want);
}

}  // namespace

std::string encode(const Request& r) {
  // Every field is written whatever the op is, so all requests share one layout and unused lists
  // go out as a count of 0.
  Out o(r.op);
  o.u64(r.id);
  o.text(r.service);
  o.u32(r.state);
  o.u8(r.flag ? 1 : 0);
  o.u32(r.refusal);
  o.u32(r.delay_ms);
  o.u32(static_cast<uint32_t>(r.services.size()));
  for (const ServiceSetup& s : r.services) {
    o.text(s.name);
    o.u32(s.state);
    o.u8(s.reported ? 1 : 0);
    o.u32(s.refusal);
  }
  o.u32(static_cast<uint32_t>(r.names.size()));
  for (const std::string& n : r.names) o.text(n);
  return o.frame();
}

bool decode(const std::string& body, Request* out) {
  In in(body);
  Request r;
  uint8_t op = 0;
  // Accepts the contiguous range from kServe to kSync, 1 to 9. A new request op has to lie inside
  // it, and kEvent and kReply are refused here.
  if (!in.u8(&op) || op < static_cast<uint8_t>(Op::kServe) || op > static_cast<uint8_t>(Op::kSync))
    return false;
  r.op = static_cast<Op>(op);
  uint32_t n = 0;
  // 13 is the smallest ServiceSetup: 4 bytes of name length, 4 of state, 1 flag and 4 of refusal.
  if (!(in.u64(&r.id) && in.text(&r.service) && in.u32(&r.state) && in.flag(&r.flag) &&
        in.u32(&r.refusal) && in.u32(&r.delay_ms) && in.count(&n, 13)))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    ServiceSetup s;
    if (!(in.text(&s.name) && in.u32(&s.state) && in.flag(&s.reported) && in.u32(&s.refusal)))
      return false;
    r.services.push_back(std::move(s));
  }
  // An empty name still takes its 4-byte length.
  if (!in.count(&n, 4)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    if (!in.text(&name)) return false;
    r.names.push_back(std::move(name));
  }
  if (!in.done()) return false;
  *out = std::move(r);
  return true;
}

std::string encode(const Reply& r) {
  Out o(Op::kReply);
  o.u64(r.id);
  o.i32(r.rc);
  o.u32(static_cast<uint32_t>(r.listeners.size()));
  for (const auto& [name, n] : r.listeners) {
    o.text(name);
    o.u64(n);
  }
  o.u64(r.unacked);
  o.u64(r.abandoned);
  o.u64(r.acks);
  o.u32(static_cast<uint32_t>(r.oldest.size()));
  for (const Unacked& u : r.oldest) {
    o.text(u.service);
    o.u32(u.conn);
    o.u16(u.transaction_id);
    o.u32(u.state);
  }
  o.u32(static_cast<uint32_t>(r.states.size()));
  for (const auto& [name, state] : r.states) {
    o.text(name);
    o.u32(state);
  }
  return o.frame();
}

bool decode(const std::string& body, Reply* out) {
  In in(body);
  Reply r;
  uint32_t n = 0;
  // 12 is the smallest listener entry: a 4-byte name length and an 8-byte number.
  if (!(begin(in, Op::kReply) && in.u64(&r.id) && in.i32(&r.rc) && in.count(&n, 12))) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::pair<std::string, uint64_t> entry;
    if (!(in.text(&entry.first) && in.u64(&entry.second))) return false;
    r.listeners.push_back(std::move(entry));
  }
  // 14 is the smallest Unacked: 4 bytes of service length, 4 of conn, 2 of transaction id and 4 of
  // state.
  if (!(in.u64(&r.unacked) && in.u64(&r.abandoned) && in.u64(&r.acks) && in.count(&n, 14)))
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Unacked u;
    if (!(in.text(&u.service) && in.u32(&u.conn) && in.u16(&u.transaction_id) && in.u32(&u.state)))
      return false;
    r.oldest.push_back(std::move(u));
  }
  if (!in.count(&n, 8)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::pair<std::string, uint32_t> entry;
    if (!(in.text(&entry.first) && in.u32(&entry.second))) return false;
    r.states.push_back(std::move(entry));
  }
  if (!in.done()) return false;
  *out = std::move(r);
  return true;
}

std::string encode(const EventRecord& e) {
  Out o(Op::kEvent);
  o.u8(e.kind);
  o.u32(e.conn);
#define VESK_SIM_FIELD(type, name, wire) o.wire(e.name);
  VESK_SIM_EVENT_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
  return o.frame();
}

bool decode(const std::string& body, EventRecord* out) {
  In in(body);
  EventRecord e;
  bool ok = begin(in, Op::kEvent) && in.u8(&e.kind) && in.u32(&e.conn);
#define VESK_SIM_FIELD(type, name, wire) ok = ok && in.wire(&e.name);
  VESK_SIM_EVENT_FIELDS(VESK_SIM_FIELD)
#undef VESK_SIM_FIELD
  if (!ok || !in.done()) return false;
  *out = std::move(e);
  return true;
}

std::string encode_continued(int32_t sender) {
  Out o(Op::kContinued);
  o.i32(sender);
  return o.frame();
}

bool decode_continued(const std::string& body, int32_t* sender) {
  In in(body);
  return begin(in, Op::kContinued) && in.i32(sender) && in.done();
}

// 0 is no Op's value, so an empty body cannot be taken for a message.
uint8_t op_of(const std::string& body) { return body.empty() ? 0 : static_cast<uint8_t>(body[0]); }

bool write_frame(int fd, const std::string& frame, std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a
    // full socket return at once, so that the waiting happens in poll below.
    const ssize_t n =
        send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A stream socket may take only part of the frame; done remembers where the next send goes on.
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

namespace {

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // 0 is the end of the stream, which fails here even when some of the n bytes have already
    // arrived.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool read_frame(int fd, std::string* body) {
  unsigned char len[4];
  if (!read_all(fd, reinterpret_cast<char*>(len), sizeof(len))) return false;
  const uint32_t n =
      uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 | uint32_t{len[3]} << 24;
  // Checked before the resize, so a bad length cannot ask for a huge buffer. The body stays
  // unread, so the stream is no longer at a frame boundary and cannot be read further as frames.
  if (n > kMaxFrame) return false;
  body->resize(n);
  return n == 0 || read_all(fd, &(*body)[0], n);
}

}  // namespace vesk_testing_wire
